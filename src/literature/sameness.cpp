// The proof that two papers are one publication; its rule is stated in sameness.h.
#include "literature/sameness.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

utf8proc_category_t Category(char32_t r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)); }

bool IsLetter(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_ND; }

// Compatibility forms folded and case folded: "ﬁ" is "fi", a full-width letter its ASCII one.
std::string MapFolded(const std::string& valid) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  std::string folded = n >= 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n))
                              : base::ToLower(valid);
  std::free(out);
  return folded;
}

// The capital "I" kept by Folded(text, true): it reads as "i" or as "ı" (SameWord).
constexpr char kCapitalI = 'I';

// Compatibility forms folded and case folded, each script's letters as it folds them: "ﬁ" is
// "fi", "Ş" is "ş". Turkish and Azerbaijani write a dotted and a dotless i, capitals "İ" and
// "I", where other languages write "I" for "i": "İ" folds to "i", and the capital "I", which
// may stand for either, is kept (`keep_capital_i`, for a comparison that reads it as both) or
// folded with "ı" to "i" (for keys).
std::string Folded(std::string_view text, bool keep_capital_i = false) {
  const std::string valid = base::ToValidUTF8(text);
  std::string out, run;
  for (size_t i = 0; i < valid.size();) {
    size_t w = 0, n = 0;
    const char32_t r = base::DecodeRune(valid, i, &w);
    const char32_t next = i + w < valid.size() ? base::DecodeRune(valid, i + w, &n) : 0;
    if (r == 0x130 || (r == 'I' && next == 0x307)) {  // "İ", composed or not
      run += 'i';
      if (r == 'I') w += n;
    } else if (r == 0x131 && !keep_capital_i) {
      run += 'i';
    } else if (r == 'I' && keep_capital_i && (next == 0 || Category(next) != UTF8PROC_CATEGORY_MN)) {
      out += MapFolded(run);
      run.clear();
      out += kCapitalI;
    } else {
      run.append(valid, i, w);
    }
    i += w;
  }
  return out + MapFolded(run);
}

// Folded runs of letters and digits joined by one blank: "Editor's note:" is "editor s note".
std::string TitleWords(std::string_view text) {
  const std::string lower = Folded(text);
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(lower, i, &w);
    if (IsLetter(r) || IsDigit(r)) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(lower, i, w);
    } else {
      gap = true;
    }
    i += w;
  }
  return out;
}

// Lower-cased runs of letters and digits of at least `min_runes` characters.
std::set<std::string> WordSet(std::string_view text, size_t min_runes, bool digits) {
  std::set<std::string> words;
  const std::string lower = Folded(text);
  std::string_view s = lower;
  const auto in_word = [&](char32_t r) { return IsLetter(r) || (digits && IsDigit(r)); };
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    if (!in_word(base::DecodeRune(s, i, &w))) {
      i += w;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && in_word(base::DecodeRune(s, i, &w))) i += w;
    const std::string_view word = s.substr(start, i - start);
    if (base::RuneCount(word) >= min_runes) words.emplace(word);
  }
  return words;
}

// The words of an authors field that name people: initials and affiliation marks ("1", "a",
// "*") drop out, so "Y. Bengio" and "Yoshua Bengio 2" share "bengio".
std::set<std::string> NameWords(std::string_view authors) { return WordSet(authors, 2, false); }

size_t CommonCount(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t n = 0;
  for (const std::string& x : a) n += b.count(x);
  return n;
}

// The first year 1900..2099 standing alone in the text; 0 when there is none.
int YearOf(std::string_view text) {
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if ((i > 0 && digit(i - 1)) || digit(i + 4)) continue;
    if (!digit(i) || !digit(i + 1) || !digit(i + 2) || !digit(i + 3)) continue;
    const int year = std::stoi(std::string(text.substr(i, 4)));
    if (year >= 1900 && year <= 2099) return year;
  }
  return 0;
}

std::string DOIKey(std::string_view doi) { return NormalizeDOIForDedupe(doi); }

bool Marked(const PublicationFields& f) { return f.preprint || PreprintDOI(f.doi) || PreprintVenue(f.venue); }

// Titles that name a kind of article, shared by every article of the kind.
constexpr std::string_view kArticleTypeTitles[] = {
    "editorial", "guest editorial", "editorial note", "editor s note", "editors note", "from the editor",
    "erratum", "errata", "correction", "corrections", "corrigendum", "retraction", "retraction note",
    "retraction notice", "expression of concern", "editorial expression of concern", "addendum", "notice",
    "reply", "author reply", "authors reply", "response", "author response", "comment", "comments",
    "commentary", "discussion", "letter", "letter to the editor", "letters", "correspondence", "introduction",
    "preface", "foreword", "book review", "book reviews", "review", "obituary", "in memoriam", "news",
    "announcement", "announcements", "contents", "table of contents", "index", "acknowledgements",
    "acknowledgments", "acknowledgement", "acknowledgment", "abstract", "abstracts", "untitled", "highlights",
    "perspective", "viewpoint", "summary", "社论", "编者按", "卷首语", "前言", "序言", "更正", "勘误", "撤稿声明",
    "书评", "评论", "目录", "通知"};

