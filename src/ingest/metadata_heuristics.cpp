#include "ingest/metadata_heuristics.h"

#include <algorithm>
#include <map>
#include <set>
#include <optional>
#include <mutex>

#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "literature/sameness.h"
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

std::vector<std::string_view> Words(std::string_view text);

// A repository's cover page before the paper's own first page: it says so at its head, in the
// words the repository prints there ("This is a repository copy of …", "White Rose Research
// Online URL for this paper:", "See discussions, stats, and author profiles for this
// publication", "This version is available at …", its address), and its labels and notices
// run to its end ("Version: Published Version", "Reuse", "Takedown", "… the reason for the
// withdrawal request", "All content following this page was uploaded by …"). A head is
// recognised by how the line begins, never by words a paper's title may hold ("… in an
// institutional repository", "… research online with adolescents"). These cues only find where
// such a page ends; whether it is dropped is judged by what it holds (HoldsNothingOfThePaper).
bool CoverHead(std::string_view lower) {
  lower = base::TrimSpace(TrimLeftChars(lower, "#*_ "));
  for (std::string_view head : {"this is a repository copy of", "see discussions, stats, and author profiles",
                                "this version is available at", "this version is available from",
                                "https://www.researchgate.net/publication", "researchgate.net/publication",
                                "research online is the open access institutional repository"}) {
    if (lower.starts_with(head)) return true;
  }
  // "<repository> URL for this paper:", its address beside it or not.
  constexpr size_t kNameWords = 6;
  if (const size_t at = lower.find("url for this paper:"); at != std::string_view::npos) {
    return Words(lower.substr(0, at)).size() <= kNameWords;
  }
  // An EPrints repository's address alone on its line.
  return (lower.starts_with("http://eprints.") || lower.starts_with("https://eprints.")) &&
         lower.find(' ') == std::string_view::npos;
}

bool CoverLabel(std::string_view lower) {
  if (CoverHead(lower)) return true;
  for (std::string_view cue : {"takedown", "withdrawal", "version:", "uploaded by", "all content following this page",
                               "copyright and reuse", "reuse"}) {
    if (Contains(lower, cue)) return true;
  }
  return false;
}

constexpr std::string_view kPageHeaderMark = "[OCR-METADATA-ONLY page-header]";
constexpr std::string_view kPageFooterMark = "[OCR-METADATA-ONLY page-footer]";

bool HeadingLine(std::string_view t) { return t.starts_with("#"); }
size_t HeadingLevel(std::string_view t) { return std::min(t.find_first_not_of('#'), t.size()); }
std::string_view HeadingText(std::string_view t) { return base::TrimSpace(TrimLeftChars(t, "#")); }

bool StampLine(std::string_view t) { return t.starts_with(kPageHeaderMark) || t.starts_with(kPageFooterMark); }

// The next line from `k` on with text that is not a page stamp; npos when none.
size_t NextContentLine(const std::vector<std::string_view>& lines, size_t k) {
  for (; k < lines.size(); ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (!t.empty() && !StampLine(t)) return k;
  }
  return std::string_view::npos;
}

// Whether the heading at `k` heads a paper's title block: the next line names its authors.
bool HeadsTitleBlock(const std::vector<std::string_view>& lines, size_t k) {
  const size_t next = NextContentLine(lines, k + 1);
  if (next == std::string_view::npos) return false;
  const std::string_view t = base::TrimSpace(lines[next]);
  return !HeadingLine(t) && literature::LooksLikeNameList(t);
}

// The words of a text: runs between ASCII blanks that hold a letter or a digit.
std::vector<std::string_view> Words(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t e = i;
    while (e < text.size() && !blank(text[e])) ++e;
    const std::string_view w = text.substr(i, e - i);
    if (std::any_of(w.begin(), w.end(), [](char c) {
          return (c >= '0' && c <= '9') || IsAsciiLetter(c) || (static_cast<unsigned char>(c) & 0x80) != 0;
        })) {
      out.push_back(w);
    }
    i = e;
  }
  return out;
}

// The names of a paragraph that is a list of names, their affiliations beside them or not; none
// when it is no such list. The marks that stand alone between a name and its affiliation ("Ann
// Holt a , Bo Chen b & Cy Lee a a University of Fenland, UK", the lines of an author block read
// as one) part the names as a comma does.
std::vector<std::string> ListedNames(std::string_view paragraph) {
  std::vector<std::string> names = literature::NameListNames(paragraph, nullptr);
  if (!names.empty()) return names;
  const auto mark = [](std::string_view w) {
    if (w.size() == 1 && w[0] >= 'a' && w[0] <= 'z') return true;
    return w.size() <= 3 && std::none_of(w.begin(), w.end(), [](char c) {
             return IsAsciiLetter(c) || (static_cast<unsigned char>(c) & 0x80) != 0;
           });
  };
  std::string parted;
  bool marked = false;
  for (std::string_view w : Words(paragraph)) {
    const bool m = mark(w);
    marked = marked || m;
    parted += m ? std::string_view(" ; ") : w;
    parted += ' ';
  }
  if (!marked) return {};
  return literature::NameListNames(parted, nullptr);
}

