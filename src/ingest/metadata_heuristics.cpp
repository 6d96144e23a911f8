#include "ingest/metadata_heuristics.h"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace {

using base::Regex;
using literature::LooksLikeNameList;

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
    // A download stamp ("Downloaded from … on 3 May 2024") names the site, not the venue.
    for (std::string_view phrase : {"contents lists available", "journal homepage", "doi.org", "available online",
                                    "received ", "accepted ", "©", "all rights reserved", "downloaded from"}) {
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

// Blanks of any kind (a no-break space, a run of blanks from OCR) as one blank, lower case,
// without the Markdown marks in front.
std::string FoldedLine(std::string_view line) {
  line = TrimLeftChars(line, "#*_>|` ");
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < line.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(line, i, &w);
    if (base::IsSpaceRune(r) || r == 0x00A0 || r == 0x202F || r == 0x3000) {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(line.substr(i, w));
    }
    i += w;
  }
  return base::ToLower(out);
}

// A line that leads into a DOI of another work on the line after it: the article a notice,
// a comment or a reply is about, a work to see, a book a chapter is in, a data set. Only a
// DOI standing on a line of its own can be a paper's label; this keeps the one such a line
// leads into from being taken for it.
bool LeadsToAnotherWork(std::string_view line) {
  const std::string lower = FoldedLine(line);
  for (std::string_view phrase :
       {"original article", "original paper", "original version", "original publication", "can be found",
        "correction to", "correction for", "erratum to", "erratum for", "corrigendum to", "corrigendum for",
        "retraction of", "retraction for", "retraction note", "retraction notice", "expression of concern",
        "addendum to", "comment on", "commentary on", "reply to", "response to", "in response to", "refers to",
        "supplement to", "related article", "see also", "cited in", "cited by", "published in", "available at",
        "data availability", "data are available", "siehe auch", "voir aussi", "véase también", "vedi anche",
        "原文", "更正", "参见", "另见", "相关文章", "评论"}) {
    if (Contains(lower, phrase)) return true;
  }
  // A notice's or a chapter's head: "Retraction: …", "Correction: …", "In: <book>".
  for (std::string_view head : {"retraction", "correction", "corrigendum", "erratum", "in:"}) {
    if (lower.starts_with(head)) return true;
  }
  // "See also:", "参见：", "Commentary on:" and the like wait for their object on the next line.
  return lower.ends_with(":") || lower.ends_with("：");
}

// A line that cites this paper: the DOI of its citation is the paper's own.
bool CitesThisPaper(std::string_view line) {
  const std::string lower = FoldedLine(line);
  for (std::string_view head : {"cite this article", "to cite this article", "how to cite this article",
                                "please cite this article", "citation:"}) {
    if (lower.starts_with(head)) return true;
  }
  return false;
}

// A reference list entry ("[12] …", "12. …") wherever it stands.
bool LooksLikeReference(std::string_view line) {
  static const Regex kEntry = Regex::MustCompile(R"(^\s*(?:\[\d+\]|\d+[.)]\s))");
  return kEntry.Match(line);
}

// Registrants whose DOIs never name a paper: the funder registry and data repositories.
bool NamesNoPaper(std::string_view doi) {
  for (std::string_view prefix : {"10.13039/", "10.5281/", "10.5061/"}) {
    if (doi.starts_with(prefix)) return true;
  }
  return false;
}

constexpr std::string_view kPageStamps[] = {"[OCR-METADATA-ONLY page-header]", "[OCR-METADATA-ONLY page-footer]"};
// The title block is the head of the first page: past these bytes or lines, text is body.
constexpr size_t kMaxFrontBytes = 8000;
constexpr size_t kMaxFrontLines = 40;
// A citation of the paper, or of the work a line leads into, runs over a few lines before its DOI.
constexpr int kCitationLines = 4;
constexpr int kLeadLines = 3;

