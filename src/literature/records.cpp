// JSON of the library's result and input records.
#include "base/json.h"
#include "base/json_exact.h"
#include "base/json_write.h"
#include "literature/service.h"

namespace kelvanto::literature {

using base::DecodeExactField;
using base::PutNonEmpty;

// paperId, title, markdown and markdownRunes are present even when empty or zero; the other keys
// are left out when they have no text, so a reader must take an absent key as empty.
void to_json(base::Json& j, const PaperMarkdownResult& r) {
  j = base::Json::object();
  j["paperId"] = r.PaperID;
  PutNonEmpty(j, "remoteId", r.RemoteID);
  j["title"] = r.Title;
  PutNonEmpty(j, "authors", r.Authors);
  PutNonEmpty(j, "journal", r.Journal);
  PutNonEmpty(j, "doi", r.DOI);
  PutNonEmpty(j, "fileName", r.FileName);
  PutNonEmpty(j, "filePath", r.FilePath);
  PutNonEmpty(j, "fileHash", r.FileHash);
  PutNonEmpty(j, "source", r.Source);
  PutNonEmpty(j, "updatedAt", r.UpdatedAt);
  j["markdown"] = r.Markdown;
  j["markdownRunes"] = r.MarkdownRunes;
}

// Only types are dealt with here: the limit is stored as given, with no range check. A failing
// field ends the decode with the earlier ones already set.
Status DecodeJson(const base::Json& j, SearchOptions& o, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(DecodeExactField(j, "query", o.query, path));
  KV_TRY(DecodeExactField(j, "scope", o.scope, path));
  KV_TRY(DecodeExactField(j, "limit", o.limit, path));
  KV_TRY(DecodeExactField(j, "remote", o.remote, path));
  return Ok();
}

// Writes the same four keys that DecodeJson reads, defaults included.
void to_json(base::Json& j, const SearchOptions& o) {
  j = base::Json{{"query", o.query}, {"scope", o.scope}, {"limit", o.limit}, {"remote", o.remote}};
}

// The nested paper goes through Paper's own to_json, so it carries its full set of keys, with the
// long texts as "" when they were not read.
void to_json(base::Json& j, const SearchResult& r) {
  j = base::Json::object();
  j["paper"] = r.paper;
  j["score"] = base::JsonNumber(r.score);
  j["snippet"] = r.snippet;
}

// An absent or null paper leaves r.paper as it was. The path grows with the nesting, so a bad DOI
// under "hit" is reported at "hit.paper.doi".
Status DecodeJson(const base::Json& j, SearchResult& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  if (const base::Json* paper = base::ExactMember(j, "paper"); paper && !paper->is_null()) {
    KV_TRY(DecodeJson(*paper, r.paper, fmt::format("{}.paper", path)));
  }
  KV_TRY(DecodeExactField(j, "score", r.score, path));
  KV_TRY(DecodeExactField(j, "snippet", r.snippet, path));
  return Ok();
}

// Descriptive fields without text are dropped to keep hits short; source is written even when
// empty.
void to_json(base::Json& j, const FileSearchResult& r) {
  j = base::Json::object();
  j["paperId"] = r.PaperID;
  j["title"] = r.Title;
  PutNonEmpty(j, "authors", r.Authors);
  PutNonEmpty(j, "doi", r.DOI);
  PutNonEmpty(j, "category", r.Category);
  PutNonEmpty(j, "publishedAt", r.PublishedAt);
  j["source"] = r.Source;
  PutNonEmpty(j, "fileName", r.FileName);
  PutNonEmpty(j, "filePath", r.FilePath);
  PutNonEmpty(j, "fileHash", r.FileHash);
  PutNonEmpty(j, "snippet", r.Snippet);
  j["score"] = base::JsonNumber(r.Score);
  const base::Json& m = r.Metadata;
  // Unlike a Paper, which writes {}, a hit without metadata has no such key at all.
  if (m.is_object() && !m.empty()) j["metadata"] = m;
}

// The three node keys appear only when filled in, whereas chunkIndex is written plainly, so the
// first chunk's 0 is not lost.
void to_json(base::Json& j, const RAGResult& r) {
  j = base::Json::object();
  j["paperId"] = r.PaperID;
  j["title"] = r.Title;
  PutNonEmpty(j, "nodeId", r.NodeID);
  PutNonEmpty(j, "nodePath", r.NodePath);
  PutNonEmpty(j, "nodeKind", r.NodeKind);
  j["chunkId"] = r.ChunkID;
  j["chunkIndex"] = r.ChunkIndex;
  j["text"] = r.Text;
  j["score"] = base::JsonNumber(r.Score);
}

// The stamps go out as millisecond numbers, not as the text the database holds. A note without
// selected text or location shows neither key.
void to_json(base::Json& j, const Note& n) {
  j = base::Json::object();
  j["id"] = n.id;
  j["paperId"] = n.paperId;
  j["markdown"] = n.markdown;
  PutNonEmpty(j, "kind", n.kind);
  PutNonEmpty(j, "sourceText", n.sourceText);
  PutNonEmpty(j, "location", n.location);
  j["createdAt"] = n.createdAt;
  j["updatedAt"] = n.updatedAt;
}

// Blank or missing values are accepted here; AddNote and UpdateNote trim them and decide which
// ones are required.
Status DecodeJson(const base::Json& j, NoteInput& n, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(DecodeExactField(j, "id", n.id, path));
  KV_TRY(DecodeExactField(j, "paperId", n.paperId, path));
  KV_TRY(DecodeExactField(j, "markdown", n.markdown, path));
  KV_TRY(DecodeExactField(j, "kind", n.kind, path));
  KV_TRY(DecodeExactField(j, "sourceText", n.sourceText, path));
  KV_TRY(DecodeExactField(j, "location", n.location, path));
  return Ok();
}

// Counts of zero are written as well, so all seven keys are present even for an empty library.
void to_json(base::Json& j, const Stats& s) {
  j = base::Json{{"total", s.total},     {"local", s.local},           {"remote", s.remote},
                 {"synced", s.synced},   {"needsSync", s.needsSync},   {"chunkCount", s.chunkCount},
                 {"categoryCount", s.categoryCount}};
}

}  // namespace kelvanto::literature
