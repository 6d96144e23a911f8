#include "base/secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::base {

namespace {

static_assert(kSecretPieceBytes == sizeof(uint64_t), "pieces are compared as one machine word");

uint64_t PieceAt(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A polynomial hash of a run of bytes (modulo 2^64), rolled along a text one byte at a time
// to find the values of one length at every place in one pass. Equal hashes are compared.
constexpr uint64_t kRollingBase = 1099511628211ULL;

uint64_t RollingHash(std::string_view s) {
  uint64_t h = 0;
  for (unsigned char c : s) h = h * kRollingBase + c;
  return h;
}

// kRollingBase to the power `len`: the weight of the byte that leaves a run of that length.
uint64_t RollingPower(size_t len) {
  uint64_t p = 1;
  for (size_t i = 0; i < len; ++i) p *= kRollingBase;
  return p;
}

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A reading of (a part of) the text: its bytes, each with the range of the text's bytes it
// was read from.
struct Reading {
  std::string bytes;
  std::vector<uint32_t> from, to;

  void Reserve(size_t n) {
    bytes.reserve(n);
    from.reserve(n);
    to.reserve(n);
  }
  void Add(char c, uint32_t f, uint32_t t) {
    bytes += c;
    from.push_back(f);
    to.push_back(t);
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hex digits at `at`, or -1.
long HexRun(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  long v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The named entities a peer's page or encoder may use for the bytes of a key or an address.
constexpr std::pair<std::string_view, char> kEntities[] = {
    {"amp", '&'},    {"lt", '<'},      {"gt", '>'},     {"quot", '"'},   {"apos", '\''},  {"sol", '/'},
    {"bsol", '\\'},  {"colon", ':'},   {"equals", '='}, {"plus", '+'},   {"percnt", '%'}, {"num", '#'},
    {"excl", '!'},   {"quest", '?'},   {"lowbar", '_'}, {"period", '.'}, {"comma", ','},  {"semi", ';'},
    {"dollar", '$'}, {"commat", '@'},  {"lpar", '('},   {"rpar", ')'},   {"ast", '*'},    {"hyphen", '-'},
    {"Tab", '\t'},   {"NewLine", '\n'}, {"nbsp", ' '},
};

// An escape at `at` of `s`: the code point it stands for and its length; nullopt when none
// starts there.
std::optional<std::pair<char32_t, size_t>> EscapeAt(std::string_view s, size_t at) {
  const char c = s[at];
  if (c == '%') {
    const long v = HexRun(s, at + 1, 2);
    if (v >= 0) return std::pair{static_cast<char32_t>(v), size_t{3}};
    return std::nullopt;
  }
  if (c == '\\' && at + 1 < s.size()) {
    switch (s[at + 1]) {
      case '/': case '\\': case '"': case '\'': return std::pair{static_cast<char32_t>(s[at + 1]), size_t{2}};
      case 'n': return std::pair{U'\n', size_t{2}};
      case 'r': return std::pair{U'\r', size_t{2}};
      case 't': return std::pair{U'\t', size_t{2}};
      case 'b': return std::pair{U'\b', size_t{2}};
      case 'f': return std::pair{U'\f', size_t{2}};
      case 'u': break;
      default: return std::nullopt;
    }
    const long hi = HexRun(s, at + 2, 4);
    if (hi < 0) return std::nullopt;
    if (hi >= 0xD800 && hi < 0xDC00 && s.substr(at + 6, 2) == "\\u") {
      const long lo = HexRun(s, at + 8, 4);
      if (lo >= 0xDC00 && lo < 0xE000) return std::pair{static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)), size_t{12}};
    }
    if (hi >= 0xD800 && hi < 0xE000) return std::nullopt;
    return std::pair{static_cast<char32_t>(hi), size_t{6}};
  }
  if (c == '&') {
    // The longest entity read is "&#x10FFFF;".
    const size_t semi = s.substr(at + 1, 9).find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = s.substr(at + 1, semi);
    const size_t len = semi + 2;
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      long v = 0;
      for (char d : digits) {
        const int x = hex ? HexDigit(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (x < 0) return std::nullopt;
        v = v * (hex ? 16 : 10) + x;
      }
      if (v <= 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
      return std::pair{static_cast<char32_t>(v), len};
    }
    for (const auto& [entity, byte] : kEntities) {
      if (name == entity) return std::pair{static_cast<char32_t>(byte), len};
    }
  }
  return std::nullopt;
}

// The escapes of one kind, each told by the byte it begins with: JSON's backslash escapes,
// percent-encoding, HTML's character references.
constexpr char kEscapeKinds[] = {'\\', '%', '&'};

// One layer of the escapes of one kind (`lead`, one of kEscapeKinds) undone; false when there
// was none. Kinds are undone one at a time: a secret that holds a backslash and a "%41" is
// echoed inside JSON as "\\" and "%41", and only the JSON layer undone alone gives it back.
bool Unescape(const Reading& in, char lead, Reading& out) {
  const std::string_view s = in.bytes;
  if (s.find(lead) == std::string_view::npos) return false;
  out.Reserve(s.size());
  bool changed = false;
  std::string rune;
  for (size_t i = 0; i < s.size();) {
    const auto esc = s[i] == lead ? EscapeAt(s, i) : std::nullopt;
    if (!esc) {
      out.Add(s[i], in.from[i], in.to[i]);
      ++i;
      continue;
    }
    changed = true;
    rune.clear();
    // %XX is a byte; the other escapes stand for a character.
    if (s[i] == '%') {
      rune += static_cast<char>(esc->first);
    } else {
      AppendRune(rune, esc->first);
    }
    for (char b : rune) out.Add(b, in.from[i], in.to[i + esc->second - 1]);
    i += esc->second;
  }
  return changed;
}

Reading WithoutBlanks(const Reading& in) {
  Reading out;
  out.Reserve(in.bytes.size());
  for (size_t i = 0; i < in.bytes.size(); ++i) {
    if (!IsBlankByte(in.bytes[i])) out.Add(in.bytes[i], in.from[i], in.to[i]);
  }
  return out;
}

// Layers of escapes undone on top of the text as written: encoders nest (a JSON string of a
// percent-encoded address), rarely deeper.
constexpr int kMaxUnescapes = 3;

// Calls `both` with `layer` and each reading under it: every sequence of up to `depth` layers
// of one kind of escapes undone at a time, in any order (a value percent-encoded, then
// written in JSON, is read back JSON first; one written in JSON, then percent-encoded, the
// other way round). A kind the reading holds none of adds nothing.
template <class F>
void EachUnescaping(const Reading& layer, int depth, F&& both) {
  both(layer);
  if (depth == 0) return;
  for (char lead : kEscapeKinds) {
    Reading next;
    if (Unescape(layer, lead, next)) EachUnescaping(next, depth - 1, both);
  }
}

// Calls `read` with each reading of text[lo, hi), positions counted from the text's start:
// with blanks as they stand (`kept`) and/or with blanks left out (`left_out`), and a flag
// telling which.
template <class F>
void EachReading(std::string_view text, size_t lo, size_t hi, bool kept, bool left_out, F&& read) {
  Reading layer;
  layer.bytes.assign(text.substr(lo, hi - lo));
  layer.from.resize(hi - lo);
  layer.to.resize(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    layer.from[i - lo] = static_cast<uint32_t>(i);
    layer.to[i - lo] = static_cast<uint32_t>(i + 1);
  }
  auto both = [&](const Reading& r) {
    if (kept) read(r, /*blanks_kept=*/true);
    if (left_out) read(WithoutBlanks(r), /*blanks_kept=*/false);
  };
  EachUnescaping(layer, kMaxUnescapes, both);
}

// Texts are read in windows of this size, overlapping by kWindowOverlap: a spelling longer
// than the overlap (a secret with a long run of blanks inside) is not looked for across two.
constexpr size_t kWindowBytes = 1 << 20;
constexpr size_t kWindowOverlap = 16 << 10;

// The mark is made of a byte no secret holds, so that it cannot spell a secret together with
// the text beside it, nor an escape that would read as one: "x" as a rule, another printable
// byte when a secret holds an "x"; none when secrets hold every such byte. A quote is never
// used: the mark lands inside JSON strings, which it must leave whole as they stand.
std::string MarkFor(const bool (&held)[256]) {
  auto usable = [&](unsigned char c) {
    return !held[c] && HexDigit(static_cast<char>(c)) < 0 && c != '%' && c != '\\' && c != '&' && c != '#' &&
           c != ';' && c != '"';
  };
  if (usable(static_cast<unsigned char>(kMaskedText[0]))) return std::string(kMaskedText);
  for (unsigned char c = '!'; c <= '~'; ++c) {
    if (usable(c)) return std::string(kMaskedText.size(), static_cast<char>(c));
  }
  return {};
}

bool IsSchemeWord(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Whether a value is long and random enough to be a credential, so that it is also looked for
// across blanks and line breaks (a key folded over lines, spaced out): ordinary words and
// settings ("production", "/home/user", "3000") spread over a sentence would be found
// everywhere.
bool SpansBlanks(std::string_view value) {
  // A value with blanks of its own ("Bearer t", a passphrase) is found as it stands; a header's
  // credential is kept apart from its scheme word as well.
  if (std::any_of(value.begin(), value.end(), IsBlankByte)) return false;
  const std::string_view v = value;
  bool lower = false, upper = false, digit = false;
  bool seen[256] = {};
  size_t distinct = 0;
  for (unsigned char c : v) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    if (!seen[c]) {
      seen[c] = true;
      ++distinct;
    }
  }
  if (distinct < 6) return false;
  return (v.size() >= 8 && (lower || upper) && digit) || (v.size() >= 16 && lower && upper);
}

}  // namespace

void SecretMask::Needles::Add(const std::string& needle, bool pieced) {
  // A value with blanks of its own ("Bearer t", a passphrase) is found whole: its pieces
  // would take in the words beside an echo of its parts ("for t" of "Bearer t"), which are
  // secrets of their own when they are credentials. So is one that does not read as generated
  // (a class's name, words): its pieces stand in ordinary text.
  if (!pieced || needle.size() < kSecretPieceBytes || std::any_of(needle.begin(), needle.end(), IsBlankByte)) {
    std::vector<uint32_t>& same = whole_by_length[needle.size()][RollingHash(needle)];
    for (uint32_t k : same) {
      if (whole[k] == needle) return;
    }
    same.push_back(static_cast<uint32_t>(whole.size()));
    whole.push_back(needle);
    return;
  }
  for (size_t i = 0; i + kSecretPieceBytes <= needle.size(); ++i) pieces.insert(PieceAt(needle.data() + i));
}

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
  bool held[256] = {};
  auto add = [&](std::string needle, bool spans, bool pieced) {
    if (needle.size() < kMinSecretBytes) return;
    any_ = true;
    // An escape takes at most 12 bytes for one it stands for (a JSON surrogate pair).
    reach_ = std::max(reach_, needle.size() * 12);
    (spans ? unspaced_ : spaced_).Add(needle, pieced);
  };
  for (const std::string& s : secrets) {
    if (s.size() < kMinSecretBytes) continue;
    for (unsigned char c : s) held[c] = true;
    const bool spans = SpansBlanks(s);
    const bool pieced = HidesItsPieces(s);
    add(s, spans, pieced);
    for (std::string& b : Base64Spellings(s)) add(std::move(b), spans, pieced);
  }
  mark_ = MarkFor(held);
}

std::vector<char> SecretMask::Hidden(std::string_view text) const {
  std::vector<char> hidden(text.size(), 0);
  auto find = [&](const Reading& r, bool blanks_kept) {
    const Needles& n = blanks_kept ? spaced_ : unspaced_;
    const std::string_view b = r.bytes;
    auto mark = [&](size_t at, size_t len) {
      std::fill(hidden.begin() + r.from[at], hidden.begin() + r.to[at + len - 1], 1);
    };
    for (const auto& [len, by_hash] : n.whole_by_length) {
      if (len > b.size()) break;
      const uint64_t high = RollingPower(len);
      uint64_t h = RollingHash(b.substr(0, len));
      for (size_t at = 0;; ++at) {
        if (const auto it = by_hash.find(h); it != by_hash.end()) {
          for (uint32_t k : it->second) {
            if (b.compare(at, len, n.whole[k]) == 0) mark(at, len);
          }
        }
        if (at + len == b.size()) break;
        h = h * kRollingBase + static_cast<unsigned char>(b[at + len]) - high * static_cast<unsigned char>(b[at]);
      }
    }
    if (n.pieces.empty()) return;
    for (size_t i = 0; i + kSecretPieceBytes <= b.size(); ++i) {
      if (n.pieces.contains(PieceAt(b.data() + i))) mark(i, kSecretPieceBytes);
    }
  };
  const bool kept = !spaced_.empty(), left_out = !unspaced_.empty();
  for (size_t lo = 0;; lo += kWindowBytes) {
    const size_t from = lo > kWindowOverlap ? lo - kWindowOverlap : 0;
    const size_t to = std::min(text.size(), lo + kWindowBytes + kWindowOverlap);
    EachReading(text, from, to, kept, left_out, find);
    if (to == text.size()) break;
  }
  return hidden;
}

namespace {

// The text with each run of bytes flagged in `hidden` replaced by the mark.
std::string MarkRuns(std::string_view text, const char* hidden, std::string_view mark) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out += text[i++];
      continue;
    }
    out += mark;
    while (i < text.size() && hidden[i]) ++i;
  }
  return out;
}

