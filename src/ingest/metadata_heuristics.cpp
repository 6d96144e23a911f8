#include "ingest/metadata_heuristics.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace {

using base::Regex;

const std::vector<std::string> kKeywordLabels = {"keywords", "key words", "关键词"};
const std::vector<std::string> kPublisherLabels = {"publisher", "出版社"};
const std::vector<std::string> kArticleTypeLabels = {"article type", "type", "category", "文章类别", "类型"};
const std::vector<std::string> kPublishedLabels = {"published", "published date", "publication date", "date",
                                                   "出版日期", "发表日期"};
const std::vector<std::string> kJournalLabels = {"journal", "期刊"};
const std::vector<std::string> kAuthorLabels = {"authors", "author", "作者"};

std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

struct LabelPatterns {
  Regex with_value, alone;
};

// The two patterns of a label, compiled once per label.
const LabelPatterns& PatternsFor(const std::string& label) {
  static std::mutex mu;
  static std::map<std::string, LabelPatterns> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(label);
  if (it == cache.end()) {
    const std::string quoted = QuoteMeta(label);
    it = cache
             .emplace(label, LabelPatterns{Regex::MustCompile("(?i)^" + quoted + R"(\s*[:：]\s*(.+)$)"),
                                           Regex::MustCompile("(?i)^" + quoted + R"(\s*[:：]?\s*$)")})
             .first;
  }
  return it->second;
}

std::string_view TrimLeftChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}


// A journal name that runs on into the paper's DOI ("中国计算机学报 DOI 10.5555/zh.2026.7", a
// header line or a labelled value): the name alone. A value that is only a DOI names no
// journal; one without a DOI is kept as it is.
std::string JournalWithoutDOI(std::string_view value) {
  static const Regex kRunOn =
      Regex::MustCompile(R"((?is)^(.*?)[\s,;|]*(?:doi\s*[:：]?\s*|https?://(?:dx\.)?doi\.org/)?10\.\d{4,9}/)");
  auto m = kRunOn.FindSubmatch(value);
  if (!m) return std::string(value);
  std::string_view name = base::TrimSpace((*m)[1]);
  while (!name.empty() && std::string_view(",;:|/-").find(name.back()) != std::string_view::npos) {
    name = base::TrimSpace(name.substr(0, name.size() - 1));
  }
  return std::string(name);
}

// An ASCII letter, or a Chinese, Japanese or Korean one: a Chinese journal's name has no
// ASCII letter.
bool HasLetter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(text, i, &w);
    i += w;
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) return true;
    if ((r >= 0x3040 && r <= 0x30FF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) ||
        (r >= 0xAC00 && r <= 0xD7AF)) {
      return true;
    }
  }
  return false;
}

// The first group of the first match; "" when none.
std::string FirstGroup(const Regex& re, std::string_view text) {
  auto m = re.FindSubmatch(text);
  return m ? (*m)[1] : std::string();
}

}  // namespace

MarkdownMetadata extractMarkdownBodyMetadata(std::string_view body) {
  const std::vector<std::string> lines = markdownLines(body);
  MarkdownMetadata m;
  m.title = firstMarkdownHeading(body);
  m.doi = extractDOI(body);
  m.keywords = labeledMarkdownValue(lines, kKeywordLabels);
  m.publisher = labeledMarkdownValue(lines, kPublisherLabels);
  m.articleType = labeledMarkdownValue(lines, kArticleTypeLabels);
  m.publishedAt = labeledMarkdownValue(lines, kPublishedLabels);
  m.journal = JournalWithoutDOI(labeledMarkdownValue(lines, kJournalLabels));
  m.authors = labeledMarkdownValue(lines, kAuthorLabels);
  m.abstract = extractAbstract(body);
  if (m.publishedAt.empty()) m.publishedAt = extractPublicationDate(body);
  if (m.publisher.empty()) m.publisher = extractPublisher(body);
  if (m.authors.empty()) m.authors = inferAuthorsAfterTitle(lines, m.title);
  if (m.articleType.empty()) m.articleType = inferArticleType(body);
  return m;
}

