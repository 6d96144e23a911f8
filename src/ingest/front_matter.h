#pragma once
// The fixed YAML front matter every ingested paper document starts with, the tolerant reader
// of front matter (also the freer one a model writes), and the metadata merge rules.
//
//   std::string doc = ensureMarkdownMetadataPreambleWithMetadata(body, {});  // adds/keeps it
//   MarkdownMetadata m = extractMarkdownMetadata(doc);                      // reads it back
//
// Pure and total: malformed front matter gives fewer fields, never an error. Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::ingest {

// Lists (authors, keywords) are one text joined by "; ".
struct MarkdownMetadata {
  std::string title, authors, journal, doi, keywords, publisher, articleType, publishedAt, abstract;
  bool operator==(const MarkdownMetadata&) const = default;
};

// Cleans the body (a leading front matter is re-read, not cleaned), reads the document's own
// front matter, fills the gaps from the body, lets `meta`'s non-blank fields win, falls back
// to the first heading for the title, and writes the fixed front matter (none when no field
// is known) before the body. Run again with empty metadata it keeps that front matter.
std::string ensureMarkdownMetadataPreambleWithMetadata(std::string_view markdown, const MarkdownMetadata& meta);

struct FrontMatterSplit {
  std::string front_matter, body;
  bool found = false;
};
FrontMatterSplit splitMarkdownFrontMatter(std::string_view text);
MarkdownMetadata parseMarkdownFrontMatterMetadata(std::string_view front_matter);
// Readers that advance `pos` past the lines they consume.
std::vector<std::string> frontMatterListValue(const std::vector<std::string>& lines, size_t& pos,
                                              std::string_view value, bool split_commas);
std::vector<std::string> frontMatterBlockValue(const std::vector<std::string>& lines, size_t& pos,
                                               std::string_view value);
std::string yamlScalarValue(std::string_view text);
std::vector<std::string> splitMetadataList(std::string_view text, bool split_commas);

std::string buildFixedMarkdownFrontMatter(const MarkdownMetadata& m);
// The fixed front matter of m, a blank line and the body; the body alone when m has nothing
// to write (behind an empty "---" block when the body itself opens with one).
std::string withFixedMarkdownFrontMatter(const MarkdownMetadata& m, std::string_view body);
// The trimmed text as an HTML-safe JSON string literal; what yamlScalarValue reads back.
std::string yamlQuoted(std::string_view text);
// The DOI as a resolver URL ("https://doi.org/<bare doi>"); URLs are kept as given.
std::string markdownDOIURL(std::string_view doi);

// Each empty field of target takes source's.
void mergeMarkdownMetadata(MarkdownMetadata& target, const MarkdownMetadata& source);
// Each non-blank field of source replaces target's.
void overlayMarkdownMetadata(MarkdownMetadata& target, const MarkdownMetadata& source);

// The front matter's fields, the gaps filled by the body heuristics; with a front matter the
// DOI, authors and journal are the front matter's alone (they were checked against the text).
MarkdownMetadata extractMarkdownMetadata(std::string_view markdown);

}  // namespace kelvanto::ingest
