/*
 * Works out the values a session may or should hold: its MCP services, its model, its title and
 * its output folder. The functions take the configuration and record from the caller and never
 * save the record; those that alter one return whether it changed, so the caller knows when to
 * write it. Most only compute, but the title search reads the session files on disk, and
 * completing the output defaults creates a folder.
 */
#include "chat/session_rules.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/local_paths.h"
#include "config/paths.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;

std::vector<std::string> DiscoverableMcpServiceKeys(const config::Config& cfg) {
  // The set drops duplicates and sorts, an order SanitizeSessionMcpServers needs for its binary
  // search.
  std::set<std::string> keys = {"schedule_mcp", "literature-library"};
  for (const auto& [name, server] : cfg.mcpServers) {
    std::string k(base::TrimSpace(name));
    if (!k.empty()) keys.insert(k);
  }
  for (const auto& [name, service] : cfg.mcpServices) {
    std::string k(base::TrimSpace(name));
    // The alias applies to services only; a server of that name in the loop above keeps it.
    if (k == "literature_mcp") k = "literature-library";
    if (!k.empty()) keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

std::vector<std::string> SanitizeSessionMcpServers(const config::Config& cfg, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  if (keys.empty()) return out;
  auto known = DiscoverableMcpServiceKeys(cfg);
  for (const std::string& key : keys) {
    std::string k(base::TrimSpace(key));
    if (k.empty() || !std::binary_search(known.begin(), known.end(), k)) continue;
    // The first occurrence fixes the position: with "a" and "b" known, " b", "a", "b" gives "b",
    // "a".
    if (std::find(out.begin(), out.end(), k) != out.end()) continue;
    out.push_back(std::move(k));
  }
  return out;
}

bool IsConfiguredChatModel(const config::Config& cfg, std::string_view ref) {
  std::string_view want = base::TrimSpace(ref);
  if (want.empty()) return false;
  for (const config::ProviderConfig& p : cfg.providers.list) {
    std::string_view name = base::TrimSpace(p.name);
    // Without this, a nameless provider would match references such as "/m".
    if (name.empty()) continue;
    for (const std::string& m : p.models) {
      // Joining the parts instead of splitting the reference lets model names contain slashes:
      // provider "p" with model "a/b" matches "p/a/b".
      if (std::string(name) + "/" + std::string(base::TrimSpace(m)) == want) return true;
    }
  }
  return false;
}

std::string ResolveChatModel(const config::Config& cfg, std::string_view ref) {
  if (IsConfiguredChatModel(cfg, ref)) return std::string(base::TrimSpace(ref));
  // The primary model is returned without checking that a provider lists it.
  return std::string(base::TrimSpace(cfg.agents.defaults.model.primary));
}

std::string NewSessionModel(const config::Config& cfg) {
  // A model client refuses to send without a key, so a provider without one cannot answer.
  const auto keyed = [](const config::ProviderConfig& p) { return !base::IsBlank(p.apiKey) || !base::IsBlank(p.apiKeyRef); };
  // An empty reference is never configured, so this yields the trimmed primary model.
  std::string primary = ResolveChatModel(cfg, "");
  // Without a slash, find gives npos and substr keeps the whole text; the slash test in the loop
  // stops that from passing as a provider name.
  const std::string_view provider = base::TrimSpace(std::string_view(primary).substr(0, primary.find('/')));
  for (const config::ProviderConfig& p : cfg.providers.list) {
    if (primary.find('/') != std::string::npos && base::TrimSpace(p.name) == provider && keyed(p)) return primary;
  }
  // The list's order decides between several providers with keys.
  for (const config::ProviderConfig& p : cfg.providers.list) {
    const std::string_view name = base::TrimSpace(p.name);
    const std::string model = p.DefaultModel();
    if (!name.empty() && !model.empty() && keyed(p)) return std::string(name) + "/" + model;
  }
  return primary;
}

namespace {

// The number at the start of the text (blanks skipped, an optional sign, digits); none when
// the text does not start that way or the number does not fit.
std::optional<int64_t> LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i;
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a next digit 7 gives exactly INT64_MAX and passes; for 8 the limit drops to
    // 922337203685477579 and the text is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Catches text without digits, including a lone sign.
  if (i == start) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string GenerateDefaultSessionTitle(const fs::path& sessions_dir, base::SysTime now) {
  std::string prefix = base::ReplaceAll(base::LocalDate(now), "-", "") + "-";
  // Starting at 0 means negative numbers never count. If the titles after the prefix read "2" and
  // "7 notes", the result ends in 8.
  int64_t best = 0;
  std::error_code ec;
  // The error code keeps the iterator from throwing; a folder that cannot be opened acts as empty,
  // which gives number 1.
  for (fs::directory_iterator it(sessions_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    auto text = ReadSessionFile(it->path());
    // One unreadable or malformed session file is skipped and does not stop the search.
    if (!text) continue;
    auto s = DecodeSessionConfig(*text);
    if (!s || !s->title.starts_with(prefix)) continue;
    if (auto n = LeadingNumber(std::string_view(s->title).substr(prefix.size()))) best = std::max(best, *n);
  }
  return prefix + std::to_string(best + 1);
}

bool ApplySchedulePrimarySessionDefaults(ChatSessionConfig& s) {
  bool changed = false;
  // Blanks around the right title do not count as a change, so they stay.
  if (base::TrimSpace(s.title) != kSchedulePrimaryTitle) {
    s.title = std::string(kSchedulePrimaryTitle);
    changed = true;
  }
  if (!s.name_locked) {
    s.name_locked = true;
    changed = true;
  }
  return changed;
}

fs::path DefaultSessionOutputPath(std::string_view user, std::string_view bot_id) {
  std::string id(base::TrimSpace(bot_id));
  fs::path root = IsSpecialID(id) ? config::SpecialAssistantsPath(user) : config::WorkspacePath(user);
  return root / id / "tmp";
}

bool EnsureSessionOutputDefaults(std::string_view user, std::string_view bot_id, ChatSessionConfig* s) {
  if (!s) return false;
  bool changed = false;
  if (base::TrimSpace(s->bot_id).empty()) {
    s->bot_id = std::string(bot_id);
    changed = true;
  }
  if (base::TrimSpace(s->outputPath).empty()) {
    s->outputPath = DefaultSessionOutputPath(user, bot_id).string();
    // When the path cannot be made absolute, this branch is skipped and the stored text stays.
    changed = true;
  } else if (auto absolute = AbsPath(s->outputPath)) {
    if (*absolute != s->outputPath) {
      s->outputPath = *absolute;
      changed = true;
    }
    // Sessions once kept their output inside the session folder; those move to the default.
    // Paths on this platform are compared with their case.
    std::string old_default = CleanPath((BotSessionDirForUser(user, bot_id, s->id) / "out").string());
    // Both sides are cleaned, so a different spelling of the same path still matches. The old
    // folder is built from s->id, which must be set by now.
    if (CleanPath(*absolute) == old_default) {
      s->outputPath = DefaultSessionOutputPath(user, bot_id).string();
      changed = true;
    }
  }
  // Runs even when nothing changed, so a folder deleted since the last call is made again; a
  // failure does not affect the returned flag.
  if (!base::TrimSpace(s->outputPath).empty()) {
    if (auto made = base::MkdirAll(s->outputPath); !made) {
      log::Warn().Str("sessionID", s->id).Str("outputPath", s->outputPath).Err(made.error())
          .Msg("failed to ensure session output dir");
    }
  }
  return changed;
}

}  // namespace kelvanto::chat
