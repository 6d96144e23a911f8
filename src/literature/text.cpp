#include "literature/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "literature/paper.h"
#include "store/cjk_tokenizer.h"

namespace kelvanto::literature {

namespace {

// Go's strings.Fields joined by one blank.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  size_t i = 0;
  bool pending_blank = false;
  while (i < s.size()) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, i, &w);
    if (base::IsSpaceRune(r)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool StartsWithFoldedAscii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Strips trailing runes that are in `set` (given as UTF-8 text).
std::string_view TrimRightRunes(std::string_view s, std::string_view set) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    bool found = false;
    for (size_t i = 0; i < set.size();) {
      size_t w = 0;
      base::DecodeRune(set, i, &w);
      if (set.substr(i, w) == last) {
        found = true;
        break;
      }
      i += w;
    }
    if (!found) break;
    s.remove_suffix(last.size());
  }
  return s;
}

bool IsTermRune(char32_t r) {
  if (r == '_' || r == '-') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Start of the character holding byte i (i itself when it starts one or is the end).
size_t RuneStart(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

namespace {
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<std::string> ChunkText(std::string_view text) {
  std::vector<std::string> chunks;
  const std::string collapsed = CollapseSpace(base::ToValidUTF8(text));
  std::string_view rest = base::TrimSpace(collapsed);
  while (rest.size() > kChunkBytes) {
    size_t cut = rest.substr(0, kChunkBytes).rfind(' ');
    if (cut == std::string_view::npos || cut < kChunkBytes / 2) {
      // A hard cut never splits a character.
      cut = base::CutBytesAtRune(rest, kChunkBytes).size();
      if (cut == 0) cut = kChunkBytes;  // cannot happen on valid UTF-8; guards the loop
    }
    // The collapsed text's only white space is single blanks, so trimming blanks is enough;
    // a trim that scanned the whole rest each time made a paper's chunking quadratic.
    std::string_view piece = TrimBlanks(rest.substr(0, cut));
    if (!piece.empty()) chunks.emplace_back(piece);
    rest = TrimBlanks(rest.substr(cut));
  }
  if (!rest.empty()) chunks.emplace_back(rest);
  return chunks;
}

int64_t ChunkTokenCount(std::string_view chunk) {
  if (chunk.empty()) return 0;
  const auto n = static_cast<int64_t>(base::RuneCount(chunk) / 2);
  return n < 1 ? 1 : n;
}

namespace {

// "10." and a registrant code of dot-separated digit groups, "/", and a suffix without blanks.
bool IsDOIKey(std::string_view s) {
  if (!s.starts_with("10.")) return false;
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash + 1 >= s.size()) return false;
  std::string_view registrant = s.substr(3, slash - 3);
  for (size_t start = 0;;) {
    const size_t dot = registrant.find('.', start);
    const std::string_view group = registrant.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (group.empty() || !std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::string_view suffix = s.substr(slash + 1);
  for (size_t i = 0; i < suffix.size();) {
    size_t w = 0;
    if (base::IsSpaceRune(base::DecodeRune(suffix, i, &w))) return false;
    i += w;
  }
  return true;
}

}  // namespace

namespace {

// Removes one pair of quotes or angle brackets around the whole text at a time: a DOI may
// itself end in ">" or a quote (SICI DOIs hold "<…>"), so a single one is never taken away.
std::string_view Unwrap(std::string_view s) {
  static constexpr std::string_view kPairs[] = {"\"\"", "''", "``", "<>"};
  for (bool again = true; again;) {
    again = false;
    s = base::TrimSpace(s);
    for (std::string_view pair : kPairs) {
      if (s.size() >= 2 && s.front() == pair[0] && s.back() == pair[1]) {
        s = s.substr(1, s.size() - 2);
        again = true;
        break;
      }
    }
  }
  return s;
}

// DOIs are case-insensitive over ASCII only: other letters stay as they are, so the Kelvin
// sign is not "k" and "İ" is not "i".
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A resolver address's percent escapes decoded where they spell text; an escape whose byte
// makes no character with its neighbours ("%AF" alone) stays written as it was, so the key
// is valid UTF-8 whenever the address is, and reads back as itself.
std::string DecodeAddressEscapes(std::string_view s) {
  std::string bytes;
  std::vector<size_t> from;  // per decoded byte: where its escape began, or npos
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      from.push_back(i);
      i += 2;
    } else {
      bytes.push_back(s[i]);
      from.push_back(std::string_view::npos);
    }
  }
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(bytes, i, &w);
    if (r == 0xFFFD && w == 1 && from[i] != std::string_view::npos) {
      out.append(s.substr(from[i], 3));
    } else {
      out.append(bytes, i, w);
    }
    i += w;
  }
  return out;
}

}  // namespace

std::string NormalizeDOIForDedupe(std::string_view doi) {
  // The resolver's host with or without a scheme, "www." or "dx.", and the "doi" labels.
  static constexpr std::string_view kPrefixes[] = {"https://", "http://", "doi.org/", "dx.doi.org/", "www.doi.org/",
                                                   "doi:", "doi：", "doi "};
  std::string_view s = Unwrap(doi);
  if (s.empty()) return "";
  bool address = false;
  for (bool again = true; again;) {
    again = false;
    for (std::string_view prefix : kPrefixes) {
      if (StartsWithFoldedAscii(s, prefix)) {
        address = address || prefix.ends_with(".org/");
        s = Unwrap(s.substr(prefix.size()));
        again = true;
        break;
      }
    }
  }
  // Only a resolver address is percent-encoded ("%2F" for "/"); a bare DOI may hold "%" as
  // itself, so decoding it would give two DOIs one key and make the key read back as another.
  const std::string decoded = address ? DecodeAddressEscapes(s) : std::string(s);
  // Trailing full-width punctuation is the sentence around a DOI; ASCII ".", ")" and the
  // like may be the DOI's own last character and stay.
  std::string key = AsciiLower(TrimRightRunes(base::TrimSpace(decoded), "，。；：）】"));
  // A placeholder ("N/A", "none", "-", an example address) is no key: it would make unrelated
  // papers one.
  if (!IsDOIKey(key)) return "";
  return key;
}

std::string NormalizeFileHash(std::string_view hash) {
  std::string h = std::string(base::TrimSpace(base::ToLower(hash)));
  if (h.starts_with("sha256:")) h.erase(0, 7);
  return std::string(base::TrimSpace(h));
}

std::string PaperTextForSimilarity(std::string_view title, std::string_view abstract,
                                   std::string_view content_text, std::string_view markdown) {
  std::string joined = std::string(base::TrimSpace(title)) + "\n" + std::string(base::TrimSpace(abstract)) +
                       "\n" + std::string(base::TrimSpace(content_text)) + "\n" + MarkdownToText(markdown);
  return std::string(base::TrimSpace(base::TruncateRunes(joined, 12000)));
}

namespace {

// Calls `on_term` with each lower-cased term of three or more letters, in text order.
template <typename OnTerm>
void ForEachSimilarityTerm(std::string_view text, OnTerm&& on_term) {
  const std::string lower = base::ToLower(text);
  std::string_view s = lower;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    if (!IsTermRune(base::DecodeRune(s, i, &w))) {
      i += w;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && IsTermRune(base::DecodeRune(s, i, &w))) i += w;
    std::string_view term = TrimChars(s.substr(start, i - start), "_-");
    if (base::RuneCount(term) >= 3) on_term(term);
  }
}

}  // namespace

