// The proof that two papers are one publication; its rule is stated in sameness.h.
#include "literature/sameness.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <set>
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
std::string Folded(std::string_view text) {
  const std::string valid = base::ToValidUTF8(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  std::string folded = n >= 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n))
                              : base::ToLower(valid);
  std::free(out);
  return folded;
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

std::string LookAlikeShape(std::string_view term) {
  std::string out;
  out.reserve(term.size());
  for (size_t i = 0; i < term.size(); ++i) {
    const std::string_view two = term.substr(i, 2);
    if (two == "rn" || two == "vv" || two == "cl") {
      out += two == "rn" ? 'm' : two == "vv" ? 'w' : 'd';
      ++i;
      continue;
    }
    switch (term[i]) {
      case '1': case 'i': case '|': out += 'l'; break;
      case '0': out += 'o'; break;
      case '5': out += 's'; break;
      case '8': out += 'b'; break;
      case '2': out += 'z'; break;
      case '9': out += 'g'; break;
      default: out += term[i];
    }
  }
  return out;
}

TextExtent ExtentOf(std::string_view text) {
  text = base::TrimSpace(text);
  TextExtent out{.bytes = text.size()};
  for (const auto& [term, count] : SimilarityTermCounts(text)) {
    out.counts.push_back({.term = SimilarityTermHash(term), .shape = SimilarityTermHash(LookAlikeShape(term)),
                          .count = count,
                          .digits = std::any_of(term.begin(), term.end(), [](char c) { return c >= '0' && c <= '9'; })});
  }
  std::sort(out.counts.begin(), out.counts.end(), [](const auto& x, const auto& y) { return x.term < y.term; });
  for (const TextExtent::Term& t : out.counts) {
    if (out.terms.empty() || out.terms.back() != t.term) out.terms.push_back(t.term);
    out.shapes.push_back(t.shape);
  }
  std::sort(out.shapes.begin(), out.shapes.end());
  out.shapes.erase(std::unique(out.shapes.begin(), out.shapes.end()), out.shapes.end());
  return out;
}

bool TextCovers(const TextExtent& a, const TextExtent& b) {
  if (static_cast<double>(a.bytes) < kCoverShare * static_cast<double>(b.bytes)) return false;
  if (b.terms.empty()) return true;
  size_t held = 0;
  for (const TextExtent::Term& t : b.counts) {
    held += std::binary_search(a.terms.begin(), a.terms.end(), t.term) ||
            std::binary_search(a.shapes.begin(), a.shapes.end(), t.shape);
  }
  return static_cast<double>(held) >= kCoverShare * static_cast<double>(b.counts.size());
}

Reading CompareReadings(const TextExtent& a, const TextExtent& b) {
  // Every term of either reading with its occurrences in each, grouped by shape.
  struct Form {
    uint64_t shape = 0, term = 0;
    size_t inA = 0, inB = 0;
    bool digits = false;
  };
  std::vector<Form> forms;
  forms.reserve(a.counts.size() + b.counts.size());
  size_t i = 0, j = 0;
  while (i < a.counts.size() || j < b.counts.size()) {
    const bool take_a = j == b.counts.size() || (i < a.counts.size() && a.counts[i].term <= b.counts[j].term);
    const bool take_b = i == a.counts.size() || (j < b.counts.size() && b.counts[j].term <= a.counts[i].term);
    const TextExtent::Term& t = take_a ? a.counts[i] : b.counts[j];
    forms.push_back({.shape = t.shape, .term = t.term, .inA = take_a ? a.counts[i].count : 0,
                     .inB = take_b ? b.counts[j].count : 0, .digits = t.digits});
    i += take_a;
    j += take_b;
  }
  std::sort(forms.begin(), forms.end(), [](const Form& x, const Form& y) {
    return x.shape != y.shape ? x.shape < y.shape : x.term < y.term;
  });
  size_t noise_a = 0, noise_b = 0;
  for (size_t from = 0; from < forms.size();) {
    size_t to = from + 1;
    while (to < forms.size() && forms[to].shape == forms[from].shape) ++to;
    if (to - from > 1) {
      // The word is the form read most often, one without digits before one with; a tie
      // between the best leaves the group undecided.
      const auto rank = [](const Form& f) { return std::pair(f.inA + f.inB, !f.digits); };
      size_t best = from;
      bool tie = false;
      for (size_t k = from + 1; k < to; ++k) {
        if (rank(forms[k]) > rank(forms[best])) {
          best = k;
          tie = false;
        } else if (rank(forms[k]) == rank(forms[best])) {
          tie = true;
        }
      }
      for (size_t k = from; k < to && !tie; ++k) {
        if (k == best) continue;
        if (forms[k].inA > forms[k].inB) noise_a += forms[k].inA - forms[k].inB;
        else noise_b += forms[k].inB - forms[k].inA;
      }
    }
    from = to;
  }
  if (noise_a == 0 && noise_b == 0) return Reading::kSame;
  if (2 * noise_a < noise_b) return Reading::kFirstCleaner;
  if (2 * noise_b < noise_a) return Reading::kSecondCleaner;
  return Reading::kUnsure;
}

bool CarriesIdentifiers(const PublicationFields& a, const PublicationFields& b) {
  const std::string bk = DOIKey(b.doi);
  if (!bk.empty() && DOIKey(a.doi) != bk) return false;
  return base::IsBlank(b.venue) || !base::IsBlank(a.venue);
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
  // A noisier reading is not more of the paper: only the cleaner one may replace or keep out.
  const bool may_replace = in.reading == Reading::kSame || in.reading == Reading::kFirstCleaner;
  const bool may_keep_out = in.reading == Reading::kSame || in.reading == Reading::kSecondCleaner;
  if (may_replace && !in.liveLocked && in.incomingCovers && CarriesIdentifiers(in.incoming, in.live)) {
    return Fold::kReplace;
  }
  if (may_keep_out && in.liveCovers && CarriesIdentifiers(in.live, in.incoming)) return Fold::kKeepOut;
  return Fold::kBoth;
}

}  // namespace kelvanto::literature