MarkdownMetadata extractOCRMetadataHints(std::string_view ocr_text) {
  const std::vector<std::string> lines = markdownLines(ocr_text);
  MarkdownMetadata m;
  m.doi = extractDOI(ocr_text);
  m.keywords = extractSectionValueAfterHeading(lines, kKeywordLabels);
  m.abstract = extractAbstract(ocr_text);
  m.publishedAt = extractPreferredPublicationDate(ocr_text);
  m.publisher = extractPublisher(ocr_text);
  m.journal = extractJournalFromOCRMetadataLines(lines);
  return m;
}

std::vector<std::string> markdownLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    const std::string_view line = base::TrimSpace(TrimChars(raw, "*_`>"));
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::string labeledMarkdownValue(const std::vector<std::string>& lines, const std::vector<std::string>& labels) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(TrimLeftChars(lines[i], "#"));
    for (const std::string& label : labels) {
      const LabelPatterns& p = PatternsFor(label);
      if (auto m = p.with_value.FindSubmatch(line)) return base::TrimmedString((*m)[1]);
      if (!p.alone.Match(line)) continue;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view next = base::TrimSpace(lines[j]);
        if (next.empty()) continue;
        if (!next.starts_with("#")) return std::string(next);
        break;
      }
    }
  }
  return {};
}

std::string extractSectionValueAfterHeading(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& labels) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(TrimLeftChars(lines[i], "#"));
    const bool heading = std::any_of(labels.begin(), labels.end(),
                                     [&](const std::string& l) { return PatternsFor(l).alone.Match(line); });
    if (!heading) continue;
    std::vector<std::string> values;
    for (size_t j = i + 1; j < lines.size() && values.size() < 12; ++j) {
      const std::string_view next = base::TrimSpace(lines[j]);
      if (next.empty()) continue;
      if (next.starts_with("#") || next.starts_with("[OCR-METADATA-ONLY")) break;
      values.emplace_back(next);
    }
    return base::Join(values, "; ");
  }
  return labeledMarkdownValue(lines, labels);
}

std::string extractJournalFromOCRMetadataLines(const std::vector<std::string>& lines) {
  static const Regex kMarker = Regex::MustCompile(R"(^\[OCR-METADATA-ONLY [^\]]+\]\s*)");
  static const Regex kCitation = Regex::MustCompile(R"(^(.+?)\s+\d+\s*\(\d{4}\)\s+\S+)");
  std::string offered;
  for (const std::string& raw : lines) {
    if (!Contains(raw, "[OCR-METADATA-ONLY page-header]") && !Contains(raw, "[OCR-METADATA-ONLY page-footer]")) {
      continue;
    }
    const std::string line = JournalWithoutDOI(base::TrimmedString(kMarker.ReplaceAllLiteral(raw, "")));
    if (line.empty()) continue;
    const std::string lower = base::ToLower(line);
    bool skip = false;
    for (std::string_view phrase : {"contents lists available", "journal homepage", "doi.org", "available online",
                                    "received ", "accepted ", "©", "all rights reserved"}) {
      skip = skip || Contains(lower, phrase);
    }
    if (skip) continue;
    if (auto m = kCitation.FindSubmatch(line)) {
      if (offered.empty()) offered = base::TrimmedString((*m)[1]);
      continue;
    }
    const size_t runes = base::RuneCount(line);
    if (runes >= 3 && runes <= 80 && HasLetter(line)) return line;
  }
  return offered;
}