std::set<std::string> SimilarityTermSet(std::string_view text) {
  std::set<std::string> terms;
  ForEachSimilarityTerm(text, [&](std::string_view term) { terms.emplace(term); });
  return terms;
}

std::map<std::string, size_t> SimilarityTermCounts(std::string_view text) {
  std::map<std::string, size_t> terms;
  ForEachSimilarityTerm(text, [&](std::string_view term) { ++terms[std::string(term)]; });
  return terms;
}

uint64_t SimilarityTermHash(std::string_view term) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : term) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

double PaperTextSimilarity(std::string_view a, std::string_view b) {
  const auto ta = SimilarityTermSet(a);
  const auto tb = SimilarityTermSet(b);
  if (ta.empty() || tb.empty()) return 0;
  const auto& small = ta.size() <= tb.size() ? ta : tb;
  const auto& large = ta.size() <= tb.size() ? tb : ta;
  size_t common = 0;
  for (const auto& t : small) common += large.count(t);
  return static_cast<double>(common) / static_cast<double>(small.size());
}

std::vector<uint64_t> SimilarityTermHashes(std::string_view text) {
  std::vector<uint64_t> out;
  for (const std::string& t : SimilarityTermSet(text)) out.push_back(SimilarityTermHash(t));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool ComparableTermCounts(size_t a, size_t b) {
  const size_t small = std::min(a, b), large = std::max(a, b);
  return small >= kMinSimilarityTerms && static_cast<double>(small) >= kComparableTerms * static_cast<double>(large);
}

double DuplicateTermSimilarity(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  if (!ComparableTermCounts(a.size(), b.size())) return 0;
  size_t common = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++common, ++i, ++j;
    }
  }
  return static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size()));
}