bool NamesAndAffiliations(std::string_view paragraph) { return !ListedNames(paragraph).empty(); }

// A word that names an institution, never a person or a group of authors, alone or in a
// repository's name ("DigitalCommons@University").
bool InstitutionWord(std::string_view word) {
  static const std::set<std::string, std::less<>> kWords = {
      "university", "universität", "université", "universidad", "universidade", "università", "universiteit",
      "institute", "institut", "instituto", "institutional", "repository", "library", "libraries", "college",
      "department", "faculty", "laboratory", "hospital", "archive", "online"};
  const std::string lower = base::ToLower(word);
  size_t from = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && (IsAsciiLetter(lower[i]) || (static_cast<unsigned char>(lower[i]) & 0x80) != 0)) continue;
    if (i > from && kWords.contains(std::string_view(lower).substr(from, i - from))) return true;
    from = i + 1;
  }
  return false;
}

// Whether a line is a paper's author line: a list of names (their affiliations beside them or
// not) whose every word is written as a name's is (a capital, an initial, a particle such as
// "van" or "de", the "of" of an affiliation), no item of a list (a bullet in front) and no
// sentence ("Thirty years of records.").
bool AuthorLine(std::string_view line) {
  line = base::TrimSpace(line);
  for (std::string_view bullet : {"•", "·", "⇒", "→", "▪", "■", "-", "–", "—", "*", ">"}) {
    if (line.starts_with(bullet)) return false;
  }
  const std::vector<std::string> names = ListedNames(line);
  if (names.empty()) return false;
  static const std::set<std::string, std::less<>> kParticles = {
      "van", "von", "de", "der", "den", "da", "das", "do", "dos", "di", "du", "del", "della", "la", "le", "bin",
      "ibn", "al", "y", "e", "ten", "ter", "zu", "of"};
  for (const std::string& name : names) {
    for (std::string_view w : Words(name)) {
      const unsigned char c = static_cast<unsigned char>(w[0]);
      if ((c >= 'A' && c <= 'Z') || c >= 0x80 || kParticles.contains(w)) continue;
      return false;
    }
  }
  // A sentence's end: a full stop after a word longer than an initial.
  if (line.ends_with(".")) {
    const std::vector<std::string_view> words = Words(line);
    if (!words.empty() && base::RuneCount(words.back()) > 2) return false;
  }
  // Someone among them: a name of two words or more, or in a script of its own, that names no
  // institution. A line of a place and an institution ("City, University of London
  // Institutional Repository", under a repository's name on its cover) names no author.
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    const std::vector<std::string_view> words = Words(name);
    if (words.empty() || std::any_of(words.begin(), words.end(), InstitutionWord)) return false;
    return words.size() >= 2 || static_cast<unsigned char>(words[0][0]) >= 0x80;
  });
}

// Whether a paragraph is labels and their values: it has a colon, and every run between its
// colons is a few words ("To appear in: Fen Letters Received date: 3 March 2020 Accepted date:
// …", "Registered Number: 1072954 Registered office: …").
bool LabelsAndValues(std::string_view paragraph, size_t max_words) {
  std::string runs = base::ReplaceAll(paragraph, "：", ":");
  if (runs.find(':') == std::string::npos) return false;
  for (const std::string& run : base::Split(runs, ":")) {
    if (Words(run).size() > max_words) return false;
  }
  return true;
}

