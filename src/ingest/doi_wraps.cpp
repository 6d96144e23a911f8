#include "ingest/doi_wraps.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace doi_wraps {
namespace {

using base::Regex;

thread_local size_t reader_work = 0;

// A DOI as printed, a bare prefix ("10.1371/") included: a break may follow the slash.
const Regex& PrintedDOI() {
  static const Regex re = Regex::MustCompile(R"(\b10\.\d{4,9}/[-._;()/:<>\[\]+A-Za-z0-9]*)");
  return re;
}

bool DOIChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') ||
         std::string_view("-._;()/:<>[]+").find(c) != std::string_view::npos;
}
bool Digit(char c) { return c >= '0' && c <= '9'; }

enum class Kind { kBlank, kText, kHeading, kHeader, kFooter };

constexpr std::string_view kHeaderMark = "[OCR-METADATA-ONLY page-header]";
constexpr std::string_view kFooterMark = "[OCR-METADATA-ONLY page-footer]";

// Where a line's text begins: after a page stamp's marker and the blanks behind it.
size_t TextStart(std::string_view line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return line.size();
  for (std::string_view mark : {kHeaderMark, kFooterMark}) {
    if (line.substr(at).starts_with(mark)) {
      at += mark.size();
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      break;
    }
  }
  return at;
}

// The kind of block each line belongs to, as the first-page reader groups them: a page stamp
// runs on through the plain lines after it; a heading is a block of its own.
std::vector<Kind> Kinds(const std::vector<std::string>& lines) {
  std::vector<Kind> kinds(lines.size(), Kind::kBlank);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = base::TrimSpace(lines[i]);
    if (t.empty()) continue;
    if (t.starts_with(kHeaderMark)) kinds[i] = Kind::kHeader;
    else if (t.starts_with(kFooterMark)) kinds[i] = Kind::kFooter;
    else if (t.starts_with("#")) kinds[i] = Kind::kHeading;
    else if (i > 0 && (kinds[i - 1] == Kind::kHeader || kinds[i - 1] == Kind::kFooter)) kinds[i] = kinds[i - 1];
    else kinds[i] = Kind::kText;
  }
  return kinds;
}

enum class Strength { kNone, kWeak, kStrong };

// The text at the head of a line, or behind a DOI, that may be the rest of a cut DOI.
struct Continuation {
  size_t line = 0;           // the line that holds it
  size_t begin = 0, end = 0;  // its bytes there, its punctuation behind it included
  std::string text;           // without that punctuation
  bool wholeLine = false;     // nothing but it on its line
  bool nextBlock = false;     // at the head of the next block, not of the DOI's own
  Strength strength = Strength::kNone;
};

// How much the run at `at` looks like the rest of a DOI's suffix. A word is none (a new
// sentence), and so is the head of another DOI or of an address.
Strength Judge(std::string_view run) {
  if (run.empty() || !(IsAsciiLetter(run[0]) || Digit(run[0]))) return Strength::kNone;
  const std::string lower = base::ToLower(run.substr(0, std::min<size_t>(run.size(), 4)));
  if (lower.starts_with("http") || lower.starts_with("www") || lower.starts_with("doi")) return Strength::kNone;
  static const Regex kNewDOI = Regex::MustCompile(R"(^10\.\d{4,9}/)");
  if (kNewDOI.Match(run)) return Strength::kNone;
  size_t digits = 0, letters = 0;
  bool inner_mark = false;
  for (size_t k = 0; k < run.size(); ++k) {
    const char c = run[k];
    if (Digit(c)) ++digits;
    else if (IsAsciiLetter(c)) ++letters;
    else if (k + 1 < run.size()) inner_mark = true;
  }
  if (digits == 0) return Strength::kNone;
  // What numbers in prose rarely are: a part with a mark inside ("pone.0234567", "01.001"),
  // letters with digits ("abb1234", "e56789"), a leading zero ("00123"), five digits or more.
  if (inner_mark || letters > 0 || (run[0] == '0' && run.size() > 1) || digits >= 5) return Strength::kStrong;
  return Strength::kWeak;
}