// The heads of a notice's title: the kind, then what it is about ("Corrigendum to …").
constexpr std::string_view kNoticeKinds[] = {
    "corrigendum", "corrigenda", "correction", "corrections", "erratum", "errata", "retraction", "retraction note",
    "retraction notice", "notice of retraction", "expression of concern", "editorial expression of concern",
    "addendum", "publisher correction", "author correction", "publisher s note", "withdrawal", "withdrawn"};
constexpr std::string_view kNoticeLinks[] = {"to", "for", "regarding", "note", "notice"};
constexpr std::string_view kChineseNoticeKinds[] = {"更正", "勘误", "撤稿", "撤回", "关注声明"};

// Both name authors, as names, and half the shorter list's names recur.
bool AuthorsAgree(std::string_view a, std::string_view b) {
  if (!LooksLikeNameList(a) || !LooksLikeNameList(b)) return false;
  const auto na = NameWords(a), nb = NameWords(b);
  return !na.empty() && !nb.empty() && 2 * CommonCount(na, nb) >= std::min(na.size(), nb.size());
}

bool TitlesAgree(const PublicationFields& a, const PublicationFields& b) {
  return InformativeTitle(a.title, a.fileName) && InformativeTitle(b.title, b.fileName) &&
         TitleKey(a.title) == TitleKey(b.title);
}


// A preprint's mark stands in its page stamps or at the head of its first page (arXiv's in
// the margin); later text may cite preprints, and so may any reference list.
constexpr size_t kMarkHeadBytes = 6000;

bool StartsReferences(std::string_view line) {
  const std::string words = TitleWords(line);
  for (std::string_view head : {"references", "bibliography", "literature cited", "参考文献"}) {
    if (words == head) return true;
  }
  return false;
}

// The preprint servers by their DOI registrant; "" for another registrant.
std::string PrefixServer(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kServers[] = {
      {"10.48550/", "arXiv"},       {"10.26434/", "ChemRxiv"},      {"10.21203/", "Research Square"},
      {"10.2139/", "SSRN"},         {"10.20944/", "Preprints.org"}, {"10.36227/", "TechRxiv"},
      {"10.22541/", "Authorea"},    {"10.31219/", "OSF Preprints"}, {"10.31222/", "OSF Preprints"},
      {"10.31223/", "EarthArXiv"},  {"10.31224/", "OSF Preprints"}, {"10.31234/", "PsyArXiv"},
      {"10.31235/", "SocArXiv"},    {"10.35542/", "OSF Preprints"}};
  for (const auto& [prefix, server] : kServers) {
    if (key.starts_with(prefix) && key.size() > prefix.size()) return std::string(server);
  }
  // 10.1101 registers bioRxiv's and medRxiv's preprints ("10.1101/2020.03.02.972935", before
  // 2020 all digits: "10.1101/068049") beside its journals' articles ("10.1101/gr.123").
  static const base::Regex kRxivSuffix = base::Regex::MustCompile(R"(^10\.1101/(?:\d{4}\.\d{2}\.\d{2}\.|\d+$))");
  if (kRxivSuffix.Match(key)) return "bioRxiv";
  return "";
}

// The mark on one line, or "".
std::string LineMark(std::string_view line, bool stamp) {
  // arXiv's stamp: its identifier with a version or the subject class in brackets.
  static const base::Regex kArxiv = base::Regex::MustCompile(
      R"((?i)\barxiv\s*:\s*(\d{4}\.\d{4,5}|[a-z][a-z.\-]*/\d{7})(v\d+)?\s*(\[[a-z][a-z.\-]*\])?)");
  static const base::Regex kRxiv = base::Regex::MustCompile(R"((?i)\b(bio|med)rxiv\s+preprint\b)");
  static const base::Regex kPosted = base::Regex::MustCompile(R"((?i)\bthis version posted\b)");
  static const base::Regex kSSRN =
      base::Regex::MustCompile(R"((?i)(?:ssrn\.com/abstract\s*=\s*\d+|electronic copy available at\s*:?\s*\S*ssrn))");
  static const base::Regex kPostedDate = base::Regex::MustCompile(R"((?i)\bposted date\s*:)");
  static const base::Regex kResearchSquare = base::Regex::MustCompile(R"((?i)\bresearch\s*square\b)");
  static const base::Regex kDOI = base::Regex::MustCompile(R"((?i)\b(10\.\d{4,9}/\S+))");
  if (auto m = kArxiv.FindSubmatch(line); m && (!(*m)[2].empty() || !(*m)[3].empty())) return "arXiv:" + (*m)[1];
  if (auto m = kRxiv.FindSubmatch(line)) return base::EqualFold((*m)[1], "med") ? "medRxiv" : "bioRxiv";
  if (kSSRN.Match(line)) return "SSRN";
  // Research Square's name in running text may be a mention; on a page stamp it is the stamp.
  if (kPosted.Match(line) || kPostedDate.Match(line) || (stamp && kResearchSquare.Match(line))) {
    // A stamp without the server's name: its DOI tells it ("…10.1101/…; this version posted …").
    for (const std::vector<std::string>& d : kDOI.FindAllSubmatch(line)) {
      if (std::string server = PrefixServer(DOIKey(d[1])); !server.empty()) return server;
    }
    return kPosted.Match(line) ? "bioRxiv" : "Research Square";
  }
  if (stamp) {
    for (const std::vector<std::string>& d : kDOI.FindAllSubmatch(line)) {
      if (std::string server = PrefixServer(DOIKey(d[1])); !server.empty()) return server;
    }
  }
  return "";
}

}  // namespace

