#pragma once
// The paper records of the literature library and the routines every reader of paper rows
// shares: the column list, the metadata keys read as flags and texts, and the plain text of
// a Markdown document. Values only; no thread rules of their own.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_box.h"
#include "base/json_fwd.h"

namespace kelvanto::store {
class Statement;
}

namespace kelvanto::literature {

// One paper as stored and as exchanged with the page and the tools.
struct Paper {
  std::string ID{}, Source{}, RemoteID{}, Title{}, Authors{}, Journal{}, DOI{}, Keywords{}, Publisher{}, Category{}, PublishedAt{}, Abstract{}, ContentText{}, ContentMarkdown{}, FilePath{}, FileName{}, FileHash{};
  bool Locked = false;
  std::string Status{}, SyncStatus{};
  base::JsonBox Metadata{};  // an object; empty box reads as {}
  std::string CreatedAt{}, UpdatedAt{};
};

// The input of UpsertPaper and of a cloud download.
struct PaperInput {
  std::string ID{}, RemoteID{}, Title{}, Authors{}, Journal{}, DOI{}, Keywords{}, Publisher{}, Category{}, PublishedAt{}, Abstract{}, ContentText{}, ContentMarkdown{}, FilePath{}, FileName{}, FileHash{};
  bool Locked = false;
  std::string FileBytesBase64{}, Source{}, Status{}, SyncStatus{};
  base::JsonBox Metadata{};
};

void to_json(base::Json& j, const Paper& p);
Status DecodeJson(const base::Json& j, Paper& p, std::string_view path);
void to_json(base::Json& j, const PaperInput& p);
Status DecodeJson(const base::Json& j, PaperInput& p, std::string_view path);

// The twenty columns of literature_papers in their read order ("id,source,…,updated_at").
std::string PaperColumns();
// The same, each prefixed with `alias` and a dot.
std::string PrefixedPaperColumns(std::string_view alias);
// The same list with content_text and content_markdown read as empty texts: what a list or a
// search carries of a paper (whose text is read when the paper itself is asked for).
std::string PaperHeadColumns(std::string_view alias);
// Reads the paper column list from the statement's columns first..first+19; metadata that is
// not a JSON object reads as {}; keywords, publisher and locked come from the metadata.
Paper ScanPaper(const store::Statement& st, int first = 0);
void ApplyPaperMetadata(Paper& p);

// The first key whose value decides: numbers (≠ 0), booleans, and the texts "1", "yes",
// "true", "locked", "是", "已锁定" (trimmed, any case); otherwise false.
bool MetadataBool(const base::Json& metadata, std::initializer_list<std::string_view> keys);
// The first key with a non-empty text: lists joined by "; ", texts trimmed, other values in
// their JSON form.
std::string MetadataString(const base::Json& metadata, std::initializer_list<std::string_view> keys);
// Markdown marker characters (# * _ > [ ] ( ) `) replaced by blanks, then trimmed; an underscore
// inside a word (between letters or digits) is the word's and stays.
std::string MarkdownToText(std::string_view markdown);
// The current local time as RFC 3339 with seconds and zone offset.
std::string NowText();
// The stored metadata text as an object ({} for anything else).
base::Json DecodeMetadata(std::string_view text);

}  // namespace kelvanto::literature