// Whether the run of DOI characters ending at `end` stands free: a DOI's rest ends at a blank,
// the line's end or a comma, not glued to a sign that is no part of one ("0162-8828/09/$25.00").
bool EndsFree(std::string_view line, size_t end) {
  if (end >= line.size()) return true;
  const char c = line[end];
  return c == ' ' || c == '\t' || c == ',' || c == '"' || c == '\'' || c == '|' || c == '\r';
}

// The run of DOI characters at `at`. `judged`: only a run that looks like the rest of a DOI's
// suffix and stands free (Judge, EndsFree); otherwise any run that does not begin another DOI,
// which only a whole copy of the joined DOI elsewhere can confirm.
std::optional<Continuation> RunAt(const std::string& line, size_t line_index, size_t at, bool judged) {
  size_t end = at;
  while (end < line.size() && DOIChar(line[end])) ++end;
  if (end == at) return std::nullopt;
  Continuation c{.line = line_index, .begin = at, .end = end, .text = TrimProseDOI(std::string_view(line).substr(at, end - at))};
  if (c.text.empty()) return std::nullopt;
  c.strength = Judge(c.text);
  if (judged && (c.strength == Strength::kNone || !EndsFree(line, end))) return std::nullopt;
  if (!judged) {
    static const Regex kNewDOI = Regex::MustCompile(R"(^10\.\d{4,9}/)");
    const std::string lower = base::ToLower(c.text.substr(0, std::min<size_t>(c.text.size(), 4)));
    if (kNewDOI.Match(c.text) || lower.starts_with("http") || lower.starts_with("www")) return std::nullopt;
  }
  // Up to the first other character only: each byte behind a DOI is read once.
  const size_t other = line.find_first_not_of(" \t\r.,;:", end);
  c.wholeLine = other == std::string::npos;
  CountFirstPageReaderWork((c.wholeLine ? line.size() : other) - at);
  return c;
}

// The continuation of a DOI that ends at `end` of line `i`: behind a blank on the same line,
// or at the head of the next line of its block, or of the next block when that is of the
// same kind (the OCR may set each line of a box apart).
std::optional<Continuation> ContinuationOf(const std::vector<std::string>& lines, const std::vector<Kind>& kinds,
                                           size_t i, size_t end, bool judged) {
  const std::string& line = lines[i];
  size_t at = end;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at < line.size()) return at > end ? RunAt(line, i, at, judged) : std::nullopt;
  size_t next = i + 1;
  if (next < lines.size() && kinds[next] == Kind::kBlank) ++next;
  if (next >= lines.size()) return std::nullopt;
  const Kind here = kinds[i], there = kinds[next];
  const bool same_block = next == i + 1 && there == here;
  const bool same_kind = here == there && there != Kind::kHeading;
  if (!same_block && !same_kind) return std::nullopt;
  const std::string& n = lines[next];
  // A plain line of a stamp's block starts at once; a stamp starts behind its marker.
  std::optional<Continuation> c = RunAt(n, next, TextStart(n), judged);
  if (c) c->nextBlock = !same_block;
  return c;
}

// Whether a continuation of a DOI cut after a letter or a digit may be its rest while the text
// behind it keeps the join unproven: a run of DOI characters with a digit in it, in the DOI's own
// block. Known not to be a rest: an ISSN ("0022-1694/ © 2020"), a page's count ("1 of 3",
// "1 / 14"), a year in brackets ("(2020)."), an affiliation's mark on its word ("1Department").
bool MayBeRest(const std::vector<std::string>& lines, const Continuation& c) {
  static const Regex kNoRest = Regex::MustCompile(
      R"(^(?:\d{4}-\d{3}[\dXx](?:[\s/]|$)|\d+\s*(?:of|/)\s*\d+\b|\((?:19|20)\d{2}\)(?:[.,;]|\s|$)|\d{1,2}\p{Lu}\p{Ll}{2,}))");
  if (c.nextBlock) return false;
  const std::string_view line = lines[c.line];
  const std::string_view head = base::CutBytesAtRune(line.substr(std::min(c.begin, line.size())), 32);
  CountFirstPageReaderWork(head.size());
  bool digit = false;
  for (size_t k = 0; k < head.size() && DOIChar(head[k]) && !digit; ++k) digit = Digit(head[k]);
  return digit && !kNoRest.Match(head);
}