bool DistinctDOIKeys(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && a != b; }

std::string TitleKey(std::string_view title) {
  const std::string folded = Folded(title);
  std::string out;
  for (size_t i = 0; i < folded.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(folded, i, &w);
    switch (Category(r)) {
      case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SO:
        out.append(folded, i, w);
        break;
      default:
        if (IsLetter(r) || IsDigit(r) || Category(r) == UTF8PROC_CATEGORY_NL || Category(r) == UTF8PROC_CATEGORY_NO) {
          out.append(folded, i, w);
        }
    }
    i += w;
  }
  return out;
}

bool PreprintDOI(std::string_view doi) { return !PrefixServer(DOIKey(doi)).empty(); }

bool PreprintVenue(std::string_view venue) {
  const std::string words = " " + TitleWords(venue) + " ";
  for (std::string_view server : {" ssrn ", " research square ", " preprints org ", " authorea ", " osf preprints "}) {
    if (words.find(server) != std::string::npos) return true;
  }
  // arXiv and the servers named after it: bioRxiv, medRxiv, ChemRxiv, EarthArXiv, PsyArXiv, …
  for (const std::string& w : base::Split(base::TrimSpace(words), " ")) {
    if (w.ends_with("rxiv")) return true;
  }
  return false;
}

std::string PreprintMark(std::string_view text) {
  size_t seen = 0;
  bool body_ended = false;
  for (const std::string& raw : base::Split(text, "\n")) {
    bool stamp = false;
    std::string_view line = WithoutPageStamp(raw, stamp);
    seen += raw.size() + 1;
    if (line.empty()) continue;
    if (!stamp) {
      if (body_ended || seen > kMarkHeadBytes) continue;
      if (StartsReferences(line)) {
        body_ended = true;
        continue;
      }
    }
    if (std::string mark = LineMark(line, stamp); !mark.empty()) return mark;
  }
  return "";
}

bool DifferentPublications(const PublicationFields& a, const PublicationFields& b) {
  if (DistinctDOIKeys(DOIKey(a.doi), DOIKey(b.doi))) return true;
  // A preprint and its journal version: two registered works, linked and never merged.
  if (Marked(a) != Marked(b)) return true;
  const std::string ta = TitleKey(a.title), tb = TitleKey(b.title);
  if (!ta.empty() && !tb.empty() && ta != tb) return true;
  // Names: initials and affiliation marks drop out; half the shorter list's names must recur.
  const auto na = NameWords(a.authors), nb = NameWords(b.authors);
  if (!na.empty() && !nb.empty() && 2 * CommonCount(na, nb) < std::min(na.size(), nb.size())) return true;
  // Venues: most of their words shared ("Nature" is not "Nature Medicine").
  const auto va = WordSet(a.venue, 1, true), vb = WordSet(b.venue, 1, true);
  if (!va.empty() && !vb.empty()) {
    const size_t common = CommonCount(va, vb);
    if (2 * common <= va.size() + vb.size() - common) return true;
  }
  const int ya = YearOf(a.date), yb = YearOf(b.date);
  return ya != 0 && yb != 0 && ya != yb;
}

