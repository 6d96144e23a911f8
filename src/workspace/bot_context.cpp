/*
 * Gathers what a bot folder holds into one record for the prompt, and removes the bootstrap file
 * on request. Loading first checks that the folder can be reached, then reads the persona files,
 * the daily notes, the skills and bot.json in turn. A part that cannot be read leaves its fields
 * empty or at their defaults instead of failing the load. The settings come before the repository
 * rules, because they decide whether rules are loaded and from which path.
 */
#include "workspace/bot_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "specialassistants/specialassistants.h"
#include "workspace/read_file.h"
#include "workspace/repo_rules.h"
#include "workspace/skill_file.h"

namespace kelvanto::workspace {

namespace fs = std::filesystem;

namespace {

// The last element of a slash-separated path, trailing slashes ignored ("/" stays "/").
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without this case the slash would be found at index 0 with nothing left after it. Other paths
  // give their last part: "/a/bot/" becomes "bot".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A folder the loader can look into: it exists, is a folder (after links) and may be
// searched. stat of "<dir>/." fails for a missing path, a file and a folder without search
// permission alike.
bool Reachable(const std::string& dir) {
  // An empty text would become "/." below and pass as the root folder.
  if (dir.empty()) return false;
  struct stat st {};
  return ::stat((dir + "/.").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file and one of blanks alone both give an empty string, so callers cannot tell them
// apart.
std::string ReadTrimmed(const fs::path& path) {
  std::optional<std::string> data = detail::ReadRegularFile(path);
  return data ? std::string(base::TrimSpace(*data)) : std::string();
}

std::string DateText(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Yesterday's and today's notes by local calendar date, so a day of 23 or 25 hours still
// finds the previous date.
std::string LoadDailyMemory(const fs::path& dir, const base::Clock& clock) {
  std::string today = base::LocalDate(clock.Now());
  std::vector<std::string> dates;
  // The step back is made on a day count, so month ends come out right: one day before 2026-03-01
  // is 2026-02-28. A date that does not parse leaves today as the only entry.
  if (std::optional<base::SysTime> midnight = base::ParseDate(today)) {
    auto day = std::chrono::floor<std::chrono::days>(*midnight);
    dates.push_back(DateText(day - std::chrono::days(1)));
  }
  dates.push_back(today);

  std::string out;
  for (const std::string& date : dates) {
    std::string note = ReadTrimmed(DailyMemoryFile(dir.string(), date));
    if (note.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += "### " + date + "\n" + note;
  }
  return out;
}

std::vector<BotSkill> LoadSkills(const fs::path& dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(dir / "skills", ec);
  // A missing skills folder sets ec and the loop does not run; an error while stepping ends it and
  // keeps the folders found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is not taken as a skill.
    if (fs::is_directory(it->symlink_status(type_ec))) folders.push_back(it->path());
  }
  // Directory order is unspecified; sorting by folder name gives a stable skill order from load to
  // load. The comparison is by bytes, so "B" comes before "a".
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  std::vector<BotSkill> skills;
  for (const fs::path& folder : folders) {
    std::optional<std::string> text = detail::ReadRegularFile(folder / "SKILL.md");
    if (!text) continue;
    BotSkill skill = ParseBotSkill(*text);
    // A skill whose text gives no name goes by its folder, so the name is not left empty.
    if (skill.Name.empty()) skill.Name = folder.filename().string();
    skills.push_back(std::move(skill));
  }
  return skills;
}

struct BotSettings {
  std::string security_level;
  bool security_level_set_by_user = false;
  std::string agent_type;
  std::string repo_path;
};

// The keys of bot.json the prompt needs; nullopt when it is missing or does not decode.
std::optional<BotSettings> ReadBotSettings(const fs::path& dir) {
  std::optional<std::string> data = detail::ReadRegularFile(dir / "bot.json");
  if (!data) return std::nullopt;
  Result<base::Json> json = base::ParseJson(*data);
  if (!json) return std::nullopt;
  BotSettings s;
  base::ObjectDecoder d(*json, "");
  d.Field("securityLevel", s.security_level)
      .Field("securityLevelSetByUser", s.security_level_set_by_user)
      .Field("agentType", s.agent_type)
      .Field("repoPath", s.repo_path);
  if (!d.Done()) return std::nullopt;
  return s;
}

}  // namespace

Result<BotContext> LoadBotContext(std::string_view bot_dir, const base::Clock& clock) {
  std::string dir_text(bot_dir);
  if (!Reachable(dir_text)) return Err("bot workspace not found: {}", dir_text);
  fs::path dir(dir_text);

  BotContext ctx;
  ctx.BotID = LastElement(dir_text);
  ctx.WorkDir = dir_text;

  // Same order as kPersonaFiles, since the loop pairs the two by index. The assert compares only
  // the lengths, so two swapped entries would still compile and put a file's text in the wrong
  // field.
  std::string* persona[] = {&ctx.Soul,  &ctx.Identity, &ctx.User,      &ctx.Agents, &ctx.Tools,
                            &ctx.Heartbeat, &ctx.Boot, &ctx.Bootstrap, &ctx.Memory};
  static_assert(std::size(persona) == std::size(kPersonaFiles));
  for (size_t i = 0; i < std::size(persona); ++i) *persona[i] = ReadTrimmed(dir / kPersonaFiles[i]);

  ctx.DailyMemory = LoadDailyMemory(dir, clock);
  ctx.Skills = LoadSkills(dir);

  // Stands when bot.json is missing or does not decode, and for an agentType other than "code".
  // Case and outer blanks do not matter there: " Code " counts as "code".
  ctx.AgentType = "assistant";
  if (std::optional<BotSettings> s = ReadBotSettings(dir)) {
    ctx.SecurityLevel = specialassistants::ChosenSecurityLevel(ctx.BotID, s->security_level, s->security_level_set_by_user);
    if (base::ToLower(base::TrimSpace(s->agent_type)) == "code") ctx.AgentType = "code";
    ctx.RepoPath = std::string(base::TrimSpace(s->repo_path));
  }

  if (ctx.AgentType == "code") {
    ctx.CodeMode = true;
    RepoRules rules = LoadRepoRules(ctx.RepoPath);
    ctx.RepoRules = std::move(rules.text);
    ctx.RepoRuleFiles = std::move(rules.files);
  }
  return ctx;
}

Status DeleteBootstrap(std::string_view bot_dir) {
  fs::path path = fs::path(std::string(bot_dir)) / "BOOTSTRAP.md";
  if (::unlink(path.c_str()) == 0) return Ok();
  // Saved at once, because later calls may change errno before the error is built.
  int err = errno;
  if (err == ENOENT) return Ok();
  return std::unexpected(wrap(base::ErrnoError("remove", path, err), "remove BOOTSTRAP.md"));
}

// Only builds the path, such as "bot/memory/2026-01-01.md"; neither the folder nor the file is
// created here.
fs::path DailyMemoryFile(std::string_view bot_dir, std::string_view date) {
  return fs::path(bot_dir) / "memory" / (std::string(date) + ".md");
}

}  // namespace kelvanto::workspace