// Whether a continuation begins with a day of a month ("2 February 2020"): after a DOI ending with
// a full stop, the sentence has ended and the date follows it.
bool StartsDate(const std::vector<std::string>& lines, const Continuation& c) {
  static const Regex kDate = Regex::MustCompile(
      R"((?i)^\d{1,2}(?:st|nd|rd|th)?\s+(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\b)");
  const std::string_view line = lines[c.line];
  return kDate.Match(base::CutBytesAtRune(line.substr(std::min(c.begin, line.size())), 24));
}

// Whether a run is an identifier of another kind, printed whole: an ISSN ("0034-4257",
// "1234-567X") or an article's PII ("S0034-4257(20)30012-3", "S003442572030012X"). Under a DOI
// that closes its sentence with a full stop, it is no rest of it.
bool OtherIdentifier(std::string_view run) {
  static const Regex kIdentifier = Regex::MustCompile(
      R"(^(?:\d{4}-\d{3}[\dXx]|S?\d{4}-?\d{3}[\dXx]\(\d{2}\)\d{5}-?[\dXx]|S\d{7}[\dXx]\d{7}[\dXx])$)");
  return kIdentifier.Match(run);
}

std::string Key(std::string_view doi) { return literature::NormalizeDOIForDedupe(TrimProseDOI(doi)); }

// Where a DOI cannot end: its rest follows the break.
bool Unended(char last) { return last == '/' || last == '-' || last == '_'; }

// Characters that print nothing (a soft hyphen, zero-width spaces and joiners, a word joiner, a
// byte-order mark, direction marks): no part of the text read.
bool PrintsNothing(char32_t r) {
  return r == 0x00AD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF ||
         r == 0x180E;
}

// Blanks other than the ASCII one (a no-break space, as French typesetting puts before a colon
// in "DOI : …", fixed-width and thin spaces, the ideographic space): a label is read across them.
bool OtherBlank(char32_t r) {
  return r == 0x00A0 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string WithoutSilentCharacters(const std::string& line) {
  // Each of them is encoded with a lead byte 0xC2, 0xE1, 0xE2, 0xE3 or 0xEF; most lines hold none.
  if (line.find_first_of("\xC2\xE1\xE2\xE3\xEF") == std::string::npos) return line;
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(line, i, &w);
    if (w == 0) w = 1;
    if (OtherBlank(r)) out += ' ';
    else if (!PrintsNothing(r)) out.append(line, i, w);
    i += w;
  }
  return out;
}

// The printed DOIs' keys, sorted: what a DOI as it stands, or as joined, is checked against.
class PrintedKeys {
 public:
  void Add(std::string key, bool open) {
    all_.push_back(key);
    if (!open) closed_.push_back(std::move(key));
  }
  void Seal() {
    std::sort(all_.begin(), all_.end());
    std::sort(closed_.begin(), closed_.end());
  }
  // Printed so, anywhere.
  bool Printed(const std::string& key) const { return std::binary_search(all_.begin(), all_.end(), key); }
  // Printed so where nothing after it could be its rest, other than by `self` (whose own
  // printing, when closed, is one of them).
  bool PrintedWhole(const std::string& key, bool self_closed) const {
    const auto [b, e] = std::equal_range(closed_.begin(), closed_.end(), key);
    return static_cast<size_t>(e - b) > (self_closed ? 1u : 0u);
  }
  // Whether a printed DOI goes on from `key` with a letter or a digit: `key` is then that DOI cut
  // short, not a DOI of its own (a supplement's "….s001" or a chapter's "…_12" go on behind a
  // mark and are DOIs of their own).
  bool CutOfPrinted(const std::string& key) const {
    for (char from : {'0', 'a'}) {
      const auto it = std::lower_bound(all_.begin(), all_.end(), key + from);
      if (it == all_.end() || !it->starts_with(key) || it->size() == key.size()) continue;
      const char next = (*it)[key.size()];
      if (from == '0' ? Digit(next) : (next >= 'a' && next <= 'z')) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> all_, closed_;
};

}  // namespace
}  // namespace doi_wraps

