/*
 * Turns session settings into JSON and back, and keeps them in a file inside the session's folder.
 * Saving runs the record through to_json and replaces the file in one step. Loading is split in
 * two, text first and record second, so a caller can tell a read failure from malformed content.
 * The two parameter decoders use the same field-by-field scheme for requests.
 */
#include "chat/session_config.h"

#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"

namespace kelvanto::chat {

using base::Json;

// The key names must match those in DecodeJson below: a key known to only one side would not
// survive a load followed by a save.
void to_json(Json& j, const ChatSessionConfig& s) {
  j = Json::object();
  j["id"] = s.id;
  j["bot_id"] = s.bot_id;
  base::PutNonEmpty(j, "project_id", s.project_id);
  j["title"] = s.title;
  j["desc"] = s.desc;
  j["name_locked"] = s.name_locked;
  j["token_total"] = s.token_total;
  j["response_total"] = s.response_total;
  base::PutNonEmpty(j, "model", s.model);
  base::PutNonEmpty(j, "outputPath", s.outputPath);
  j["codeMode"] = s.codeMode;
  base::PutNonEmptyList(j, "mcpServers", s.mcpServers);
  j["scrollPos"] = base::JsonNumber(s.scrollPos);
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  base::PutNonEmpty(j, "channel_sender", s.channel_sender);
}

Status DecodeJson(const Json& j, ChatSessionConfig& s, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", s.id)
      .Field("bot_id", s.bot_id)
      .Field("project_id", s.project_id)
      .Field("title", s.title)
      .Field("desc", s.desc)
      .Field("name_locked", s.name_locked)
      .Field("token_total", s.token_total)
      .Field("response_total", s.response_total)
      .Field("model", s.model)
      .Field("outputPath", s.outputPath)
      .Field("codeMode", s.codeMode)
      .Field("mcpServers", s.mcpServers)
      .Field("scrollPos", s.scrollPos)
      .Field("created_at", s.created_at)
      .Field("updated_at", s.updated_at)
      .Field("channel_sender", s.channel_sender);
  // The chained Field calls return no status of their own, so the outcome of decoding is known
  // only here.
  return d.Done();
}

Status DecodeJson(const Json& j, CreateSessionParams& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("bot_id", p.bot_id).Field("title", p.title).Field("desc", p.desc);
  return d.Done();
}

Status DecodeJson(const Json& j, UpdateSessionParams& p, std::string_view path) {
  // The Preserve flags have no Field call, so no key in the JSON can set them.
  base::ObjectDecoder d(j, path);
  d.Field("bot_id", p.bot_id)
      .Field("session_id", p.session_id)
      .Field("title", p.title)
      .Field("desc", p.desc)
      .Field("name_locked", p.name_locked);
  return d.Done();
}

// The atomic write spares readers a half-written file, but does not merge changes: of two callers
// saving separately loaded records, the last one wins.
Status SaveSessionConfig(const std::filesystem::path& session_dir, const ChatSessionConfig& cfg) {
  if (auto wrote = base::WriteFileAtomic(session_dir / kSessionConfigFile, base::DumpJson(Json(cfg), 2)); !wrote) {
    return Wrap(wrote.error(), "write session.json");
  }
  return Ok();
}

Result<std::string> ReadSessionFile(const std::filesystem::path& session_dir) {
  return base::ReadDataFile(session_dir / kSessionConfigFile);
}

Result<ChatSessionConfig> DecodeSessionConfig(std::string_view text) {
  auto doc = KV_TRY(base::ParseJson(text));
  // Starts from the struct's defaults; if parsing or decoding fails, the error is returned and the
  // partly filled record is dropped.
  ChatSessionConfig cfg;
  KV_TRY(DecodeJson(doc, cfg, ""));
  return cfg;
}

}  // namespace kelvanto::chat