namespace {

// A DOI as the pattern finds it in running text, without the sentence's punctuation behind it:
// full stops, commas, semicolons and colons, and a ")", "]" or ">" that closes more than the
// DOI opens. A SICI DOI's own "<…>" is balanced and stays.
std::string TrimProseDOI(std::string_view doi) {
  while (!doi.empty()) {
    const char c = doi.back();
    const auto unbalanced = [&](char open, char close) {
      return c == close && std::count(doi.begin(), doi.end(), close) > std::count(doi.begin(), doi.end(), open);
    };
    if (c != '.' && c != ',' && c != ';' && c != ':' && !unbalanced('(', ')') && !unbalanced('[', ']') &&
        !unbalanced('<', '>')) {
      break;
    }
    doi.remove_suffix(1);
  }
  return std::string(doi);
}

// The line in lower case without leading Markdown marks, list numbers and blanks.
std::string LineHead(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  for (bool again = true; again;) {
    again = false;
    const std::string_view before = t;
    t = base::TrimSpace(TrimLeftChars(t, "#*_>|"));
    while (!t.empty() && ((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) t.remove_prefix(1);
    t = base::TrimSpace(t);
    again = t != before;
  }
  return base::ToLower(t);
}

bool StartsWithWord(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || !IsAsciiLetter(text[word.size()]));
}

// Where the front of a paper ends: its abstract, its first section, its keywords or its
// references. A DOI after that is cited, not the paper's own.
bool StartsBody(std::string_view line) {
  const std::string head = LineHead(line);
  for (std::string_view w : {"abstract", "a b s t r a c t", "summary", "introduction", "background", "keywords",
                             "key words", "references", "bibliography", "摘要", "引言", "关键词", "参考文献"}) {
    if (StartsWithWord(head, w)) return true;
  }
  return false;
}

// A document that goes with a paper, or lists papers, names their DOIs as labels of its own:
// supplementary information, an issue's table of contents. It has no DOI of its own here.
bool NamesCompanionDocument(std::string_view line) {
  const std::string head = LineHead(line);
  for (std::string_view w : {"supplementary", "supplemental", "supporting information", "supporting material",
                             "electronic supplementary information", "补充材料", "支撑材料", "支持信息"}) {
    if (head.starts_with(w)) return true;
  }
  for (std::string_view w : {"contents", "table of contents", "in this issue", "目录"}) {
    if (head == w) return true;
  }
  return false;
}

// A line that names another publication: the article a correction or a reply is about.
bool NamesAnotherWork(std::string_view line) {
  const std::string lower = base::ToLower(line);
  for (std::string_view phrase :
       {"original article", "original paper", "original version", "can be found", "correction to", "erratum to",
        "corrigendum to", "retraction of", "retraction note to", "addendum to", "comment on", "reply to",
        "in response to", "refers to", "supplement to", "原文", "更正"}) {
    if (Contains(lower, phrase)) return true;
  }
  return false;
}

// A reference list entry ("[12] …", "12. …") wherever it stands.
bool LooksLikeReference(std::string_view line) {
  static const Regex kEntry = Regex::MustCompile(R"(^\s*(?:\[\d+\]|\d+[.)]\s))");
  return kEntry.Match(line);
}

constexpr std::string_view kPageStamps[] = {"[OCR-METADATA-ONLY page-header]", "[OCR-METADATA-ONLY page-footer]"};
// Headers and short lines only: a long line is prose, whose DOIs are citations.
constexpr size_t kMaxLabelLineRunes = 300;
// The front of a paper is its first page's head; past this, text is body whatever it says.
constexpr size_t kMaxFrontBytes = 8000;

struct DOIMention {
  std::string doi;
  bool labelled = false;  // behind "DOI", "doi:" or a resolver address
};

// `sentence` is the line with the lines of its sentence before it: "The original article can
// be found" may end one line and the address begin the next.
void AppendMentions(std::string_view line, std::string_view sentence, std::vector<DOIMention>& out) {
  static const Regex kDOI =
      Regex::MustCompile(R"((?i)(?:(\bdoi\s*[:：]?\s*<?|doi\.org/)|\b)(10\.\d{4,9}/[-._;()/:<>\[\]+A-Z0-9]+))");
  if (base::RuneCount(line) > kMaxLabelLineRunes || LooksLikeReference(line) || NamesAnotherWork(sentence)) return;
  for (const std::vector<std::string>& m : kDOI.FindAllSubmatch(line)) {
    std::string doi = TrimProseDOI(m[2]);
    if (!doi.empty()) out.push_back({std::move(doi), !m[1].empty()});
  }
}

// The DOIs the front of a paper names: in the lines before its abstract or body, and in its
// page headers and footers (which a journal stamps with the paper's own DOI) anywhere. None
// for a companion document.
std::vector<DOIMention> FrontDOIMentions(std::string_view text) {
  std::vector<DOIMention> out;
  bool front = true;
  size_t seen = 0;
  std::string sentence;  // the open sentence the previous lines began
  for (const std::string& raw : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    seen += raw.size() + 1;
    bool stamp = false;
    for (std::string_view marker : kPageStamps) {
      if (line.starts_with(marker)) {
        line = base::TrimSpace(line.substr(marker.size()));
        stamp = true;
      }
    }
    if (!stamp) {
      front = front && seen <= kMaxFrontBytes && !StartsBody(line);
      if (!front) continue;
    }
    if (NamesCompanionDocument(line)) return {};
    // A sentence may go on past a blank line: an OCR service may give each line as a block.
    if (line.empty()) continue;
    const std::string joined = stamp || sentence.empty() ? std::string(line) : sentence + " " + std::string(line);
    AppendMentions(line, joined, out);
    // A heading, a page stamp or a line that ends its sentence begins no sentence of the next.
    const bool open = !stamp && !line.starts_with("#") && !line.ends_with(".") &&
                      !line.ends_with("!") && !line.ends_with("?") && !line.ends_with("。");
    sentence = open ? joined : std::string();
  }
  return out;
}

}  // namespace

std::string extractDOI(std::string_view text) {
  std::string doi, key;
  for (const DOIMention& m : FrontDOIMentions(text)) {
    if (!m.labelled) continue;
    std::string k = literature::NormalizeDOIForDedupe(m.doi);
    if (k.empty()) continue;
    // Two DOIs label the front: which is the paper's own is a guess, and a wrong one deletes
    // the paper that has it.
    if (!key.empty() && k != key) return {};
    if (key.empty()) key = std::move(k), doi = m.doi;
  }
  return doi;
}

bool doiInFrontMatter(std::string_view text, std::string_view doi) {
  const std::string key = literature::NormalizeDOIForDedupe(doi);
  if (key.empty()) return false;
  for (const DOIMention& m : FrontDOIMentions(text)) {
    if (literature::NormalizeDOIForDedupe(m.doi) == key) return true;
  }
  return false;
}

std::string extractPublicationDate(std::string_view text) {
  static const Regex kPatterns[] = {
      Regex::MustCompile(R"(\b(?:19|20)\d{2}-\d{1,2}-\d{1,2}\b)"),
      Regex::MustCompile(R"(\b(?:19|20)\d{2}/\d{1,2}/\d{1,2}\b)"),
      Regex::MustCompile(R"(\b(?:19|20)\d{2}\b)"),
  };
  if (std::string preferred = extractPreferredPublicationDate(text); !preferred.empty()) return preferred;
  for (const Regex& re : kPatterns) {
    if (auto m = re.FindSubmatch(text)) return (*m)[0];
  }
  return {};
}

std::string extractPreferredPublicationDate(std::string_view text) {
  static const Regex kPatterns[] = {
      Regex::MustCompile(R"((?i)\bAvailable online\s+(\d{1,2}\s+[A-Za-z]+\s+(?:19|20)\d{2}))"),
      Regex::MustCompile(R"((?i)\bPublished online\s*:?\s*(\d{1,2}\s+[A-Za-z]+\s+(?:19|20)\d{2}))"),
      Regex::MustCompile(R"((?i)\bPublished\s*:?\s*(\d{1,2}\s+[A-Za-z]+\s+(?:19|20)\d{2}))"),
  };
  for (const Regex& re : kPatterns) {
    if (auto m = re.FindSubmatch(text)) {
      if (std::string date = parseEnglishDate((*m)[1]); !date.empty()) return date;
    }
  }
  return {};
}

std::string parseEnglishDate(std::string_view text) {
  static const Regex kDate = Regex::MustCompile(R"((?i)^\s*(\d{1,2})\s+([A-Za-z]+)\s+((?:19|20)\d{2})\s*$)");
  static const std::map<std::string, std::string> kMonths = {
      {"jan", "01"}, {"january", "01"}, {"feb", "02"},  {"february", "02"}, {"mar", "03"},       {"march", "03"},
      {"apr", "04"}, {"april", "04"},   {"may", "05"},  {"jun", "06"},      {"june", "06"},      {"jul", "07"},
      {"july", "07"}, {"aug", "08"},    {"august", "08"}, {"sep", "09"},    {"sept", "09"},      {"september", "09"},
      {"oct", "10"}, {"october", "10"}, {"nov", "11"},  {"november", "11"}, {"dec", "12"},       {"december", "12"}};
  auto m = kDate.FindSubmatch(text);
  if (!m) return {};
  const auto month = kMonths.find(base::ToLower((*m)[2]));
  const int day = std::stoi((*m)[1]);
  if (month == kMonths.end() || day < 1 || day > 31) return {};
  return (*m)[3] + "-" + month->second + "-" + (day < 10 ? "0" : "") + std::to_string(day);
}

std::string extractPublisher(std::string_view text) {
  static const Regex kPublishedBy = Regex::MustCompile(R"((?i)\bpublished by\s+([A-Z][A-Za-z0-9 &.,'-]{2,80}))");
  static const Regex kCopyright = Regex::MustCompile(
      R"((?i)©\s*(?:\d{4}\s*)?([A-Z][A-Za-z0-9 &.,'-]{2,80}?)(?:\.\s+All rights reserved|\.|$))");
  std::string group = FirstGroup(kPublishedBy, text);
  if (group.empty()) group = FirstGroup(kCopyright, text);
  return std::string(TrimChars(base::TrimSpace(group), " .,\n\t"));
}

std::string extractAbstract(std::string_view text) {
  static const Regex kAbstract = Regex::MustCompile(
      R"((?is)(?:^|\n)#{0,3}\s*abstract\s*\n+(.+?)(?:\n#{1,4}\s|\n\s*(?:keywords?|key words)\s*[:：]|$))");
  static const Regex kSpaces = Regex::MustCompile(R"(\s+)");
  const std::string group = FirstGroup(kAbstract, text);
  if (group.empty()) return {};
  std::string abstract = base::TrimmedString(kSpaces.ReplaceAllLiteral(group, " "));
  if (base::RuneCount(abstract) > 1600) abstract = base::TruncateRunes(abstract, 1600) + "...";
  return abstract;
}

std::string inferArticleType(std::string_view text) {
  const std::string lower = base::ToLower(text);
  if (Contains(lower, "review article")) return "review";
  if (Contains(lower, "research article") || Contains(lower, "original article")) return "research";
  if (Contains(lower, "data descriptor") || Contains(lower, "data paper")) return "data";
  return {};
}

std::string firstMarkdownHeading(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string_view t = base::TrimSpace(line);
    if (t.starts_with("#")) return base::TrimmedString(TrimLeftChars(t, "#"));
  }
  return {};
}

std::string inferAuthorsAfterTitle(const std::vector<std::string>& lines, std::string_view title) {
  const std::string_view want = base::TrimSpace(title);
  if (want.empty()) return {};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!base::EqualFold(base::TrimSpace(TrimLeftChars(lines[i], "# ")), want)) continue;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string& line = lines[j];
      const std::string lower = base::ToLower(line);
      if (base::TrimSpace(line).starts_with("#") || Contains(lower, "abstract") || Contains(lower, "doi")) return {};
      if (Contains(line, ",") || Contains(line, ";") || Contains(line, " and ")) return base::TrimmedString(line);
    }
  }
  return {};
}

}  // namespace kelvanto::ingest
