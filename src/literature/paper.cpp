/*
 * Converts paper records to and from JSON, builds the SELECT lists for paper rows and reads those
 * rows back. A query takes its columns from one of the list functions, and ScanPaper then reads
 * them purely by position, so both must follow the same order. Keywords, publisher and the lock
 * have no column: they are filled from the metadata object after the row is read. JSON input goes
 * field by field through one helper that leaves absent values alone. Metadata that is not an
 * object is treated as {} when rows are read and when JSON is written, but refused in JSON input.
 */
#include "literature/paper.h"

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "store/sqlite.h"

namespace kelvanto::literature {

namespace {

// The order is a contract with ScanPaper, which reads by index: 17 texts, then metadata_json, then
// the two stamps. Adding or moving a column means changing its pointer list as well.
constexpr const char* kColumns[] = {"id",        "source",        "remote_id",  "title",         "authors",
                                    "journal",   "doi",           "category",   "published_at",  "abstract",
                                    "content_text", "content_markdown", "file_path", "file_name", "file_hash",
                                    "status",    "sync_status",   "metadata_json", "created_at", "updated_at"};

// Static, so that MetadataOf can return a reference to it that outlives the call.
const base::Json& EmptyObject() {
  static const base::Json empty = base::Json::object();
  return empty;
}

// The result refers either to the box's own value or to the shared empty object, so the box must
// outlive its use.
const base::Json& MetadataOf(const base::JsonBox& box) {
  const base::Json& j = box;
  return j.is_object() ? j : EmptyObject();
}

// An absent or null member leaves `out` as it was, so the record's defaults survive partial input.
// The path names the member in errors: "paper" and "doi" give "paper.doi".
template <class T>
Status Field(const base::Json& j, std::string_view key, T& out, std::string_view path) {
  const base::Json* v = base::ExactMember(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  return base::DecodeJson(*v, out, fmt::format("{}.{}", path, key));
}

// Like Field, but a list, text or number is a type error, so decoding puts nothing but an object
// in the box.
Status MetadataField(const base::Json& j, base::JsonBox& out, std::string_view path) {
  const base::Json* v = base::ExactMember(j, "metadata");
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return std::unexpected(base::TypeError(*v, "object", fmt::format("{}.metadata", path)));
  out = *v;
  return Ok();
}

// The JSON text of a scalar as Go prints it in its default form.
std::string DefaultText(const base::Json& v) {
  // Returned bare, since dumping a string would put JSON quotes round it.
  if (v.is_string()) return v.get<std::string>();
  // MetadataString skips a null member itself, so this text comes only from null list items:
  // [null, "a"] reads as "<nil>; a".
  if (v.is_null()) return "<nil>";
  return base::DumpJson(v);
}

}  // namespace

// Each key is written even when its value is empty, so a reader sees the same set of keys for
// every paper.
void to_json(base::Json& j, const Paper& p) {
  j = base::Json{{"id", p.ID},
                 {"source", p.Source},
                 {"remoteId", p.RemoteID},
                 {"title", p.Title},
                 {"authors", p.Authors},
                 {"journal", p.Journal},
                 {"doi", p.DOI},
                 {"keywords", p.Keywords},
                 {"publisher", p.Publisher},
                 {"category", p.Category},
                 {"publishedAt", p.PublishedAt},
                 {"abstract", p.Abstract},
                 {"contentText", p.ContentText},
                 {"contentMarkdown", p.ContentMarkdown},
                 {"filePath", p.FilePath},
                 {"fileName", p.FileName},
                 {"fileHash", p.FileHash},
                 {"locked", p.Locked},
                 {"status", p.Status},
                 {"syncStatus", p.SyncStatus},
                 {"metadata", MetadataOf(p.Metadata)},
                 {"createdAt", p.CreatedAt},
                 {"updatedAt", p.UpdatedAt}};
}

// Stops at the first field of the wrong type; the fields before it are already stored in `p`, so a
// failed decode leaves a partly filled record. Keywords, publisher and locked are taken from their
// own members here, not from the metadata.
Status DecodeJson(const base::Json& j, Paper& p, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "id", p.ID, path));
  KV_TRY(Field(j, "source", p.Source, path));
  KV_TRY(Field(j, "remoteId", p.RemoteID, path));
  KV_TRY(Field(j, "title", p.Title, path));
  KV_TRY(Field(j, "authors", p.Authors, path));
  KV_TRY(Field(j, "journal", p.Journal, path));
  KV_TRY(Field(j, "doi", p.DOI, path));
  KV_TRY(Field(j, "keywords", p.Keywords, path));
  KV_TRY(Field(j, "publisher", p.Publisher, path));
  KV_TRY(Field(j, "category", p.Category, path));
  KV_TRY(Field(j, "publishedAt", p.PublishedAt, path));
  KV_TRY(Field(j, "abstract", p.Abstract, path));
  KV_TRY(Field(j, "contentText", p.ContentText, path));
  KV_TRY(Field(j, "contentMarkdown", p.ContentMarkdown, path));
  KV_TRY(Field(j, "filePath", p.FilePath, path));
  KV_TRY(Field(j, "fileName", p.FileName, path));
  KV_TRY(Field(j, "fileHash", p.FileHash, path));
  KV_TRY(Field(j, "locked", p.Locked, path));
  KV_TRY(Field(j, "status", p.Status, path));
  KV_TRY(Field(j, "syncStatus", p.SyncStatus, path));
  KV_TRY(MetadataField(j, p.Metadata, path));
  KV_TRY(Field(j, "createdAt", p.CreatedAt, path));
  KV_TRY(Field(j, "updatedAt", p.UpdatedAt, path));
  return Ok();
}

