// JSON of the reading-aid records: keys in their fixed order, empty fields left out.
#include "ingest/reading_types.h"

#include "base/json.h"
#include "base/json_exact.h"
#include "base/json_write.h"

namespace kelvanto::ingest {

using base::DecodeExactField;
using base::PutNonEmpty;
using base::PutNonZero;

// Translates the reading-aid records between C++ values and JSON. Each writer starts from a fresh
// object, sets the fields a reader relies on directly and passes the optional ones through helpers
// that skip empty or zero values. Each decoder first insists on an object and then reads field by
// field, stopping at the first error and handing on the path for its message.
void to_json(base::Json& j, const TranslationEvent& e) {
  j = base::Json::object();
  j["taskId"] = e.taskId;
  j["paperId"] = e.paperId;
  j["status"] = e.status;
  // Position and total are written even when zero, so the first chunk still shows its index 0.
  j["index"] = e.index;
  j["total"] = e.total;
  PutNonEmpty(j, "blockId", e.blockId);
  PutNonEmpty(j, "kind", e.kind);
  j["marker"] = e.marker;
  PutNonEmpty(j, "text", e.text);
  PutNonEmpty(j, "markdown", e.markdown);
  PutNonEmpty(j, "filePath", e.filePath);
  PutNonEmpty(j, "model", e.model);
  PutNonZero(j, "tokensUsed", e.tokensUsed);
  PutNonEmpty(j, "error", e.error);
  j["updatedAt"] = e.updatedAt;
  PutNonEmpty(j, "translation", e.translation);
}

// On an error, the fields read before it are already set in `b`, so a caller should drop the
// value.
Status DecodeJson(const base::Json& j, TranslationBlock& b, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(DecodeExactField(j, "id", b.id, path));
  KV_TRY(DecodeExactField(j, "kind", b.kind, path));
  KV_TRY(DecodeExactField(j, "text", b.text, path));
  KV_TRY(DecodeExactField(j, "index", b.index, path));
  return Ok();
}

void to_json(base::Json& j, const TranslationBlock& b) {
  j = base::Json::object();
  j["id"] = b.id;
  PutNonEmpty(j, "kind", b.kind);
  j["text"] = b.text;
  // Index 0 is left out, which matches the default of the struct.
  PutNonZero(j, "index", b.index);
}

Status DecodeJson(const base::Json& j, BlockTranslationRequest& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(DecodeExactField(j, "paperId", r.paperId, path));
  KV_TRY(DecodeExactField(j, "sourceHash", r.sourceHash, path));
  KV_TRY(DecodeExactField(j, "blocks", r.blocks, path));
  KV_TRY(DecodeExactField(j, "force", r.force, path));
  return Ok();
}

void to_json(base::Json& j, const BlockTranslationResult& r) {
  j = base::Json::object();
  j["id"] = r.id;
  PutNonEmpty(j, "kind", r.kind);
  PutNonEmpty(j, "text", r.text);
  // Present even when empty, unlike the source text above it.
  j["translation"] = r.translation;
  PutNonZero(j, "index", r.index);
}

Status DecodeJson(const base::Json& j, BlockTranslationResult& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(DecodeExactField(j, "id", r.id, path));
  KV_TRY(DecodeExactField(j, "kind", r.kind, path));
  KV_TRY(DecodeExactField(j, "text", r.text, path));
  KV_TRY(DecodeExactField(j, "translation", r.translation, path));
  KV_TRY(DecodeExactField(j, "index", r.index, path));
  return Ok();
}

void to_json(base::Json& j, const LiteratureAIResult& r) {
  j = base::Json::object();
  // A reply that merely started a task has no text yet and still carries an empty "text" beside
  // its task id and status.
  j["text"] = r.text;
  PutNonEmpty(j, "model", r.model);
  PutNonZero(j, "tokensUsed", r.tokensUsed);
  PutNonEmpty(j, "filePath", r.filePath);
  PutNonEmpty(j, "taskId", r.taskId);
  PutNonEmpty(j, "status", r.status);
  // The key appears just for cache hits; its absence means false.
  if (r.cached) j["cached"] = true;
  if (!r.items.empty()) j["items"] = r.items;
}

// Checks types, not content: a blank note or paper id passes here and is refused when the draft is
// generated.
Status DecodeJson(const base::Json& j, LiteratureNoteAIRequest& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(DecodeExactField(j, "paperId", r.paperId, path));
  KV_TRY(DecodeExactField(j, "note", r.note, path));
  KV_TRY(DecodeExactField(j, "selectedText", r.selectedText, path));
  KV_TRY(DecodeExactField(j, "location", r.location, path));
  return Ok();
}

}  // namespace kelvanto::ingest
