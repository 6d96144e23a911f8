/*
 * Installs, lists and removes channel skills, which are folders holding a SKILL.md below the bot
 * folder's skills directory. The tools take the bot folder from the context; install and remove
 * then normalise the channel argument and look up its template before touching the disk. Both
 * change the skill folder first and update the index and AGENTS.md afterwards, so a failed file
 * operation returns before either is rewritten. Listing judges installation by the files present,
 * not by the index.
 */
#include "tools/channel/channel_tools.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "skills/skill_files.h"
#include "skills/skill_format.h"
#include "tools/channel/channel_templates.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::channel {

namespace {

namespace fs = std::filesystem;

// Fails both when the context carries no directory and when it carries an empty one, since an
// empty path would make the later joins relative to the process's working directory.
Result<fs::path> BotFolder(const Context& ctx) {
  const std::string* dir = ::kelvanto::workspace::CtxValue<std::string>(ctx, ::kelvanto::workspace::kWorkspaceDirKey);
  if (!dir || dir->empty()) return Err("workspace directory not set in context");
  return fs::path(*dir);
}

// Lower-cased, then trimmed; "" for a missing or non-text value.
std::string ChannelKind(const Json& args) {
  // Execute may receive arguments that do not fit the schema, so a number such as 3 ends up as an
  // empty kind and is reported as a missing channel. " Telegram " becomes "telegram", the form the
  // table is keyed by.
  const Json* v = base::ExactMember(args, "channel");
  if (!v || !v->is_string()) return {};
  return std::string(base::TrimSpace(base::ToLower(v->get<std::string>())));
}

Json StringProp(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

// The "channels" list of the bot folder's bot.json; null when there is none.
Json ReadBotChannels(const fs::path& bot) {
  // Reading is best effort: a missing or malformed bot.json yields null instead of failing the
  // whole listing.
  auto text = base::ReadDataFile(bot / "bot.json");
  if (!text) return nullptr;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return nullptr;
  const Json* channels = base::ExactMember(*j, "channels");
  if (!channels || !channels->is_array()) return nullptr;
  // One element that is not text rejects the whole list, so ["slack", 3] gives null, while an
  // empty array is returned as an empty array.
  for (const Json& c : *channels) {
    if (!c.is_string()) return nullptr;
  }
  return *channels;
}

// Records an install when t is set and a removal when t is null; in the latter case the trigger is
// empty and the last argument to UpdateSkillsIndex is true. Errors are handed to
// WarnSkillFileUpdate and not returned, because the skill folder has already changed by then and
// the caller still reports success.
void SyncIndex(const fs::path& bot, const ChannelTemplate* t, std::string_view name, std::string_view description) {
  if (Status st = skills::UpdateSkillsIndex(bot, name, description, t ? t->trigger : "", t == nullptr); !st) {
    skills::WarnSkillFileUpdate("failed to update skills.json", st.error());
  }
  // Runs even if the index update failed, and after it, so that a successful change is already in
  // place when the AGENTS.md section is synchronised.
  if (Status st = skills::SyncAgentsSkillSection(bot); !st) {
    skills::WarnSkillFileUpdate("failed to sync AGENTS.md skill section", st.error());
  }
}

}  // namespace

std::string ChannelInstallTool::Description() const {
  return "Install a messaging channel plugin (WhatsApp, Telegram, Discord, etc.). Creates a skill with behavioral "
         "guidelines for that channel. It stores no credentials: the user binds the channel and enters its "
         "credentials on the bot's edit page.";
}

// The kinds in the channel description are typed by hand, unlike those in the error text of
// Execute, so a new table row has to be added here too.
Json ChannelInstallTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"channel", StringProp("Channel type: whatsapp, telegram, discord, slack, signal, wechat, msteams, matrix, "
                               "zalo, googlechat, dingtalk, wework, feishu")},
        {"package", StringProp("Optional connector package name; accepted but not used, leave empty.")},
        {"env",
         {{"type", "object"},
          {"description", "Not used and never stored: do not put credentials here (e.g. CLIENT_ID, CLIENT_SECRET); "
                          "the user enters them on the bot's edit page."}}},
        {"description", StringProp("Optional custom description for the channel skill. If empty, a default "
                                   "description is used.")}}},
      {"required", Json::array({"channel"})}};
}