// An input has no createdAt or updatedAt, but adds fileBytesBase64 to what a paper carries.
void to_json(base::Json& j, const PaperInput& p) {
  j = base::Json{{"id", p.ID},
                 {"remoteId", p.RemoteID},
                 {"title", p.Title},
                 {"authors", p.Authors},
                 {"journal", p.Journal},
                 {"doi", p.DOI},
                 {"keywords", p.Keywords},
                 {"publisher", p.Publisher},
                 {"category", p.Category},
                 {"publishedAt", p.PublishedAt},
                 {"abstract", p.Abstract},
                 {"contentText", p.ContentText},
                 {"contentMarkdown", p.ContentMarkdown},
                 {"filePath", p.FilePath},
                 {"fileName", p.FileName},
                 {"fileHash", p.FileHash},
                 {"locked", p.Locked},
                 {"fileBytesBase64", p.FileBytesBase64},
                 {"source", p.Source},
                 {"status", p.Status},
                 {"syncStatus", p.SyncStatus},
                 {"metadata", MetadataOf(p.Metadata)}};
}

// Follows the same rules as decoding a Paper: null and absent members keep their defaults, and an
// error leaves the earlier fields set.
Status DecodeJson(const base::Json& j, PaperInput& p, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "id", p.ID, path));
  KV_TRY(Field(j, "remoteId", p.RemoteID, path));
  KV_TRY(Field(j, "title", p.Title, path));
  KV_TRY(Field(j, "authors", p.Authors, path));
  KV_TRY(Field(j, "journal", p.Journal, path));
  KV_TRY(Field(j, "doi", p.DOI, path));
  KV_TRY(Field(j, "keywords", p.Keywords, path));
  KV_TRY(Field(j, "publisher", p.Publisher, path));
  KV_TRY(Field(j, "category", p.Category, path));
  KV_TRY(Field(j, "publishedAt", p.PublishedAt, path));
  KV_TRY(Field(j, "abstract", p.Abstract, path));
  KV_TRY(Field(j, "contentText", p.ContentText, path));
  KV_TRY(Field(j, "contentMarkdown", p.ContentMarkdown, path));
  KV_TRY(Field(j, "filePath", p.FilePath, path));
  KV_TRY(Field(j, "fileName", p.FileName, path));
  KV_TRY(Field(j, "fileHash", p.FileHash, path));
  KV_TRY(Field(j, "locked", p.Locked, path));
  KV_TRY(Field(j, "fileBytesBase64", p.FileBytesBase64, path));
  KV_TRY(Field(j, "source", p.Source, path));
  KV_TRY(Field(j, "status", p.Status, path));
  KV_TRY(Field(j, "syncStatus", p.SyncStatus, path));
  KV_TRY(MetadataField(j, p.Metadata, path));
  return Ok();
}

namespace {
// With `head`, each of the two long texts becomes a '' literal in its own place, not a gap, so the
// list keeps twenty entries and ScanPaper's indexes still fit. Alias "p" gives
// "p.id,p.source,…,p.abstract,'','',p.file_path,…"; the literals take no alias.
std::string ColumnList(std::string_view alias, bool head) {
  std::string out;
  for (const char* c : kColumns) {
    if (!out.empty()) out += ',';
    if (head && (std::string_view(c) == "content_text" || std::string_view(c) == "content_markdown")) {
      out += "''";
      continue;
    }
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += c;
  }
  return out;
}
}  // namespace

std::string PaperColumns() { return ColumnList("", false); }
std::string PrefixedPaperColumns(std::string_view alias) { return ColumnList(alias, false); }
std::string PaperHeadColumns(std::string_view alias) { return ColumnList(alias, true); }

// Text that fails to parse is treated like a non-object, so a row with damaged metadata can still
// be read.
base::Json DecodeMetadata(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return base::Json::object();
}