// A text's letters and digits, lower-cased, every other run of characters one blank: the form
// the notice sentences below are known in ("Terms & Conditions" reads "terms conditions").
std::string NoticeForm(std::string_view text) {
  std::string out = " ";
  for (char c : text) {
    const char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      out += l;
    } else if (out.back() != ' ') {
      out += ' ';
    }
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

// Sentences repositories and publishers print on their covers as they print them: a licence
// line, terms of use, a disclaimer, a takedown policy, a note on the version, a download stamp.
// Each is known by words only it holds.
bool NoticeSentence(std::string_view sentence) {
  static constexpr std::string_view kNotices[] = {
      // licences
      " this article is distributed under ", " this work is distributed under ", " this work is licensed under ",
      " this article is licensed under ", " distributed under the terms of the creative commons ",
      " this is an open access article distributed under ",
      // a repository's rights, takedown and version notes
      " to be in breach of uk law ", " are protected by copyright with all rights reserved unless indicated otherwise ",
      " may be downloaded and or printed for private study ", " the publisher or other rights holders may allow ",
      " this is indicated by the licence information on the ", " this is the published version of a paper published in ",
      " this is the accepted version of a paper published in ", " access to the published version may require subscription ",
      " when citing this work cite the original ", " powered by the california digital library ",
      " copyright and moral rights for the publications made accessible in the public portal ",
      " users may download and print one copy of any publication from the public portal ",
      " you may not further distribute the material or use it for any profit making activity ",
      " you may freely distribute the url identifying the publication in the public portal ",
      " if you believe that this document breaches copyright please contact us ", " also known as version of record ",
      " all content following this page was uploaded by ", " the user has requested enhancement of the downloaded file ",
      " is the open access institutional repository for ",
      " copyright and moral rights for this work are retained by ",
      " a copy can be downloaded for personal non commercial research or study ",
      " content must not be changed in any way or reproduced in any format or medium without ",
      " when referring to this work full bibliographic details ",
      " makes this work by researchers of the university of ",
      " copies of full items can be used for personal research or study ",
      " provided that the authors title and full bibliographic details are credited ",
      " the version presented here may differ from the published version ",
      " for details on accessing the published version and note that access may require a subscription ",
      " copyright for the publications made accessible via ",
      " has made every reasonable effort to ensure that ",
      " breaches copyright please contact ",
      // a publisher's download page and terms of use
      " makes every effort to ensure the accuracy of all the information ",
      " make no representations or warranties whatsoever ", " any opinions and views expressed in this publication are ",
      " the accuracy of the content should not be relied upon ", " shall not be liable for any losses ",
      " this article may be used for research teaching and private study purposes ",
      " any substantial or systematic reproduction ", " terms conditions of access and use ",
      " is a full text database of ", " indicates your acceptance of ",
      " is strictly limited to personal educational and non commercial use ",
      " commercial inquiries or rights and permissions requests should be directed to ",
      // an accepted manuscript's cover
      " this is a pdf file of an article that has undergone enhancements after acceptance ",
      " this is a pdf file of an unedited manuscript that has been accepted for publication ",
      " as a service to our customers we are providing this early version of the manuscript ",
      " this version will undergo additional copyediting typesetting and review ",
      " the manuscript will undergo copyediting typesetting and review of the resulting proof ",
      " during the production process errors may be discovered ",
  };
  // A notice sentence with more run on to it than any notice holds is not one.
  constexpr size_t kMaxNoticeWords = 60;
  if (Words(sentence).size() > kMaxNoticeWords) return false;
  const std::string form = NoticeForm(sentence);
  return std::any_of(std::begin(kNotices), std::end(kNotices),
                     [&](std::string_view n) { return form.find(n) != std::string::npos; });
}

// The sentences of a text: parted where ".", "!", "?" or ";" ends a word, and at bullets.
std::vector<std::string> Sentences(std::string_view text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool end = (c == '.' || c == '!' || c == '?' || c == ';') &&
                     (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n');
    if (text.substr(i).starts_with("•")) {
      out.emplace_back();
      i += std::string_view("•").size() - 1;
      continue;
    }
    out.back() += c;
    if (end) out.emplace_back();
  }
  return out;
}

// Whether a paragraph is the paper's title as a cover cites it: the title, before it at most a
// label ("To cite this article:", "This is a repository copy of") and the authors with their
// year, after it values (the venue, volume, pages, DOI). Prose around the title ("We have
// retracted the following article: …", "What this article, …, found:") makes it no citation.
bool TitleCitation(std::string_view paragraph, const std::string& title_key) {
  if (title_key.empty()) return false;
  const std::vector<std::string_view> words = Words(paragraph);
  size_t from = std::string_view::npos, to = 0;
  for (size_t i = 0; i < words.size() && from == std::string_view::npos; ++i) {
    std::string key;
    for (size_t j = i; j < words.size() && key.size() < title_key.size(); ++j) {
      key += literature::TitleKey(words[j]);
      if (!title_key.starts_with(key)) break;
      if (key == title_key) {
        from = i;
        to = j + 1;
      }
    }
  }
  if (from == std::string_view::npos) return false;
  std::string_view before = paragraph.substr(0, static_cast<size_t>(words[from].data() - paragraph.data()));
  const std::string_view after = to == words.size() ? std::string_view{}
                                                     : paragraph.substr(static_cast<size_t>(words[to].data() - paragraph.data()));
  // The label: a few words up to its colon, or the lead a repository prints.
  constexpr size_t kLabelWords = 5;
  if (const size_t colon = before.rfind(':'); colon != std::string_view::npos) {
    if (Words(before.substr(0, colon)).size() > kLabelWords) return false;
    before = before.substr(colon + 1);
  } else {
    const std::string form = NoticeForm(before);
    for (std::string_view lead : {" this is a repository copy of ", " reprinted from "}) {
      if (form.starts_with(lead)) before = {};
    }
  }
  static const Regex kYear = Regex::MustCompile(R"(\(?\b(?:19|20)\d{2}[a-z]?\b\)?)");
  const std::string names = kYear.ReplaceAllLiteral(before, " ");
  const std::string_view rest = TrimChars(base::TrimSpace(names), " .,;:\"'()");
  if (!rest.empty() && !NamesAndAffiliations(rest)) return false;
  constexpr size_t kValueWords = 5, kNumberWords = 12;
  for (const std::string& piece : Sentences(after)) {
    const size_t n = Words(piece).size();
    const bool number = std::any_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (n > kValueWords && !(n <= kNumberWords && number) && !LabelsAndValues(piece, kNumberWords)) return false;
  }
  return true;
}

// A page in front of the paper holds nothing of the paper's own when it is recognised whole as
// a cover: each of its paragraphs is a known cover element: lists of names with their
// affiliations, values (a few words, or a short line with a number: a date, a volume and pages,
// a conference's edition and place), labels and their values, the paper's title as a cover
// cites it, and prose whose every sentence is a notice as repositories and publishers print it.
// Any other prose (a summary, a retraction, a concern, a correction, whatever it is about) is
// the paper's. Prose the layout parts over several paragraphs is read as one run.
class FrontPageJudge {
 public:
  explicit FrontPageJudge(std::string_view title) : title_key_(literature::TitleKey(title)) {}

  void Paragraph(std::string_view paragraph) {
    const size_t words = Words(paragraph).size();
    const bool number = std::any_of(paragraph.begin(), paragraph.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (NamesAndAffiliations(paragraph) || TitleCitation(paragraph, title_key_) || words <= kValueWords ||
        (words <= kLabelWords && number) || LabelsAndValues(paragraph, kLabelWords)) {
      run_on_ = false;
      return;
    }
    if (!run_on_) prose_.emplace_back();
    prose_.back() += ' ';
    prose_.back() += paragraph;
    run_on_ = true;
  }

  bool PapersOwn() const {
    // A word or two between sentence ends ("N.B.", "B.V.") is no sentence of its own.
    constexpr size_t kFragmentWords = 2;
    for (const std::string& run : prose_) {
      for (const std::string& s : Sentences(run)) {
        if (Words(s).size() > kFragmentWords && !NoticeSentence(s)) return true;
      }
    }
    return false;
  }

 private:
  static constexpr size_t kValueWords = 5, kLabelWords = 12;
  std::string title_key_;
  bool run_on_ = false;             // the last paragraph was prose
  std::vector<std::string> prose_;  // runs of prose paragraphs
};

// Whether the lines [begin, end) hold nothing of the paper whose title is `title` (FrontPageJudge);
// a page stamp is a paragraph of its own.
bool HoldsNothingOfThePaper(const std::vector<std::string_view>& lines, size_t begin, size_t end,
                            std::string_view title) {
  FrontPageJudge judge(title);
  std::string paragraph;
  const auto flush = [&] {
    if (!paragraph.empty()) judge.Paragraph(paragraph);
    paragraph.clear();
  };
  for (size_t k = begin; k < end; ++k) {
    std::string_view t = base::TrimSpace(lines[k]);
    const bool stamp = StampLine(t);
    if (t.empty() || stamp || HeadingLine(t)) flush();
    if (t.empty()) continue;
    if (stamp) t = base::TrimSpace(t.substr(t.find(']') + 1));
    if (HeadingLine(t)) t = HeadingText(t);
    paragraph += ' ';
    paragraph += base::CutBytesAtRune(t, 4096);
    if (stamp) flush();
  }
  flush();
  return !judge.PapersOwn();
}

// A page in front of the paper's own first page that names the paper and does not run on into
// it: a later heading heads a title block (its authors under it), and the text before it
// already gave that title, whether or not in a title block of its own (a repository's or a
// publisher's cover, whatever its words and layout, the title above the authors or not). It is
// a cover only when it holds nothing of the paper's own (HoldsNothingOfThePaper). How many
// leading lines it takes, the paper's page header stamps left to the paper; 0 when there is
// none.
size_t NamingCoverLineCount(const std::vector<std::string_view>& lines, size_t begin) {
  constexpr size_t kMaxCoverLines = 80;
  std::string before;  // the title keys of the lines read so far
  std::string first;   // the title of the first title block read, when there was one
  std::string_view first_heading, other;  // its heading; the one of another title before it
  bool text = false;
  for (size_t k = begin, seen = 0; k < lines.size() && seen < kMaxCoverLines; ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (t.empty()) continue;
    ++seen;
    if (StampLine(t)) continue;
    // Two words at the least: a title, not a label a cover may also hold ("Authors").
    if (HeadingLine(t) && HeadingText(t).find(' ') != std::string_view::npos && HeadsTitleBlock(lines, k)) {
      const std::string title = literature::TitleKey(HeadingText(t));
      const bool named = text && before.find(title) != std::string::npos;
      // A title block of another title before it is the paper's own first page, which runs on
      // into the rest, or a cover's heading over a line that reads like names (a conference's
      // name over its place and dates): once, the later block may still be the cover's copy of
      // the title, and the page a cover when nothing on it speaks of either title. One of the
      // same title is the cover's copy of it (title above authors).
      if (title.empty() || (!first.empty() && first != title && (named || !other.empty()))) return 0;
      if (!first.empty() && first != title) {
        other = first_heading;
        first = title;
        first_heading = HeadingText(t);
      } else if (first.empty() && !named) {
        first = title;
        first_heading = HeadingText(t);
      } else {
        // The page header stamps above the title stay with the paper, each block whole: the
        // OCR may give a header of several lines ("JOURNAL\n2021, VOL. 44 …\nhttps://doi.org/…").
        size_t end = k;
        for (bool back = true; back && end > begin;) {
          size_t top = end;
          while (top > begin && !base::IsBlank(lines[top - 1])) --top;
          if (top < end && base::TrimSpace(lines[top]).starts_with(kPageHeaderMark)) {
            end = top;
          } else if (base::IsBlank(lines[end - 1])) {
            --end;
          } else {
            back = false;
          }
        }
        while (end < k && base::IsBlank(lines[end])) ++end;
        return HoldsNothingOfThePaper(lines, begin, end, HeadingText(t)) ? end : 0;
      }
    }
    text = true;
    // Run on without a gap: a title the cover breaks over two lines is found whole.
    before += literature::TitleKey(HeadingLine(t) ? HeadingText(t) : base::CutBytesAtRune(t, 4096));
  }
  return 0;
}

// How many of the leading lines (blank ones among them or not) are a cover page: 0 when the
// text does not begin with one. A leading front matter is passed over.
size_t CoverLineCount(const std::vector<std::string_view>& lines) {
  size_t begin = 0;
  if (!lines.empty() && base::TrimSpace(lines[0]) == "---") {
    for (size_t j = 1; j < lines.size(); ++j) {
      const std::string_view t = base::TrimSpace(lines[j]);
      if (t == "---" || t == "...") {
        begin = j + 1;
        break;
      }
    }
  }
  if (const size_t named = NamingCoverLineCount(lines, begin); named > 0) return named;
  // A cover that says what it is in its first lines and ends with its last label or notice,
  // where no title block tells where the paper begins.
  constexpr size_t kHeadLines = 3, kMaxCoverLines = 60;
  bool headed = false;
  for (size_t k = begin, seen = 0; k < lines.size() && seen < kHeadLines && !headed; ++k) {
    if (base::IsBlank(lines[k])) continue;
    ++seen;
    headed = CoverHead(base::ToLower(base::CutBytesAtRune(lines[k], 4096)));
  }
  if (!headed) return 0;
  size_t last = std::string_view::npos;
  bool text = false;
  for (size_t k = begin, seen = 0; k < lines.size() && seen < kMaxCoverLines; ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (t.empty()) continue;
    ++seen;
    if (t.starts_with(kPageHeaderMark) && text && last != std::string_view::npos) {
      last = k - 1;
      break;
    }
    text = text || !t.starts_with(kPageFooterMark);
    const std::string lower = base::ToLower(base::CutBytesAtRune(t, 4096));
    if (CoverLabel(lower)) last = k;
    if (Contains(lower, "all content following this page")) break;
  }
  if (last == std::string_view::npos) return 0;
  size_t end = last + 1;
  while (end < lines.size() &&
         (base::IsBlank(lines[end]) || base::TrimSpace(lines[end]).starts_with(kPageFooterMark))) {
    ++end;
  }
  // The paper's title, when a heading after the cover gives it: a citation of it is no text of
  // the paper's own.
  std::string_view title;
  for (size_t k = end; k < lines.size() && k < end + kMaxCoverLines && title.empty(); ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (HeadingLine(t)) title = HeadingText(t);
  }
  return HoldsNothingOfThePaper(lines, begin, end, title) ? end : 0;
}

}  // namespace

std::string_view withoutRepositoryCover(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(at, end - at));
    // Past the cover's reach the lines are not needed.
    if (nl == std::string_view::npos || lines.size() > 400) break;
    at = nl + 1;
  }
  const size_t drop = CoverLineCount(lines);
  if (drop == 0) return text;
  const std::string_view last = lines[drop - 1];
  const size_t after = static_cast<size_t>(last.data() - text.data()) + last.size() + 1;
  return after >= text.size() ? std::string_view{} : text.substr(after);
}

