// JSON of the library's result and input records.
#include "base/json.h"
#include "literature/service.h"

namespace kelvanto::literature {

namespace {

template <class T>
Status Field(const base::Json& j, std::string_view key, T& out, std::string_view path) {
  const base::Json* v = base::ExactMember(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  return base::DecodeJson(*v, out, fmt::format("{}.{}", path, key));
}

void Optional(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(base::Json& j, const PaperMarkdownResult& r) {
  j = base::Json::object();
  j["paperId"] = r.PaperID;
  Optional(j, "remoteId", r.RemoteID);
  j["title"] = r.Title;
  Optional(j, "authors", r.Authors);
  Optional(j, "journal", r.Journal);
  Optional(j, "doi", r.DOI);
  Optional(j, "fileName", r.FileName);
  Optional(j, "filePath", r.FilePath);
  Optional(j, "fileHash", r.FileHash);
  Optional(j, "source", r.Source);
  Optional(j, "updatedAt", r.UpdatedAt);
  j["markdown"] = r.Markdown;
  j["markdownRunes"] = r.MarkdownRunes;
}

Status DecodeJson(const base::Json& j, SearchOptions& o, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "query", o.query, path));
  KV_TRY(Field(j, "scope", o.scope, path));
  KV_TRY(Field(j, "limit", o.limit, path));
  KV_TRY(Field(j, "remote", o.remote, path));
  return Ok();
}

void to_json(base::Json& j, const SearchOptions& o) {
  j = base::Json{{"query", o.query}, {"scope", o.scope}, {"limit", o.limit}, {"remote", o.remote}};
}

void to_json(base::Json& j, const SearchResult& r) {
  j = base::Json::object();
  j["paper"] = r.paper;
  j["score"] = base::JsonNumber(r.score);
  j["snippet"] = r.snippet;
}

Status DecodeJson(const base::Json& j, SearchResult& r, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  if (const base::Json* paper = base::ExactMember(j, "paper"); paper && !paper->is_null()) {
    KV_TRY(DecodeJson(*paper, r.paper, fmt::format("{}.paper", path)));
  }
  KV_TRY(Field(j, "score", r.score, path));
  KV_TRY(Field(j, "snippet", r.snippet, path));
  return Ok();
}

void to_json(base::Json& j, const FileSearchResult& r) {
  j = base::Json::object();
  j["paperId"] = r.PaperID;
  j["title"] = r.Title;
  Optional(j, "authors", r.Authors);
  Optional(j, "doi", r.DOI);
  Optional(j, "category", r.Category);
  Optional(j, "publishedAt", r.PublishedAt);
  j["source"] = r.Source;
  Optional(j, "fileName", r.FileName);
  Optional(j, "filePath", r.FilePath);
  Optional(j, "fileHash", r.FileHash);
  Optional(j, "snippet", r.Snippet);
  j["score"] = base::JsonNumber(r.Score);
  const base::Json& m = r.Metadata;
  if (m.is_object() && !m.empty()) j["metadata"] = m;
}

void to_json(base::Json& j, const RAGResult& r) {
  j = base::Json::object();
  j["paperId"] = r.PaperID;
  j["title"] = r.Title;
  Optional(j, "nodeId", r.NodeID);
  Optional(j, "nodePath", r.NodePath);
  Optional(j, "nodeKind", r.NodeKind);
  j["chunkId"] = r.ChunkID;
  j["chunkIndex"] = r.ChunkIndex;
  j["text"] = r.Text;
  j["score"] = base::JsonNumber(r.Score);
}

void to_json(base::Json& j, const Note& n) {
  j = base::Json::object();
  j["id"] = n.id;
  j["paperId"] = n.paperId;
  j["markdown"] = n.markdown;
  Optional(j, "kind", n.kind);
  Optional(j, "sourceText", n.sourceText);
  Optional(j, "location", n.location);
  j["createdAt"] = n.createdAt;
  j["updatedAt"] = n.updatedAt;
}

Status DecodeJson(const base::Json& j, NoteInput& n, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "id", n.id, path));
  KV_TRY(Field(j, "paperId", n.paperId, path));
  KV_TRY(Field(j, "markdown", n.markdown, path));
  KV_TRY(Field(j, "kind", n.kind, path));
  KV_TRY(Field(j, "sourceText", n.sourceText, path));
  KV_TRY(Field(j, "location", n.location, path));
  return Ok();
}

void to_json(base::Json& j, const Stats& s) {
  j = base::Json{{"total", s.total},     {"local", s.local},           {"remote", s.remote},
                 {"synced", s.synced},   {"needsSync", s.needsSync},   {"chunkCount", s.chunkCount},
                 {"categoryCount", s.categoryCount}};
}

}  // namespace kelvanto::literature