// A line that holds nothing but a DOI, behind a "DOI"/"doi:" label or a resolver address or
// alone, in brackets or Markdown marks perhaps. `labelled` tells which.
struct LineDOI {
  std::string doi;
  bool labelled = false;
};
std::optional<LineDOI> DOIOnItsOwnLine(std::string_view line) {
  static const Regex kOwnLine = Regex::MustCompile(
      R"((?i)^[(\[]?\s*((?:doi\s*[:：]?\s*)?<?(?:(?:https?://)?(?:dx\.|www\.)?doi\.org/)?)(10\.\d{4,9}/[-._;()/:<>\[\]+A-Z0-9]+)$)");
  std::string_view t = base::TrimSpace(line);
  for (bool again = true; again;) {
    const std::string_view before = t;
    t = base::TrimSpace(TrimChars(t, "#*_>|`"));
    again = t != before;
  }
  auto m = kOwnLine.FindSubmatch(t);
  if (!m) return std::nullopt;
  std::string doi = TrimProseDOI((*m)[2]);
  if (doi.empty()) return std::nullopt;
  return LineDOI{std::move(doi), !(*m)[1].empty()};
}

// The DOIs the text names on lines of their own, where they may label the paper: in its title
// block (the lines before its abstract or body, on its first page) and in its page headers and
// footers anywhere; a citation of the paper itself there ("Cite this article as: … doi") too.
struct OwnMentions {
  std::vector<LineDOI> front, stamps;
  bool companion = false;  // a supplement or a table of contents: none is its own
};

OwnMentions ScanOwnMentions(std::string_view text) {
  static const Regex kAnyDOI =
      Regex::MustCompile(R"((?i)(?:(\bdoi\s*[:：]?\s*<?|doi\.org/)|\b)(10\.\d{4,9}/[-._;()/:<>\[\]+A-Z0-9]+))");
  OwnMentions out;
  bool front = true, content = false;
  size_t seen = 0, lines = 0;
  int lead = 0, citation = 0;
  bool awaiting = false;  // the lead ends with a colon: its object is on the next line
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
    if (line.empty()) continue;
    if (stamp) {
      // A stamp after the first page's text is its footer or the next page's header.
      if (content) front = false;
    } else {
      front = front && seen <= kMaxFrontBytes && ++lines <= kMaxFrontLines && !StartsBody(line);
      content = true;
      if (!front) continue;
    }
    if (NamesCompanionDocument(line)) {
      out.companion = true;
      return out;
    }
    std::vector<LineDOI>& into = stamp ? out.stamps : out.front;
    if (stamp) {
      if (auto own = DOIOnItsOwnLine(line); own && !NamesNoPaper(own->doi)) into.push_back(std::move(*own));
      continue;
    }
    const bool heading = line.starts_with("#");
    const bool has_doi = kAnyDOI.Match(line);
    if (CitesThisPaper(line)) citation = kCitationLines;
    if (citation > 0 && has_doi && !LooksLikeReference(line)) {
      // The citation's last labelled DOI is this paper's.
      std::string doi;
      for (const std::vector<std::string>& m : kAnyDOI.FindAllSubmatch(line)) {
        if (!m[1].empty()) doi = TrimProseDOI(m[2]);
      }
      if (!doi.empty() && !NamesNoPaper(doi)) into.push_back({std::move(doi), true});
      citation = 0;
      lead = 0;
      continue;
    }
    if (citation > 0 && !heading) --citation;
    if (auto own = DOIOnItsOwnLine(line)) {
      // A DOI a line leads into is the other work's.
      if (lead == 0 && !NamesNoPaper(own->doi)) into.push_back(std::move(*own));
      lead = 0;
      continue;
    }
    if (has_doi) {
      lead = 0;  // the lead's own DOI stood behind it
    } else if (LeadsToAnotherWork(line)) {
      // The other work's citation may run over the next lines, past a full stop.
      lead = kLeadLines;
      awaiting = FoldedLine(line).ends_with(":") || FoldedLine(line).ends_with("：");
    } else if (!heading && lead > 0) {
      // A heading between a lead and its DOI is the other work's title. An authors' line ends
      // the lead: what follows is this paper's again ("Correction to: …", its authors, its
      // DOI), unless the lead waits for its object ("See also:" and a title on the next line).
      const bool authors = LooksLikeNameList(line) && !line.ends_with(".");
      lead = authors && !awaiting ? 0 : lead - 1;
      awaiting = false;
    }
  }
  return out;
}