MarkdownMetadata extractMarkdownBodyMetadata(std::string_view whole) {
  // A repository's cover page names neither the paper's title nor its authors, venue or
  // dates; the DOI it cites is read with the paper's.
  const std::string_view body = withoutRepositoryCover(whole);
  const std::vector<std::string> lines = markdownLines(body);
  MarkdownMetadata m;
  m.title = firstMarkdownHeading(body);
  m.doi = extractDOI(whole);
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

MarkdownMetadata extractOCRMetadataHints(std::string_view whole) {
  const std::string_view ocr_text = withoutRepositoryCover(whole);
  const std::vector<std::string> lines = markdownLines(ocr_text);
  MarkdownMetadata m;
  m.doi = extractDOI(whole);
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
  // A cover page's stamps name its repository, not the venue.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  for (size_t i = CoverLineCount(views); i < lines.size(); ++i) {
    const std::string& raw = lines[i];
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

// The heading of a reference list.
bool StartsReferences(std::string_view line) {
  std::string head = LineHead(line);
  while (!head.empty() && (head.back() == ':' || head.back() == ' ')) head.pop_back();
  if (head.ends_with("：")) head.resize(head.size() - std::string_view("：").size());
  for (std::string_view h : {"references", "reference", "bibliography", "literature cited", "references and notes",
                             "参考文献"}) {
    if (head == h) return true;
  }
  return false;
}

// The lines a publication date may be read from. Not: a reference entry, nor anything after
// the references heading (the first reference is not the paper's date); a repository's
// download stamp ("Downloaded from … on 2024-03-01" is the day of a download); a cover page a
// repository puts before the paper ("Article in … · December 2019", its uploader's date).
// DOIs and web addresses are taken out of the lines kept: their digits date nothing
// ("10.1111/2041-210X.13400"), nor do arXiv identifiers ("arXiv:2001.01234").
std::string DatableText(std::string_view text) {
  static const Regex kIdentifiers = Regex::MustCompile(
      R"((?i)(?:\b10\.\d{4,9}/\S+|\bhttps?://\S+|\bwww\.\S+|(?:\barxiv:\s*)?\b\d{4}\.\d{4,5}(?:v\d+)?\b))");
  static const Regex kEntry = Regex::MustCompile(R"(^\s*(?:\[\d+\]|\d{1,3}[.)]\s))");
  constexpr size_t kMaxCoverLines = 30;
  std::string out;
  size_t cover = 0;  // lines left of a cover page
  for (const std::string& raw : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    const std::string lower = base::ToLower(line);
    if (Contains(lower, "see discussions, stats, and author profiles for this publication") ||
        Contains(lower, "researchgate.net/publication")) {
      cover = kMaxCoverLines;
      continue;
    }
    if (cover > 0) {
      // The cover ends with the line naming who uploaded the paper.
      cover = Contains(lower, "all content following this page was uploaded") ? 0 : cover - 1;
      continue;
    }
    if (StartsReferences(line)) break;
    if (kEntry.Match(line) || Contains(lower, "downloaded from") || Contains(lower, "downloaded by") ||
        Contains(lower, "downloaded on") || Contains(lower, "researchgate")) {
      continue;
    }
    out += kIdentifiers.ReplaceAllLiteral(line, " ");
    out += '\n';
  }
  return out;
}

}  // namespace

std::string extractPublicationDate(std::string_view text) {
  static const Regex kPatterns[] = {
      Regex::MustCompile(R"(\b(?:19|20)\d{2}-\d{1,2}-\d{1,2}\b)"),
      Regex::MustCompile(R"(\b(?:19|20)\d{2}/\d{1,2}/\d{1,2}\b)"),
      Regex::MustCompile(R"(\b(?:19|20)\d{2}\b)"),
  };
  const std::string datable = DatableText(text);
  if (std::string preferred = extractPreferredPublicationDate(datable); !preferred.empty()) return preferred;
  for (const Regex& re : kPatterns) {
    if (auto m = re.FindSubmatch(datable)) return (*m)[0];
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

namespace {

// The heading of a page of labels about the paper, in front of its first page or above its
// title block: never its title.
bool LabelPageHeading(std::string_view heading) {
  const std::string h = base::ToLower(base::TrimSpace(TrimChars(heading, ":：.*_ ")));
  for (std::string_view label :
       {"graphical abstract", "visual abstract", "video abstract", "highlights", "research highlights", "key points",
        "plain language summary", "plain-language summary", "lay summary", "author summary", "editor's summary",
        "editor’s summary", "significance statement"}) {
    if (h == label) return true;
  }
  return false;
}

// A line that gives where and when a meeting is held: a month's name and a year in a few words
// ("Tromso, Norway, 14–18 June 2021").
bool PlaceAndDateLine(std::string_view line) {
  static const Regex kMonth =
      Regex::MustCompile(R"((?i)\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?(?:\s|$))");
  static const Regex kYear = Regex::MustCompile(R"(\b(?:19|20)\d{2}\b)");
  constexpr size_t kMaxWords = 12;
  return Words(line).size() <= kMaxWords && kMonth.Match(line) && kYear.Match(line);
}

// Whether the heading at `k` names a meeting on its cover: a conference's, a symposium's or a
// workshop's name with the line of its place and dates under it.
bool MeetingHeading(const std::vector<std::string_view>& lines, size_t k) {
  static const Regex kMeeting = Regex::MustCompile(
      R"((?i)\b(?:conference|symposium|workshop|congress|colloquium|meeting|summit|convention)\b)");
  if (!kMeeting.Match(HeadingText(base::TrimSpace(lines[k])))) return false;
  const size_t next = NextContentLine(lines, k + 1);
  return next != std::string_view::npos && PlaceAndDateLine(HeadingText(base::TrimSpace(lines[next])));
}

// Whether the heading at `k` is over authors: the next line is an author line.
bool HeadsAuthors(const std::vector<std::string_view>& lines, size_t k) {
  const size_t next = NextContentLine(lines, k + 1);
  if (next == std::string_view::npos) return false;
  const std::string_view t = base::TrimSpace(lines[next]);
  return !HeadingLine(t) && AuthorLine(t);
}

// The authors under the heading at `k`, for telling two author lines apart: their names
// without marks, as a key.
std::string AuthorsKey(const std::vector<std::string_view>& lines, size_t k) {
  const std::string_view t = base::TrimSpace(lines[NextContentLine(lines, k + 1)]);
  return literature::TitleKey(base::Join(ListedNames(t), " "));
}

// A section's heading numbered as the body's are ("2 Discussion", "1. Introduction", "3.2 Sites").
bool NumberedSection(std::string_view heading) {
  static const Regex kNumbered = Regex::MustCompile(R"(^\d{1,2}(?:\.\d{1,2})*\.?\s+\p{L})");
  return kNumbered.Match(heading);
}

// The title the heading at `k` gives: short labels set as headings right above the title block,
// any number of them (the journal's masthead over the article's type), are not the title: the
// heading under them, set no smaller than any and longer than each, heads the authors, and none
// of them does.
std::string TitleFromHeading(const std::vector<std::string_view>& lines, size_t k) {
  const auto words = [](std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) n += s[i] != ' ' && (i == 0 || s[i - 1] == ' ');
    return n;
  };
  // An article's type or a journal's masthead: at most three words, no punctuation.
  const auto short_label = [&](std::string_view label) {
    return words(label) <= 3 && label.find_first_of(":?.,;") == std::string_view::npos;
  };
  const std::string_view t = base::TrimSpace(lines[k]);
  size_t at = k, label_words = 0, label_level = HeadingLevel(t);
  while (!HeadsTitleBlock(lines, at) && short_label(HeadingText(base::TrimSpace(lines[at])))) {
    const std::string_view label = base::TrimSpace(lines[at]);
    label_words = std::max(label_words, words(HeadingText(label)));
    label_level = std::min(label_level, HeadingLevel(label));
    const size_t next = NextContentLine(lines, at + 1);
    if (next == std::string_view::npos || !HeadingLine(base::TrimSpace(lines[next]))) break;
    at = next;
    const std::string_view under = base::TrimSpace(lines[at]);
    if (HeadingLevel(under) <= label_level && words(HeadingText(under)) > label_words && HeadsTitleBlock(lines, at)) {
      return base::TrimmedString(HeadingText(under));
    }
  }
  return base::TrimmedString(HeadingText(t));
}

// Whether a heading is a journal's masthead or an article's label, whatever its length and
// size: an article's type ("Review", "Editorial"), or words that name a journal, an article or
// its access ("Journal of Northern Heath Studies", "Open Access Research Article", "Research
// Article | Open Access").
bool MastheadLabel(std::string_view heading) {
  if (!literature::InformativeTitle(heading, "")) return true;
  if (heading.find('|') != std::string_view::npos) return true;
  const std::string lower = base::ToLower(heading);
  for (std::string_view word : Words(lower)) {
    const std::string_view w = TrimChars(word, ",;:.()");
    for (std::string_view label : {"journal", "article", "articles", "proceedings", "transactions", "annals",
                                   "bulletin", "issn", "vol", "volume"}) {
      if (w == label) return true;
    }
  }
  return Contains(lower, "open access");
}

// The title of the title block whose heading over the paper's authors is at `block`, the
// headings from `top` set right over it: that heading, or the first above it set larger that is
// no masthead or label (a title over its smaller subtitle). A label above it, however long and
// however large, titles nothing.
std::string TitleOfBlock(const std::vector<std::string_view>& lines, size_t top, size_t block) {
  const size_t level = HeadingLevel(base::TrimSpace(lines[block]));
  for (size_t k = top; k < block; ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (!HeadingLine(t) || StampLine(t)) continue;
    if (HeadingLevel(t) < level && !MastheadLabel(HeadingText(t))) return base::TrimmedString(HeadingText(t));
  }
  return base::TrimmedString(HeadingText(base::TrimSpace(lines[block])));
}

}  // namespace

std::string firstMarkdownHeading(std::string_view text) {
  // A repository's cover page may set its labels as headings ("Article:", "Reuse").
  const std::vector<std::string> split = base::Split(withoutRepositoryCover(text), "\n");
  const std::vector<std::string_view> lines(split.begin(), split.end());
  // The title is the heading over the paper's own authors where the paper begins. Whatever
  // stands before it (a label box of any wording over its text, a page of labels, a journal's
  // name over its publication details, a meeting's cover) titles nothing. The title block is
  // looked for within a few pages, up to the abstract's or a numbered section's heading; without
  // one, the first heading that is no label page's or meeting's is the title, none when there
  // is no other.
  constexpr size_t kTitleReach = 300;
  size_t block = std::string_view::npos, fallback = std::string_view::npos;
  bool passed = false;  // a label page's or a meeting's heading was passed over
  for (size_t k = 0, seen = 0; k < lines.size() && seen < kTitleReach; ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (t.empty()) continue;
    ++seen;
    if (!HeadingLine(t)) continue;
    if (LabelPageHeading(HeadingText(t)) || MeetingHeading(lines, k)) {
      passed = true;
      continue;
    }
    const bool body = StartsBody(t) || NumberedSection(HeadingText(t));
    // Past another heading, a one-word one over a name ("Correspondence", "Affiliations") is a
    // label of the title block, not its title.
    const bool label = fallback != std::string_view::npos && !passed && Words(HeadingText(t)).size() < 2;
    if (!body && !label && HeadsAuthors(lines, k)) {
      block = k;
      break;
    }
    if (fallback == std::string_view::npos) fallback = k;
    if (body) break;
  }
  if (block == std::string_view::npos) {
    if (fallback == std::string_view::npos) return std::string();
    // A masthead over a title block whose names read otherwise than an author line's: the
    // title block's heading.
    if (MastheadLabel(HeadingText(base::TrimSpace(lines[fallback])))) {
      for (size_t k = fallback; k != std::string_view::npos && HeadingLine(base::TrimSpace(lines[k]));
           k = NextContentLine(lines, k + 1)) {
        if (HeadsTitleBlock(lines, k)) return TitleOfBlock(lines, fallback, k);
      }
    }
    return TitleFromHeading(lines, fallback);
  }
  // A page in front that prints the paper's authors under a label of its own ("Plain language
  // summary of publication"): the paper begins at the later heading over the same authors.
  const std::string authors = AuthorsKey(lines, block);
  for (size_t k = block + 1, seen = 0; k < lines.size() && seen < kTitleReach; ++k) {
    const std::string_view t = base::TrimSpace(lines[k]);
    if (t.empty()) continue;
    ++seen;
    if (!HeadingLine(t)) continue;
    if (StartsBody(t) || NumberedSection(HeadingText(t))) break;
    if (HeadsAuthors(lines, k) && AuthorsKey(lines, k) == authors &&
        literature::TitleKey(HeadingText(t)) != literature::TitleKey(HeadingText(base::TrimSpace(lines[block])))) {
      block = k;
      break;
    }
  }
  // Headings set right over it (a journal's masthead, an article's type, a title over its
  // subtitle) are read with it; past a label page or a meeting's cover, its session's are not.
  size_t top = block;
  for (size_t k = top; k > 0 && !passed;) {
    --k;
    const std::string_view t = base::TrimSpace(lines[k]);
    if (t.empty() || StampLine(t)) continue;
    if (!HeadingLine(t) || LabelPageHeading(HeadingText(t)) || MeetingHeading(lines, k)) break;
    top = k;
  }
  return TitleOfBlock(lines, top, block);
}

std::string inferAuthorsAfterTitle(const std::vector<std::string>& lines, std::string_view title) {
  const std::string_view want = base::TrimSpace(title);
  if (want.empty()) return {};
  // The title where it first stands, then as a heading further on: a cover in front may print
  // it over words of its own, and the paper's own title block comes after.
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!base::EqualFold(base::TrimSpace(TrimLeftChars(lines[i], "# ")), want)) continue;
    if (!first && !base::TrimSpace(lines[i]).starts_with("#")) continue;
    first = false;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string& line = lines[j];
      const std::string lower = base::ToLower(line);
      if (base::TrimSpace(line).starts_with("#") || Contains(lower, "abstract") || Contains(lower, "doi")) break;
      // The first list after the title: its authors, unless it is prose (a notice's template).
      // Some publishers set a dot or a bar between the names, and marks behind them
      // ("Ann Holt 1 · Bo Chen 2", "Ann Holt a,b, Bo Chen b"): those names are given plain.
      bool listed = false;
      for (std::string_view sep : {",", ";", " and ", "·", "•", "∙", "|"}) listed = listed || Contains(line, sep);
      if (listed) {
        bool marked = false;
        const std::vector<std::string> names = literature::NameListNames(line, &marked);
        if (names.empty()) break;
        return marked ? base::Join(names, ", ") : base::TrimmedString(line);
      }
    }
  }
  return {};
}

}  // namespace kelvanto::ingest
