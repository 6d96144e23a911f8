/*
 * Converts one timeline step to and from JSON. Text fields go through the shared helpers, while
 * meta is handled by hand in both directions because it has to be an object: the encoder skips an
 * empty one, and the decoder takes an object or null and answers other kinds with a type error.
 */
#include "models/message_step.h"

#include "base/json_write.h"

namespace kelvanto::models {

using base::Json;

void to_json(Json& j, const MessageStep& s) {
  j = Json::object();
  j["type"] = s.type;
  base::PutNonEmpty(j, "content", s.content);
  base::PutNonEmpty(j, "phase", s.phase);
  if (s.meta.is_object() && !s.meta.empty()) j["meta"] = *s.meta;
  base::PutNonEmpty(j, "toolName", s.toolName);
  base::PutNonEmpty(j, "toolParams", s.toolParams);
  base::PutNonEmpty(j, "toolCallId", s.toolCallId);
  base::PutNonEmpty(j, "intent", s.intent);
}

Status DecodeJson(const Json& j, MessageStep& s, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("type", s.type)
      .Field("content", s.content)
      .Field("phase", s.phase)
      .Field("toolName", s.toolName)
      .Field("toolParams", s.toolParams)
      .Field("toolCallId", s.toolCallId)
      .Field("intent", s.intent);
  KV_TRY(d.Done());
  // Input that passes Done without being an object has no meta to look up.
  if (!d.IsObject()) return Ok();
  if (const Json* meta = base::FindMember(j, "meta")) {
    if (!meta->is_object() && !meta->is_null()) {
      return std::unexpected(base::TypeError(*meta, "map[string]interface {}", "meta"));
    }
    s.meta = *meta;
  }
  return Ok();
}

}  // namespace kelvanto::models