bool AnyHidden(const char* hidden, size_t from, size_t to) { return std::find(hidden + from, hidden + to, 1) != hidden + to; }

// One token of compact JSON: a string with its quotes ('s'), a number or a literal ('v'), or a
// byte of structure ('p').
struct JsonToken {
  size_t begin, end;
  char kind;
};

std::vector<JsonToken> JsonTokens(std::string_view json) {
  constexpr std::string_view kStructure = "{}[]:, \t\n\r";
  std::vector<JsonToken> out;
  for (size_t i = 0; i < json.size();) {
    size_t end = i + 1;
    char kind = 'p';
    if (json[i] == '"') {
      kind = 's';
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, json.size());
    } else if (kStructure.find(json[i]) == std::string_view::npos) {
      kind = 'v';
      while (end < json.size() && json[end] != '"' && kStructure.find(json[end]) == std::string_view::npos) ++end;
    }
    out.push_back({i, end, kind});
    i = end;
  }
  return out;
}

// The bytes of the character or escape at `at` of a JSON string's content.
size_t UnitBytes(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == '\\') return at + 1 < s.size() && s[at + 1] == 'u' ? 6 : 2;
  return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// Compact JSON with the bytes flagged in `hidden` marked, and still JSON: inside a string each
// run of characters or escapes with a hidden byte becomes the mark; a number or literal with
// one becomes the mark as a string. A quote or a byte of structure cannot be marked: the
// character of the string, or the value, beside it is marked instead.
std::string MarkJson(std::string_view json, const std::vector<JsonToken>& tokens, const char* hidden,
                     std::string_view mark) {
  const size_t n = tokens.size();
  std::vector<char> first(n, 0), last(n, 0);  // mark a string's first or last character
  // The value token before and after each token.
  std::vector<size_t> before(n, n), after(n, n);
  for (size_t k = 1; k < n; ++k) before[k] = tokens[k - 1].kind != 'p' ? k - 1 : before[k - 1];
  for (size_t k = n - 1; k-- > 0;) after[k] = tokens[k + 1].kind != 'p' ? k + 1 : after[k + 1];
  for (size_t k = 0; k < n; ++k) {
    const JsonToken& t = tokens[k];
    if (t.kind == 's') {
      first[k] = first[k] || hidden[t.begin];
      last[k] = last[k] || hidden[t.end - 1];
    } else if (t.kind == 'p' && hidden[t.begin]) {
      if (before[k] < n) last[before[k]] = 1;
      if (after[k] < n) first[after[k]] = 1;
    }
  }
  std::string out;
  out.reserve(json.size());
  for (size_t k = 0; k < n; ++k) {
    const JsonToken& t = tokens[k];
    const std::string_view token = json.substr(t.begin, t.end - t.begin);
    if (t.kind == 'p' || (t.kind == 'v' && !first[k] && !last[k] && !AnyHidden(hidden, t.begin, t.end))) {
      out += token;
      continue;
    }
    out += '"';
    if (t.kind == 'v' || t.end - t.begin < 2) {
      out += mark;
      out += '"';
      continue;
    }
    const size_t from = t.begin + 1, to = t.end - 1;
    if (from == to && (first[k] || last[k])) out += mark;
    bool in_run = false;
    for (size_t u = from; u < to;) {
      const size_t len = std::min(UnitBytes(json, u), to - u);
      const bool hide = AnyHidden(hidden, u, u + len) || (u == from && first[k]) || (u + len == to && last[k]);
      if (hide && !in_run) out += mark;
      if (!hide) out += json.substr(u, len);
      in_run = hide;
      u += len;
    }
    out += '"';
  }
  return out;
}

