#include "app/app_patch.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::app {

using base::Json;

namespace {

// Paths are dotted field names; "[]" stands for any element of a list and "*" in a pattern
// for any one name.
//
// Keyed tables: a patch adds or replaces entries whole, so nothing below them is merged.
constexpr std::array<std::string_view, 6> kTablePaths = {
    "mcpServices",
    "mcpServers",
    "channelConnectors",
    "session.compact.modelProfiles",
    "app.ui.layout.lastSessionByBot",
    "providers.list[].capabilities.models",
};
// Values kept as raw JSON: replaced whole, keys left exactly as written.
constexpr std::array<std::string_view, 3> kRawPaths = {"channels.*", "tools.web", "hooks.mappings"};

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t dot = path.find('.');
    parts.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return parts;
}

bool Matches(std::string_view pattern, std::string_view path) {
  auto p = Split(pattern);
  auto q = Split(path);
  if (p.size() != q.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != "*" && p[i] != q[i]) return false;
  }
  return true;
}

template <size_t N>
bool MatchesAny(const std::array<std::string_view, N>& patterns, std::string_view path) {
  for (auto pattern : patterns) {
    if (Matches(pattern, path)) return true;
  }
  return false;
}

bool IsTable(std::string_view path) { return MatchesAny(kTablePaths, path); }
bool IsRaw(std::string_view path) { return MatchesAny(kRawPaths, path); }

std::string Child(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// The key of `object` that a patch key names: the exact key, else the first that matches
// without regard to letter case, else the patch key itself.
std::string ResolveKey(const Json& object, const std::string& key) {
  if (object.contains(key)) return key;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return it.key();
  }
  return key;
}

// The complete value of one list element after the patch: list elements are decoded from
// empty records, so the result must hold everything the old element held.
Json Overlay(const Json& old, const Json& patch, const std::string& path) {
  if (IsRaw(path)) return patch;
  if (patch.is_null()) {
    // null resets lists and tables; records and plain values stay as they were.
    if (old.is_array() || IsTable(path)) return patch;
    return old;
  }
  if (IsTable(path)) {
    if (!patch.is_object() || !old.is_object()) return patch;
    Json out = old;
    for (auto it = patch.begin(); it != patch.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  if (patch.is_object() && old.is_object()) {
    Json out = old;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      std::string key = ResolveKey(old, it.key());
      auto found = old.find(key);
      out[key] = found != old.end() ? Overlay(*found, it.value(), Child(path, key)) : it.value();
    }
    return out;
  }
  if (patch.is_array() && old.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < patch.size(); ++i) {
      out.push_back(i < old.size() ? Overlay(old[i], patch[i], path + "[]") : patch[i]);
    }
    return out;
  }
  return patch;
}

// The patch with every list replaced by its complete new value; records and tables are
// left for the record decoder, which merges them over the copy.
Json ResolveLists(const Json& patch, const Json& old, const std::string& path) {
  if (IsTable(path) || IsRaw(path)) return patch;
  if (patch.is_object() && old.is_object()) {
    Json out = Json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      std::string key = ResolveKey(old, it.key());
      auto found = old.find(key);
      out[key] = found != old.end() ? ResolveLists(it.value(), *found, Child(path, key)) : it.value();
    }
    return out;
  }
  if (patch.is_array() && old.is_array()) return Overlay(old, patch, path);
  return patch;
}

}  // namespace

Result<config::Config> ApplyConfigPatch(const config::Config& live, const Json& patch) {
  Json old;
  try {
    old = live;
  } catch (const std::exception& e) {
    return Err("{}", e.what());
  }
  Json resolved = ResolveLists(patch, old, "");
  config::Config out = live;
  KV_TRY(DecodeJson(resolved, out, ""));
  return out;
}

}  // namespace kelvanto::app