// Installing again goes through the same steps and replaces SKILL.md, so it also serves to change
// the description. The "package" and "env" arguments are never read.
Result<Json> ChannelInstallTool::Execute(const Context& ctx, const Json& args) const {
  const fs::path bot = KV_TRY(BotFolder(ctx));
  const std::string kind = ChannelKind(args);
  if (kind.empty()) return Err("channel type is required");
  const auto t = FindChannelTemplate(kind);
  if (!t) {
    return Err("unsupported channel type {}. Supported: {}", base::Quote(kind), base::Join(SortedChannelKinds(), ", "));
  }
  std::string description(t->description);
  // Only a non-empty string replaces the default, and it is taken untrimmed: two blanks are kept
  // as two blanks, while "" or a number leaves the template's text.
  if (const Json* d = base::ExactMember(args, "description"); d && d->is_string() && !d->get<std::string>().empty()) {
    description = d->get<std::string>();
  }
  // The folder name comes from the table row, so the argument's own text never becomes part of the
  // path.
  const fs::path dir = bot / skills::kSkillsDir / t->name;
  if (Status st = base::MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create skill directory");
  const fs::path file = dir / "SKILL.md";
  if (Status st = base::WriteFileAtomic(file, skills::FormatSkillMd(t->name, description, t->trigger, t->content),
                                        base::kPublicFileMode);
      !st) {
    return Wrap(st.error(), "write SKILL.md");
  }
  SyncIndex(bot, &*t, t->name, description);
  return Json{{"status", "ok"},
              {"channel", kind},
              {"skill", t->name},
              {"path", file.string()},
              {"message", fmt::format("频道 '{}' 的 Skill 已安装（{}）。请在第三方机器人编辑页面中绑定渠道并填写凭证。", kind,
                                      t->name)}};
}

std::string ChannelListTool::Description() const {
  return "List all available channel types and which ones are installed for this bot.";
}

Json ChannelListTool::Schema() const { return Json{{"type", "object"}, {"properties", Json::object()}}; }

Result<Json> ChannelListTool::Execute(const Context& ctx, const Json&) const {
  const fs::path bot = KV_TRY(BotFolder(ctx));
  // Stays null until the first installed channel turns it into an array, which lets the result
  // show null instead of an empty list.
  Json installed = nullptr;
  size_t count = 0;
  for (const std::string& kind : SortedChannelKinds()) {
    // Dereferenced below without a check because the kind comes from the same table that is
    // searched.
    const auto t = FindChannelTemplate(kind);
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as not
    // installed.
    if (!fs::exists(bot / skills::kSkillsDir / t->name / "SKILL.md", ec)) continue;
    // Being configured matters just for the label. With slack and zalo configured but discord and
    // slack installed, discord is "installed", slack is "configured" and zalo does not appear.
    const bool configured = std::find(configured_.begin(), configured_.end(), kind) != configured_.end();
    if (installed.is_null()) installed = Json::array();
    installed.push_back(Json{{"name", kind}, {"skill", t->name}, {"status", configured ? "configured" : "installed"}});
    ++count;
  }
  return Json{{"available", SortedChannelKinds()},
              {"installed", std::move(installed)},
              {"bot_channels", ReadBotChannels(bot)},
              {"count", count}};
}

std::string ChannelRemoveTool::Description() const {
  return "Remove (uninstall) a channel plugin from the bot. Removes the channel's skill; channel bindings, "
         "credentials and connector settings are left as they are.";
}

Json ChannelRemoveTool::Schema() const {
  return Json{{"type", "object"},
              {"properties", {{"channel", StringProp("The channel type to remove (e.g. 'whatsapp', 'telegram').")}}},
              {"required", Json::array({"channel"})}};
}

Result<Json> ChannelRemoveTool::Execute(const Context& ctx, const Json& args) const {
  const fs::path bot = KV_TRY(BotFolder(ctx));
  const std::string kind = ChannelKind(args);
  if (kind.empty()) return Err("channel type is required");
  const auto t = FindChannelTemplate(kind);
  if (!t) return Err("unsupported channel type {}", base::Quote(kind));
  const fs::path dir = bot / skills::kSkillsDir / t->name;
  std::error_code ec;
  // Looks at the folder entry itself without following links, so a dangling link still counts as
  // present and can be removed. A folder lacking SKILL.md can be removed as well, although the
  // listing skips it.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) {
    return Err("channel '{}' is not installed (skill not found)", kind);
  }
  fs::remove_all(dir, ec);
  // A failed removal may have deleted part of the folder already; the index entry is kept, and the
  // call can be repeated.
  if (ec) return Err("remove skill directory: unlinkat {}: {}", dir.string(), ec.message());
  SyncIndex(bot, nullptr, t->name, "");
  return Json{{"status", "ok"}, {"channel", kind}, {"message", fmt::format("频道 '{}' 的 Skill 已卸载。", kind)}};
}

}  // namespace kelvanto::tools::channel
