/*
 * Reads, checks and writes what a bot's folder says about the bot: the JSON profile, the avatar
 * image and the path of the folder its code lives in. Reading the profile and decoding it are
 * separate steps, so a caller can tell a missing file from a damaged one; saving turns the record
 * into JSON and replaces the file in one atomic write. An avatar comes in as a data URL, is stored
 * as an image file and is turned into a data URL again for the page. Paths of code folders are
 * normalised and must lead to an existing folder, or a default one is created.
 */
#include "chat/bot_config.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/local_paths.h"
#include "config/paths.h"

namespace kelvanto::chat {

using base::Json;

// The text tells the model to call tools by their exact names and arguments (workspace_write with
// "user", "identity" and "soul", memory_write, bootstrap_complete), so renaming one of those means
// changing it here too.
const std::string_view kBootstrapText =
    "# 首次运行引导\n"
    "\n"
    "欢迎！这是你的首次运行引导仪式。请完成以下步骤：\n"
    "\n"
    "1. 向用户介绍自己，说明你的身份和能力\n"
    "2. 询问用户希望如何称呼他们\n"
    "3. 了解用户的主要需求和使用场景\n"
    "4. 使用 workspace_write 工具将信息写入对应的工作空间文件：\n"
    "   - 使用 workspace_write(file=\"user\", content=\"...\") 记录用户信息到 USER.md\n"
    "   - 使用 workspace_write(file=\"identity\", content=\"...\") 完善自己的身份定义到 IDENTITY.md\n"
    "   - 使用 workspace_write(file=\"soul\", content=\"...\") 写入核心价值观到 SOUL.md\n"
    "   - 使用 memory_write(type=\"curated\", content=\"...\") 将重要信息记录到长期记忆\n"
    "\n"
    "完成以上所有步骤后，请调用 bootstrap_complete 工具来结束引导仪式。\n";

// Each key written here has its Field in DecodeJson below. Callers that load, change and save a
// bot rewrite the whole file from this record, so a member added to only one of the two functions
// would be lost on the way.
void to_json(Json& j, const BotConfig& b) {
  j = Json::object();
  j["id"] = b.id;
  j["name"] = b.name;
  j["desc"] = b.desc;
  j["type"] = b.type;
  j["icon"] = b.icon;
  base::PutNonEmpty(j, "avatar", b.avatar);
  base::PutNonEmpty(j, "model", b.model);
  base::PutNonEmpty(j, "agentType", b.agentType);
  base::PutNonEmpty(j, "repoPath", b.repoPath);
  base::PutNonEmptyList(j, "mcpServers", b.mcpServers);
  if (!b.mcpPolicy.empty()) j["mcpPolicy"] = b.mcpPolicy;
  base::PutNonEmptyList(j, "channelBindings", b.channelBindings);
  base::PutNonEmpty(j, "securityLevel", b.securityLevel);
  if (b.securityLevelSetByUser) j["securityLevelSetByUser"] = true;
  base::PutNonEmpty(j, "sessionSortBy", b.sessionSortBy);
  j["created_at"] = b.created_at;
  base::PutNonEmpty(j, "last_active_at", b.last_active_at);
}

Status DecodeJson(const Json& j, BotConfig& b, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", b.id)
      .Field("name", b.name)
      .Field("desc", b.desc)
      .Field("type", b.type)
      .Field("icon", b.icon)
      .Field("avatar", b.avatar)
      .Field("model", b.model)
      .Field("agentType", b.agentType)
      .Field("repoPath", b.repoPath)
      .Field("mcpServers", b.mcpServers)
      .Field("mcpPolicy", b.mcpPolicy)
      .Field("channelBindings", b.channelBindings)
      .Field("securityLevel", b.securityLevel)
      .Field("securityLevelSetByUser", b.securityLevelSetByUser)
      .Field("sessionSortBy", b.sessionSortBy)
      .Field("created_at", b.created_at)
      .Field("last_active_at", b.last_active_at);
  return d.Done();
}

std::string NormalizeAgentType(std::string_view agent_type, std::string_view bot_type) {
  // The bot type is compared as it stands, the agent type trimmed and lower-cased: " Code " gives
  // "code" for a "bot" but "assistant" for a "third-party" one.
  if (bot_type == "third-party") return "assistant";
  if (base::ToLower(base::TrimSpace(agent_type)) == "code") return "code";
  return "assistant";
}

std::map<std::string, std::string> NormalizeMcpPolicyMap(const std::map<std::string, std::string>& policy) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : policy) {
    std::string k(base::TrimSpace(key));
    if (k.empty()) continue;
    std::string v = base::ToLower(base::TrimSpace(value));
    if (v != "allow" && v != "deny") v = "inherit";
    // Keys that differ only in outer blanks fall together, and the later one in the map's order
    // wins: " a" sorts before "a", so {" a": "deny", "a": "allow"} gives "allow" for "a".
    out[k] = v;
  }
  return out;
}

Result<std::string> ReadBotFile(const Path& bot_dir) { return base::ReadDataFile(bot_dir / kBotConfigFile); }

Result<std::string> ReadBotProfile(const Path& bot_dir, std::string_view bot_id) {
  auto text = ReadBotFile(bot_dir);
  if (text) return text;
  if (is(text.error(), ErrorKind::kNotExist)) return ErrKind(ErrorKind::kNotExist, "bot not found: {}", bot_id);
  std::string cause = base::ReplaceAll(text.error().text(), (bot_dir / kBotConfigFile).string(), kBotConfigFile);
  return ErrKind(text.error().kind(), "read bot {}: {}", bot_id, cause);
}