namespace {
size_t TermBucket(uint64_t h) { return static_cast<size_t>((h ^ (h >> 29) ^ (h >> 47)) % kTermSketchBuckets); }
}  // namespace

std::string TermSketch(const std::vector<uint64_t>& terms) {
  std::string sketch(kTermSketchBuckets, '\0');
  for (uint64_t h : terms) {
    auto& c = reinterpret_cast<unsigned char&>(sketch[TermBucket(h)]);
    if (c < 255) ++c;
  }
  return sketch;
}

size_t TermOverlapBound(std::string_view a, std::string_view b, size_t unknown) {
  if (a.size() != kTermSketchBuckets || b.size() != kTermSketchBuckets) return unknown;
  size_t sum = 0;
  for (size_t i = 0; i < kTermSketchBuckets; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca == 255 || cb == 255) return unknown;
    sum += std::min(ca, cb);
  }
  return sum;
}

std::string EncodeTermHashes(const std::vector<uint64_t>& terms) {
  std::string out;
  out.reserve(terms.size() * 8);
  for (uint64_t h : terms) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  }
  return out;
}

std::vector<uint64_t> DecodeTermHashes(std::string_view bytes) {
  std::vector<uint64_t> out(bytes.size() / 8);
  for (size_t k = 0; k < out.size(); ++k) {
    uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = (h << 8) | static_cast<unsigned char>(bytes[k * 8 + static_cast<size_t>(i)]);
    out[k] = h;
  }
  return out;
}

