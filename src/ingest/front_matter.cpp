/*
 * Splits a leading "---" block off Markdown text, reads its lines into a MarkdownMetadata and
 * writes the struct back with fixed keys, order and quoting. Text goes through
 * splitMarkdownFrontMatter, then parseMarkdownFrontMatterMetadata, whose list and block readers
 * share its line index; buildFixedMarkdownFrontMatter is the way back. The preamble function joins
 * both directions with the body heuristics and the caller's values. Writer and reader must stay in
 * step: what yamlQuoted and splitMetadataList produce has to read back unchanged, or a second
 * preamble pass would alter the document. The functions share no mutable state.
 */
#include "ingest/front_matter.h"

#include <algorithm>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "ingest/markdown_cleanup.h"
#include "ingest/metadata_heuristics.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace {

// Turns only "\r\n" pairs into "\n". A lone "\r" is left for splitMarkdownFrontMatter, which
// replaces it afterwards; in the other order each pair would become two line breaks.
std::string NormalizeBreaks(std::string_view text) { return base::ReplaceAll(text, "\r\n", "\n"); }

// Quote characters, ASCII and typographic, at both ends of a list item.
std::string TrimQuotes(std::string_view s) {
  static constexpr std::string_view kQuotes[] = {"\"", "'", "“", "”", "‘", "’"};
  // Passes repeat until one removes nothing, so nested quotes of different kinds all go: "'x'"
  // inside double quotes ends as x. Typographic quotes span several bytes, hence whole-string
  // matches with q.size() rather than single characters.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : kQuotes) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        again = true;
      }
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  return std::string(s);
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

// Expects a key already trimmed and lowercased. A null result means the key is not a plain scalar:
// the parser then tries authors, keywords and abstract itself, and drops the line if none fits.
std::string* FieldFor(MarkdownMetadata& m, std::string_view key) {
  if (key == "title") return &m.title;
  if (key == "journal") return &m.journal;
  if (key == "doi") return &m.doi;
  if (key == "publisher") return &m.publisher;
  if (key == "published" || key == "published_at" || key == "published date" || key == "publication date" ||
      key == "publication_date") {
    return &m.publishedAt;
  }
  return nullptr;
}

// The one list of fields behind both merge and overlay. A field added to MarkdownMetadata but not
// here would be silently skipped by both.
template <class F>
void EachField(MarkdownMetadata& t, const MarkdownMetadata& s, F f) {
  f(t.title, s.title);
  f(t.authors, s.authors);
  f(t.journal, s.journal);
  f(t.doi, s.doi);
  f(t.keywords, s.keywords);
  f(t.publisher, s.publisher);
  f(t.articleType, s.articleType);
  f(t.publishedAt, s.publishedAt);
  f(t.abstract, s.abstract);
}

}  // namespace

std::string ensureMarkdownMetadataPreambleWithMetadata(std::string_view markdown, const MarkdownMetadata& meta) {
  // A leading front matter is kept out of the first clean-up: its values are re-read and
  // re-quoted below, and cleaning the quoted text could rewrite a value this step wrote
  // itself, so that running the step twice would change the front matter.
  const FrontMatterSplit own = splitMarkdownFrontMatter(markdown);
  // Rebuilding the block also settles its form: a closing "..." becomes "---", and the body is
  // cleaned on its own before the two are put together again.
  const std::string doc = own.found ? "---\n" + own.front_matter + "\n---\n" + cleanupMarkdownSpacing(own.body)
                                    : cleanupMarkdownSpacing(markdown);
  const FrontMatterSplit split = splitMarkdownFrontMatter(doc);
  std::string body = cleanupMarkdownSpacing(split.body);
  if (body.empty()) body = doc;
  MarkdownMetadata m = split.found ? parseMarkdownFrontMatterMetadata(split.front_matter) : MarkdownMetadata{};
  mergeMarkdownMetadata(m, extractMarkdownBodyMetadata(body));
  overlayMarkdownMetadata(m, meta);
  if (m.title.empty()) m.title = firstMarkdownHeading(body);
  return withFixedMarkdownFrontMatter(m, body);
}

std::string withFixedMarkdownFrontMatter(const MarkdownMetadata& m, std::string_view body) {
  const std::string front = buildFixedMarkdownFrontMatter(m);
  if (front.empty()) {
    // A body that itself opens with a "---" block keeps the (empty) block that stood before
    // it: without one, the next reader would take the body's block for the front matter.
    if (splitMarkdownFrontMatter(body).found) return "---\n---\n\n" + std::string(body);
    return std::string(body);
  }
  return front + "\n\n" + std::string(body);
}