// Rounds of marking a JSON text in context before it stands whole as the mark.
constexpr int kJsonRounds = 3;

}  // namespace

std::string SecretMask::MaskFlat(std::string_view text) const {
  if (!any_) return std::string(text);
  const std::vector<char> hidden = Hidden(text);
  // No byte is left to mark with: nothing of a text that holds a secret can be shown.
  if (mark_.empty()) return std::find(hidden.begin(), hidden.end(), 1) == hidden.end() ? std::string(text) : std::string(kMaskedText);
  return MarkRuns(text, hidden.data(), mark_);
}

std::string SecretMask::MaskJsonText(std::string_view prefix, std::string_view json, std::string_view flat) const {
  const std::string_view mark = mark_.empty() ? kMaskedText : std::string_view(mark_);
  std::string head(prefix), body(json);
  for (int round = 0;; ++round) {
    const std::string text = head + body;
    const std::vector<char> hidden = Hidden(text);
    if (std::find(hidden.begin(), hidden.end(), 1) == hidden.end()) return text;
    if (round == kJsonRounds) break;
    const std::vector<JsonToken> tokens = JsonTokens(body);
    const char* in_body = hidden.data() + head.size();
    if (round > 0) {
      // What shows of a secret across values: the bytes that spell it, marked where they stand.
      head = MarkRuns(head, hidden.data(), mark);
      body = MarkJson(body, tokens, in_body, mark);
      continue;
    }
    // First each value that holds a hidden byte (or stands beside one) is masked as a text of
    // its own, as it would be anywhere: the fewest bytes go, and a string that holds JSON keeps it.
    head = MaskFlat(head);
    std::string next;
    next.reserve(body.size());
    for (const JsonToken& t : tokens) {
      const std::string_view token = std::string_view(body).substr(t.begin, t.end - t.begin);
      const bool near = AnyHidden(in_body, t.begin > 0 ? t.begin - 1 : 0, std::min(body.size(), t.end + 1));
      if (t.kind == 'p' || !near) {
        next += token;
      } else if (t.kind == 'v') {
        next += MaskFlat(token) == token ? std::string(token) : "\"" + std::string(mark) + "\"";
      } else if (auto value = ParseJson(token); value && value->is_string()) {
        const std::string& content = value->get_ref<const std::string&>();
        const std::string masked = Mask(content);
        next += masked == content ? std::string(token) : DumpJson(Json(masked));
      } else {
        next += token;
      }
    }
    body = std::move(next);
  }
  // Still spelled across its structure: the JSON stands whole as the mark.
  std::string whole = MaskFlat(prefix) + "\"" + std::string(mark) + "\"";
  if (MaskFlat(whole) == whole) return whole;
  return std::string(flat);
}