bool InformativeTitle(std::string_view title, std::string_view file_name) {
  const std::string words = TitleWords(title);
  if (words.empty()) return false;
  for (std::string_view type : kArticleTypeTitles) {
    if (words == type) return false;
  }
  // The file name without its extension: the title a paper without a title block falls back to.
  std::string_view stem = file_name;
  if (const size_t slash = stem.find_last_of("/\\"); slash != std::string_view::npos) stem.remove_prefix(slash + 1);
  if (const size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
  return words != TitleWords(stem);
}

bool NoticeTitle(std::string_view title) {
  const std::string words = TitleWords(title);
  if (words.empty()) return false;
  const std::string folded(base::TrimSpace(Folded(title)));
  for (std::string_view kind : kNoticeKinds) {
    if (!words.starts_with(kind)) continue;
    const std::string_view rest = std::string_view(words).substr(kind.size());
    if (rest.empty()) return true;
    if (rest.front() != ' ') continue;
    // "Correction: …" — the kind standing alone before a colon.
    if (folded.size() > kind.size() && folded.starts_with(kind)) {
      const std::string_view after = base::TrimSpace(std::string_view(folded).substr(kind.size()));
      if (after.starts_with(":") || after.starts_with("：")) return true;
    }
    const std::string_view next = rest.substr(1, rest.find(' ', 1) - 1);  // the word after the kind
    for (std::string_view link : kNoticeLinks) {
      if (next == link) return true;
    }
  }
  for (std::string_view kind : kChineseNoticeKinds) {
    if (words.starts_with(kind)) return true;
  }
  return false;
}

std::vector<std::string> NameListNames(std::string_view authors, bool* marked) {
  // The separators of name lists: commas, semicolons, "and", "&", the enumeration comma, and
  // the dots and bars some publishers set between names.
  std::string list = base::ReplaceAll(std::string(authors), " and ", ";");
  for (std::string_view sep : {"·", "•", "∙", "|"}) {
    // A dot or a bar between names: the names are given again joined by commas.
    if (marked != nullptr && list.find(sep) != std::string::npos) *marked = true;
  }
  for (std::string_view sep : {",", "&", "、", "，", "；", "\n", "·", "•", "∙", "|"}) list = base::ReplaceAll(list, sep, ";");
  const auto has_letter = [](std::string_view w) {
    for (size_t i = 0; i < w.size();) {
      size_t n = 0;
      if (IsLetter(base::DecodeRune(w, i, &n))) return true;
      i += n;
    }
    return false;
  };
  std::vector<std::string> names;
  for (const std::string& raw : base::Split(list, ";")) {
    std::vector<std::string_view> words;
    for (std::string_view rest = base::TrimSpace(raw); !rest.empty();) {
      const size_t end = rest.find(' ');
      if (!rest.substr(0, end).empty()) words.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // Affiliation marks behind a name: numbers, single lower-case letters, symbols, alone
    // ("Ann Holt 1", "Ann Holt a", "Bo Chen *") or glued to it ("Holt1", "Li*", "Chen¹").
    const size_t before = words.size();
    while (!words.empty() && (!has_letter(words.back()) || (words.back().size() == 1 && words.back()[0] >= 'a' &&
                                                            words.back()[0] <= 'z'))) {
      words.pop_back();
    }
    if (words.empty()) {  // only marks ("Ann Smith1,2" and "a,b" leave such pieces)
      if (before > 0 && marked != nullptr) *marked = true;
      continue;
    }
    std::string_view& last = words.back();
    while (!last.empty()) {
      size_t start = last.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(last[start]) & 0xC0) == 0x80) --start;
      size_t n = 0;
      const char32_t r = base::DecodeRune(last, start, &n);
      if (IsLetter(r) || r == '.' || r == '\'') break;
      last.remove_suffix(last.size() - start);
    }
    bool capital = false;
    std::string name;
    for (std::string_view w : words) {
      for (size_t i = 0; i < w.size();) {
        size_t n = 0;
        const char32_t r = base::DecodeRune(w, i, &n);
        capital = capital || (r >= 'A' && r <= 'Z') || (r >= 0x80 && (IsLetter(r) || IsDigit(r)));
        i += n;
      }
      if (!name.empty()) name += ' ';
      name += w;
    }
    if (words.size() > 5 || !capital) return {};
    if (marked != nullptr && name != base::TrimSpace(raw)) *marked = true;
    names.push_back(std::move(name));
  }
  return names;
}

bool LooksLikeNameList(std::string_view authors) { return !NameListNames(authors, nullptr).empty(); }

Sameness ProvenSameness(const PublicationFields& a, const PublicationFields& b, Sameness found) {
  Sameness out{.fileHash = found.fileHash};
  if (!found.doi && found.similarity < kDuplicateSimilarity) return out;
  if (DifferentPublications(a, b)) return out;
  // A paper with its own DOI is never given up for, nor kept out by, a copy without one.
  if (DOIKey(a.doi).empty() != DOIKey(b.doi).empty()) return out;
  const bool authors = AuthorsAgree(a.authors, b.authors);
  out.doi = found.doi && (authors || TitlesAgree(a, b));
  if (found.similarity >= kDuplicateSimilarity && authors && !NoticeTitle(a.title) && !NoticeTitle(b.title)) {
    out.similarity = found.similarity;
  }
  return out;
}

namespace {

bool LineBreak(char32_t r) { return r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029; }

// A hyphen that joins the parts of a word: the ASCII one, the typographic one (a non-breaking
// hyphen folds to it), the soft hyphen, which prints only where a line breaks, and the figure
// and en dashes a typesetter puts for it ("long–term", "1–9"). An em dash parts words.
bool Hyphen(char32_t r) { return r == '-' || r == 0x2010 || r == 0xAD || r == 0x2012 || r == 0x2013; }

// Characters of scripts written without spaces between words, each compared alone: CJK
// ideographs, kana, Thai, Lao, Khmer and Myanmar.
bool Unspaced(char32_t r) {
  return (r >= 0x3040 && r <= 0x30FF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) ||
         (r >= 0xF900 && r <= 0xFAFF) || (r >= 0x20000 && r <= 0x3FFFF) || (r >= 0x0E00 && r <= 0x0EFF) ||
         (r >= 0x1780 && r <= 0x17FF) || (r >= 0x1000 && r <= 0x109F);
}

bool WordRune(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return IsLetter(r);
  }
}

// A character that prints nothing: neither part of a word nor a gap between words.
bool Invisible(char32_t r) { return r != 0xAD && Category(r) == UTF8PROC_CATEGORY_CF; }

// A sign that changes what a value says, compared as a word of its own: the signs and
// comparison marks ("−", "±", "<", "≥", "="), the units' symbols ("°", "%", "‰", "′", "$") and
// other printed symbols. A table's rule "|" is layout, not a value's sign.
bool Sign(char32_t r) {
  if (r == '|' || r == 0xA6) return false;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return r == '%' || r == 0x066A || (r >= 0x2030 && r <= 0x2034);
  }
}

// The minus sign a word stands for, whichever dash printed it before a number.
constexpr std::string_view kMinus = "\xE2\x88\x92";