std::string TrimProseDOI(std::string_view doi) {
  // Counted once and kept as the end is cut: linear however many marks end the text.
  long round = 0, square = 0, angle = 0;
  for (char c : doi) {
    round += c == '(' ? 1 : c == ')' ? -1 : 0;
    square += c == '[' ? 1 : c == ']' ? -1 : 0;
    angle += c == '<' ? 1 : c == '>' ? -1 : 0;
  }
  while (!doi.empty()) {
    const char c = doi.back();
    const bool unbalanced = (c == ')' && round < 0) || (c == ']' && square < 0) || (c == '>' && angle < 0);
    if (c != '.' && c != ',' && c != ';' && c != ':' && !unbalanced) break;
    round += c == ')' ? 1 : 0;
    square += c == ']' ? 1 : 0;
    angle += c == '>' ? 1 : 0;
    doi.remove_suffix(1);
  }
  return std::string(doi);
}

size_t FirstPageReaderWork() { return doi_wraps::reader_work; }
void CountFirstPageReaderWork(size_t bytes) { doi_wraps::reader_work += bytes; }

std::vector<std::string> JoinWrappedDOIs(const std::vector<std::string>& given) {
  using namespace doi_wraps;
  std::vector<std::string> lines;
  lines.reserve(given.size());
  for (const std::string& l : given) {
    CountFirstPageReaderWork(l.size());
    lines.push_back(WithoutSilentCharacters(l));
  }
  const std::vector<Kind> kinds = Kinds(lines);

  // Every printed DOI as it stands, and what may be its rest behind a break: a judged rest (a
  // suffix's look, standing free) and any run of DOI characters (which only a copy confirms).
  struct Printing {
    size_t line, begin, end;
    std::string doi;
    std::optional<Continuation> judged, raw;
    bool open = false;  // something behind it may be its rest
  };
  std::vector<Printing> printings;
  PrintedKeys keys;
  for (size_t i = 0; i < lines.size(); ++i) {
    CountFirstPageReaderWork(lines[i].size());
    for (const auto& [b, e] : PrintedDOI().FindAllIndex(lines[i])) {
      Printing p{.line = i, .begin = b, .end = e, .doi = lines[i].substr(b, e - b)};
      p.raw = ContinuationOf(lines, kinds, i, e, false);
      p.judged = ContinuationOf(lines, kinds, i, e, true);
      p.open = p.raw.has_value() || Unended(p.doi.back());
      if (std::string k = Key(p.doi); !k.empty()) keys.Add(std::move(k), p.open);
      printings.push_back(std::move(p));
    }
  }
  if (printings.empty()) return lines;
  keys.Seal();

  // The edits, each line's in the order of its bytes: a range cut out and a text put there.
  struct Edit {
    size_t at, cut;
    std::string text;
  };
  std::vector<std::vector<Edit>> edits(lines.size());
  std::vector<size_t> moved_up_to(lines.size(), 0);  // a line's head up to here moved to the line before
  for (const Printing& p : printings) {
    if (p.begin < moved_up_to[p.line]) continue;  // its bytes moved with a rest
    const std::string& doi = p.doi;
    const char last = doi.back();
    const std::string key = Key(doi);
    std::optional<Continuation> rest;
    bool drop_hyphen = false, unsure = false;
    if (p.raw && keys.Printed(Key(doi + p.raw->text))) {
      rest = p.raw;  // its copy elsewhere confirms the join
    } else if (p.raw && last == '-' && keys.Printed(Key(doi.substr(0, doi.size() - 1) + p.raw->text))) {
      rest = p.raw, drop_hyphen = true;  // the typesetter's hyphen, no part of it
    } else if (!key.empty() && keys.PrintedWhole(key, !p.open)) {
      // Printed so elsewhere, whole: it ends here.
    } else if (const std::optional<Continuation>& c = p.judged; !c) {
      // A DOI does not end so: its rest is lost. Cut after a letter or a digit before a run that
      // does not look like a rest on its own ("(20)30183-5 See Comment page 469"), it may be
      // whole or cut short.
      unsure = last == '-' || last == '_' || (!Unended(last) && last != '.' && p.raw && MayBeRest(lines, *p.raw));
    } else if (last == '-' && !c->wholeLine && MayBeRest(lines, *c)) {
      // A hyphen may be the typesetter's or the DOI's, and the text behind the rest leaves it so.
      unsure = true;
    } else if (last == '.' && OtherIdentifier(c->text)) {
      // The DOI ended with its sentence; the identifier under it is another.
    } else if (Unended(last) || (last == '.' && c->strength == Strength::kStrong)) {
      rest = c;
    } else if (last == '.') {
      // A sentence's end and a number, or one DOI; a date behind it ends the sentence.
      unsure = c->wholeLine || (MayBeRest(lines, *c) && !StartsDate(lines, *c));
    } else {
      // Cut after a letter or a digit, or whole before another line: a suffix's look alone on its
      // line leaves it unsure, and so does any rest with text behind it: only a copy printed
      // elsewhere tells where the DOI ends ("10.1038/s41586-02" over "0-2012-7 Check for updates").
      unsure = c->wholeLine ? c->strength == Strength::kStrong : MayBeRest(lines, *c);
    }
    if (rest) {
      const std::string joined = Key((drop_hyphen ? doi.substr(0, doi.size() - 1) : doi) + rest->text);
      // A DOI printed whole outranks any joined form that falls short of it.
      if (keys.CutOfPrinted(joined)) rest.reset(), unsure = true;
    } else if (!unsure && p.open && !key.empty() && keys.CutOfPrinted(key)) {
      unsure = true;
    }
    if (unsure) {
      std::string mark(1, kUnsureWrapOpen);
      if (p.judged) mark += p.judged->text;
      else if (p.raw) mark += p.raw->text;
      mark += kUnsureWrapClose;
      edits[p.line].push_back({p.end, 0, std::move(mark)});
      continue;
    }
    if (!rest) continue;
    const size_t cut_hyphen = drop_hyphen ? 1 : 0;
    if (rest->line == p.line) {
      // The blank the OCR put at the break, and the hyphen the typesetter put there.
      edits[p.line].push_back({p.end - cut_hyphen, rest->begin - p.end + cut_hyphen, {}});
      continue;
    }
    // The rest moves up to its DOI; the line it leaves keeps what followed it.
    edits[p.line].push_back({p.end - cut_hyphen, cut_hyphen, rest->text});
    const std::string& from = lines[rest->line];
    size_t cut = rest->begin + rest->text.size();
    while (cut < from.size() && from[cut] == ' ') ++cut;
    edits[rest->line].insert(edits[rest->line].begin(), {rest->begin, cut - rest->begin, {}});
    moved_up_to[rest->line] = cut;
  }

  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (edits[i].empty()) {
      kept.push_back(std::move(lines[i]));
      continue;
    }
    std::string line;
    line.reserve(lines[i].size());
    size_t at = 0;
    for (const Edit& e : edits[i]) {
      if (e.at < at) continue;  // overlaps an edit before it
      line.append(lines[i], at, e.at - at);
      line += e.text;
      at = e.at + e.cut;
    }
    line.append(lines[i], std::min(at, lines[i].size()));
    CountFirstPageReaderWork(line.size());
    // A line whose text all moved to the line before goes.
    if (moved_up_to[i] > 0 && base::TrimSpace(std::string_view(line).substr(std::min(TextStart(line), line.size()))).empty()) {
      continue;
    }
    kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace kelvanto::ingest
