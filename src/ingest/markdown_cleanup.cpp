/*
 * Shortens runs of line breaks, repairs misplaced dollar signs around units and powers, and
 * rebuilds reference sections with one entry to a line. cleanupMarkdownSpacing runs these steps in
 * that order, each on the text the step before returned. The reference step gathers the lines
 * below a reference heading, joins wrapped ones into paragraphs, cuts these at numbered markers
 * and unifies the numbering style. Nothing but the compiled patterns is kept between calls.
 */
#include "ingest/markdown_cleanup.h"

#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"

namespace kelvanto::ingest {
namespace {

using base::Regex;

// Patterns in RE2 syntax (\w, \d, \s and \b are ASCII classes), compiled once.
const Regex& HeadingRe() {
  // The length of group 1 is the heading level; group 2 is the title without closing marks, so "##
  // References ##" gives "References".
  static const Regex re = Regex::MustCompile(R"(^(#{1,6})\s+(.+?)\s*#*\s*$)");
  return re;
}
// Three digits at most, so a wrapped line that begins with a year ("2019. Nature") does not start
// an entry.
const Regex& EntryStartRe() {
  static const Regex re = Regex::MustCompile(R"(^\s*(?:[-*+]\s+)?(?:\[\d{1,3}\]|\d{1,3}[.)])\s+)");
  return re;
}
// White space is required on both sides, except at the start of the text, so "10:1-5." holds no
// marker. Group 3 has the digits of [n], group 4 those of "n." or "n)".
const Regex& MarkerRe() {
  static const Regex re = Regex::MustCompile(R"((^|\s+)(\[(\d{1,3})\]|(\d{1,3})[.)])\s+)");
  return re;
}
const Regex& ReferenceContentRe() {
  static const Regex re = Regex::MustCompile(R"((?i)\b(19|20)\d{2}\b|\bdoi\b|https?://|arxiv)");
  return re;
}
// The opening dollar sign stands behind the unit, as in "mL$^{-1}". Group 5 consumes the character
// that follows.
const Regex& OpenUnitRe() {
  static const Regex re = Regex::MustCompile(
      R"(\b([A-Za-zµμ][A-Za-zµμ./·-]{0,12})\$\s*((?:[\^_](?:\{[^{}\n)]+\}|[-+]?\w+|[-+]?\d+))+)(\)?)(\$?)([A-Za-zµμ( \t\n,.;:)]|$))");
  return re;
}
// Only the closing dollar sign is present, as in "min^{-1}$". Group 1 refuses a dollar sign before
// the unit, which leaves "$s^{-1}$" alone.
const Regex& CloseUnitRe() {
  static const Regex re = Regex::MustCompile(
      R"((^|[^\w$])([A-Za-zµμ][A-Za-zµμ./·-]{0,12})((?:[\^_](?:\{[^{}\n)]+\}|[-+]?\w+|[-+]?\d+))+)(\)?)\$)");
  return re;
}
// A counted noun must follow, so a bare "10^8$" stays as it is.
const Regex& NumericExponentRe() {
  static const Regex re = Regex::MustCompile(
      R"((^|[^\w$]|[A-Za-z])((?:[≈~<>≤≥]\s*)?\d+(?:\.\d+)?(?:\s*[×x]\s*10)?(?:[\^_](?:\{[^{}\n]+\}|[-+]?\d+))+)\$(\s*(?i:cells?|molecules?|particles?|CFU|copies?)\b))");
  return re;
}
const Regex& GluedUnitRe() {
  static const Regex re = Regex::MustCompile(
      R"(\$([A-Za-zµμ][A-Za-zµμ./·-]{0,12}(?:[\^_](?:\{[^{}\n]+\}|[-+]?\w+|[-+]?\d+))+)\$([A-Z][A-Za-z]{2,}))");
  return re;
}


// Runs of white space as one blank, trimmed.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(s, i, &w);
    if (base::IsSpaceRune(r)) {
      space = true;
    } else {
      // The blank waits for the next visible character, so none is written at either end.
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// CRLF goes first; in the other order each pair would become two line breaks.
std::string NormalizeLineBreaks(std::string_view text) {
  return base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
}

bool IsReferenceHeading(std::string_view normalized) {
  return normalized == "references" || normalized == "bibliography" || normalized == "reference" ||
         normalized == "参考文献";
}

// Group 4, a closing dollar sign if there was one, is left out because a new one is written. A
// bracket in group 3 lands outside the math: "mL$^{-1})" becomes "$mL^{-1}$)".
std::string RewriteOpenUnit(const std::vector<std::string>& g) {
  if (!g[5].empty()) {
    size_t w = 0;
    if (!isUnitMathBoundary(base::DecodeRune(g[5], 0, &w))) return g[0];
  }
  return "$" + g[1] + g[2] + "$" + g[3] + g[5];
}

// A letter directly before the number is part of the match and gets a blank after it: "least10^8$
// cells" becomes "least $10^8$ cells".
std::string RewriteNumericExponent(const std::vector<std::string>& g) {
  std::string out = g[1];
  if (!out.empty() && IsAsciiLetter(out.back())) out += ' ';
  return out + "$" + CollapseSpaces(g[2]) + "$" + g[3];
}

}  // namespace

std::string cleanupMarkdownSpacing(std::string_view text) {
  static const Regex kManyBreaks = Regex::MustCompile(R"(\n{4,})");
  // Line breaks made uniform first: the reference step does so anyway, and runs of CRLF
  // empty lines would otherwise escape the squeeze.
  std::string s = kManyBreaks.ReplaceAllLiteral(NormalizeLineBreaks(base::TrimSpace(text)), "\n\n\n");
  s = normalizeBrokenUnitMathMarkdown(s);
  return normalizeReferenceListMarkdown(s);
}

std::string normalizeBrokenUnitMathMarkdown(std::string_view text) {
  std::string s(base::TrimSpace(text));
  // A later pass catches a unit that a match of the pass before took as its following
  // character (two broken units in a row).
  for (int pass = 0; pass < 3; ++pass) {
    std::string next = OpenUnitRe().ReplaceAllFunc(s, RewriteOpenUnit);
    next = CloseUnitRe().ReplaceAllFunc(
        next, [](const std::vector<std::string>& g) { return g[1] + "$" + g[2] + g[3] + "$" + g[4]; });
    next = NumericExponentRe().ReplaceAllFunc(next, RewriteNumericExponent);
    // Runs last in the pass because the rewrites above can produce its input: "mL$^{-1}HUVECs"
    // first becomes "$mL^{-1}$HUVECs", then gets its blank.
    next = GluedUnitRe().ReplaceAllFunc(next,
                                        [](const std::vector<std::string>& g) { return "$" + g[1] + "$ " + g[2]; });
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

bool isUnitMathBoundary(char32_t c) {
  if (c == 0) return true;
  // The range test must precede the cast: U+0141 cut to one byte would pass for "A".
  if (c < 0x80 && IsAsciiLetter(static_cast<char>(c))) return true;
  switch (c) {
    case '(': case ')': case ',': case '.': case ':': case ';': case ' ': case '\t': case '\n':
    case U'µ': case U'μ':
      return true;
    default:
      return false;
  }
}

std::string normalizeReferenceListMarkdown(std::string_view text) {
  const std::vector<std::string> lines = base::Split(NormalizeLineBreaks(text), "\n");
  std::vector<std::string> out, pending;
  bool in_section = false;
  size_t level = 0;
  // Empty lines at either end of the gathered block are dropped here, so a following heading comes
  // directly after the last entry.
  auto flush = [&] {
    for (std::string& l : normalizeReferenceSectionLines(pending)) out.push_back(std::move(l));
    pending.clear();
  };
  for (const std::string& line : lines) {
    const std::string_view t = base::TrimSpace(line);
    if (auto h = HeadingRe().FindSubmatch(t)) {
      const size_t l = (*h)[1].size();
      if (in_section) {
        flush();
        // A deeper heading is written out but the section goes on below it; one of the same or a
        // higher rank ends it.
        if (l <= level) in_section = false;
      }
      out.push_back(line);
      if (IsReferenceHeading(normalizeReferenceHeading((*h)[2]))) {
        in_section = true;
        level = l;
      }
      continue;
    }
    if (!in_section && IsReferenceHeading(normalizeReferenceHeading(line))) {
      // A plain label line ("References"): only a level-1 heading ends its section.
      out.push_back(line);
      in_section = true;
      level = 1;
      continue;
    }
    (in_section ? pending : out).push_back(line);
  }
  // Needed for a section that runs to the end of the text; otherwise nothing is pending.
  flush();
  return base::Join(out, "\n");
}

// An empty line or a numbered marker closes the open paragraph; other lines are taken as wrapped
// text and joined to it with a blank. Unnumbered bullets therefore run together.
std::vector<std::string> normalizeReferenceSectionLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out, paragraph;
  auto close = [&] {
    if (paragraph.empty()) return;
    for (const std::string& entry : splitInlineReferenceEntries(CollapseSpaces(base::Join(paragraph, " ")))) {
      const std::string_view e = base::TrimSpace(entry);
      if (!e.empty()) out.push_back(normalizeReferenceEntryLine(e));
    }
    paragraph.clear();
  };
  for (const std::string& raw : lines) {
    const std::string t(base::TrimSpace(raw));
    if (t.empty()) {
      close();
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      continue;
    }
    if (EntryStartRe().Match(t)) close();
    paragraph.push_back(t);
  }
  close();
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> splitInlineReferenceEntries(std::string_view paragraph) {
  const std::string_view p = base::TrimSpace(paragraph);
  if (p.empty()) return {};
  const auto candidates = referenceMarkerCandidates(p);
  if (candidates.size() < 2) return {std::string(p)};
  std::vector<std::string> out;
  auto add = [&](size_t from, size_t to) {
    const std::string_view e = base::TrimSpace(p.substr(from, to - from));
    if (!e.empty()) out.emplace_back(e);
  };
  // Text before the first marker becomes an entry of its own; if the marker opens the paragraph,
  // the piece is empty and dropped.
  add(0, candidates[0].start);
  for (size_t i = 0; i < candidates.size(); ++i) {
    add(candidates[i].start, i + 1 < candidates.size() ? candidates[i + 1].start : p.size());
  }
  return out;
}

// Returns either no markers or at least two, in text order, with one style and rising numbers.
// Offsets count bytes within the given paragraph.
std::vector<referenceMarkerCandidate> referenceMarkerCandidates(std::string_view paragraph) {
  const auto spans = MarkerRe().FindAllIndex(paragraph);
  const auto groups = MarkerRe().FindAllSubmatch(paragraph);
  std::vector<referenceMarkerCandidate> all;
  // Both lists come from the same pattern and text, so equal indexes mean the same match.
  for (size_t i = 0; i < spans.size() && i < groups.size(); ++i) {
    const auto& g = groups[i];
    const std::string& digits = g[3].empty() ? g[4] : g[3];
    const int number = digits.empty() ? 0 : std::stoi(digits);  // at most three digits
    if (number == 0) continue;
    std::string style = !g[3].empty() ? "bracket" : (base::TrimSpace(g[2]).ends_with(")") ? "paren" : "number");
    all.push_back({spans[i].first + g[1].size(), spans[i].second, number, std::move(style)});
  }
  if (all.size() < 2) return {};
  // The first marker is kept without a content check and sets the style and number that the next
  // must follow.
  std::vector<referenceMarkerCandidate> kept{all[0]};
  for (size_t i = 1; i < all.size(); ++i) {
    const auto& last = kept.back();
    const int step = all[i].number - last.number;
    // Steps are measured from the last marker kept. After [1], a [4] can still join, but a [5]
    // cannot.
    if (all[i].style == last.style && step >= 1 && step <= 3 &&
        looksLikeReferenceEntryContent(paragraph.substr(all[i].contentStart))) {
      kept.push_back(all[i]);
    }
  }
  if (kept.size() < 2) return {};
  return kept;
}

bool looksLikeReferenceEntryContent(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  // The window can reach past the next marker, so a later entry's year may vouch for this one.
  return ReferenceContentRe().Match(t.substr(0, 420));
}

// Only "n)" is rewritten, "12) Lee" to "12. Lee"; "[n]" and "n." keep their form.
std::string normalizeReferenceEntryLine(std::string_view line) {
  static const Regex kParenEntry = Regex::MustCompile(R"(^(\d{1,3})\)\s+(.+)$)");
  const std::string_view t = base::TrimSpace(line);
  if (auto m = kParenEntry.FindSubmatch(t)) return (*m)[1] + ". " + std::string(base::TrimSpace((*m)[2]));
  return std::string(t);
}

std::string normalizeReferenceHeading(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  const size_t start = s.find_first_not_of("0123456789. ");
  // Drops a section number, so "7. references" gives "references". A text of nothing but digits,
  // dots and blanks becomes empty.
  s.erase(0, start == std::string::npos ? s.size() : start);
  return CollapseSpaces(s);
}

}  // namespace kelvanto::ingest