// The statement must stand on a row. With first = 0 the texts come from columns 0 to 16, the
// metadata from 17 and the stamps from 18 and 19; a query that selects other columns ahead of the
// list passes their number as `first`.
Paper ScanPaper(const store::Statement& st, int first) {
  Paper p;
  // Same order as the first 17 names of kColumns; swapping two entries here would silently swap
  // their values.
  std::string* text[] = {&p.ID,       &p.Source,      &p.RemoteID,    &p.Title,      &p.Authors,
                         &p.Journal,  &p.DOI,         &p.Category,    &p.PublishedAt, &p.Abstract,
                         &p.ContentText, &p.ContentMarkdown, &p.FilePath, &p.FileName, &p.FileHash,
                         &p.Status,   &p.SyncStatus};
  int col = first;
  for (std::string* t : text) *t = st.ColumnText(col++);
  p.Metadata = DecodeMetadata(st.ColumnText(col++));
  p.CreatedAt = st.ColumnText(col++);
  p.UpdatedAt = st.ColumnText(col++);
  // Has to follow the metadata read above, its only source for these fields.
  ApplyPaperMetadata(p);
  return p;
}

// Keywords and publisher already set are kept, but Locked is overwritten each time: metadata
// without either key turns it false, even if it was true before.
void ApplyPaperMetadata(Paper& p) {
  const base::Json& m = MetadataOf(p.Metadata);
  if (p.Keywords.empty()) p.Keywords = MetadataString(m, {"keywords"});
  if (p.Publisher.empty()) p.Publisher = MetadataString(m, {"publisher"});
  p.Locked = MetadataBool(m, {"locked", "isLocked"});
}

// A boolean or number settles the answer even when it is false, but a text outside the list below
// passes on to the next key. So {"locked": false, "isLocked": true} gives false, while {"locked":
// "no", "isLocked": true} gives true.
bool MetadataBool(const base::Json& metadata, std::initializer_list<std::string_view> keys) {
  if (!metadata.is_object()) return false;
  for (std::string_view key : keys) {
    const base::Json* v = base::ExactMember(metadata, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<int64_t>() != 0;
    if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0;
    if (v->is_string()) {
      const std::string t = base::ToLower(base::TrimSpace(v->get<std::string>()));
      for (std::string_view yes : {"1", "yes", "true", "locked", "是", "已锁定"}) {
        if (t == yes) return true;
      }
    }
  }
  return false;
}

// A key whose value is null, blank or an empty list does not end the search; the next key is
// tried, and "" means that none had text.
std::string MetadataString(const base::Json& metadata, std::initializer_list<std::string_view> keys) {
  if (!metadata.is_object()) return "";
  for (std::string_view key : keys) {
    const base::Json* v = base::ExactMember(metadata, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_array()) {
      std::vector<std::string> items;
      // A list made up only of strings is joined as it stands. One other item switches the whole
      // list to trimmed default texts with blanks dropped: [1, " b ", ""] gives "1; b".
      bool all_text = !v->empty();
      for (const auto& item : *v) all_text = all_text && item.is_string();
      for (const auto& item : *v) {
        if (all_text) {
          items.push_back(item.get<std::string>());
        } else if (auto t = std::string(base::TrimSpace(DefaultText(item))); !t.empty()) {
          items.push_back(std::move(t));
        }
      }
      if (!items.empty()) return base::Join(items, "; ");
      continue;
    }
    if (auto t = std::string(base::TrimSpace(DefaultText(*v))); !t.empty()) return t;
  }
  return "";
}

std::string MarkdownToText(std::string_view markdown) {
  std::string out(markdown);
  // Any byte of a letter or digit, ASCII or not: an underscore between two of them is part of a
  // word ("neco_a_01281", "snake_case"), not emphasis.
  const auto word_byte = [](char c) {
    // Every byte of a multi-byte UTF-8 character has its high bit set, so an underscore between
    // two Chinese characters stays; non-ASCII punctuation counts as a word byte too.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
  };
  // Each marker becomes exactly one blank, so `out` keeps the length of `markdown` and one index
  // serves both. "# neco_a _x_" ends as "neco_a  x", with the inner double blank left in.
  for (size_t i = 0; i < out.size(); ++i) {
    switch (out[i]) {
      case '_':
        // The bounds tests come first to keep the neighbour reads inside the text; an underscore
        // at either end is therefore blanked. This break keeps the character.
        if (i > 0 && i + 1 < out.size() && word_byte(markdown[i - 1]) && word_byte(markdown[i + 1])) break;
        out[i] = ' ';
        break;
      case '#': case '*': case '>': case '[': case ']': case '(': case ')': case '`':
        out[i] = ' ';
        break;
      default:
        break;
    }
  }
  return std::string(base::TrimSpace(out));
}

std::string NowText() { return base::FormatRFC3339Local(base::SystemClock().Now()); }

}  // namespace kelvanto::literature