// Whether a word read so far is a number, its decimal marks in it ("12", "0.001", "1,000").
bool Number(std::string_view word) {
  return !word.empty() && word.find_first_not_of("0123456789.,") == std::string_view::npos;
}

bool AsciiDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A dash that may print a minus sign before a number: a hyphen, a figure, en or em dash.
bool MinusDash(char32_t r) { return (Hyphen(r) && r != 0xAD) || r == 0x2014 || r == 0x2015; }

// Whether a word read so far ends in a letter ("m" of "m-2", not "1" of "1-9").
bool LetterBefore(std::string_view word) {
  if (word.empty()) return false;
  size_t k = word.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80) --k;
  size_t n = 0;
  const char32_t r = base::DecodeRune(word, k, &n);
  return IsLetter(r) || r == kCapitalI;
}

// Whether a number follows at `i`, at once or past blanks and one line break: a sign set apart
// from its number ("- 12.4", "– 0.35") is the same sign. After a word (`in_word`, "m-2") the
// sign stands against its number, or at a line's end before it: a hyphen with blanks after it
// there joins the word's parts.
bool NumberFollows(std::string_view s, size_t i, bool in_word) {
  bool broke = false;
  for (size_t n = 0; i < s.size(); i += n) {
    const char32_t r = base::DecodeRune(s, i, &n);
    if (r == ' ' || r == '\t' || Invisible(r)) {
      if (in_word && !broke) return false;
      continue;
    }
    if (r == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (!LineBreak(r) || broke) break;
    broke = true;
  }
  return AsciiDigitAt(s, i);
}

// Where a word goes on after a hyphen that ends at `i`: at the next letter or digit when only
// blanks stand between (a hyphen at a line's end that a reading kept on one line, "un- der"),
// or past one line break and blanks (`*broke` is set then); npos when the hyphen joins nothing
// (a dash, a list's mark).
size_t JoinedRest(std::string_view s, size_t i, bool* broke) {
  const auto blanks = [&](size_t j) {
    for (size_t n = 0; j < s.size(); j += n) {
      const char32_t r = base::DecodeRune(s, j, &n);
      if (r != ' ' && r != '\t' && !Invisible(r)) break;
    }
    return j;
  };
  const auto word_at = [&](size_t j) {
    size_t n = 0;
    if (j >= s.size()) return false;
    const char32_t r = base::DecodeRune(s, j, &n);
    return WordRune(r) && !Unspaced(r);
  };
  size_t j = blanks(i), n = 0;
  if (word_at(j)) return j;
  if (j >= s.size() || !LineBreak(base::DecodeRune(s, j, &n))) return std::string_view::npos;
  j += n;
  if (s[j - 1] == '\r' && j < s.size() && s[j] == '\n') ++j;
  j = blanks(j);
  *broke = true;
  return word_at(j) ? j : std::string_view::npos;
}

bool Superscript(char32_t r) {
  return r == 0xB9 || r == 0xB2 || r == 0xB3 || (r >= 0x2070 && r <= 0x207E && r != 0x2071 && r != 0x2072 &&
                                                 r != 0x2073);
}

// The forms of one sign read as one, before the text is folded: a power set apart from the
// number it follows, as "^" sets it ("10³" reads as "10^3", never as "103"; after a letter it
// joins it, "m²" as "m2", and a superscript minus is a sign alone, "m⁻²" as "m-2"); the
// masculine ordinal and the ring above a digit's degree ("12 ºC" is "12 °C"); an apostrophe or a
// quote after a digit its prime or double prime ("30'" is "30′"); a thin space between a number's
// thousands its comma ("12 345" is "12,345").
std::string SignForms(std::string_view text) {
  const std::string valid = base::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  char32_t last = 0;
  for (size_t i = 0, n = 0; i < valid.size(); i += n) {
    char32_t r = base::DecodeRune(valid, i, &n);
    const bool after_digit = last >= '0' && last <= '9';
    if (Superscript(r) && after_digit) out += ' ';
    if (r == 0xBA || r == 0x2DA) r = 0xB0;
    if (after_digit && (r == '\'' || r == 0x2019 || r == 0x2B9)) r = 0x2032;
    if (after_digit && (r == '"' || r == 0x201D || r == 0x2BA)) r = 0x2033;
    if (after_digit && (r == 0x2009 || r == 0x202F || r == 0x2008)) {
      size_t digits = 0, j = i + n;
      while (j < valid.size() && valid[j] >= '0' && valid[j] <= '9') ++digits, ++j;
      if (digits == 3) r = ',';
    }
    base::AppendRune(out, r);
    last = r;
  }
  return out;
}

// Calls `on_word(word, line)` for each compared word of the text (ComparedWords), with the
// number of the line it starts on.
template <typename OnWord>
void ForEachComparedWord(std::string_view text, OnWord&& on_word) {
  const std::string s = Folded(SignForms(text), true);
  std::string word;
  size_t line = 0, word_line = 0;
  const auto flush = [&] {
    if (!word.empty()) on_word(std::string_view(word), word_line);
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(s, i, &w);
    i += w;
    if ((WordRune(r) && Unspaced(r)) || Sign(r)) {
      flush();
      word.append(s, i - w, w);
      word_line = line;
      flush();
    } else if (MinusDash(r) && (word.empty() || LetterBefore(word)) && NumberFollows(s, i, !word.empty())) {
      // A hyphen or a dash set for a minus sign ("-12.4", "–12.4", "- 12.4", a unit's power
      // "m-2") is the sign, however the blanks fall after it. Between digits it joins them.
      flush();
      word = kMinus;
      word_line = line;
      flush();
    } else if ((r == '.' || r == ',') && Number(word) && AsciiDigitAt(s, i)) {
      // A decimal mark, or a thousands' one, is part of its number: "12.4" is not "12 4".
      word += static_cast<char>(r);
    } else if (WordRune(r)) {
      if (word.empty()) word_line = line;
      word.append(s, i - w, w);
    } else if (Hyphen(r) && !word.empty()) {
      // Inside a word, or at a line's end before the word's rest: the parts are one word.
      bool broke = false;
      const size_t rest = JoinedRest(s, i, &broke);
      if (rest == std::string_view::npos) {
        flush();
        continue;
      }
      line += broke;
      i = rest;
    } else if (Invisible(r)) {
      continue;
    } else {
      flush();
      if (r == '\r' && i < s.size() && s[i] == '\n') continue;  // one break, counted at its "\n"
      if (LineBreak(r)) ++line;
    }
  }
  flush();
}

// Whether two compared words are one: the same, but that a kept capital "I" reads as "i" or
// "ı" (Folded), so "ILIK" is "ılık" and "INTO" is "into", while "ılık" and "ilik" stay two.
bool SameWord(std::string_view x, std::string_view y) {
  if (x == y) return true;
  if (x.find(kCapitalI) == std::string_view::npos && y.find(kCapitalI) == std::string_view::npos) return false;
  // The length of an "i" of either kind at `k`, 0 for another letter.
  const auto an_i = [](std::string_view s, size_t k) -> size_t {
    if (s[k] == 'i' || s[k] == kCapitalI) return 1;
    return s.substr(k, 2) == "\xC4\xB1" ? 2 : 0;
  };
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i] == kCapitalI || y[j] == kCapitalI) {
      const size_t a = an_i(x, i), b = an_i(y, j);
      if (a == 0 || b == 0) return false;
      i += a;
      j += b;
    } else if (x[i] == y[j]) {
      ++i;
      ++j;
    } else {
      return false;
    }
  }
  return i == x.size() && j == y.size();
}

