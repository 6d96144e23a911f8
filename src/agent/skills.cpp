#include "agent/skills.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "workspace/skill_file.h"

namespace kelvanto::agent {

namespace fs = std::filesystem;

namespace {

// Lines longer than this end the reading; the lines before them are kept.
constexpr size_t kMaxSkillLine = 64 * 1024;


void AddLine(std::vector<std::string>& lines, std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  lines.emplace_back(line);
}

// Reads the file's lines (split at "\n", a trailing "\r" dropped). A read error or an overlong
// line ends the reading without an error: the lines read so far count.
Result<std::vector<std::string>> ReadSkillLines(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", path, errno));

  std::vector<std::string> lines;
  std::string pending;  // the unfinished last line
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxSkillLine) return lines;
      AddLine(lines, std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxSkillLine) return lines;
  }
  if (!pending.empty()) AddLine(lines, pending);
  return lines;
}

}  // namespace

void to_json(base::Json& j, const Skill& s) {
  j = base::Json::object();
  j["name"] = s.Name;
  j["description"] = s.Description;
  if (!s.Trigger.empty()) j["trigger"] = s.Trigger;
  j["content"] = s.Content;
  j["path"] = s.Path;
}

Result<Skill> parseSkillFile(const std::string& path) {
  std::vector<std::string> lines = KV_TRY(ReadSkillLines(path));
  std::vector<std::string_view> views(lines.begin(), lines.end());
  workspace::SkillFrontMatter fm = workspace::ScanSkillFrontMatter(views);

  // Everything outside the front matter is content, also text before its opening line. A front
  // matter that is never closed runs to the end of the file.
  size_t fm_begin = fm.open_line.value_or(lines.size());
  size_t fm_end = fm.close_line ? *fm.close_line + 1 : lines.size();
  std::string content;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= fm_begin && i < fm_end) continue;
    if (!first) content += '\n';
    content += lines[i];
    first = false;
  }

  Skill skill;
  skill.Name = std::move(fm.name);
  skill.Description = std::move(fm.description);
  skill.Trigger = std::move(fm.trigger);
  skill.Content = std::string(base::TrimSpace(content));
  skill.Path = path;
  return skill;
}

std::vector<Skill> LoadSkills(const std::vector<std::string>& dirs) {
  std::vector<Skill> skills;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;

    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      log::Debug().Str("dir", dir).Err(base::ErrnoError("open", dir, ec.value())).Msg("skip skill dir");
      continue;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });

    for (const fs::directory_entry& entry : entries) {
      // Links count as links, not as what they point to.
      std::error_code type_ec;
      if (entry.symlink_status(type_ec).type() != fs::file_type::directory) continue;
      std::string folder = entry.path().filename().string();
      std::string path = (fs::path(dir) / folder / "SKILL.md").lexically_normal().string();
      Result<Skill> skill = parseSkillFile(path);
      if (!skill) continue;
      if (skill->Name.empty()) skill->Name = folder;
      log::Info().Str("name", skill->Name).Str("path", skill->Path).Msg("loaded skill");
      skills.push_back(std::move(*skill));
    }
  }
  return skills;
}

}  // namespace kelvanto::agent
