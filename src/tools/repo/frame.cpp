/*
 * Resolves the code turn's repository directory from context values, and turns loosely typed JSON
 * arguments and path lists into plain values. Only the root lookup reports errors; the argument
 * readers fall back to an empty string, a default, false or nullopt, so callers must check for
 * those themselves. Display formatting and read recording are forwarded to other modules.
 */
#include "tools/repo/frame.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "tools/code_task_port.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/system/output.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::repo {

Result<std::string> repoRootFromContext(const Context& ctx) {
  const bool* code = workspace::CtxValue<bool>(ctx, workspace::kCodeModeKey);
  if (!code || !*code) return Err("repo tools are only available for Code Agent runtime");
  const std::string* raw = workspace::CtxValue<std::string>(ctx, workspace::kRepoPathKey);
  std::string path(base::TrimSpace(raw ? *raw : std::string()));
  if (path.empty()) return Err("repo path is not set");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Err("resolve repo path: {}", ec.message());
  // Normalising is purely lexical, so symlinks stay unresolved. "/work/app/./" becomes
  // "/work/app/" and then loses its slash, while the size check keeps a bare "/" intact.
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Wrap(base::ErrnoError("stat", root, errno), "inspect repo path");
  if (!S_ISDIR(st.st_mode)) return Err("repo path is not a directory: {}", root);
  return root;
}

// A missing key, a wrong type and a real empty string all give "".
std::string StringArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.is_object() ? base::ExactMember(args, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntArg(const base::Json& args, std::string_view key, int64_t def) {
  const base::Json* v = args.is_object() ? base::ExactMember(args, key) : nullptr;
  int64_t n = 0;
  if (!v) return def;
  if (v->is_number_unsigned()) {
    // Clamped before the cast, as 2^63 would otherwise turn negative and end up as `def`.
    n = static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return def;
    // Casting an out-of-range double is undefined, so values near the int64 limits saturate first;
    // NaN would slip past both comparisons. 2.9 gives 2, and 0.7 gives 0, hence `def`.
    n = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  } else {
    return def;
  }
  return n <= 0 ? def : n;
}

bool BoolArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.is_object() ? base::ExactMember(args, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// A list such as [" ", 3] yields an empty vector, not nullopt.
std::optional<std::vector<std::string>> stringSliceParam(const base::Json& args, std::string_view key) {
  const base::Json* v = args.is_object() ? base::ExactMember(args, key) : nullptr;
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const base::Json& e : *v) {
    if (!e.is_string()) continue;
    std::string_view t = base::TrimSpace(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string DisplayRoot(std::string_view root) { return system::displayPathForToolResult(root); }

void recordReads(const Context& ctx, const std::vector<std::string>& paths) { tools::recordCodeRead(ctx, paths); }

// Repeated prefixes go too: "././a" becomes "a", but "../a" is unchanged.
std::string RepoRel(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  return path;
}

// The linear search makes this quadratic in distinct paths. {"b", "", "a", "b"} gives {"b", "a"}.
std::vector<std::string> DistinctPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

}  // namespace kelvanto::tools::repo