// A compared word with every "i" alike, for looking it up among the title's and names' words.
std::string AnyI(std::string_view w) {
  return base::ReplaceAll(base::ReplaceAll(std::string(w), std::string(1, kCapitalI), "i"), "\xC4\xB1", "i");
}

// How many lines with words, from the text's head, the title and author block may begin on
// (a journal's line and a label may stand above the title), and may run over.
constexpr size_t kBlockStartLines = 8, kBlockLines = 24;

// The words, [first, second), of the block of `head` (the words of the text's first lines, line
// by line, from its first word) that names the paper's title and authors; empty when none does.
std::pair<size_t, size_t> BlockWords(const std::vector<std::vector<std::string>>& head,
                                     const PublicationFields& fields) {
  std::set<std::string, std::less<>> title, names;
  ForEachComparedWord(fields.title, [&](std::string_view w, size_t) { title.emplace(AnyI(w)); });
  ForEachComparedWord(fields.authors, [&](std::string_view w, size_t) { names.emplace(AnyI(w)); });
  if (title.empty() && names.empty()) return {};
  // A word of the title, or of the names bare or with its affiliation mark glued on ("holt1").
  const auto named = [&](std::string_view word) {
    const std::string w = AnyI(word);
    if (title.contains(w) || names.contains(w)) return true;
    const size_t end = w.find_last_not_of("0123456789");
    return end != std::string_view::npos && end + 1 < w.size() && names.contains(w.substr(0, end + 1));
  };
  // Marks between names: numbers, single letters of spaced scripts ("a", "b", an initial; a
  // Chinese name's characters are words alone) and the word "and".
  const auto mark = [](std::string_view w) {
    size_t n = 0;
    const bool letter = base::RuneCount(w) == 1 && !Unspaced(base::DecodeRune(w, 0, &n));
    return letter || Number(w) || w == "and" || w == "und" ||
           w == "et";
  };
  const auto block_line = [&](const std::vector<std::string>& line) {
    return std::all_of(line.begin(), line.end(), [&](const std::string& w) { return named(w) || mark(w); });
  };
  const auto names_one = [&](const std::vector<std::string>& line) {
    return std::any_of(line.begin(), line.end(), [&](const std::string& w) { return named(w) && !mark(w); });
  };
  size_t from = 0, first = 0;
  while (from < head.size() && !(block_line(head[from]) && names_one(head[from]))) {
    first += head[from].size();
    if (++from == kBlockStartLines) return {};
  }
  size_t last = first;
  for (size_t i = from; i < head.size() && block_line(head[i]); ++i) last += head[i].size();
  return {first, last};
}

}  // namespace

std::vector<std::string> ComparedWords(std::string_view text) {
  std::vector<std::string> out;
  ForEachComparedWord(text, [&](std::string_view w, size_t) { out.emplace_back(w); });
  return out;
}