// The one key of the labelled mentions; empty when there are none or they disagree.
std::string OnlyKey(const std::vector<LineDOI>& mentions, std::string* doi) {
  std::string key;
  for (const LineDOI& m : mentions) {
    if (!m.labelled) continue;
    std::string k = literature::NormalizeDOIForDedupe(m.doi);
    if (k.empty()) continue;
    if (!key.empty() && k != key) return {};
    if (key.empty()) key = std::move(k), *doi = m.doi;
  }
  return key;
}

}  // namespace

std::string extractDOI(std::string_view text) {
  const OwnMentions found = ScanOwnMentions(text);
  if (found.companion) return {};
  std::string doi;
  // The title block's label is the paper's; two there leave it unknown. A page stamp's label
  // counts without one, when the stamps agree (a later paper's DOI on the last page does not
  // take the place of this one's, nor erase it).
  if (!OnlyKey(found.front, &doi).empty()) return doi;
  bool front_labelled = false;
  for (const LineDOI& m : found.front) front_labelled = front_labelled || m.labelled;
  if (front_labelled) return {};
  std::map<std::string, std::pair<int, std::string>> stamped;  // key → count, first spelling
  for (const LineDOI& m : found.stamps) {
    if (!m.labelled) continue;
    const std::string k = literature::NormalizeDOIForDedupe(m.doi);
    if (k.empty()) continue;
    auto& [count, spelling] = stamped[k];
    if (count++ == 0) spelling = m.doi;
  }
  int best = 0, runner_up = 0;
  for (const auto& [key, entry] : stamped) {
    if (entry.first > best) {
      runner_up = best;
      best = entry.first;
      doi = entry.second;
    } else if (entry.first > runner_up) {
      runner_up = entry.first;
    }
  }
  return best > runner_up ? doi : std::string();
}

bool doiInFrontMatter(std::string_view text, std::string_view doi) {
  const std::string key = literature::NormalizeDOIForDedupe(doi);
  if (key.empty()) return false;
  const OwnMentions found = ScanOwnMentions(text);
  if (found.companion) return false;
  for (const auto* list : {&found.front, &found.stamps}) {
    for (const LineDOI& m : *list) {
      if (literature::NormalizeDOIForDedupe(m.doi) == key) return true;
    }
  }
  return false;
}

std::string extractPublicationDate(std::string_view text) {
  static const Regex kPatterns[] = {
      Regex::MustCompile(R"(\b(?:19|20)\d{2}-\d{1,2}-\d{1,2}\b)"),
      Regex::MustCompile(R"(\b(?:19|20)\d{2}/\d{1,2}/\d{1,2}\b)"),
      Regex::MustCompile(R"(\b(?:19|20)\d{2}\b)"),
  };
  // An arXiv identifier ("arXiv:2001.01234") begins with a year and month of its own
  // numbering, not the paper's date: the patterns never read one.
  static const Regex kArxivID = Regex::MustCompile(R"((?i)(?:\barxiv:\s*)?\b\d{4}\.\d{4,5}(?:v\d+)?\b)");
  if (std::string preferred = extractPreferredPublicationDate(text); !preferred.empty()) return preferred;
  const std::string without_ids = kArxivID.ReplaceAllLiteral(text, " ");
  for (const Regex& re : kPatterns) {
    if (auto m = re.FindSubmatch(without_ids)) return (*m)[0];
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
      // The first list after the title: its authors, unless it is prose (a notice's template).
      if (Contains(line, ",") || Contains(line, ";") || Contains(line, " and ")) {
        return literature::LooksLikeNameList(line) ? base::TrimmedString(line) : std::string();
      }
    }
  }
  return {};
}

}  // namespace kelvanto::ingest