namespace {

void AppendPhrase(std::string& out, std::string_view phrase) {
  if (!out.empty()) out += " OR ";
  out += '"';
  for (char c : phrase) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The two-character pieces of every run of at least three CJK characters in the word.
std::vector<std::string_view> CjkBigrams(std::string_view word) {
  std::vector<std::string_view> out;
  std::vector<size_t> run;  // starts of the current run's characters, then its end
  auto flush = [&](size_t end) {
    if (run.size() >= 3) {
      run.push_back(end);
      for (size_t k = 0; k + 2 < run.size(); ++k) out.push_back(word.substr(run[k], run[k + 2] - run[k]));
    }
    run.clear();
  };
  for (size_t i = 0; i < word.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(word, i, &w);
    if (store::IsCjkRune(r)) {
      run.push_back(i);
    } else {
      flush(i);
    }
    i += w;
  }
  flush(word.size());
  return out;
}

}  // namespace

std::vector<std::string> FtsPhrases(std::string_view query) {
  // FTS5 ends a quoted string at a NUL byte, which would leave the phrase unterminated: a
  // NUL separates words like a blank.
  std::string no_nul(query);
  std::replace(no_nul.begin(), no_nul.end(), '\0', ' ');
  // Folded as the index folds, so a full-width run is recognised as the CJK run it indexes as.
  const std::string words = CollapseSpace(store::FoldSearchText(no_nul));
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  std::vector<std::string_view> pieces;
  for (std::string_view rest = words; !rest.empty();) {
    const size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (seen.insert(word).second) out.emplace_back(word);
    for (std::string_view piece : CjkBigrams(word)) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Chinese is written without blanks: a run is also searched by its two-character pieces,
  // the nearest thing it has to words, so a phrase worded a little differently is found, and
  // bm25 ranks the papers holding more of the pieces (and the whole run) first.
  for (std::string_view piece : pieces) {
    if (seen.insert(piece).second) out.emplace_back(piece);
  }
  return out;
}

bool HasQueryWords(std::string_view query) { return !FtsPhrases(query).empty(); }

std::string FtsQuery(std::string_view query) {
  std::string out;
  for (const std::string& phrase : FtsPhrases(query)) AppendPhrase(out, phrase);
  return out;
}

double ScoreFromRank(double rank) { return 1.0 - 1.0 / (std::fabs(rank) + 1.0); }

namespace {

// The characters a rune compares as: its case-folded compatibility decomposition.
utf8proc_int32_t FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

size_t FoldRune(char32_t r, utf8proc_int32_t* out, size_t cap) {
  // ASCII and the unified Han ideographs fold to themselves; asking utf8proc costs far more.
  if (r < 0x80) {
    out[0] = FoldAscii(static_cast<unsigned char>(r));
    return 1;
  }
  if (r >= 0x4E00 && r <= 0x9FFF) {
    out[0] = static_cast<utf8proc_int32_t>(r);
    return 1;
  }
  utf8proc_int32_t boundclass = 0;
  const auto n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(r), out, static_cast<utf8proc_ssize_t>(cap),
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD), &boundclass);
  if (n <= 0 || static_cast<size_t>(n) > cap) {
    out[0] = static_cast<utf8proc_int32_t>(r);
    return 1;
  }
  return static_cast<size_t>(n);
}

constexpr size_t kFoldCap = 32;  // longer than any one character's decomposition

// Up to `size` bytes from `from` on, ended on a character boundary and trimmed.
std::string WindowAt(std::string_view text, size_t from, size_t to) {
  from = RuneStart(text, std::min(text.size(), from));
  to = std::max(from, RuneStart(text, std::min(text.size(), to)));
  return std::string(base::TrimSpace(text.substr(from, to - from)));
}

// The first `max_runes` characters, "..." behind them when the text is longer.
std::string Head(std::string_view text, size_t max_runes) {
  std::string head = base::TruncateRunes(text, max_runes);
  if (head.size() < text.size()) head += "...";
  return head;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> FindFolded(std::string_view text, std::string_view needle) {
  std::vector<utf8proc_int32_t> want;
  utf8proc_int32_t buf[kFoldCap];
  for (size_t i = 0; i < needle.size();) {
    size_t w = 0;
    const size_t n = FoldRune(base::DecodeRune(needle, i, &w), buf, kFoldCap);
    want.insert(want.end(), buf, buf + n);
    i += w;
  }
  if (want.empty()) return std::pair<size_t, size_t>{0, 0};
  for (size_t i = 0; i < text.size();) {
    // An ASCII byte that cannot start the match is passed over without decoding.
    if (const auto c = static_cast<unsigned char>(text[i]); c < 0x80 && FoldAscii(c) != want[0]) {
      ++i;
      continue;
    }
    size_t w = 0;
    base::DecodeRune(text, i, &w);
    size_t j = i, k = 0;
    while (k < want.size() && j < text.size()) {
      size_t wj = 0;
      const size_t n = FoldRune(base::DecodeRune(text, j, &wj), buf, kFoldCap);
      if (k + n > want.size() || !std::equal(buf, buf + n, want.begin() + static_cast<std::ptrdiff_t>(k))) break;
      k += n;
      j += wj;
    }
    if (k == want.size()) return std::pair<size_t, size_t>{i, j};
    i += w;
  }
  return std::nullopt;
}

std::string SnippetWindow(std::string_view field, std::span<const std::string> needles, size_t before, size_t after,
                          size_t max_runes) {
  for (const std::string& needle : needles) {
    // The window is taken in the field itself: folding may change a character's length (the
    // Kelvin sign is three bytes, its lower case one), so positions in a folded copy drift.
    if (auto hit = FindFolded(field, needle)) {
      return WindowAt(field, hit->first >= before ? hit->first - before : 0, hit->second + after);
    }
  }
  return Head(field, max_runes);
}

std::string SnippetWindow(std::string_view field, std::string_view query, size_t before, size_t after,
                          size_t max_runes) {
  const std::string needle(query);
  return SnippetWindow(field, std::span<const std::string>(&needle, 1), before, after, max_runes);
}

std::string Snippet(std::string_view query, std::string_view abstract, std::string_view content_text) {
  if (!base::IsBlank(abstract)) return SnippetWindow(abstract, query, 60, 120, 180);
  if (!base::IsBlank(content_text)) return SnippetWindow(content_text, query, 60, 120, 180);
  return "";
}

std::string SnippetText(std::string_view raw, std::string_view query, size_t size) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return "";
  if (auto hit = FindFolded(text, query)) {
    const size_t from = hit->first >= size / 3 ? hit->first - size / 3 : 0;
    return WindowAt(text, from, RuneStart(text, std::min(text.size(), from)) + size);
  }
  return Head(text, size);
}

Status CheckPaperID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return Err("invalid paper id {}: it must name one folder", base::Quote(id));
  }
  return Ok();
}

Result<std::string> StoredFileName(std::string_view name) {
  std::string_view base = name;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string_view::npos) {
    return Err("invalid file name {}", base::Quote(name));
  }
  return FitFileName(base);
}