namespace {

// A download stamp a site sets on each page, read as a line of text ("Downloaded from
// fens.example.org by University of Tromso on 03/12/24"): who downloaded the copy and on which
// day differ from copy to copy and it holds nothing of the paper, so it is no part of the text
// compared. Only a whole line of that form is one; a sentence that begins so runs on.
bool DownloadStampLine(std::string_view line) {
  static const base::Regex kStamp = base::Regex::MustCompile(
      R"((?i)^\s*downloaded\s+(?:from|by)\s+\S[^\n]{0,160}?\s+on\s+(?:\d{1,2}[./-]\d{1,2}[./-]\d{2,4}|)"
      R"(\d{4}-\d{2}-\d{2}|\d{1,2}\.?\s+[a-z]+\.?\s+\d{4}|[a-z]+\.?\s+\d{1,2},?\s+\d{4})(?:,?\s+(?:at\s+)?)"
      R"(\d{1,2}:\d{2}(?::\d{2})?)?(?:[,;]?\s*(?:page|p\.)\s*\d+)?\s*\.?(?:\s*for personal use only\.?)?\s*$)");
  const std::string_view t = base::TrimSpace(line);
  constexpr size_t kMaxStampBytes = 320;
  if (t.size() > kMaxStampBytes || t.size() < 10 || !base::EqualFold(t.substr(0, 10), "downloaded")) return false;
  return kStamp.Match(t);
}

// The text with each download stamp's line emptied, its line break kept.
std::string WithoutDownloadStamps(std::string_view text) {
  std::string out;
  bool any = false;
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    const bool stamp = DownloadStampLine(line);
    any = any || stamp;
    if (!stamp) out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return any ? out : std::string(text);
}

}  // namespace

TextExtent ExtentOf(std::string_view raw, const PublicationFields& fields) {
  const std::string text = WithoutDownloadStamps(raw);
  TextExtent out;
  // The words of the head's first lines with words, line by line, for the block.
  std::vector<std::vector<std::string>> head;
  size_t head_line = 0;
  ForEachComparedWord(text, [&](std::string_view w, size_t line) {
    out.words.emplace_back(w);
    out.lines.push_back(static_cast<uint32_t>(std::min<size_t>(line, UINT32_MAX)));
    if (!head.empty() && line == head_line) {
      head.back().emplace_back(w);
    } else if (head.size() < kBlockLines && (head.empty() || line > head_line)) {
      head_line = line;
      head.push_back({std::string(w)});
    }
  });
  std::tie(out.blockBegin, out.blockEnd) = BlockWords(head, fields);
  return out;
}

bool TextCovers(const TextExtent& a, const TextExtent& b) {
  // b's words, in order, each matched to the first of a's words after the last match: if b's
  // text is in a's with words inserted, the earliest matches find it, in one pass.
  size_t at = 0;
  for (size_t i = 0; i < b.words.size(); ++i) {
    // Of b's title and author block only the metadata is compared, not the printed words.
    if (i >= b.blockBegin && i < b.blockEnd) continue;
    while (at < a.words.size() && !SameWord(b.words[i], a.words[at])) ++at;
    if (at == a.words.size()) return false;
    ++at;
  }
  return true;
}

bool MarkWord(std::string_view w) {
  size_t n = 0;
  const char32_t first = base::DecodeRune(w, 0, &n);
  if (Unspaced(first)) return false;
  bool letter = false, one_rune = true;
  for (size_t i = 0; i < w.size(); i += n) {
    const char32_t r = base::DecodeRune(w, i, &n);
    letter = letter || IsLetter(r) || r == kCapitalI;
    one_rune = one_rune && r == first;
  }
  return !letter || one_rune;
}