// The text is trimmed first, so blank lines before the block do not hide it. The opening line must
// then be exactly "---", while the closing line is compared after trimming and may also be "...".
FrontMatterSplit splitMarkdownFrontMatter(std::string_view text) {
  std::string normalized =
      base::ReplaceAll(base::TrimSpace(NormalizeBreaks(text)), "\r", "\n");
  if (normalized.size() > 3 && normalized.starts_with("---\n")) {
    const std::vector<std::string> lines = base::Split(normalized, "\n");
    // The first closing line wins, so a later "---" in the body stays there. With the closer at i
    // = 1 the front matter is empty but found is still true; callers must test found, not the
    // text.
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view t = base::TrimSpace(lines[i]);
      if (t != "---" && t != "...") continue;
      FrontMatterSplit out;
      out.front_matter = base::Join(std::vector<std::string>(lines.begin() + 1, lines.begin() + i), "\n");
      out.body = base::TrimmedString(base::Join(std::vector<std::string>(lines.begin() + i + 1, lines.end()), "\n"));
      out.found = true;
      return out;
    }
  }
  // Without a closing line the whole text is the body, trimmed and with its line breaks
  // normalized, including the opening "---".
  return {{}, std::move(normalized), false};
}

// One pass over the lines. The list and block readers move pos to the last line they took, and the
// loop's own increment then steps to the next key. A repeated key overwrites the earlier value,
// even when the later one is null.
MarkdownMetadata parseMarkdownFrontMatterMetadata(std::string_view front_matter) {
  const std::vector<std::string> lines = base::Split(NormalizeBreaks(front_matter), "\n");
  MarkdownMetadata m;
  for (size_t pos = 0; pos < lines.size(); ++pos) {
    const std::string_view t = base::TrimSpace(lines[pos]);
    if (t.empty() || t.starts_with("#") || t.starts_with("- ")) continue;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string key = base::ToLower(base::TrimSpace(t.substr(0, colon)));
    const std::string_view value = base::TrimSpace(t.substr(colon + 1));
    if (std::string* field = FieldFor(m, key)) {
      *field = yamlScalarValue(value);
    } else if (key == "author" || key == "authors") {
      // Authors are not split at commas, because "Smith, J." is one name; keywords below are.
      m.authors = base::Join(frontMatterListValue(lines, pos, value, false), "; ");
    } else if (key == "keywords" || key == "key words" || key == "key_words") {
      m.keywords = base::Join(frontMatterListValue(lines, pos, value, true), "; ");
    } else if (key == "abstract") {
      // Trimmed: a block of blank lines would be written as "" and read back as nothing,
      // so a second preamble step would drop the key.
      m.abstract = base::TrimmedString(base::Join(frontMatterBlockValue(lines, pos, value), "\n"));
    }
  }
  return m;
}

std::vector<std::string> frontMatterListValue(const std::vector<std::string>& lines, size_t& pos,
                                              std::string_view value, bool split_commas) {
  const std::string_view v = base::TrimSpace(value);
  // An inline value is split here and pos stays put, since no further line was used. An empty
  // value or "[]" means the items are looked for on the lines below.
  if (!v.empty() && v != "[]") return splitMetadataList(yamlScalarValue(v), split_commas);
  std::vector<std::string> items;
  for (size_t i = pos + 1; i < lines.size(); ++i) {
    const std::string_view t = base::TrimSpace(lines[i]);
    // Blank lines between items are passed over without moving pos, so those after the last item
    // are left to the caller, which skips them too.
    if (t.empty()) continue;
    if (!t.starts_with("- ")) break;
    std::string item = yamlScalarValue(base::TrimSpace(t.substr(2)));
    if (!item.empty()) items.push_back(std::move(item));
    // Set for a dropped item such as "- null" as well: the line has been consumed even though it
    // adds nothing.
    pos = i;
  }
  return items;
}

std::vector<std::string> frontMatterBlockValue(const std::vector<std::string>& lines, size_t& pos,
                                               std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (!v.empty() && v != "|" && v != ">") return {yamlScalarValue(v)};
  std::vector<std::string> out;
  // "|" and ">" are read alike: line breaks are kept, not folded. Blank lines stay as empty
  // entries so that paragraphs survive the join, and the first unindented non-blank line ends the
  // block and is left for the caller as the next key.
  for (size_t i = pos + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (base::IsBlank(line)) {
      out.emplace_back();
    } else if (line.starts_with(" ") || line.starts_with("\t")) {
      out.push_back(base::TrimmedString(line));
    } else {
      break;
    }
    pos = i;
  }
  return out;
}

std::string yamlScalarValue(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  // Tested before any quotes come off, so a bare null is empty while a quoted "null" stays as
  // text.
  if (v.empty() || v == "null" || v == "~") return {};
  // Brackets go before quotes, so ["x"] gives x. A value quoted as "[x]" keeps its brackets,
  // because its outer characters are the quotes.
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = base::TrimSpace(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    if (auto s = base::ParseJson(v, 1); s && s->is_string()) return base::TrimmedString(s->get<std::string>());
  }
  return base::TrimmedString(base::ReplaceAll(TrimChars(v, "\"'"), "\\\"", "\""));
}

