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

std::optional<Continuation> RunAt(const std::string& line, size_t line_index, size_t at) {
  size_t end = at;
  while (end < line.size() && DOIChar(line[end])) ++end;
  if (end == at) return std::nullopt;
  Continuation c{.line = line_index, .begin = at, .end = end, .text = TrimProseDOI(std::string_view(line).substr(at, end - at))};
  c.strength = Judge(c.text);
  if (c.strength == Strength::kNone) return std::nullopt;
  c.wholeLine = base::TrimSpace(TrimChars(std::string_view(line).substr(end), ".,;:")).empty();
  return c;
}

// The continuation of a DOI that ends at `end` of line `i`: behind a blank on the same line,
// or at the head of the next line of its block, or of the next block when that is of the
// same kind (the OCR may set each line of a box apart).
std::optional<Continuation> ContinuationOf(const std::vector<std::string>& lines, const std::vector<Kind>& kinds,
                                           size_t i, size_t end) {
  const std::string& line = lines[i];
  size_t at = end;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at < line.size()) return at > end ? RunAt(line, i, at) : std::nullopt;
  size_t next = i + 1;
  if (next < lines.size() && kinds[next] == Kind::kBlank) ++next;
  if (next >= lines.size()) return std::nullopt;
  const Kind here = kinds[i], there = kinds[next];
  const bool same_block = next == i + 1 && there == here;
  const bool same_kind = here == there && there != Kind::kHeading;
  if (!same_block && !same_kind) return std::nullopt;
  const std::string& n = lines[next];
  // A plain line of a stamp's block starts at once; a stamp starts behind its marker.
  return RunAt(n, next, TextStart(n));
}

std::string Key(std::string_view doi) { return literature::NormalizeDOIForDedupe(TrimProseDOI(doi)); }

bool AtBreak(char last) { return last == '.' || last == '/' || last == '-'; }

}  // namespace
}  // namespace doi_wraps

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

size_t FirstPageReaderWork() { return doi_wraps::reader_work; }
void CountFirstPageReaderWork(size_t bytes) { doi_wraps::reader_work += bytes; }

std::vector<std::string> JoinWrappedDOIs(const std::vector<std::string>& lines) {
  using namespace doi_wraps;
  const std::vector<Kind> kinds = Kinds(lines);
  // The DOIs printed whole: those that end where no break may cut them, or whose next text
  // cannot be their rest.
  std::unordered_set<std::string> whole;
  bool any_break = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    CountFirstPageReaderWork(lines[i].size());
    for (const auto& [b, e] : PrintedDOI().FindAllIndex(lines[i])) {
      const std::string_view doi = std::string_view(lines[i]).substr(b, e - b);
      if (AtBreak(doi.back()) && (doi.back() == '-' || doi.back() == '/' || ContinuationOf(lines, kinds, i, e))) {
        any_break = true;
        continue;
      }
      if (std::string k = Key(doi); !k.empty()) whole.insert(std::move(k));
    }
  }
  if (!any_break) return lines;

  std::vector<std::string> out = lines;
  std::vector<bool> dropped(lines.size(), false);
  for (size_t i = 0; i < out.size(); ++i) {
    if (dropped[i]) continue;
    CountFirstPageReaderWork(out[i].size());
    const auto matches = PrintedDOI().FindAllIndex(out[i]);
    // From the last match back, so that an edit leaves the earlier positions as they are.
    for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
      const auto [b, e] = *m;
      const std::string doi = out[i].substr(b, e - b);
      const char last = doi.back();
      if (!AtBreak(last)) continue;
      const std::optional<Continuation> c = ContinuationOf(out, kinds, i, e);
      const bool joined_whole = c && whole.contains(Key(doi + c->text));
      bool join = false, unsure = false;
      if (joined_whole) {
        join = true;
      } else if (last == '.' && whole.contains(Key(doi))) {
        join = false;
      } else if (!c) {
        unsure = last == '-';  // a DOI does not end in a hyphen: its rest is lost
      } else if (last == '/' || last == '-' || c->strength == Strength::kStrong) {
        join = true;
      } else {
        unsure = c->wholeLine;
      }
      if (unsure) {
        std::string mark(1, kUnsureWrapOpen);
        if (c) mark += c->text;
        mark += kUnsureWrapClose;
        out[i].insert(e, mark);
        continue;
      }
      if (!join) continue;
      if (c->line == i) {
        out[i].erase(e, c->begin - e);  // the blank the OCR put at the break
        continue;
      }
      // The rest moves up to its DOI; the line it leaves keeps what followed it.
      std::string& from = out[c->line];
      out[i].insert(e, c->text);
      size_t cut = c->begin + c->text.size();
      while (cut < from.size() && from[cut] == ' ') ++cut;
      from.erase(c->begin, cut - c->begin);
      if (base::TrimSpace(from.substr(TextStart(from))).empty()) dropped[c->line] = true;
    }
  }
  std::vector<std::string> kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(out[i]));
  }
  return kept;
}

}  // namespace kelvanto::ingest