std::string CutFileStem(std::string_view stem, size_t room) {
  if (stem.size() <= room) return std::string(stem);
  std::string_view cut = base::CutBytesAtRune(stem, room);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.remove_suffix(1);
  return std::string(cut);
}

std::string FitFileName(std::string_view name) {
  if (name.size() <= kMaxStoredNameBytes) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16) dot = name.size();
  const std::string_view ext = name.substr(dot);
  return CutFileStem(name.substr(0, dot), kMaxStoredNameBytes - ext.size()) + std::string(ext);
}

std::string WithoutFolder(std::string_view text, const std::filesystem::path& folder) {
  std::string dir = folder.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir == "/") return std::string(text);
  return base::ReplaceAll(std::string(text), dir, "文献目录");
}

std::string NormalizeNoteKind(std::string_view kind) {
  return base::ToLower(base::TrimSpace(kind)) == "annotation" ? "annotation" : "note";
}

std::string EncodeNoteMarkdown(const NoteFields& note) {
  base::Json header = base::Json::object();
  if (!note.kind.empty() && note.kind != "note") header["kind"] = note.kind;
  if (!note.sourceText.empty()) header["sourceText"] = note.sourceText;
  if (!note.location.empty()) header["location"] = note.location;
  if (header.empty()) return note.markdown;
  // "<", ">" and "&" occur only inside JSON strings here: escaping them keeps any value from
  // closing the comment.
  std::string json = base::DumpJsonSorted(header);
  std::string escaped;
  for (char c : json) {
    switch (c) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped += c;
    }
  }
  return "<!-- literature-note " + escaped + " -->\n" + note.markdown;
}

NoteFields DecodeNoteMarkdown(std::string_view stored) {
  static constexpr std::string_view kPrefix = "<!-- literature-note ";
  NoteFields out;
  std::string_view s = base::TrimSpace(stored);
  out.markdown = std::string(s);
  if (!s.starts_with(kPrefix)) return out;
  const size_t end = s.find("-->");
  if (end == std::string_view::npos) return out;
  // The prefix's trailing blank and the "-->" may overlap in a short header; treat that as none.
  std::string_view header = end >= kPrefix.size() ? s.substr(kPrefix.size(), end - kPrefix.size()) : "";
  if (auto parsed = base::ParseJson(base::TrimSpace(header)); parsed && parsed->is_object()) {
    bool all_text = true;
    for (const auto& [k, v] : parsed->items()) all_text = all_text && v.is_string();
    if (all_text) {
      out.kind = NormalizeNoteKind(parsed->value("kind", ""));
      out.sourceText = std::string(base::TrimSpace(parsed->value("sourceText", "")));
      out.location = std::string(base::TrimSpace(parsed->value("location", "")));
    }
  }
  out.markdown = std::string(base::TrimSpace(s.substr(end + 3)));
  return out;
}

std::string NoteTimeText(int64_t unix_ms) {
  const std::string whole = base::FormatRFC3339UTC(base::FromUnixMilli(unix_ms - ((unix_ms % 1000) + 1000) % 1000));
  const int64_t ms = ((unix_ms % 1000) + 1000) % 1000;
  if (ms == 0) return whole;
  std::string frac = fmt::format("{:03d}", ms);
  while (frac.back() == '0') frac.pop_back();
  return whole.substr(0, whole.size() - 1) + "." + frac + "Z";
}

int64_t TimeTextMillis(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return 0;
  if (auto t = base::ParseRFC3339(s)) return base::UnixMilli(*t);
  // "YYYY-MM-DD HH:MM:SS" without a zone: UTC.
  if (s.size() == 19 && s[10] == ' ') {
    std::string iso(s);
    iso[10] = 'T';
    iso += 'Z';
    if (auto t = base::ParseRFC3339(iso)) return base::UnixMilli(*t);
  }
  return 0;
}

std::string_view WithoutPageStamp(std::string_view line, bool& stamped) {
  static constexpr std::string_view kPageStamps[] = {"[OCR-METADATA-ONLY page-header]",
                                                      "[OCR-METADATA-ONLY page-footer]"};
  line = base::TrimSpace(line);
  stamped = false;
  for (std::string_view marker : kPageStamps) {
    if (line.starts_with(marker)) {
      line = base::TrimSpace(line.substr(marker.size()));
      stamped = true;
    }
  }
  return line;
}

}  // namespace kelvanto::literature