std::vector<std::string> splitMetadataList(std::string_view text, bool split_commas) {
  static const base::Regex kAnd = base::Regex::MustCompile(R"(\s+\band\b\s+)");
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::string s(t);
  // Every separator is mapped to ";" so that a single split is enough.
  for (std::string_view sep : {"\n", "；", "、", "|"}) s = base::ReplaceAll(s, sep, ";");
  if (split_commas) {
    for (std::string_view sep : {",", "，"}) s = base::ReplaceAll(s, sep, ";");
  }
  // White space is required on both sides, so the "and" in "Anderson" is not a separator.
  s = kAnd.ReplaceAllLiteral(s, ";");
  std::vector<std::string> items, folded;
  for (const std::string& piece : base::Split(s, ";")) {
    // Blanks and quotes both go, whichever is outermost: a piece such as `" 'b` must give
    // the same item when the list is written and read again.
    std::string item = piece;
    for (std::string prev; prev != item;) {
      prev = item;
      item = TrimQuotes(base::TrimSpace(item));
    }
    if (item.empty()) continue;
    // Duplicates are found by the lowercased text, but the first spelling and the order of first
    // appearance are kept: "Gene; gene; Cell" gives Gene and Cell.
    std::string key = base::ToLower(item);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    items.push_back(std::move(item));
  }
  return items;
}

// Lists are split again here, so a caller may pass authors as free text such as "A and B".
// articleType is not written, so a struct holding nothing else yields an empty string.
std::string buildFixedMarkdownFrontMatter(const MarkdownMetadata& m) {
  std::vector<std::string> lines{"---"};
  if (!m.title.empty()) lines.push_back("title: " + yamlQuoted(m.title));
  if (auto authors = splitMetadataList(m.authors, false); !authors.empty()) {
    lines.emplace_back("authors:");
    for (const auto& a : authors) lines.push_back("  - " + yamlQuoted(a));
  }
  if (const std::string url = markdownDOIURL(m.doi); !url.empty()) lines.push_back("doi: " + yamlQuoted(url));
  if (!m.journal.empty()) lines.push_back("journal: " + yamlQuoted(m.journal));
  if (!m.publisher.empty()) lines.push_back("publisher: " + yamlQuoted(m.publisher));
  if (!m.publishedAt.empty()) lines.push_back("published_at: " + yamlQuoted(m.publishedAt));
  if (!m.abstract.empty()) lines.push_back("abstract: " + yamlQuoted(m.abstract));
  if (auto keywords = splitMetadataList(m.keywords, true); !keywords.empty()) {
    lines.emplace_back("keywords:");
    for (const auto& k : keywords) lines.push_back("  - " + yamlQuoted(k));
  }
  // Only the opening "---" is there, so no field was written; the empty result tells
  // withFixedMarkdownFrontMatter to leave the block out.
  if (lines.size() == 1) return {};
  lines.emplace_back("---");
  return base::Join(lines, "\n");
}

std::string yamlQuoted(std::string_view text) {
  const std::string s = base::ToValidUTF8(base::TrimSpace(text));
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(s, i, &w);
    // Line breaks must be escaped: the reader takes one line at a time, and a raw one would cut
    // the value short.
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // HTML-safe, as the usual JSON encoders write by default.
      case '<': case '>': case '&': case 0x2028: case 0x2029: AppendHex4(out, static_cast<unsigned>(r)); break;
      default:
        // Control characters without a short escape; JSON does not allow them raw in a string.
        if (r < 0x20) {
          AppendHex4(out, static_cast<unsigned>(r));
        } else {
          out.append(s, i, w);
        }
    }
    i += w;
  }
  return out + "\"";
}

std::string markdownDOIURL(std::string_view doi) {
  const std::string_view t = base::TrimSpace(doi);
  if (t.empty()) return {};
  const std::string lower = base::ToLower(t.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(t);
  const std::string bare = literature::NormalizeDOIForDedupe(t);
  // Text that normalizes to nothing is kept as given rather than lost.
  if (bare.empty()) return std::string(t);
  return "https://doi.org/" + bare;
}

// Tests for empty, not blank: a target holding " " counts as filled. The overlay below ignores
// blank source values instead.
void mergeMarkdownMetadata(MarkdownMetadata& target, const MarkdownMetadata& source) {
  EachField(target, source, [](std::string& t, const std::string& s) {
    if (t.empty()) t = s;
  });
}

void overlayMarkdownMetadata(MarkdownMetadata& target, const MarkdownMetadata& source) {
  EachField(target, source, [](std::string& t, const std::string& s) {
    if (!base::IsBlank(s)) t = s;
  });
}

MarkdownMetadata extractMarkdownMetadata(std::string_view markdown) {
  const FrontMatterSplit split = splitMarkdownFrontMatter(markdown);
  MarkdownMetadata m = split.found ? parseMarkdownFrontMatterMetadata(split.front_matter) : MarkdownMetadata{};
  // Without a front matter split.body is the whole text, so all fields then come from the
  // heuristics.
  MarkdownMetadata body = extractMarkdownBodyMetadata(split.body);
  // A front matter holds the DOI, authors and journal settled against the paper's text, a
  // blank one included: a guess from a model's body does not come back through the gaps.
  if (split.found) body.doi.clear(), body.authors.clear(), body.journal.clear();
  mergeMarkdownMetadata(m, body);
  return m;
}

}  // namespace kelvanto::ingest
