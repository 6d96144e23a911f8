/*
 * Creates, lists, removes and installs skills, each a folder with a SKILL.md inside the bot's
 * workspace. The three tools that change something resolve the workspace from the turn's context,
 * check their arguments, change the skill folder, and only then bring the derived files along: the
 * skills.json index, the skill list in AGENTS.md and the per-skill blocks in TOOLS.md and
 * AGENTS.md. The folder decides the outcome: a failure there is returned as an error, while a
 * failure in the derived files still gives "ok". Listing reads the index those steps maintain and
 * scans the folders when it cannot be loaded.
 */
#include "tools/skill/skill_tools.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/text.h"
#include "skills/skill_files.h"
#include "skills/skill_format.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::skill {

namespace {

namespace fs = std::filesystem;

// An empty value is refused like a missing one: joined with the skills folder it would give a
// relative path, and the tools would work in the process's current directory.
Result<fs::path> WorkspaceFromContext(const Context& ctx) {
  const std::string* dir = ::kelvanto::workspace::CtxValue<std::string>(ctx, ::kelvanto::workspace::kWorkspaceDirKey);
  if (!dir || dir->empty()) return Err("workspace directory not set in context");
  return fs::path(*dir);
}

Json StringProp(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

}  // namespace

std::string SkillCreateTool::Description() const {
  return "Create a new skill in the bot's workspace. Generates skills/<name>/SKILL.md with frontmatter and content. "
         "Use this when the user wants to define a custom skill with specific instructions.";
}

// The required list only tells the model what to send; Execute checks the same three values
// itself. The keys must stay equal to the strings Execute looks up.
Json SkillCreateTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"name", StringProp("Skill identifier (kebab-case, e.g. 'code-review', 'daily-report'). Used as the directory "
                            "name.")},
        {"description", StringProp("Short description of what the skill does (shown in skill listing and system "
                                   "prompt).")},
        {"trigger", StringProp("Optional trigger pattern — when should this skill be activated (e.g. 'when user asks "
                               "about code review').")},
        {"content", StringProp("Full Markdown body of the skill — instructions, steps, examples, etc.")},
        {"tools_doc", StringProp("Optional: Markdown content to append to TOOLS.md describing tools this skill uses or "
                                 "provides. Will be wrapped in managed markers and auto-removed on skill_remove.")},
        {"agents_doc", StringProp("Optional: Markdown content to append to AGENTS.md describing agent behaviors this "
                                  "skill requires. Will be wrapped in managed markers and auto-removed on "
                                  "skill_remove.")}}},
      {"required", Json::array({"name", "description", "content"})}};
}