namespace {

// Where a JSON object or array that runs to the end of the text begins (the whole text, or the
// part after a prefix such as "tool error: "); npos when none does. Only the first few
// candidates are tried: each try parses the rest of the text.
size_t JsonTailAt(std::string_view text) {
  constexpr int kTries = 4;
  int tries = 0;
  for (size_t at = text.find_first_of("{["); at != std::string_view::npos && tries < kTries;
       at = text.find_first_of("{[", at + 1), ++tries) {
    if (ParseJson(text.substr(at))) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string SecretMask::Mask(std::string_view text) const {
  std::string out = MaskFlat(text);
  if (out.size() == text.size() && out == text) return out;
  // A JSON text (or one that ends in JSON after a prefix) stays JSON for whoever reads it next:
  // when masking it whole broke the JSON (a mark in place of a number, a run of hidden bytes
  // over a quote or over its structure), the JSON is written compact and masked value by value.
  const size_t at = JsonTailAt(text);
  if (at == std::string_view::npos || JsonTailAt(out) != std::string_view::npos) return out;
  return MaskJsonText(text.substr(0, at), DumpJson(*ParseJson(text.substr(at))), out);
}

Error SecretMask::Mask(const Error& err) const { return Error(Mask(err.text()), err.kind()); }

size_t SecretMask::SafeCut(std::string_view text, size_t want) const {
  want = std::min(want, text.size());
  if (!any_) return want;
  const std::vector<char> hidden = Hidden(text);
  while (want > 0 && want < text.size() && hidden[want - 1] && hidden[want]) --want;
  return want;
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  return SecretMask(secrets).Mask(text);
}
Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets) { return SecretMask(secrets).Mask(err); }
size_t MaskSafeCut(std::string_view text, const std::vector<std::string>& secrets, size_t want) {
  return SecretMask(secrets).SafeCut(text, want);
}
std::string MaskSecrets(std::string_view text, const SecretMask& mask) { return mask.Mask(text); }
Error MaskSecrets(const Error& err, const SecretMask& mask) { return mask.Mask(err); }
size_t MaskSafeCut(std::string_view text, const SecretMask& mask, size_t want) { return mask.SafeCut(text, want); }

std::vector<std::string> TextReadings(std::string_view text, bool blanks_kept) {
  std::vector<std::string> out;
  EachReading(text, 0, text.size(), blanks_kept, !blanks_kept, [&](const Reading& r, bool) { out.push_back(r.bytes); });
  return out;
}

bool SpansBlanksWhenMasked(std::string_view value) { return SpansBlanks(value); }

std::vector<std::string> Base64Spellings(std::string_view secret) {
  std::vector<std::string> out{Base64Encode(secret)};
  // Inside a longer text (a Basic credential "user:" + secret) the secret starts at any of
  // three alignments; the characters whose six bits all come from its bytes spell it there,
  // whatever stands before and after it.
  for (size_t k = 0; k < 3; ++k) {
    std::string shifted(k, '\0');
    shifted += secret;
    const std::string enc = Base64Encode(shifted);
    const size_t lead = (8 * k + 5) / 6;           // the first character without a byte before it
    const size_t tail = (8 * shifted.size()) / 6;  // ... and the end of those without one after
    if (tail > lead && tail - lead >= kSecretPieceBytes) {
      std::string middle = enc.substr(lead, tail - lead);
      if (std::find(out.begin(), out.end(), middle) == out.end()) out.push_back(std::move(middle));
    }
  }
  return out;
}

void SecretSet::Keep(std::string value) {
  if (value.size() < kMinSecretBytes) return;
  if (!kept_.insert(value).second) return;
  values_.push_back(std::move(value));
}

SecretSet& SecretSet::Value(std::string_view value) {
  const std::string_view t = TrimSpace(value);
  Keep(std::string(t));
  Keep(PercentDecodeLenient(t));
  Keep(PercentDecodeLenient(t, /*plus_is_space=*/true));
  return *this;
}

SecretSet& SecretSet::Header(std::string_view value) {
  Value(value);
  const std::string_view t = TrimSpace(value);
  const size_t sp = t.find_first_of(" \t");
  if (sp == std::string_view::npos || !IsSchemeWord(t.substr(0, sp))) return *this;
  const std::string_view token = TrimSpace(t.substr(sp + 1));
  Value(token);
  if (std::string decoded; EqualFold(t.substr(0, sp), "basic") && Base64Decode(token, &decoded)) {
    // The password; the user name only when no password follows it (a key sent as the user).
    // A user name is no secret, and hiding one would hide the same name wherever it stands.
    const size_t colon = decoded.find(':');
    const std::string_view user = std::string_view(decoded).substr(0, colon);
    const std::string_view password = colon == std::string::npos ? std::string_view() : std::string_view(decoded).substr(colon + 1);
    Value(password.empty() ? user : password);
  }
  return *this;
}

SecretSet& SecretSet::URL(std::string_view url) {
  // Of the user information, the password, and the user name only when no password follows it.
  const std::string info = URLUserInfo(url);
  const size_t colon = info.find(':');
  for (const std::string& piece : URLSecrets(url)) {
    if (colon == std::string::npos || (piece != info && piece != std::string_view(info).substr(0, colon))) Value(piece);
  }
  if (!info.empty()) {
    // Clients send the user information decoded, as a Basic credential.
    Keep(Base64Encode(PercentDecodeLenient(info)));
    Keep(Base64Encode(info));
  }
  return *this;
}

SecretSet& SecretSet::Add(const SecretSet& other) {
  for (const std::string& v : other.values_) Keep(v);
  return *this;
}

}  // namespace kelvanto::base
