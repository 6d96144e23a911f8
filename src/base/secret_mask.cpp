#include "base/secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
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

// One layer of escapes undone; false when there was none.
bool Unescape(const Reading& in, Reading& out) {
  const std::string_view s = in.bytes;
  if (s.find_first_of("%\\&") == std::string_view::npos) return false;
  out.Reserve(s.size());
  bool changed = false;
  std::string rune;
  for (size_t i = 0; i < s.size();) {
    const auto esc = (s[i] == '%' || s[i] == '\\' || s[i] == '&') ? EscapeAt(s, i) : std::nullopt;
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
  both(layer);
  for (int n = 0; n < kMaxUnescapes; ++n) {
    Reading next;
    if (!Unescape(layer, next)) return;
    both(next);
    layer = std::move(next);
  }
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

void SecretMask::Needles::Add(const std::string& needle) {
  // A value with blanks of its own ("Bearer t", a passphrase) is found whole: its pieces
  // would take in the words beside an echo of its parts ("for t" of "Bearer t"), which are
  // secrets of their own when they are credentials.
  if (needle.size() < kSecretPieceBytes || std::any_of(needle.begin(), needle.end(), IsBlankByte)) {
    if (std::find(whole.begin(), whole.end(), needle) == whole.end()) whole.push_back(needle);
    return;
  }
  for (size_t i = 0; i + kSecretPieceBytes <= needle.size(); ++i) pieces.insert(PieceAt(needle.data() + i));
}

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
  bool held[256] = {};
  auto add = [&](std::string needle, bool spans) {
    if (needle.size() < kMinSecretBytes) return;
    any_ = true;
    // An escape takes at most 12 bytes for one it stands for (a JSON surrogate pair).
    reach_ = std::max(reach_, needle.size() * 12);
    (spans ? unspaced_ : spaced_).Add(needle);
  };
  for (const std::string& s : secrets) {
    if (s.size() < kMinSecretBytes) continue;
    for (unsigned char c : s) held[c] = true;
    const bool spans = SpansBlanks(s);
    add(s, spans);
    for (std::string& b : Base64Spellings(s)) add(std::move(b), spans);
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
    for (std::string_view s : n.whole) {
      for (size_t at = b.find(s); at != std::string_view::npos; at = b.find(s, at + 1)) mark(at, s.size());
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

std::string SecretMask::MaskFlat(std::string_view text) const {
  if (!any_) return std::string(text);
  const std::vector<char> hidden = Hidden(text);
  // No byte is left to mark with: nothing of a text that holds a secret can be shown.
  if (mark_.empty()) return std::find(hidden.begin(), hidden.end(), 1) == hidden.end() ? std::string(text) : std::string(kMaskedText);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out += text[i++];
      continue;
    }
    out += mark_;
    while (i < text.size() && hidden[i]) ++i;
  }
  return out;
}

void SecretMask::MaskJson(Json& value) const {
  if (value.is_string()) {
    value = Mask(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (Json& item : value) MaskJson(item);
  } else if (value.is_object()) {
    Json out = Json::object();
    for (auto& [key, item] : value.items()) {
      MaskJson(item);
      out[Mask(key)] = std::move(item);
    }
    value = std::move(out);
  } else if (!value.is_null()) {
    // A number or a literal that spells a secret becomes the mark, as a string.
    const std::string written = DumpJson(value);
    if (MaskFlat(written) != written) value = mark_.empty() ? std::string(kMaskedText) : mark_;
  }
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
  // over a quote), the JSON is masked value by value instead.
  const size_t at = JsonTailAt(text);
  if (at == std::string_view::npos || JsonTailAt(out) != std::string_view::npos) return out;
  Json doc = *ParseJson(text.substr(at));
  MaskJson(doc);
  std::string parts = MaskFlat(text.substr(0, at)) + DumpJson(doc);
  // A secret that began in the prefix and ran into the JSON would show in the parts: then
  // the whole is masked as one text after all.
  if (MaskFlat(parts) != parts) return out;
  return parts;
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
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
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
    Value(decoded);
    if (const size_t colon = decoded.find(':'); colon != std::string::npos) {
      Value(std::string_view(decoded).substr(0, colon));
      Value(std::string_view(decoded).substr(colon + 1));
    }
  }
  return *this;
}

SecretSet& SecretSet::URL(std::string_view url) {
  for (const std::string& piece : URLSecrets(url)) Value(piece);
  if (const std::string info = URLUserInfo(url); !info.empty()) {
    // Clients send the user information decoded, as a Basic credential.
    Keep(Base64Encode(PercentDecodeLenient(info)));
    Keep(Base64Encode(info));
  }
  return *this;
}

namespace {

// The words of a configured name: split at every byte that is no letter or digit and where a
// lower-case letter meets an upper-case one ("apiKey", "X-Api-Key", "OPENAI_API_KEY").
std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  char prev = 0;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool hump = c >= 'A' && c <= 'Z' && prev >= 'a' && prev <= 'z';
    if ((!alnum || hump) && !word.empty()) words.push_back(std::move(word)), word.clear();
    if (alnum) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    prev = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

namespace {

bool AnyOf(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Whether the word at `i` of a name names a credential: a key (but a key of a record, a map
// or a shortcut), token, secret, password, pass, auth, cookie ... alone or ending a word
// ("APIKEY", "PGPASS"), or a session or its id.
bool IsCredentialWord(const std::vector<std::string>& words, size_t i) {
  const std::string_view w = words[i];
  const std::string_view before = i > 0 ? std::string_view(words[i - 1]) : std::string_view();
  // A session id in an address is a bearer credential ("session", "sessionId", "session_id").
  if (w == "session" || w == "sessionid") return true;
  if (w == "pwd") return words.size() > 1;  // alone, it is the shell's working folder
  if (w.ends_with("key") || w.ends_with("keys")) {
    return !AnyOf(before, {"sort", "primary", "foreign", "partition", "routing", "cache", "index", "group", "hot",
                           "shortcut", "public", "idempotency", "lookup", "hash", "join"}) &&
           !AnyOf(w, {"monkey", "hockey", "turkey", "whiskey", "jockey", "donkey", "hotkey", "turnkey"});
  }
  static constexpr std::string_view kEndings[] = {
      "token",  "tokens", "secret", "secrets",       "password", "passwords", "passwd",      "passphrase",
      "pass",   "auth",   "authorization", "cookie", "cookies",  "credential", "credentials", "signature",
  };
  for (std::string_view e : kEndings) {
    if (w.ends_with(e)) return w != "bypass" && w != "compass";
  }
  return false;
}

}  // namespace

bool IsCredentialName(std::string_view name) {
  const std::vector<std::string> words = NameWords(name);
  if (words.empty()) return false;
  // A count or a switch about a credential ("MAX_TOKENS", "ENABLE_AUTH") is a setting.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (AnyOf(words[i], {"max", "min", "num", "number", "count", "total", "limit", "enable", "enabled", "disable",
                         "disabled", "use", "require", "required", "skip", "no", "allow", "has", "is", "with", "without"})) {
      return false;
    }
  }
  // So is what the last word names when it is a setting of its own: a path, a mode, a time-out,
  // a count, a name ("SSH_KEY_PATH", "AUTH_MODE", "SESSION_TIMEOUT", "TOKEN_LIMIT"); but an id
  // of a session or a key is a credential's part. Any other last word ("SECRET_KEY_BASE",
  // "API_KEY_2") leaves the name a credential's.
  const std::string_view last = words.back();
  const std::string_view before = words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  if (last == "id" && (before == "session" || before == "key")) return true;
  if (words.size() > 1 &&
      AnyOf(last, {"path", "paths", "file", "files", "dir", "dirs", "directory", "folder", "mode", "type", "kind",
                   "timeout", "ttl", "expiry", "expires", "expiration", "lifetime", "age", "interval", "delay",
                   "retries", "length", "len", "size", "count", "limit", "url", "uri", "endpoint", "host", "port",
                   "name", "names", "prefix", "suffix", "format", "version", "algorithm", "alg", "location",
                   "enabled", "disabled", "required", "id", "ids", "level", "scope", "scopes", "provider", "method",
                   "strategy", "store", "storage", "backend", "source", "policy", "rotation", "env", "var", "field",
                   "param", "cmd", "command", "helper"})) {
    return false;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (IsCredentialWord(words, i)) return true;
  }
  return false;
}

SecretSet& SecretSet::URLCredentials(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return *this;
  if (const std::string info = URLUserInfo(url); !info.empty()) {
    for (const std::string& part : Split(info, ":")) Value(part);
    Value(info);
    Keep(Base64Encode(PercentDecodeLenient(info)));
    Keep(Base64Encode(info));
  }
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return *this;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  for (const std::string& pair : Split(query, "&")) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (IsCredentialName(PercentDecodeLenient(std::string_view(pair).substr(0, eq), /*plus_is_space=*/true))) {
      Value(std::string_view(pair).substr(eq + 1));
    }
  }
  return *this;
}

SecretSet& SecretSet::NamedValue(std::string_view name, std::string_view value) {
  if (IsCredentialName(name)) Value(value);
  return URLCredentials(TrimSpace(value));
}

SecretSet& SecretSet::NamedHeader(std::string_view name, std::string_view value) {
  if (IsCredentialName(name)) Header(value);
  return URLCredentials(TrimSpace(value));
}

SecretSet& SecretSet::Add(const SecretSet& other) {
  for (const std::string& v : other.values_) Keep(v);
  return *this;
}

}  // namespace kelvanto::base