// All checks come before the first write, so a refused call leaves the workspace unchanged.
// Nothing looks for an existing skill, so creating one again replaces it: "Daily Report" and
// "daily_report" both become "daily-report" and share one folder.
Result<Json> SkillCreateTool::Execute(const Context& ctx, const Json& args) const {
  const fs::path ws = KV_TRY(WorkspaceFromContext(ctx));
  const std::string name = skills::SanitizeSkillName(base::ExactString(args, "name"));
  // A value of another JSON type reads as empty here, so a content of 5 is refused below as if it
  // were missing.
  const std::string description = base::ExactString(args, "description");
  const std::string content = base::ExactString(args, "content");
  // Tests the sanitised name, not the argument: "." and "../" are not empty as given but leave
  // nothing usable. Without this check SKILL.md could land in the skills folder itself.
  if (!skills::UsableSkillName(name)) return Err("skill name is required (kebab-case, e.g. 'code-review')");
  if (description.empty()) return Err("skill description is required");
  if (content.empty()) return Err("skill content is required");
  // Optional, so there is no check. When a skill is written again without a trigger, the empty
  // value replaces the earlier one in SKILL.md and in the index.
  const std::string trigger = base::ExactString(args, "trigger");

  const fs::path dir = ws / skills::kSkillsDir / name;
  // A folder that is already there is not an error, which is what lets a second create act as an
  // update.
  if (Status st = base::MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create skill directory");
  const fs::path file = dir / "SKILL.md";
  if (Status st = base::WriteFileAtomic(file, skills::FormatSkillMd(name, description, trigger, content),
                                        base::kPublicFileMode);
      !st) {
    return Wrap(st.error(), "write SKILL.md");
  }
  // SKILL.md is on disk by now, so from here on failures are logged and not returned; an error
  // would tell the model that the skill was not written. The final false adds or replaces the
  // entry, where SkillRemoveTool passes true to drop it.
  if (Status st = skills::UpdateSkillsIndex(ws, name, description, trigger, false); !st) {
    skills::WarnSkillFileUpdate("failed to update skills.json", st.error());
  }
  // Gets the workspace but not the new entry, so it has to run after the index has been updated.
  if (Status st = skills::SyncAgentsSkillSection(ws); !st) {
    skills::WarnSkillFileUpdate("failed to sync AGENTS.md skill section", st.error());
  }
  // Pairs each optional argument with the file its block goes to. Spelling out std::pair in the
  // first element fixes the type that the second, a bare brace list, is converted to.
  for (auto [key, target] : {std::pair{"tools_doc", "TOOLS.md"}, {"agents_doc", "AGENTS.md"}}) {
    const std::string doc = base::ExactString(args, key);
    // Empty means "nothing to write", not "clear": updating a skill without tools_doc leaves its
    // earlier TOOLS.md block in place.
    if (doc.empty()) continue;
    if (Status st = skills::UpsertSkillDocSection(ws, target, name, doc); !st) {
      skills::WarnSkillFileUpdate(fmt::format("failed to write {} section for skill", target), st.error(), name);
    }
  }
  return Json{{"status", "ok"},
              {"name", name},
              {"path", file.string()},
              {"message", fmt::format("Skill '{}' installed at skills/{}/SKILL.md", name, name)}};
}

std::string SkillListTool::Description() const {
  return "List all skills installed in the bot's workspace skills/ directory.";
}

Json SkillListTool::Schema() const { return Json{{"type", "object"}, {"properties", Json::object()}}; }

// Takes the index when it loads, which saves opening every SKILL.md. A missing index or one that
// is not valid JSON leads to the folder scan below, which reads each description from its file.
Result<Json> SkillListTool::Execute(const Context& ctx, const Json&) const {
  const fs::path ws = KV_TRY(WorkspaceFromContext(ctx));
  const fs::path dir = ws / skills::kSkillsDir;
  Json list = Json::array();
  if (auto index = skills::LoadSkillsIndex(ws)) {
    for (const auto& e : *index) {
      // The index alone decides this status; the path is built from the name and not looked up on
      // disk.
      Json item{{"status", "ok"}, {"name", e.name}, {"path", (dir / e.name / "SKILL.md").string()}};
      if (!e.description.empty()) item["description"] = e.description;
      if (!e.trigger.empty()) item["trigger"] = e.trigger;
      list.push_back(std::move(item));
    }
    // Counted before the list is moved: the elements of a brace list are evaluated left to right,
    // so a size() call inside it would run on the moved-from value.
    const size_t count = list.size();
    return Json{{"skills", std::move(list)}, {"count", count}, {"source", "index"}};
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A workspace without a skills folder simply has no skills yet. Other failures, such as a plain
  // file in its place or a lack of permission, are reported as errors.
  if (ec == std::errc::no_such_file_or_directory) return Json{{"skills", Json::array()}, {"count", 0}};
  if (ec) return Err("read skills directory: open {}: {}", dir.string(), ec.message());
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err("read skills directory: {}", ec.message());
    // Follows symbolic links, so a linked folder is listed too, while plain files such as
    // skills.json are passed over.
    if (it->is_directory(ec)) names.push_back(it->path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes the answer repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path file = dir / name / "SKILL.md";
    Json item{{"name", name}, {"path", file.string()}};
    auto text = base::ReadDataFile(file);
    if (!text) {
      // The folder stays in the list and in the count, so an incomplete skill remains visible.
      // Every read failure gets this same status, not just an absent file.
      item["status"] = "missing SKILL.md";
    } else {
      item["status"] = "ok";
      skills::ListedMetadata md = skills::ParseListingMetadata(*text);
      if (md.description) item["description"] = *md.description;
      if (md.trigger) item["trigger"] = *md.trigger;
    }
    list.push_back(std::move(item));
  }
  const size_t count = list.size();
  return Json{{"skills", std::move(list)}, {"count", count}, {"source", "scan"}};
}

std::string SkillRemoveTool::Description() const {
  return "Remove (uninstall) a skill from the bot's workspace. Deletes the skill directory, updates skills.json index, "
         "and automatically removes any managed sections the skill wrote to TOOLS.md and AGENTS.md.";
}

Json SkillRemoveTool::Schema() const {
  return Json{{"type", "object"},
              {"properties", {{"name", StringProp("The skill name (directory name) to remove.")}}},
              {"required", Json::array({"name"})}};
}

// Deletes the folder first and then takes the skill out of the index, the AGENTS.md list and the
// doc blocks. The name may be given in another form: "S" removes the skill "s".
Result<Json> SkillRemoveTool::Execute(const Context& ctx, const Json& args) const {
  const fs::path ws = KV_TRY(WorkspaceFromContext(ctx));
  // "." would name the skills folder itself: removing it would delete every skill.
  const std::string name = KV_TRY(skills::InstalledSkillName(ws / skills::kSkillsDir, base::ExactString(args, "name")));
  const fs::path dir = ws / skills::kSkillsDir / name;
  std::error_code ec;
  // Needed because remove_all treats a path that does not exist as success, so a mistyped name
  // would be reported as removed. symlink_status looks at the entry itself, so a link whose target
  // is gone still counts as present.
  if (!fs::exists(fs::symlink_status(dir, ec))) return Err("skill '{}' not found", name);
  fs::remove_all(dir, ec);
  // Returns before the index is touched, so a skill whose folder could not be fully deleted stays
  // listed.
  if (ec) return Err("remove skill directory: unlinkat {}: {}", dir.string(), ec.message());
  if (Status st = skills::UpdateSkillsIndex(ws, name, "", "", true); !st) {
    skills::WarnSkillFileUpdate("failed to update skills.json", st.error());
  }
  if (Status st = skills::SyncAgentsSkillSection(ws); !st) {
    skills::WarnSkillFileUpdate("failed to sync AGENTS.md skill section", st.error());
  }
  std::vector<std::string> cleaned;
  // Runs whether or not the index and list updates worked, since the blocks are found by skill
  // name. Only files for which the call returns true are named in the message.
  for (const char* file : {"TOOLS.md", "AGENTS.md"}) {
    if (skills::RemoveSkillDocSection(ws, file, name)) cleaned.emplace_back(file);
  }
  std::string message = fmt::format("Skill '{}' has been removed", name);
  if (!cleaned.empty()) message += fmt::format(" (also cleaned references from {})", base::Join(cleaned, ", "));
  return Json{{"status", "ok"}, {"name", name}, {"message", message}};
}

std::string SkillInstallTool::Description() const {
  return "Install a skill from TarselHub (slug), GitHub (URL), or ZIP archive (URL/path). Downloads the skill package, "
         "performs security scanning, and installs it to the workspace.";
}

Json SkillInstallTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"source",
         {{"type", "string"},
          {"enum", Json::array({"tarselhub", "github", "zip"})},
          {"description", "Where to download from: 'tarselhub' (slug like 'code-review'), 'github' (URL like "
                          "'user/repo'), or 'zip' (URL or local path to .zip file)."}}},
        {"url", StringProp("TarselHub slug, GitHub URL, or ZIP URL/path.")},
        {"name", StringProp("Optional: override the skill name (auto-detected if omitted).")}}},
      {"required", Json::array({"source", "url"})}};
}