Result<BotConfig> DecodeBotConfig(std::string_view text) {
  auto doc = KV_TRY(base::ParseJson(text));
  BotConfig cfg;
  KV_TRY(DecodeJson(doc, cfg, ""));
  return cfg;
}

Status SaveBotConfig(const Path& bot_dir, const BotConfig& cfg) {
  if (auto wrote = base::WriteFileAtomic(bot_dir / kBotConfigFile, base::DumpJson(Json(cfg), 2)); !wrote) {
    return Wrap(wrote.error(), "write bot.json");
  }
  return Ok();
}

namespace {

struct DecodedAvatar {
  std::string extension;
  std::string bytes;
};

Result<DecodedAvatar> DecodeAvatar(std::string_view data_url) {
  if (!data_url.starts_with("data:")) return Err("invalid data URL format");
  size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return Err("invalid data URL: missing comma separator");
  std::string_view header = data_url.substr(0, comma);
  DecodedAvatar out;
  // The type is searched for anywhere before the comma: "data:image/jpeg;base64" gives ".jpg". A
  // header that names neither JPEG nor GIF, or no type at all, ends up as ".png".
  if (header.find("image/jpeg") != std::string_view::npos || header.find("image/jpg") != std::string_view::npos) {
    out.extension = ".jpg";
  } else if (header.find("image/gif") != std::string_view::npos) {
    out.extension = ".gif";
  } else {
    out.extension = ".png";
  }
  if (!base::Base64Decode(data_url.substr(comma + 1), &out.bytes)) {
    return Err("base64 decode: illegal base64 data");
  }
  return out;
}

// The order decides which file FindBotAvatar returns when several exist. DecodeAvatar never yields
// ".jpeg", but such a file is still found and removed.
constexpr std::string_view kAvatarNames[] = {"avatar.png", "avatar.jpg", "avatar.jpeg", "avatar.gif"};

}  // namespace

Status CheckAvatarDataURL(std::string_view data_url) {
  KV_TRY(DecodeAvatar(data_url));
  return Ok();
}

Result<std::string> SaveAvatarFromDataURL(const Path& bot_dir, std::string_view data_url) {
  DecodedAvatar avatar = KV_TRY(DecodeAvatar(data_url));
  // The name depends on the image type, so saving a GIF leaves an earlier "avatar.png" in place,
  // and FindBotAvatar would return that one first. Replacing an avatar therefore means calling
  // RemoveAvatarFiles before this.
  Path file = bot_dir / ("avatar" + avatar.extension);
  if (auto wrote = base::WriteFileAtomic(file, avatar.bytes); !wrote) return Wrap(wrote.error(), "write avatar file");
  return file.string();
}

std::string FindBotAvatar(const Path& bot_dir) {
  for (std::string_view name : kAvatarNames) {
    Path p = bot_dir / std::string(name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p.string();
  }
  return "";
}

void RemoveAvatarFiles(const Path& bot_dir) {
  for (std::string_view name : kAvatarNames) {
    std::error_code ec;
    // The error-code overload does not throw on a failed removal, so the loop goes on to the other
    // names.
    std::filesystem::remove(bot_dir / std::string(name), ec);
  }
}

std::string AvatarFileToDataURL(std::string_view path) {
  if (path.empty()) return "";
  if (path.size() >= 5 && path.starts_with("data:")) return std::string(path);
  auto bytes = base::ReadDataFile(Path(path));
  if (!bytes) return "";
  std::string ext;
  if (size_t dot = path.rfind('.'); dot != std::string_view::npos) {
    std::string_view after = path.substr(dot);
    // A dot counts only in the last part of the path: in "/a.b/avatar" the last dot belongs to a
    // folder name, so ext stays empty and the type falls back to PNG.
    if (after.find_first_of("/\\") == std::string_view::npos) ext = base::ToLower(after);
  }
  std::string media = "image/png";
  if (ext == ".gif") {
    media = "image/gif";
  } else if (ext == ".jpg" || ext == ".jpeg") {
    media = "image/jpeg";
  }
  return "data:" + media + ";base64," + base::Base64Encode(*bytes);
}

Result<std::string> NormalizeRepoPath(std::string_view path) {
  // Blank input is a success with an empty path, meaning that no folder was chosen; a caller that
  // needs one must test for emptiness as well as for an error.
  if (base::TrimSpace(path).empty()) return std::string();
  auto normalized = NormalizeLocalPathInput(path);
  if (!normalized) return Wrap(normalized.error(), "resolve repo path");
  struct stat st;
  // stat follows symbolic links, so a link to a folder passes the directory check below.
  if (::stat(normalized->c_str(), &st) != 0) {
    return Wrap(base::ErrnoError("stat", *normalized, errno), "repo path not found");
  }
  if (!S_ISDIR(st.st_mode)) return Err("repo path is not a directory");
  return normalized;
}

Path DefaultRepoPathForScope(std::string_view user, std::string_view scope, std::string_view id) {
  std::string trimmed(base::TrimSpace(id));
  Path root = scope == "special" ? config::SpecialAssistantsPath(user) : config::WorkspacePath(user);
  // After trimming, the identifier becomes a path part as it stands, so it must have been checked
  // before. Identifier " b1 " in scope "general" gives the workspace folder plus "b1/tmp".
  return root / trimmed / "tmp";
}

Result<std::string> EnsureDefaultRepoPath(std::string_view user, std::string_view scope, std::string_view id) {
  Path dir = DefaultRepoPathForScope(user, scope, id);
  if (auto made = base::MkdirAll(dir); !made) return Wrap(made.error(), "create default repo path");
  auto absolute = AbsPath(dir.string());
  if (!absolute) return Wrap(absolute.error(), "resolve default repo path");
  return absolute;
}

}  // namespace kelvanto::chat