namespace {

// The words of a's words [from, to) that are no marks, but for a's title and author block.
size_t PassageWords(const TextExtent& a, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += !(i >= a.blockBegin && i < a.blockEnd) && !MarkWord(a.words[i]);
  return n;
}

// The held words a copy has for each passage it adds between them, at the least, when it adds
// more than one: a stamp or a running head comes once a page, a gloss once a line.
constexpr size_t kHeldWordsPerPassage = 200;

// Whether a's words [from, to), none of them held words, are a passage: a run of words long
// enough, or whole lines of a (its first word begins a line, its last ends one) holding words.
// Marks never count (PassageWords).
bool Passage(const TextExtent& a, size_t from, size_t to) {
  const size_t words = PassageWords(a, from, to);
  if (words >= kPassageWords) return true;
  const auto line = [&](size_t i) { return i < a.lines.size() ? a.lines[i] : 0; };
  const bool starts = from == 0 || line(from - 1) != line(from);
  const bool ends = to == a.words.size() || line(to) != line(to - 1);
  return starts && ends && words >= kLineWords;
}

// b's words matched in a's, earliest first (`backward`: latest first, from the end), b's title
// and author block standing for a's (a's words before its block then count as added); whether
// all of them were, each run of a's words added between two matched ones being a passage, and
// those passages not interleaved with b's text (a line added after every line of it). A run
// before the first match or after the last is at an end and holds words or nothing; a's block
// words add nothing.
bool HeldWithPassages(const TextExtent& a, const TextExtent& b, bool backward) {
  const size_t na = a.words.size(), nb = b.words.size();
  const auto at_a = [&](size_t k) { return backward ? na - 1 - k : k; };
  const auto at_b = [&](size_t j) { return backward ? nb - 1 - j : j; };
  const auto in_a_block = [&](size_t i) { return i >= a.blockBegin && i < a.blockEnd; };
  // A block's words in walking order, [first, second); empty at the end when there is none.
  const auto walked = [&](const TextExtent& t, size_t n) {
    if (t.blockEnd <= t.blockBegin || t.blockEnd > n) return std::pair<size_t, size_t>{n, n};
    return backward ? std::pair<size_t, size_t>{n - t.blockEnd, n - t.blockBegin}
                    : std::pair<size_t, size_t>{t.blockBegin, t.blockEnd};
  };
  const auto [a_block, a_block_end] = walked(a, na);
  const auto [b_block, b_block_end] = walked(b, nb);
  size_t k = 0, added = 0, last = 0, first = 0, held = 0, passages = 0;
  bool matched = false;
  for (size_t j = 0; j < nb; ++j) {
    if (j == b_block && b_block_end > b_block) {
      if (a_block_end > a_block && k <= a_block) {
        added += a_block - k;
        k = a_block_end;
      }
      j = b_block_end - 1;
      continue;
    }
    const std::string& word = b.words[at_b(j)];
    while (k < na && !SameWord(word, a.words[at_a(k)])) {
      added += !in_a_block(at_a(k));
      ++k;
    }
    if (k == na) return false;
    if (matched && added > 0) {
      const size_t x = at_a(last), y = at_a(k);
      if (!Passage(a, std::min(x, y) + 1, std::max(x, y))) return false;
      ++passages;
    }
    if (!matched) first = k;
    matched = true;
    added = 0;
    ++held;
    last = k++;
  }
  if (passages > 1 && held < passages * kHeldWordsPerPassage) return false;
  // What stands before the first held word and after the last, but for a's block: a passage
  // of words, or nothing.
  const size_t lo = matched ? std::min(at_a(first), at_a(last)) : na;
  const size_t hi = matched ? std::max(at_a(first), at_a(last)) + 1 : na;
  for (const auto& [from, to] : {std::pair<size_t, size_t>{0, lo}, std::pair<size_t, size_t>{hi, na}}) {
    size_t others = 0;
    for (size_t i = from; i < to; ++i) others += !in_a_block(i);
    if (others > 0 && PassageWords(a, from, to) < kLineWords) return false;
  }
  return true;
}

}  // namespace

bool FullerCopy(const TextExtent& a, const TextExtent& b) {
  return HeldWithPassages(a, b, false) || HeldWithPassages(a, b, true);
}

bool CarriesIdentifiers(const PublicationFields& a, const PublicationFields& b) {
  const std::string bk = DOIKey(b.doi);
  if (!bk.empty() && DOIKey(a.doi) != bk) return false;
  return base::IsBlank(b.venue) || !base::IsBlank(a.venue);
}

namespace {

// The words of the names an authors field lists, folded, initials left out ("Ingrid Holm 1, R.
// Sato" gives "ingrid", "holm", "sato"); none when the field lists no names or one of them holds
// a word without a letter ("© 2021 Ingrid Holm": a licence line's words read with them).
std::set<std::string> ListedNameWords(std::string_view authors) {
  std::set<std::string> out;
  for (const std::string& name : NameListNames(authors, nullptr)) {
    for (const std::string& word : base::Split(name, " ")) {
      bool letter = false;
      for (size_t i = 0, n = 0; i < word.size() && !letter; i += n) letter = IsLetter(base::DecodeRune(word, i, &n));
      if (!word.empty() && !letter) return {};
    }
    for (const std::string& w : NameWords(name)) out.insert(w);
  }
  return out;
}

}  // namespace

bool RecordsNoLess(const PublicationFields& a, const PublicationFields& b) {
  if (!CarriesIdentifiers(a, b)) return false;
  if (InformativeTitle(b.title, b.fileName) &&
      (!InformativeTitle(a.title, a.fileName) || TitleKey(a.title) != TitleKey(b.title))) {
    return false;
  }
  if (const int year = YearOf(b.date); year != 0 && YearOf(a.date) != year) return false;
  const std::set<std::string> names = ListedNameWords(b.authors);
  if (names.empty()) return true;
  const std::set<std::string> held = ListedNameWords(a.authors);
  return std::includes(held.begin(), held.end(), names.begin(), names.end());
}

bool OneDocumentUnderOneDOI(const PublicationFields& a, const PublicationFields& b, bool one_holds_other) {
  const std::string key = DOIKey(a.doi);
  if (!one_holds_other || key.empty() || key != DOIKey(b.doi) || Marked(a) != Marked(b)) return false;
  if (NoticeTitle(a.title) || NoticeTitle(b.title)) return false;
  const std::string ta = TitleKey(a.title), tb = TitleKey(b.title);
  if (!ta.empty() && !tb.empty() && ta != tb) return false;
  return TitlesAgree(a, b) || AuthorsAgree(a.authors, b.authors);
}

Fold DecideFold(const FoldInput& in) {
  if (!in.liveLocked && in.incomingCovers && RecordsNoLess(in.incoming, in.live)) return Fold::kReplace;
  if (in.liveCovers && RecordsNoLess(in.live, in.incoming)) return Fold::kKeepOut;
  return Fold::kBoth;
}

}  // namespace kelvanto::literature