// Leaves fetching and checking to skills::Install and then records the result. From there on it
// uses installed->name, because the name may come from the package: "Code Review" in the front
// matter is installed as "code-review".
Result<Json> SkillInstallTool::Execute(const Context& ctx, const Json& args) const {
  const fs::path ws = KV_TRY(WorkspaceFromContext(ctx));
  const std::string source = base::ExactString(args, "source");
  // Only emptiness is checked here; a value outside the three, such as "svn", is refused by
  // skills::Install.
  if (source.empty()) return Err("source is required: 'tarselhub', 'github', or 'zip'");
  const std::string url = base::ExactString(args, "url");
  if (url.empty()) return Err("url is required");
  auto installed = skills::Install(ctx, ws / skills::kSkillsDir, "skill", source, url, base::ExactString(args, "name"), options_);
  // Nothing outside skills::Install has run yet, so a failed install leaves the index and both
  // Markdown files alone.
  if (!installed) return Wrap(installed.error(), "install failed");

  const fs::path skill_md = fs::path(installed->path) / "SKILL.md";
  skills::SkillMetadata md;
  // If the file cannot be read, md keeps its initial values and the skill is still indexed under
  // its name.
  if (auto text = base::ReadDataFile(skill_md)) md = skills::ParseInstalledSkillMetadata(*text);
  base::IgnoreError(skills::UpdateSkillsIndex(ws, installed->name, md.description, md.trigger, false),
                    "skills index not updated; the skill is installed but not listed");
  base::IgnoreError(skills::SyncAgentsSkillSection(ws), "AGENTS.md skills section not updated");
  if (auto text = base::ReadDataFile(skill_md)) {
    // An installed package brings its doc texts in the front matter of SKILL.md, where
    // SkillCreateTool gets them as arguments.
    skills::SkillDocSections docs = skills::ParseSkillDocSections(*text);
    if (!docs.tools_doc.empty())
      base::IgnoreError(skills::UpsertSkillDocSection(ws, "TOOLS.md", installed->name, docs.tools_doc),
                        "TOOLS.md skill section not written");
    if (!docs.agents_doc.empty()) {
      // Comes after the list sync, so in a new AGENTS.md the skill list stands first and this
      // block below it.
      base::IgnoreError(skills::UpsertSkillDocSection(ws, "AGENTS.md", installed->name, docs.agents_doc),
                        "AGENTS.md skill section not written");
    }
  }
  return Json{{"status", "ok"},
              {"name", installed->name},
              {"path", installed->path},
              {"source", installed->source},
              {"message", installed->message},
              {"security",
               {{"blocked", installed->security.blocked},
                {"warnings", installed->security.warnings},
                {"summary", installed->security.summary}}}};
}

}  // namespace kelvanto::tools::skill
