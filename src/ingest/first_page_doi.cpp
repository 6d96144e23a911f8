// The DOI a paper prints as its own, read where publishers print it: in the title block
// (headers, "DOI:" lines, "Cite this …" lines), in the first page's foot block after the
// abstract (received dates and copyright, permission blocks, "Digital Object Identifier",
// Chinese journals' "DOI：" after 摘要/关键词) and in the running headers and footers of every
// page. What keeps other works' DOIs out: a cue that leads into another work ("Correction
// to:", "See also", "In: <book>", "Data availability", "Related research article", a book's
// citation, "Reviewed by" under it), reference entries, prose (a DOI in a sentence of the
// body or in brackets there), funder and data registrants, an issue's DOI, and a supplement's
// or a table of contents' list. Every line is read once, whatever number of DOIs it holds.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "ingest/doi_wraps.h"
#include "ingest/internal.h"
#include "ingest/metadata_heuristics.h"
#include "literature/sameness.h"
#include "literature/text.h"

namespace kelvanto::ingest {
// Its own namespace: the module is built as one unit, beside other files' helpers.
namespace first_page {
namespace {

using base::Regex;

std::string_view SkipLeading(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

bool StartsReferences(std::string_view line) {
  const std::string head = LineHead(line);
  for (std::string_view w : {"references", "bibliography", "literature cited", "参考文献"}) {
    if (StartsWithWord(head, w) && base::TrimSpace(TrimChars(std::string_view(head).substr(w.size()), ":：")).empty()) {
      return true;
    }
  }
  return false;
}

// Blanks of any kind (a no-break space, a run of blanks from OCR) as one blank, lower case,
// without the Markdown marks in front.
std::string FoldedLine(std::string_view line) {
  line = SkipLeading(line, "#*_>|` ");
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

// A document that goes with a paper, or lists papers, names their DOIs as labels of its own:
// supplementary information, an issue's table of contents. It says so at its head. A label
// with a colon in a paper's side column ("Supporting Information:" and the files under it) is
// the paper's own, unless it is set as a heading.
bool NamesCompanionDocument(std::string_view line, bool before_title) {
  const std::string head = LineHead(line);
  if (before_title && head != "supplemental content") {  // a journal's side bar link, not a document
    const bool heading = base::TrimSpace(line).starts_with("#");
    for (std::string_view w : {"supplementary", "supplemental", "supporting information", "supporting material",
                               "electronic supplementary information", "补充材料", "支撑材料", "支持信息"}) {
      if (!head.starts_with(w)) continue;
      const std::string_view rest = base::TrimSpace(std::string_view(head).substr(w.size()));
      if (!heading && (rest.starts_with(":") || rest.starts_with("："))) continue;
      return true;
    }
  }
  for (std::string_view w : {"contents", "table of contents", "in this issue", "目录"}) {
    if (head == w) return true;
  }
  return false;
}

constexpr std::string_view kWorkCues[] = {
    "original article", "original paper", "original version", "original publication", "can be found",
    "correction to", "correction for", "erratum to", "erratum for", "corrigendum to", "corrigendum for",
    "retraction of", "retraction for", "retraction note", "retraction notice", "expression of concern",
    "addendum to", "comment on", "commentary on", "reply to", "replying to", "response to", "in response to",
    "refers to", "supplement to", "supporting information", "supplementary", "related article", "see also",
    "cited in", "cited by", "published in", "available at", "data availability", "data are available",
    // A preprint's or a manuscript's pointer to its journal version, a work of its own.
    "published as", "now published", "version of record", "final version", "preprint of",
    // A data set's citation, and the work a review or a highlight is about.
    "data citation", "dataset citation", "data set citation", "data accessibility", "reviewed work",
    "siehe auch", "voir aussi", "véase también", "vedi anche",
    // A piece that goes with this one, or a longer version of it.
    "companion to", "extended version", "video abstract", "video summary"};
// Where a sentence says data are kept: a cue only for a DOI on its own line. Prose about a
// deposit ("Sequences were deposited in GenBank.") leads nowhere past its line.
constexpr std::string_view kInlineWorkCues[] = {"archived at",  "archived in",  "archived with",
                                                "deposited at", "deposited in", "deposited with"};
// Chinese cue words are also parts of ordinary words ("在线评论", online reviews): they lead
// only at the head of a line or before the DOI they name.
constexpr std::string_view kChineseWorkCues[] = {"原文", "更正", "参见", "另见", "相关文章", "评论"};
// Phrases that hold a cue's words but lead nowhere: Elsevier's banner, this paper's own
// publication history ("First published as a Review in Advance on …").
constexpr std::string_view kNoCue[] = {"contents lists available at", "journal homepage", "first published as"};

// The heads of a notice about another work. A paper's title that begins with another cue's
// words ("Data availability in long-term research") is its own.
constexpr std::string_view kNoticeHeads[] = {"correction", "corrigendum", "erratum", "retraction", "addendum",
                                             "expression of concern", "reply to", "response to", "in response to",
                                             "comment on", "commentary on", "更正", "评论：", "评论:"};

// Where a cue stands in a folded text; `kind` for a cue of a kind (below).
struct CueSpan {
  size_t begin = 0, end = 0;
  bool kind = false;
};

// Cues of a kind rather than a phrase: a label of another piece that goes with this one
// ("Related research article", "Highlighted article:", "Linked Comment"), a pointer to
// another piece of the issue ("See Online/Comment", "See Editorial"; not "See Comment page
// 469", which names its object), and a book's citation (its page count "298 pp." outside
// brackets, as against a journal's "(12pp)" or its page range "2020 pp. 123-145", or its
// binding, "£75.00 (hardback)").
void KindCueSpans(std::string_view text, std::vector<CueSpan>& out) {
  static const Regex kRelated = Regex::MustCompile(
      R"(\b(?:related|highlighted|linked|associated|companion|accompanying)\s+(?:[a-z]+\s+)?(?:article|paper|commentary|comment|editorial|review|insight)s?\b)");
  static const Regex kSee = Regex::MustCompile(
      R"(\bsee\s+(?:online|comments?|commentary|editorials?|articles?|correspondence|related|accompanying|perspective|viewpoint|news)\b(?:\s*/\s*[a-z]+)?)");
  static const Regex kSeeObject = Regex::MustCompile(R"(^\s*(?:pages?\s|p\.\s*\d|for\s))");
  static const Regex kBook = Regex::MustCompile(
      R"((?:^|[^(\w])\d+\s*pp\b\.?|\b(?:hardback|hardcover|paperback|softcover|hbk|pbk)\b)");
  CountFirstPageReaderWork(text.size());
  for (const auto& [b, e] : kRelated.FindAllIndex(text)) out.push_back({b, e, true});
  for (const auto& [b, e] : kSee.FindAllIndex(text)) {
    if (!kSeeObject.Match(base::CutBytesAtRune(text.substr(e), 16))) out.push_back({b, e, true});
  }
  for (const auto& [b, e] : kBook.FindAllIndex(text)) {
    // Pages numbered after "pp." are a range of a journal's issue, not a book's length.
    size_t after = e;
    while (after < text.size() && text[after] == ' ') ++after;
    const bool count = text.substr(b, e - b).find("pp") != std::string_view::npos;
    if (count && after < text.size() && text[after] >= '0' && text[after] <= '9') continue;
    out.push_back({b, e, true});
  }
}

// The article types that name the page's own kind when they head a line without a colon
// ("Original Paper", "ORIGINAL ARTICLE" above a journal's citation); behind other words, or
// as a label with a colon, they lead to another work ("DOI of original article:").
bool NamesOwnKind(std::string_view text, size_t at, std::string_view phrase) {
  if (at != 0 || (phrase != "original article" && phrase != "original paper")) return false;
  return !text.substr(phrase.size()).starts_with(":") && !text.substr(phrase.size()).starts_with(" :");
}

// Every cue to another work in the folded text. `anywhere` takes the Chinese cue words
// inside the text too; `ascii_anywhere` the others; `inline_cues` those of a DOI on the line.
std::vector<CueSpan> CueSpans(std::string_view folded, bool ascii_anywhere, bool anywhere, bool inline_cues = true) {
  std::string text(folded);
  for (std::string_view phrase : kNoCue) {
    for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at)) {
      text.replace(at, phrase.size(), std::string(phrase.size(), '~'));
    }
  }
  std::vector<CueSpan> out;
  const auto take = [&](std::string_view phrase, bool inside) {
    for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
      if (at != 0 && !inside) break;
      if (!NamesOwnKind(text, at, phrase)) out.push_back({at, at + phrase.size(), false});
    }
  };
  for (std::string_view phrase : kWorkCues) take(phrase, ascii_anywhere);
  if (inline_cues) {
    for (std::string_view phrase : kInlineWorkCues) take(phrase, ascii_anywhere);
  }
  for (std::string_view phrase : kChineseWorkCues) take(phrase, anywhere);
  // A notice's or a chapter's head: "Retraction: …", "Correction: …", "In: <book>".
  for (std::string_view head : {"retraction", "correction", "corrigendum", "erratum", "in:"}) {
    if (text.starts_with(head)) out.push_back({0, head.size(), false});
  }
  if (ascii_anywhere) KindCueSpans(text, out);
  return out;
}

// Where the last cue to another work in the folded text ends; npos when none. `cites` tells
// that the last one labels a citation (a related article's, a book's), whose authors follow.
// `leads`: the cue is looked for to lead into the next lines, which a sentence's cue does not.
size_t LastCueEnd(std::string_view folded, bool ascii_anywhere, bool anywhere, bool* cites = nullptr,
                  bool leads = false) {
  size_t end = std::string::npos;
  bool kind = false;
  for (const CueSpan& c : CueSpans(folded, ascii_anywhere, anywhere, !leads)) {
    // Of a phrase and a kind cue ending together, the kind cue tells.
    if (end == std::string::npos || c.end > end || (c.end == end && c.kind)) end = c.end, kind = c.kind;
  }
  if (cites != nullptr) *cites = end != std::string::npos && kind;
  return end;
}

// The folded text with the cues masked that stand inside the page's own words (`own`: the
// folded lines of its title block read so far): a citation of this paper repeats its title,
// which may hold a cue's words ("Transcriptional Response to Drought"). A cue counts as the
// title's when it and the word before it, or it and the word after it, stand in `own`.
// `checks` is what is left of the page's allowance of look-ups; with none left the cues stay
// (a DOI is then no own one), which keeps a page of citations linear to read.
std::string MaskOwnWords(std::string folded, std::string_view own, size_t& checks) {
  if (own.empty()) return folded;
  for (const CueSpan& c : CueSpans(folded, true, true)) {
    if (checks == 0) break;
    --checks;
    size_t left = c.begin;
    while (left > 0 && folded[left - 1] == ' ') --left;
    const bool has_left = left > 0;
    while (left > 0 && folded[left - 1] != ' ') --left;
    size_t right = c.end;
    while (right < folded.size() && folded[right] == ' ') ++right;
    const bool has_right = right < folded.size();
    while (right < folded.size() && folded[right] != ' ') ++right;
    CountFirstPageReaderWork(own.size());
    const std::string_view text(folded);
    const bool inside = (has_left && own.find(text.substr(left, c.end - left)) != std::string_view::npos) ||
                        (has_right && own.find(text.substr(c.begin, right - c.begin)) != std::string_view::npos);
    if (inside) std::fill(folded.begin() + c.begin, folded.begin() + c.end, '~');
  }
  return folded;
}

// Whether what follows a cue names its object before the DOI: an address or a site
// ("available at NEJM.org.", "… online at http://ieeexplore.ieee.org."), or a page of this
// paper ("… can be found on page 12"). Then the cue is spent on it. An address that runs on
// into the DOI ("…/suppl/doi:10.…") names the DOI itself; `before_doi` tells that the text
// ends where a DOI begins.
bool CueSpentBefore(std::string_view after_cue, bool before_doi) {
  static const Regex kObject = Regex::MustCompile(
      R"((?i)(?:https?://|www\.)[^\s]+|\b[a-z0-9-]+(?:\.[a-z0-9-]+)*\.(?:org|com|net|edu|gov|int|info)\b)");
  static const Regex kPage = Regex::MustCompile(R"((?i)\bon pages?\s+\d)");
  if (kPage.Match(after_cue)) return true;
  for (const auto& [b, e] : kObject.FindAllIndex(after_cue)) {
    (void)b;
    if (e == after_cue.size() ? !before_doi : after_cue[e] != '/') return true;
  }
  return false;
}

// A line that cites this paper: the DOI of its citation is the paper's own.
bool CitesThisPaper(std::string_view line) {
  const std::string lower = FoldedLine(line);
  for (std::string_view head : {"cite this", "to cite this", "how to cite", "please cite", "cite as", "citation:",
                                "recommended citation", "suggested citation", "acm reference format",
                                "to link to this article", "引用格式", "引用本文", "本文引用格式"}) {
    if (lower.starts_with(head)) return true;
  }
  return false;
}

// Where the paper's citation of itself begins in a line: at a label that says so (CitesThisPaper)
// heading the line, or a label naming the citation heading a sentence of it or a line of its
// block (a licence's sentences before "Citation: …" in a foot block; "Please cite the original
// article" there may point to another work); 0 at the head, npos when there is none.
size_t OwnCitationAt(std::string_view line) {
  if (CitesThisPaper(line)) return 0;
  constexpr size_t kLabelBytes = 48;
  for (size_t at = line.find_first_of(".\n"); at != std::string_view::npos; at = line.find_first_of(".\n", at + 1)) {
    size_t from = at + 1;
    if (line[at] == '.' && (from >= line.size() || (line[from] != ' ' && line[from] != '\n'))) continue;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\n')) ++from;
    const std::string head = FoldedLine(base::CutBytesAtRune(line.substr(from), kLabelBytes));
    for (std::string_view label : {"citation:", "recommended citation", "suggested citation", "cite this article:"}) {
      if (head.starts_with(label)) return from;
    }
  }
  return std::string_view::npos;
}

// A reference list entry ("[12] …", "12. …") wherever it stands.
bool LooksLikeReference(std::string_view line) {
  static const Regex kEntry = Regex::MustCompile(R"(^\s*(?:\[\d+\]|\d+[.)]\s))");
  return kEntry.Match(line);
}

// Registrants whose DOIs never name a paper: the funder registry and data repositories
// (Zenodo, Dryad, Mendeley Data, PANGAEA, Dataverse, figshare, OSF's projects, ICPSR, GBIF,
// DANS, 4TU, the UK Data Service, CEDA, EDI, KNB). OSF's preprint servers have registrants of
// their own.
bool NamesNoPaper(std::string_view doi) {
  for (std::string_view prefix : {"10.13039/", "10.5281/", "10.5061/", "10.17632/", "10.1594/", "10.7910/", "10.6084/",
                                  "10.17605/", "10.3886/", "10.15468/", "10.17026/", "10.4121/", "10.5255/", "10.5285/",
                                  "10.6073/", "10.5063/"}) {
    if (base::EqualFold(doi.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

// The volume and issue numbers a line names ("Fen Letters 12(3)"), read once per line.
class IssueNumbers {
 public:
  explicit IssueNumbers(std::string_view line) {
    static const Regex kVolumeIssue = Regex::MustCompile(R"((\d+)\s*\((\d+)\))");
    for (const std::vector<std::string>& m : kVolumeIssue.FindAllSubmatch(line)) pairs_.insert(m[1] + "/" + m[2]);
  }
  // Whether the DOI ends with one of them, set apart alike: an issue's DOI
  // ("https://doi.org/10.5555/fel.12.3" beside "12(3)").
  bool IssueDOI(std::string_view doi) const {
    if (pairs_.empty()) return false;
    const auto digits_before = [&](size_t end) {
      size_t b = end;
      while (b > 0 && doi[b - 1] >= '0' && doi[b - 1] <= '9') --b;
      return b;
    };
    const size_t issue = digits_before(doi.size());
    if (issue == doi.size() || issue < 2) return false;
    const char sep = doi[issue - 1];
    if (sep != '.' && sep != '-' && sep != '_' && sep != '/') return false;
    const size_t volume = digits_before(issue - 1);
    if (volume == issue - 1 || volume == 0 || doi[volume - 1] != sep) return false;
    return pairs_.contains(std::string(doi.substr(volume, issue - 1 - volume)) + "/" +
                           std::string(doi.substr(issue)));
  }

 private:
  std::set<std::string> pairs_;
};

// Lines that say what a paper is, where a DOI among them labels it: dates of its handling,
// its copyright, its numbers, its correspondence, its citation.
bool HoldsPaperMetadata(std::string_view folded) {
  static const Regex kMarks = Regex::MustCompile(
      R"((?:received|accepted|revised|published|posted)(?:\s+online)?\s*[:：]?\s*(?:\d|(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\s+\d)|)"
      R"(available online|first published|©|copyright|rights reserved|\bissn\b|\bisbn\b|\$\d|)"
      R"(correspondence|corresponding author|e-mail|\bemail\b|manuscript received|date of publication|)"
      R"(digital object identifier|reference format|\bcite\b|citation|licen[cs]e|)"
      R"(中图分类号|文献标识码|文献标志码|文章编号|收稿日期|引用|doi号|)"
      R"(\b(?:19|20)\d{2}\s*;\s*\d+|\((?:19|20)\d{2}\)\s*\d+\s*:\s*\d+|\b(?:19|20)\d{2},\s*\d+,\s*\d+)");
  return kMarks.Match(folded);
}

// The title block is the head of the first page: past these bytes or lines, text is its
// body. The first page ends at its footer (or the next page's header) or after
// kFirstPageBytes, at the latest at the references.
constexpr size_t kMaxFrontBytes = 8000;
constexpr size_t kMaxFrontLines = 60;
constexpr size_t kFirstPageBytes = 12000;
// A line of the title block this short is a header or a label, not prose.
constexpr size_t kShortFrontLine = 160;
// A citation of the paper, or of the work a line leads into, runs over a few lines before its DOI.
constexpr int kCitationLines = 6;
// The bytes of a block before a DOI in which a citation ending with it is looked for.
constexpr size_t kCitationBytes = 400;
// The head of the title block a citation's cue words are looked up in (its title lives there),
// and the look-ups one page gets.
constexpr size_t kOwnWordsBytes = 1500;
constexpr size_t kOwnWordChecks = 8;
constexpr int kLeadLines = 3;

enum class Zone { kFront, kFoot, kStamp };

// One DOI the text names. `own`: it may be the paper's own label (extractDOI); `shown`: a
// model's answer of it counts (doiInFrontMatter), labelled or not.
struct Mention {
  std::string doi;
  Zone zone = Zone::kFront;
  bool own = false, shown = false;
  // A DOI a line break may have cut (JoinWrappedDOIs): never the paper's as it stands; with
  // its continuation joined, the DOI a model's answer may confirm.
  bool unsure = false;
  std::string joined = {};
  bool first_page = false;  // a stamp of the first page: its header or its footer
};

struct Mentions {
  std::vector<Mention> all;
  bool companion = false;  // a supplement or a table of contents: none is its own
};

// A DOI in a line, its label ("DOI:", "Digital Object Identifier", "DOI号", a resolver or a
// publisher's "/doi/" address) and where the label, or the DOI without one, begins.
struct Found {
  std::string doi;
  bool labelled = false, strong = false;
  size_t begin = 0, end = 0;
  bool unsure = false;  // marked by JoinWrappedDOIs
  std::string joined;   // then: the DOI with its marked continuation
};

Mention MentionOf(const Found& f, Zone zone, bool own, bool shown) {
  return {.doi = f.doi, .zone = zone, .own = own, .shown = shown, .unsure = f.unsure, .joined = f.joined};
}

std::vector<Found> FindDOIs(std::string_view line) {
  static const Regex kAny = Regex::MustCompile(
      R"((?i)(?:\bdoi\s*号?\s*[:：.]?\s*<?(?:(?:https?://)?(?:dx\.|www\.)?doi\.org/)?|\bdigital object identifier\s*:?\s*|(?:https?://)?(?:dx\.|www\.)?doi\.org/|/doi/(?:(?:abs|full|pdf|epdf|epub)/)?|\b)10\.\d{4,9}/[-._;()/:<>\[\]+A-Za-z0-9]+)");
  static const Regex kParts = Regex::MustCompile(R"((?is)^(.*?)(10\.\d{4,9}/.+)$)");
  static const Regex kStrong = Regex::MustCompile(R"(^(?:DOI|Digital Object Identifier|digital object identifier))");
  CountFirstPageReaderWork(line.size());
  std::vector<Found> out;
  for (const auto& [b, e] : kAny.FindAllIndex(line)) {
    auto m = kParts.FindSubmatch(line.substr(b, e - b));
    if (!m) continue;
    const std::string& raw = (*m)[2];
    Found f{TrimProseDOI(raw), !(*m)[1].empty(), kStrong.Match((*m)[1]), b, e};
    if (e < line.size() && line[e] == kUnsureWrapOpen) {
      const size_t close = line.find(kUnsureWrapClose, e + 1);
      const std::string_view rest = line.substr(e + 1, close == std::string_view::npos ? 0 : close - e - 1);
      f.unsure = true;
      if (!rest.empty()) f.joined = raw + std::string(rest);
    }
    if (!f.doi.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Brackets opened and not closed in a line up to a point, counted once as the line is read:
// whether a DOI stands inside a sentence's aside "(Roe, 2019; doi:…)".
class Brackets {
 public:
  explicit Brackets(std::string_view line) : line_(line) {}
  bool OpenAt(size_t at) {
    for (; upto_ < at && upto_ < line_.size(); ++upto_) {
      const char c = line_[upto_];
      round_ += c == '(' ? 1 : c == ')' ? -1 : 0;
      square_ += c == '[' ? 1 : c == ']' ? -1 : 0;
    }
    return round_ > 0 || square_ > 0;
  }

 private:
  std::string_view line_;
  size_t upto_ = 0;
  long round_ = 0, square_ = 0;
};

// The text of a line within kMetadataReach bytes of a DOI, cut between characters: a paper's
// metadata stands beside its DOI, not a paragraph away.
constexpr size_t kMetadataReach = 120;
std::string_view Around(std::string_view line, size_t begin, size_t end) {
  size_t from = begin > kMetadataReach ? begin - kMetadataReach : 0;
  while (from < begin && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) ++from;
  const std::string_view rest = line.substr(from);
  return base::CutBytesAtRune(rest, end - from + kMetadataReach);
}

// Whether the words before a DOI make it part of a sentence: a preposition or a verb's object
// ("… is deposited at https://doi.org/…", "see doi:…"). Labels and numbers stand before a
// paper's own ("… $15.00 https://doi.org/…", "… 1708-20. DOI: …").
bool InSentence(std::string_view folded_before) {
  static const Regex kTail = Regex::MustCompile(
      R"((?:^|[\s(])(?:at|in|from|see|via|by|of|on|under|to|with|and|or|cf\.|e\.g\.|i\.e\.|is|are|was|were)\s*$)");
  return kTail.Match(folded_before);
}

// Whether the DOI stands behind a label of something else ("Archive: https://doi.org/…",
// "Based on: …"): the words right before it end with a colon that is not the DOI's own.
bool OtherLabel(std::string_view folded_before) {
  std::string_view t = base::TrimSpace(folded_before);
  if (!t.ends_with(":") && !t.ends_with("：")) return false;
  for (std::string_view own : {"link:", "permalink:", "url:", "link：", "permalink："}) {
    if (t.ends_with(own)) return false;
  }
  return true;
}

// A line that is only a label of the DOI standing on the next line: "DOI", "Digital Object
// Identifier", "DOI号" or a permanent link's label, with a colon or none.
bool LabelsNextLine(std::string_view folded) {
  std::string_view t = base::TrimSpace(folded);
  if (t.ends_with("：")) t.remove_suffix(std::string_view("：").size());
  t = base::TrimSpace(TrimChars(t, ":"));
  for (std::string_view label : {"doi", "doi号", "digital object identifier", "permanent link", "persistent link",
                                 "permalink", "link", "url"}) {
    if (t == label) return true;
  }
  return false;
}

// Whether an initial-first name ("J. Roe") is a venue's abbreviation: the word behind the
// initial ends with a full stop and runs on into the venue's next abbreviated word, its volume
// or its punctuation ("J. Limnol., 2021", "J. Geophys. Res.", "Q. J. R. Meteorol. Soc."), where
// an author's name runs on into the next name or the work's title ("C. Roe, D. Poe", "C. Roe.
// Fen voles").
bool AbbreviatesAVenue(std::string_view after_name) {
  static const Regex kVenue = Regex::MustCompile(R"(^\.\s*(?:[,;:(\d]|\p{Lu}\p{Ll}*\.))");
  return kVenue.Match(base::CutBytesAtRune(after_name, 24));
}

// Where the last volume's pages a citation gives end in the text, in any of the usual notations
// ("2020; 183:12–13", "12:3–4", "44:3, 812-829", "750: 141234", "139, 107612", "37, 1412–1420",
// "pp. 12"); npos when none. A date's day and year ("May 3, 2019") are no volume and pages.
size_t PagesEnd(std::string_view text) {
  static const Regex kPages = Regex::MustCompile(
      R"(\d\s*(?:\(\s*\d+\s*\))?\s*:\s*[A-Za-z]?\d+|\bpp?\.\s*\d+|)"
      // A volume and, after a comma, a page range or an article's number of three digits or more.
      R"(\b\d{1,4}(?:\s*\(\s*[\dA-Za-z]+(?:[–-][\dA-Za-z]+)?\s*\))?\s*,\s*)"
      R"((?:[A-Za-z]{0,2}\d+\s*[–—-]\s*[A-Za-z]{0,2}\d+|[A-Za-z]{0,2}\d{3,}[A-Za-z0-9]*)\b)");
  static const Regex kMonthBefore = Regex::MustCompile(
      R"((?i)\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s*$)");
  static const Regex kYearAlone = Regex::MustCompile(R"(,\s*(?:19|20)\d{2}$)");
  size_t end = std::string_view::npos;
  for (const auto& [b, e] : kPages.FindAllIndex(text)) {
    const std::string_view match = text.substr(b, e - b);
    if (kYearAlone.Match(match)) {
      // A month's name stands within a dozen bytes before its day.
      size_t from = b > 12 ? b - 12 : 0;
      while (from < b && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      if (kMonthBefore.Match(text.substr(from, b - from))) continue;
    }
    end = e;
  }
  return end;
}

bool HoldsCopyright(std::string_view text) {
  static const Regex kCopyright = Regex::MustCompile(R"((?i)©|\bcopyright\b)");
  return kCopyright.Match(text);
}

// Whether text ends with the paper's copyright line, a whole statement: "© 2021 The Authors.
// Published by Fen Press.", "© The Author(s) 2021". One that runs on ("© 2019 Ingrid Holm,
// first shown in") leads to what follows.
bool CopyrightLine(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return !t.empty() && (t.back() == '.' || (t.back() >= '0' && t.back() <= '9')) && HoldsCopyright(t);
}

// Whether a citation's title stands set apart after its authors' names: in quotes or italics
// ("“Reindeer Grazing and Tundra Carbon.”", "*Reindeer Grazing …*"), two words at the least,
// and before it a name set surname first ("Holm, Ingrid", "Holm, I."), as the author-date,
// notes and MLA styles set their first author.
bool NamesASetTitle(std::string_view text) {
  static const Regex kSetTitle = Regex::MustCompile(
      R"((?:^|[\s.,:;(])(?:"|“|‘|«|\*|_)\p{Lu}[^"“”‘’«»*_]*?\s[^"“”‘’«»*_]*?(?:"|”|’|»|\*|_)(?:[\s.,:;)]|$))");
  static const Regex kSurnameFirst = Regex::MustCompile(R"((?:^|[\s(:;])\p{Lu}[\p{Ll}'\-]+,\s+\p{Lu})");
  const std::vector<std::pair<size_t, size_t>> titles = kSetTitle.FindAllIndex(text);
  return std::any_of(titles.begin(), titles.end(),
                     [&](const auto& t) { return kSurnameFirst.Match(text.substr(0, t.first)); });
}

// Whether the text before a DOI is a citation of a work: a year and a volume's pages in any
// of the usual notations ("2020; 183:12–13", "12:3–4", "44:3, 812-829", "750: 141234", "139,
// 107612", "37, 1412–1420", "pp. 12") with authors named ("Roe C", "Roe, C.", "Roe C, Poe D",
// "C. Roe", "Roe C et al.", two full names "Carla Roe, Dan Poe", unless `initials` is asked
// for, "Roe et al.", or a first author set surname first before a title set apart, NamesASetTitle),
// or a work named by its authors and year right before its DOI ("… by Roe et
// al. (2019) https://doi.org/…", "Roe and Poe (2019)"; in a page stamp only inside a sentence,
// not as a running head's first words). Whoever the authors are, the work is another: the
// paper's own citation is read behind a label that says so ("Cite this …"); its label, whatever
// it says, does not matter. A volume's editors ("A. Holt and B. Chen (Eds.): <proceedings>, pp.
// 123–135") name the venue, not a work's authors, and a venue abbreviated with an initial ("J.
// Limnol.") is no author.
bool CitesAWork(std::string_view before, bool initials = false) {
  static const Regex kYear = Regex::MustCompile(R"(\b(?:19|20)\d{2}\b)");
  static const Regex kEditors = Regex::MustCompile(R"((?i)[^:;]*\((?:eds?|editors?)\.?\))");
  static const Regex kInitials = Regex::MustCompile(
      // "Roe C.", "Roe, C.", "Roe CA,", "Roe C and", "Roe C (2020)", "Roe C et al."
      R"((?:^|[\s(:;,&])\p{Lu}[\p{Ll}'\-]{2,},?\s+(?:\p{Lu}\.?\s?-?){1,3}(?:[.,;&(]|\s+and\s|\s*\(|\s+et\s+al\b|$))");
  // "C. Roe", "C.A. Roe"
  static const Regex kInitialsFirst = Regex::MustCompile(R"((?:^|[\s(:;,&])(?:\p{Lu}\.\s?-?){1,3}\s?\p{Lu}[\p{Ll}'\-]{2,}\b)");
  // "Carla Roe, Dan Poe": two full names set apart by a comma.
  static const Regex kFullNames = Regex::MustCompile(
      R"((?:^|[\s(:;,&])\p{Lu}\p{Ll}+(?:[ -]\p{Lu}\p{Ll}+){1,2},\s+\p{Lu}\p{Ll}+(?:[ -]\p{Lu}\p{Ll}+){1,2}\b)");
  static const Regex kEtAl = Regex::MustCompile(R"(\b\p{Lu}[\p{Ll}'\-]{2,}\s+et\s+al\b)");
  static const Regex kNamedWithYear = Regex::MustCompile(
      R"(\p{Lu}[\p{Ll}'\-]{2,}(?:\s+et\s+al\.?|\s+(?:and|&)\s+\p{Lu}[\p{Ll}'\-]{2,})\s*\(\s*(?:19|20)\d{2}[a-z]?\s*\)[\s.,:;]*$)");
  CountFirstPageReaderWork(before.size());
  if (!kYear.Match(before)) return false;
  const std::string authors = kEditors.ReplaceAllLiteral(before, " ");
  const size_t pages = PagesEnd(before);
  // The paper's own imprint: its citation, then its date and copyright line ("Holt et al., 2020,
  // Cell 181, 271–280 April 16, 2020 © 2020 Elsevier Inc." above its DOI).
  if (pages != std::string_view::npos && HoldsCopyright(before.substr(pages))) return false;
  if (pages == std::string_view::npos) {
    const std::vector<std::pair<size_t, size_t>> named = kNamedWithYear.FindAllIndex(authors);
    if (named.empty()) return false;
    // A running head begins with its short author form; a sentence names the work inside.
    const std::string_view lead = std::string_view(authors).substr(0, named.back().first);
    return !initials || std::any_of(lead.begin(), lead.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  }
  // A venue's first words read like a surname and an initial ("Caspian J. Environ. Sci."): its
  // abbreviated words run on behind the initial, a word of three letters or more first, where
  // an author's initial runs on into a title or a venue of its own ("Holm I. J. Glaciol.").
  static const Regex kVenueRun = Regex::MustCompile(R"(^\s*\p{Lu}\p{Ll}{2,}\.\s*\p{Lu}\p{Ll}*\.)");
  for (const auto& [b, e] : kInitials.FindAllIndex(authors)) {
    (void)b;
    const std::string_view rest = std::string_view(authors).substr(e);
    if (!(authors[e - 1] == '.' && kVenueRun.Match(base::CutBytesAtRune(rest, 40)))) return true;
  }
  if (kFullNames.Match(authors) || (!initials && kEtAl.Match(authors))) return true;
  if (NamesASetTitle(authors)) return true;
  for (const auto& [b, e] : kInitialsFirst.FindAllIndex(authors)) {
    if (!AbbreviatesAVenue(std::string_view(authors).substr(e))) return true;
  }
  return false;
}

// Whether the folded text begins with a review's "Reviewed by <name>" (not a journal's
// "Reviewed by:" label of its referees): the citation above it is the reviewed work's.
bool NamesReviewer(std::string_view folded) {
  static const Regex kReviewer = Regex::MustCompile(R"(^[\s.,;]*review(?:ed)? by\s+[^\s:])");
  return kReviewer.Match(folded);
}

// The DOIs of a page stamp: a header or footer block, read as one line (the OCR joins a
// block's lines with a line break or a blank). A cue leads the DOIs behind it until an
// address spends it (a resolver's address of the DOI led is one). A stamp that reads as a
// reference entry or a sentence ("1 See doi:…") labels no paper, nor does a citation of a work
// in it. A running head names the paper's authors short, without initials ("Holt et al. Fen
// Ecol (2020) 20:15"): that form alone is no citation there. A footer that cites the paper
// behind a label that says so ("Cite this article: …") gives its citation's DOI, as the title
// block's does: the last labelled one, or its only one.
void ReadStamp(std::string_view line, bool first_page, Mentions& out) {
  const std::vector<Found> dois = FindDOIs(line);
  if (dois.empty()) return;
  const IssueNumbers issues(line);
  const bool reference = LooksLikeReference(line);
  const Found* own_citation = nullptr;
  if (const size_t at = OwnCitationAt(line); at != std::string_view::npos) {
    // Of the DOIs behind the label: the last labelled one, or its only one.
    size_t behind = 0;
    for (const Found& f : dois) {
      if (f.begin < at) continue;
      ++behind;
      if (f.labelled) own_citation = &f;
    }
    if (own_citation == nullptr && behind == 1) own_citation = &dois.back();
  }
  size_t from = 0, last_begin = 0;
  bool led = false;
  for (const Found& f : dois) {
    const std::string segment = FoldedLine(line.substr(from, f.begin - from));
    const size_t cue = LastCueEnd(segment, true, true);
    if (cue != std::string::npos) {
      led = !CueSpentBefore(std::string_view(segment).substr(cue), true);
    } else if (led) {
      // The text since the DOI before, that DOI with it: each byte is read twice at most.
      led = !CueSpentBefore(FoldedLine(line.substr(last_begin, f.begin - last_begin)), true);
    }
    if (own_citation != nullptr) {
      const bool free = &f == own_citation && !led && !reference && !NamesNoPaper(f.doi);
      out.all.push_back(MentionOf(f, Zone::kStamp, free, free));
    } else {
      const bool cited = CitesAWork(line.substr(from, f.begin - from), true);
      const bool free =
          !led && !cited && !reference && !InSentence(segment) && !NamesNoPaper(f.doi) && !issues.IssueDOI(f.doi);
      out.all.push_back(MentionOf(f, Zone::kStamp, free && f.labelled, free));
    }
    out.all.back().first_page = first_page;
    from = f.end;
    last_begin = f.begin;
  }
}

// Whether a "Bibliography" line labels the paper's own bibliographic data (a box of "DOI
// https://doi.org/…", its dates and its ISSN under that word) rather than heading a reference
// list: the next line, of its block or the next block, begins with a labelled DOI, as no
// reference entry does.
bool LabelsBibliographicData(const std::vector<std::string>& raws, size_t r) {
  size_t next = r + 1;
  if (next < raws.size() && base::IsBlank(raws[next])) ++next;
  if (next >= raws.size()) return false;
  bool stamp = false;
  const std::string_view line = literature::WithoutPageStamp(raws[next], stamp);
  if (stamp || line.empty() || LooksLikeReference(line)) return false;
  const std::vector<Found> dois = FindDOIs(line);
  return !dois.empty() && dois.front().begin == 0 && dois.front().labelled;
}

Mentions Scan(std::string_view text) {
  Mentions out;
  bool front = true, content = false, page_over = false, titled = false;
  size_t seen = 0, lines = 0, head_lines = 0;
  int lead = 0, citation = 0;
  bool awaiting = false;    // the lead ends with a colon: its object is on the next line
  bool label_next = false;  // the line before labels a DOI at the head of this one
  bool citing = false;      // the lead labels a citation, whose authors are the other work's
  // Where the mentions of the block read now, and of the one before, begin in `out.all`.
  size_t block_begin = 0, last_block_begin = 0;
  bool block_open = false;
  // The title block's head read so far, folded: the words a citation of this paper repeats.
  std::string own_words;
  size_t own_word_checks = kOwnWordChecks;
  const std::vector<std::string> raws = JoinWrappedDOIs(base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n"));
  // The text of the block read so far since its last DOI, its last kCitationBytes: a citation
  // set over lines before its DOI.
  std::string block_text;
  for (size_t r = 0; r < raws.size(); ++r) {
    bool stamp = false;
    std::string_view line = literature::WithoutPageStamp(raws[r], stamp);
    seen += raws[r].size() + 1;
    if (line.empty()) {
      block_open = false;
      block_text.clear();
      continue;
    }
    std::string stamp_block;
    if (stamp) {
      // The lines up to the blank line that ends the OCR's block belong to the stamp; a
      // heading or another stamp begins a block of its own.
      stamp_block = line;
      for (bool next_stamp = false; r + 1 < raws.size() && !base::IsBlank(raws[r + 1]); ++r) {
        const std::string_view next = literature::WithoutPageStamp(raws[r + 1], next_stamp);
        if (next_stamp || next.starts_with("#")) break;
        seen += raws[r + 1].size() + 1;
        stamp_block += ' ';
        stamp_block += next;
      }
      line = stamp_block;
      block_open = false;
      block_text.clear();
    }
    const bool heading = !stamp && line.starts_with("#");
    const bool early = ++head_lines <= 5;
    if ((front || stamp) && NamesCompanionDocument(line, !titled && early)) {
      out.companion = true;
      return out;
    }
    const bool titled_before = titled;  // a heading now is the paper's title
    titled = titled || heading;
    if (stamp) {
      // A stamp after the first page's text is its footer or the next page's header.
      const bool first_page = !page_over;
      if (content) page_over = true;
      ReadStamp(line, first_page, out);
      continue;
    }
    content = true;
    if (page_over || seen > kFirstPageBytes || (StartsReferences(line) && !LabelsBibliographicData(raws, r))) {
      page_over = true;
      continue;
    }
    if (!block_open) {
      last_block_begin = block_begin;
      block_begin = out.all.size();
      block_open = true;
    }
    const std::vector<Found> dois = FindDOIs(line);
    front = front && seen <= kMaxFrontBytes && ++lines <= kMaxFrontLines && !StartsBody(line);
    const Zone zone = front ? Zone::kFront : Zone::kFoot;
    const std::string folded = FoldedLine(line);
    const bool labelled_here = std::exchange(label_next, false);
    if (NamesReviewer(folded)) {
      // A review's head: the citation above "Reviewed by" (its block, or the block before
      // when the reviewer's line stands apart) is the reviewed work's.
      const size_t first = out.all.size() > block_begin ? block_begin : last_block_begin;
      for (size_t k = first; k < out.all.size(); ++k) {
        if (out.all[k].zone != Zone::kStamp) out.all[k].own = out.all[k].shown = false;
      }
    }
    const size_t cited_at = OwnCitationAt(line);
    const bool cites_here = cited_at != std::string_view::npos;
    if (cites_here) citation = kCitationLines, lead = 0;
    // In a citation of this paper, the words of its own title are no cues; every other cue
    // still leads to another work ("Cite this article as: eLife 2020;9:e56789" and, under it,
    // "Related research article … DOI: …").
    const bool in_citation = citation > 0;
    const auto cue_text = [&](std::string folded_text) {
      return in_citation ? MaskOwnWords(std::move(folded_text), own_words, own_word_checks) : folded_text;
    };
    if (cites_here && !dois.empty() && !LooksLikeReference(line)) {
      // The citation's last labelled DOI is this paper's; without a label, its only one. A
      // citing line gives only a DOI it holds itself.
      const Found* pick = nullptr;
      size_t behind = 0;
      for (const Found& f : dois) {
        if (f.begin < cited_at) continue;
        ++behind;
        if (f.labelled) pick = &f;
      }
      if (pick == nullptr && behind == 1) pick = &dois.back();
      size_t from = 0;
      for (const Found& f : dois) {
        const std::string segment = cue_text(FoldedLine(line.substr(from, f.begin - from)));
        const size_t cue = LastCueEnd(segment, true, true);
        const bool led = cue != std::string::npos && !CueSpentBefore(std::string_view(segment).substr(cue), true);
        const bool free = &f == pick && !led && !NamesNoPaper(f.doi);
        out.all.push_back(MentionOf(f, zone, free, free));
        from = f.end;
      }
      citation = 0;
      lead = 0;
      continue;
    }
    if (in_citation && !heading) --citation;
    if (cites_here) {
      // Its label waits for the citation, not for another work; a cue of its own still leads.
      bool cites = false;
      const std::string masked = cue_text(folded);
      const size_t cue = LastCueEnd(masked, true, false, &cites, true);
      if (cue != std::string::npos && !CueSpentBefore(std::string_view(masked).substr(cue), false)) {
        lead = kLeadLines;
        awaiting = masked.ends_with(":") || masked.ends_with("：");
        citing = cites;
      }
      continue;
    }
    if (front && !in_citation && own_words.size() < kOwnWordsBytes) {
      own_words.append(base::CutBytesAtRune(folded, kOwnWordsBytes - own_words.size()));
      own_words += ' ';
    }
    const bool reference = LooksLikeReference(line);
    const IssueNumbers issues(line);
    Brackets brackets(line);
    size_t reviewed = out.all.size();  // the line's mentions from here on may still be its own
    size_t from = 0;
    for (size_t k = 0; k < dois.size(); ++k) {
      const Found& f = dois[k];
      // A cue before this DOI on its line, not spent on another object, or a lead from the
      // lines before for the line's first DOI.
      const std::string segment = cue_text(FoldedLine(line.substr(from, f.begin - from)));
      const size_t cue = LastCueEnd(segment, true, true);
      bool led = cue != std::string::npos && !CueSpentBefore(std::string_view(segment).substr(cue), true);
      // A citation before it, on its line or over the block's lines before (outside a citation
      // of this paper): another work's DOI.
      const std::string_view before = line.substr(from, f.begin - from);
      led = led || (k == 0 && lead > 0) ||
            (!in_citation && CitesAWork(k == 0 && !block_text.empty() ? block_text + " " + std::string(before)
                                                                       : std::string(before)));
      // Only the first DOI may stand at the head of its line: the others follow it.
      const bool at_start = k == 0 && base::TrimSpace(TrimChars(line.substr(0, f.begin), "#*_>|`([< ")).empty();
      const bool alone = at_start && base::TrimSpace(TrimChars(line.substr(f.end), ")]>.,;: ")).empty();
      // A bare DOI closing the paper's copyright line, or alone under it, is the paper's own: the
      // imprint labels it.
      const bool ends_line = base::TrimSpace(TrimChars(line.substr(f.end), ")]>.,;: ")).empty();
      const bool labelled = f.labelled || (at_start && labelled_here) || (ends_line && CopyrightLine(before));
      bool context = at_start || f.strong || HoldsPaperMetadata(FoldedLine(Around(line, f.begin, f.end)));
      if (zone == Zone::kFront) context = context || line.size() <= kShortFrontLine;
      context = context && (alone || !brackets.OpenAt(f.begin)) && !InSentence(segment);
      const bool free = !led && !reference && context && !NamesNoPaper(f.doi) && !issues.IssueDOI(f.doi);
      out.all.push_back(MentionOf(f, zone, free && labelled && !OtherLabel(segment), free));
      from = f.end;
      // "… https://doi.org/<book> Reviewed by Ann Holt": the DOIs before it are the book's.
      const size_t next = k + 1 < dois.size() ? dois[k + 1].begin : line.size();
      if (NamesReviewer(FoldedLine(line.substr(f.end, next - f.end)))) {
        for (; reviewed < out.all.size(); ++reviewed) out.all[reviewed].own = out.all[reviewed].shown = false;
      }
    }
    if (!dois.empty()) {
      lead = 0;  // a lead's object was the DOI on this line
      citation = 0;
      block_text.clear();
      continue;
    }
    if (heading || in_citation) {
      block_text.clear();
    } else {
      block_text += ' ';
      block_text += line;
      if (block_text.size() > kCitationBytes) {
        // The last bytes, cut between characters.
        size_t from = block_text.size() - kCitationBytes;
        while (from < block_text.size() && (static_cast<unsigned char>(block_text[from]) & 0xC0) == 0x80) ++from;
        block_text.erase(0, from);
      }
    }
    bool cites = false;
    const std::string cue_folded = cue_text(folded);
    size_t cue = LastCueEnd(cue_folded, !heading, false, &cites, true);
    if (heading && !titled_before &&
        std::none_of(std::begin(kNoticeHeads), std::end(kNoticeHeads),
                     [&](std::string_view h) { return folded.starts_with(h); })) {
      cue = std::string::npos;
    }
    if (cue != std::string::npos && !CueSpentBefore(std::string_view(folded).substr(cue), false)) {
      // The other work's citation may run over the next lines, past a full stop.
      lead = kLeadLines;
      awaiting = folded.ends_with(":") || folded.ends_with("：");
      citing = cites;
    } else if (!heading && (LabelsNextLine(folded) || CopyrightLine(folded))) {
      // "DOI:", "Permanent Link:" and the DOI on the next line, which a lead still governs; a
      // copyright line and the paper's DOI under it.
      label_next = true;
    } else if (!heading && (folded.ends_with(":") || folded.ends_with("："))) {
      // An unknown label waits for its object on the next line only ("Article reuse
      // guidelines:" and an address; "Véase:" and a DOI).
      lead = std::max(lead, 1);
      awaiting = false;
    } else if (!heading && lead > 0) {
      // A heading between a lead and its DOI is the other work's title. An authors' line ends
      // the lead: what follows is this paper's again ("Correction to: …", its authors, its
      // DOI), unless the lead waits for its object ("See also:" and a title on the next line).
      const bool authors = !citing && literature::LooksLikeNameList(line) && !line.ends_with(".");
      lead = authors && !awaiting ? 0 : lead - 1;
      awaiting = false;
    }
  }
  return out;
}

// The one key of the own mentions in a zone (of its first page's only, with `first_page`):
// empty when there are none or they disagree. `conflict` tells the latter.
std::string OnlyKey(const Mentions& found, Zone zone, bool first_page, std::string* doi, bool* conflict) {
  std::string key;
  *conflict = false;
  for (const Mention& m : found.all) {
    if (m.zone != zone || !m.own || (first_page && !m.first_page)) continue;
    if (m.unsure) {
      // The paper's label may be cut short: none rather than a prefix.
      *conflict = true;
      return {};
    }
    std::string k = literature::NormalizeDOIForDedupe(m.doi);
    if (k.empty()) continue;
    if (!key.empty() && k != key) {
      *conflict = true;
      return {};
    }
    if (key.empty()) key = std::move(k), *doi = m.doi;
  }
  return key;
}

}  // namespace
}  // namespace first_page

std::string extractDOI(std::string_view text) {
  using first_page::Mention, first_page::Mentions, first_page::Zone;
  const Mentions found = first_page::Scan(text);
  if (found.companion) return {};
  std::string doi;
  bool conflict = false;
  // The title block's label is the paper's, then the one the first page's header and footer
  // agree on (a DOI found in the body does not outrank it), then the first page's foot block's;
  // two different ones in the title block or the foot block leave it unknown. A later page
  // stamp's label counts without them, when the stamps agree (a later paper's DOI on the last
  // page does not take the place of this one's).
  if (!first_page::OnlyKey(found, Zone::kFront, false, &doi, &conflict).empty()) return doi;
  if (conflict) return {};
  if (!first_page::OnlyKey(found, Zone::kStamp, true, &doi, &conflict).empty()) return doi;
  if (!first_page::OnlyKey(found, Zone::kFoot, false, &doi, &conflict).empty()) return doi;
  if (conflict) return {};
  std::map<std::string, std::pair<int, std::string>> stamped;  // key → count, first spelling
  for (const Mention& m : found.all) {
    if (m.zone != Zone::kStamp || !m.own) continue;
    // A stamp's DOI that may be cut short competes as a key no paper has.
    const std::string k = m.unsure ? std::string(1, kUnsureWrapOpen) : literature::NormalizeDOIForDedupe(m.doi);
    if (k.empty()) continue;
    auto& [count, spelling] = stamped[k];
    if (count++ == 0) spelling = m.unsure ? std::string() : m.doi;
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
  if (best <= runner_up || literature::NormalizeDOIForDedupe(doi).empty()) return {};
  return doi;
}

bool doiInFrontMatter(std::string_view text, std::string_view doi) {
  const std::string key = literature::NormalizeDOIForDedupe(doi);
  if (key.empty()) return false;
  const first_page::Mentions found = first_page::Scan(text);
  if (found.companion) return false;
  return std::any_of(found.all.begin(), found.all.end(), [&](const first_page::Mention& m) {
    // A DOI the reader could not be sure was whole counts only with its continuation.
    return m.shown && literature::NormalizeDOIForDedupe(m.unsure ? m.joined : m.doi) == key;
  });
}

}  // namespace kelvanto::ingest
