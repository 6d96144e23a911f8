// JSON of the reading-aid records: keys in their fixed order, empty fields left out.
#include "ingest/reading_types.h"

#include "base/json.h"

namespace kelvanto::ingest {

namespace {

template <class T>
Status Field(const base::Json& j, std::string_view key, T& out, std::string_view path) {
  const base::Json* v = base::ExactMember(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  return base::DecodeJson(*v, out, fmt::format("{}.{}", path, key));
}

void Text(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void Int(base::Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

void to_json(base::Json& j, const TranslationEvent& e) {
  j = base::Json::object();
  j["taskId"] = e.taskId;
  j["paperId"] = e.paperId;
  j["status"] = e.status;
  j["index"] = e.index;
  j["total"] = e.total;
  Text(j, "blockId", e.blockId);
  Text(j, "kind", e.kind);
  j["marker"] = e.marker;
  Text(j, "text", e.text);
  Text(j, "markdown", e.markdown);
  Text(j, "filePath", e.filePath);
  Text(j, "model", e.model);
  Int(j, "tokensUsed", e.tokensUsed);
  Text(j, "error", e.error);
  j["updatedAt"] = e.updatedAt;
  Text(j, "translation", e.translation);
}

Status DecodeJson(const base::Json& j, TranslationBlock& b, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "id", b.id, path));
  KV_TRY(Field(j, "kind", b.kind, path));
  KV_TRY(Field(j, "text", b.text, path));
  KV_TRY(Field(j, "index", b.index, path));
  return Ok();
}

void to_json(base::Json& j, const TranslationBlock& b) {
  j = base::Json::object();
  j["id"] = b.id;
  Text(j, "kind", b.kind);
  j["text"] = b.text;
  Int(j, "index", b.index);
}

Status DecodeJson(const base::Json& j, BlockTranslationRequest& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "paperId", r.paperId, path));
  KV_TRY(Field(j, "sourceHash", r.sourceHash, path));
  KV_TRY(Field(j, "blocks", r.blocks, path));
  KV_TRY(Field(j, "force", r.force, path));
  return Ok();
}

void to_json(base::Json& j, const BlockTranslationResult& r) {
  j = base::Json::object();
  j["id"] = r.id;
  Text(j, "kind", r.kind);
  Text(j, "text", r.text);
  j["translation"] = r.translation;
  Int(j, "index", r.index);
}

Status DecodeJson(const base::Json& j, BlockTranslationResult& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "id", r.id, path));
  KV_TRY(Field(j, "kind", r.kind, path));
  KV_TRY(Field(j, "text", r.text, path));
  KV_TRY(Field(j, "translation", r.translation, path));
  KV_TRY(Field(j, "index", r.index, path));
  return Ok();
}

void to_json(base::Json& j, const LiteratureAIResult& r) {
  j = base::Json::object();
  j["text"] = r.text;
  Text(j, "model", r.model);
  Int(j, "tokensUsed", r.tokensUsed);
  Text(j, "filePath", r.filePath);
  Text(j, "taskId", r.taskId);
  Text(j, "status", r.status);
  if (r.cached) j["cached"] = true;
  if (!r.items.empty()) j["items"] = r.items;
}

Status DecodeJson(const base::Json& j, LiteratureNoteAIRequest& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "paperId", r.paperId, path));
  KV_TRY(Field(j, "note", r.note, path));
  KV_TRY(Field(j, "selectedText", r.selectedText, path));
  KV_TRY(Field(j, "location", r.location, path));
  return Ok();
}

}  // namespace kelvanto::ingest
