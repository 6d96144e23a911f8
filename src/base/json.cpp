#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

#include <sys/random.h>

#include "base/text.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace kelvanto::base {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; callers want the reason.
// The message quotes the bytes last read, which can stop inside a multi-byte character.
std::string StripExceptionPrefix(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return ToValidUTF8(what);
}

// Nesting deeper than the limit is refused before parsing, as Go's decoder does: writing and
// decoding walk the tree recursively, and hostile input must not overflow the stack.
bool TooDeep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// SipHash-1-3 of `data` under `key`: a keyed hash whose collisions cannot be found without the
// key.
uint64_t SipHash13(uint64_t k0, uint64_t k1, std::string_view data) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto word = [&](const char* p, size_t n) {
    uint64_t m = 0;
    for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return m;
  };
  const size_t whole = data.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = word(data.data() + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  const uint64_t last = (static_cast<uint64_t>(data.size()) << 56) | word(data.data() + whole, data.size() - whole);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash of an object's member names: keyed once per process from the system's randomness.
size_t KeyedHash(std::string_view name) {
  struct Key {
    uint64_t k[2] = {0, 0};
    Key() {
      if (::getrandom(k, sizeof k, 0) == static_cast<ssize_t>(sizeof k)) return;
      std::random_device rd;
      for (uint64_t& w : k) w = (uint64_t{rd()} << 32) ^ rd();
    }
  };
  static const Key key;
  return static_cast<size_t>(SipHash13(key.k[0], key.k[1], name));
}

// Adds the members of an object as they are read. A repeated key keeps its first place and
// takes the last value, as nlohmann's own builder has it; but where that builder searches all
// members for each key (an object of 80,000 members took minutes to read), past a few members
// the keys are found through a hash index of their positions. The index hashes with a key
// chosen at random for this process (KeyedHash): with a hash anyone can compute, a peer sends
// names that all land on one value and every insert searches them all again.
class MemberAdder {
 public:
  // The members as the vector they are kept in: ordered_map's own look-ups search them.
  using Members = Json::object_t::Container;
  explicit MemberAdder(Json& object) : members_(&static_cast<Members&>(object.get_ref<Json::object_t&>())) {}

  // The value of `key`: a new member at the end, or the one that already has that key.
  Json& Slot(std::string key) {
    Members& m = *members_;
    if (m.size() < kSearchedMembers) {
      for (auto& [k, v] : m) {
        if (k == key) return v;
      }
      m.emplace_back(std::move(key), nullptr);
      return m.back().second;
    }
    if (index_.empty()) {
      for (size_t i = 0; i < m.size(); ++i) index_.insert(i);
    }
    m.emplace_back(std::move(key), nullptr);
    const auto [at, added] = index_.insert(m.size() - 1);
    if (added) return m.back().second;
    m.pop_back();
    return m[*at].second;
  }

 private:
  // Up to this many members a search costs less than the index.
  static constexpr size_t kSearchedMembers = 16;
  struct KeyHash {
    const Members* members;
    size_t operator()(size_t i) const noexcept { return KeyedHash((*members)[i].first); }
  };
  struct SameKey {
    const Members* members;
    bool operator()(size_t a, size_t b) const noexcept { return (*members)[a].first == (*members)[b].first; }
  };
  Members* members_;
  std::unordered_set<size_t, KeyHash, SameKey> index_{0, KeyHash{members_}, SameKey{members_}};
};

// Builds the document as nlohmann's own builder does, but moves each string (and key) out of
// the lexer's buffer instead of copying it: a large text value (a tool's result, a file) then
// exists once, not twice, while it is parsed.
class MovingBuilder {
 public:
  explicit MovingBuilder(Json& root) : root_(root) {}
  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    Put(Json::object());
    stack_.push_back(last_);
    members_.emplace_back(std::in_place, *last_);
    return true;
  }
  bool key(std::string& k) {
    element_ = &members_.back()->Slot(std::move(k));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    members_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Put(Json::array());
    stack_.push_back(last_);
    members_.emplace_back(std::nullopt);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    members_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Pointers into a container stay valid while it is not the one being added to, as in
  // nlohmann's builder: only the innermost open container grows.
  template <class V>
  bool Put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      last_ = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(Json(std::forward<V>(v)));
      last_ = &stack_.back()->back();
    } else {
      *element_ = Json(std::forward<V>(v));
      last_ = element_;
    }
    return true;
  }
  Json& root_;
  std::vector<Json*> stack_;
  std::vector<std::optional<MemberAdder>> members_;  // of each open container that is an object
  Json* element_ = nullptr;
  Json* last_ = nullptr;
};

Result<Json> ParseValid(std::string_view text) {
  try {
    // Strict mode rejects anything but white space after the value, as Json::parse does.
    Json out;
    MovingBuilder builder(out);
    Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true);
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(Error(StripExceptionPrefix(e.what()), ErrorKind::kInvalid));
  }
}

// A reader for the common case, which builds the same document as ParseValid: strings are
// taken in runs between escapes, not byte by byte as nlohmann's lexer takes them (a 20 MiB
// tool result read in a fraction of the time). What it does not read exactly as nlohmann
// would (an integer beyond 64 bits, a number beyond a double, nesting past kFastDepth) it
// declines, and ParseValid reads the text; any other text it refuses is no JSON, and
// Stopped() tells where that showed.
class FastReader {
 public:
  explicit FastReader(std::string_view s) : s_(s) {}

  std::optional<Json> Read() {
    Json out;
    // A byte order mark at the start is passed over, as nlohmann passes it over.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    Space();
    if (!Value(out, 0)) return std::nullopt;
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }
  // Whether Read gave up on text that may well be JSON.
  bool Declined() const { return declined_; }
  // Where Read stopped.
  size_t Stopped() const { return i_; }

  // Where the string whose opening quote is at `at` ends (just past its closing quote), or
  // where reading it fails, as Read would read it; and whether it ended.
  static std::pair<size_t, bool> StringEnd(std::string_view s, size_t at) {
    FastReader r(s);
    r.i_ = at;
    const bool closed = r.String(nullptr);
    return {r.i_, closed};
  }

 private:
  // Deeper documents go to nlohmann's reader, which keeps no native stack per level.
  static constexpr int kFastDepth = 256;

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Value(Json& out, int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (!String(&text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }
  bool Object(Json& out, int depth) {
    if (depth > kFastDepth) return Decline();
    out = Json::object();
    MemberAdder members(out);
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::string key;
    while (true) {
      Space();
      key.clear();
      if (i_ >= s_.size() || s_[i_] != '"' || !String(&key)) return false;
      Space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Space();
      if (!Value(members.Slot(std::move(key)), depth)) return false;
      Space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }
  bool Array(Json& out, int depth) {
    if (depth > kFastDepth) return Decline();
    out = Json::array();
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      Space();
      out.push_back(Json());
      if (!Value(out.back(), depth)) return false;
      Space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }
  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }
  bool Decline() {
    declined_ = true;
    return false;
  }
  // Reads a string into `out`, or only past it when `out` is null.
  bool String(std::string* out) {
    ++i_;  // the opening quote
    // Room for the whole string at once: its escaped length bounds what it reads as.
    if (out) {
      size_t end = i_;
      while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
      out->reserve(std::min(end, s_.size()) - i_);
    }
    std::string unused;
    std::string& text = out ? *out : unused;
    while (true) {
      const size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (out) text.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (++i_ >= s_.size()) return false;  // past the backslash
      switch (s_[i_++]) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          int cp = Hex4(i_);
          if (cp < 0) return false;
          i_ += 4;
          if (cp >= 0xDC00 && cp < 0xE000) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (s_.substr(i_, 2) != "\\u") return false;
            const int lo = Hex4(i_ + 2);
            if (lo < 0xDC00 || lo >= 0xE000) return false;
            i_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendRune(text, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }
  bool Number(Json& out) {
    const size_t start = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      if (++i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (is_float) {
      double d = 0;
      auto [end, ec] = std::from_chars(first, last, d);
      // Out of a double's range: nlohmann takes an underflow for zero and words an overflow.
      if (ec != std::errc() || end != last || !std::isfinite(d)) return Decline();
      out = d;
      return true;
    }
    // As nlohmann: a negative integer is signed, any other unsigned.
    if (*first == '-') {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return Decline();  // nlohmann reads it as a double
      out = v;
    } else {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return Decline();
      out = v;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool declined_ = false;
};

// nlohmann quotes the token it stopped in, whole, and builds that quote (each control character
// spelled out) before we could cut it: a 20 MiB string that never closes cost over 100 MiB to
// refuse. So the text it words a refusal from has each string longer than this shortened to its
// ends around "...", and ends soon after the place where reading failed.
constexpr size_t kWordedStringBytes = 256;
constexpr size_t kKeptStringEnd = 100;  // bytes kept at each end of a shortened string
// Bytes kept past the token where reading failed: nlohmann reads no further than its end.
constexpr size_t kWordedTail = 16;

// The start of the first character or escape at or after `from` in the content of a string
// that reads well from `at` up to `to`; an escaped surrogate pair counts as one.
size_t UnitStart(std::string_view s, size_t at, size_t from, size_t to) {
  while (at < from && at < to) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c != '\\') {
      at += c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    } else if (at + 1 < to && s[at + 1] != 'u') {
      at += 2;
    } else {
      const char h = at + 2 < to ? static_cast<char>(s[at + 2] | 0x20) : 0;
      const char h2 = at + 3 < to ? static_cast<char>(s[at + 3] | 0x20) : 0;
      const bool high = h == 'd' && h2 >= '8' && h2 <= 'b';  // \uD800-\uDBFF, its low half follows
      at += high ? 12 : 6;
    }
  }
  return std::min(at, to);
}

// The text nlohmann words the refusal of `s` from: the same up to `stopped` (where our reader
// failed) and the token there, but long strings shortened. `shortened` gets, for each string
// shortened, where the text resumes after its "..." and how many bytes fewer it has.
std::string WordedText(std::string_view s, size_t stopped, std::vector<std::pair<size_t, size_t>>& shortened) {
  std::string out;
  size_t i = 0;
  auto tail = [&](size_t at) {
    size_t end = std::min(s.size(), at + kWordedTail);
    while (end > at && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    out.append(s.substr(at, end - at));
  };
  while (i < s.size()) {
    if (s[i] != '"') {
      if (i < stopped) {
        out += s[i++];
        continue;
      }
      // The token where reading failed, and a little of what follows.
      size_t end = i + 1;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '+' || s[end] == '-' || s[end] == '.')) ++end;
      out.append(s.substr(i, end - i));
      tail(end);
      break;
    }
    const auto [end, closed] = FastReader::StringEnd(s, i);
    const size_t content_end = closed ? end - 1 : end;
    if (content_end - (i + 1) > kWordedStringBytes) {
      const size_t head = UnitStart(s, i + 1, i + 1 + kKeptStringEnd, content_end);
      const size_t back = UnitStart(s, head, content_end - kKeptStringEnd, content_end);
      out.append(s.substr(i, head - i));
      out += "...";
      shortened.emplace_back(out.size(), back - head - 3);
      out.append(s.substr(back, end - back));
    } else {
      out.append(s.substr(i, end - i));
    }
    // A string that fails, or one where reading failed, is the last token nlohmann reads.
    if (!closed || end > stopped) {
      tail(end);
      break;
    }
    i = end;
  }
  return out;
}

// The refusal of a text our reader found no JSON, in nlohmann's words but with long strings
// quoted by their ends; its column counts the bytes of the text itself.
Result<Json> Refuse(std::string_view text, size_t stopped) {
  std::vector<std::pair<size_t, size_t>> shortened;
  const std::string worded = WordedText(text, stopped, shortened);
  try {
    Json unused;
    MovingBuilder builder(unused);
    Json::sax_parse(worded.begin(), worded.end(), &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const Json::parse_error& e) {
    std::string why = StripExceptionPrefix(e.what());
    // Shortening removed no line break: only the column of the failure's line moves, by what
    // was removed from that line before the failure.
    const size_t at = std::min<size_t>(e.byte, worded.size());
    const size_t newline = at == 0 ? std::string::npos : worded.rfind('\n', at - 1);
    const size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    size_t removed = 0;
    for (const auto& [resumes, fewer] : shortened) {
      if (resumes >= line_start && resumes <= at) removed += fewer;
    }
    // "parse error at line L, column C: ..."
    const size_t column = why.find(", column ");
    if (removed > 0 && why.starts_with("parse error at line ") && column != std::string::npos) {
      const size_t digits = column + 9;
      size_t n = 0;
      const auto [end, ec] = std::from_chars(why.data() + digits, why.data() + why.size(), n);
      // Only a column counted from the line's start moves (after a line break read ahead and
      // put back, the library says column 0).
      if (ec == std::errc() && n == e.byte - line_start) {
        why.replace(digits, static_cast<size_t>(end - why.data()) - digits, std::to_string(n + removed));
      }
    }
    return std::unexpected(Error(std::move(why), ErrorKind::kInvalid));
  } catch (const Json::exception&) {
  }
  // Not refused after all: the library reads the text itself.
  return ParseValid(text);
}

Result<Json> Read(std::string_view text) {
  FastReader fast(text);
  if (auto doc = fast.Read()) return std::move(*doc);
  if (fast.Declined()) return ParseValid(text);
  return Refuse(text, fast.Stopped());
}

}  // namespace

Result<Json> ParseJson(std::string_view text, int max_depth) {
  // nlohmann takes a NUL outside a string for the end of the text, so `{"a":1}` NUL `{"b":2}`
  // would read as the first value with the rest dropped. A raw NUL is never JSON.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        Error(fmt::format("syntax error: invalid character '\\x00' at offset {}", nul), ErrorKind::kInvalid));
  }
  if (TooDeep(text, max_depth)) return std::unexpected(Error("exceeded max depth", ErrorKind::kInvalid));
  // nlohmann refuses invalid UTF-8 inside strings; like Go, read each bad byte as U+FFFD.
  // Outside strings a bad byte stays a syntax error either way.
  if (!ValidUTF8(text)) return Read(ToValidUTF8(text));
  return Read(text);
}

namespace {

// A copy whose strings and keys have each invalid byte replaced by U+FFFD.
Json Sanitized(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return Json(ToValidUTF8(v.get_ref<const std::string&>()));
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : v) out.push_back(Sanitized(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      MemberAdder members(out);
      for (auto it = v.begin(); it != v.end(); ++it) members.Slot(ToValidUTF8(it.key())) = Sanitized(it.value());
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::string DumpJson(const Json& value, int indent) {
  const int width = indent < 0 ? -1 : indent;
  try {
    return value.dump(width, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    // nlohmann's own replacement merges a broken sequence into one U+FFFD; replacing each
    // invalid byte keeps the output identical to ToValidUTF8 of the same text.
    return Sanitized(value).dump(width, ' ', false, Json::error_handler_t::replace);
  }
}

namespace {

Json SortedKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(SortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<Json::const_iterator> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(),
            [](const Json::const_iterator& a, const Json::const_iterator& b) { return a.key() < b.key(); });
  Json out = Json::object();
  MemberAdder sorted(out);
  for (const auto& it : members) sorted.Slot(it.key()) = SortedKeys(it.value());
  return out;
}

}  // namespace

std::string DumpJsonSorted(const Json& value) { return DumpJson(SortedKeys(value)); }

Json JsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) {
    // 2^63 is exactly representable, so these bounds compare without rounding surprises.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return Json(static_cast<int64_t>(v));
    if (v >= 0 && v < 18446744073709551616.0) return Json(static_cast<uint64_t>(v));
  }
  return Json(v);
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "invalid";
}

const Json* ExactMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string ExactString(const Json& object, std::string_view key) {
  const Json* v = ExactMember(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // ordered_json keeps members in a vector, so both passes are linear scans.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) return &it.value();
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Error TypeError(const Json& j, std::string_view want, std::string_view path) {
  if (path.empty()) {
    return Error(fmt::format("cannot unmarshal {} into value of type {}", JsonTypeName(j), want),
                 ErrorKind::kInvalid);
  }
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", JsonTypeName(j), path, want),
               ErrorKind::kInvalid);
}

Status DecodeJson(const Json& j, std::string& out, std::string_view path) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return std::unexpected(TypeError(j, "string", path));
  out = j.get_ref<const std::string&>();
  return Ok();
}

Status DecodeJson(const Json& j, bool& out, std::string_view path) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return std::unexpected(TypeError(j, "bool", path));
  out = j.get<bool>();
  return Ok();
}

Status DecodeJson(const Json& j, int64_t& out, std::string_view path) {
  if (j.is_null()) return Ok();
  // Like Go, only integer literals fit an integer field: 1.5 and 1e3 are refused.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return Ok();
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  }
  return std::unexpected(TypeError(j, "int64", path));
}

Status DecodeJson(const Json& j, int& out, std::string_view path) {
  if (j.is_null()) return Ok();
  int64_t wide = 0;
  bool fits = false;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    wide = j.get<int64_t>();
    fits = true;
  } else if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    fits = u <= static_cast<uint64_t>(std::numeric_limits<int>::max());
    wide = fits ? static_cast<int64_t>(u) : 0;
  }
  if (!fits || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return std::unexpected(TypeError(j, "int", path));
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status DecodeJson(const Json& j, double& out, std::string_view path) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return std::unexpected(TypeError(j, "float64", path));
  out = j.get<double>();
  return Ok();
}

Status DecodeJson(const Json& j, std::optional<Json>& out, std::string_view /*path*/) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  out = j;
  return Ok();
}

ObjectDecoder::ObjectDecoder(const Json& j, std::string_view path) : path_(path) {
  if (j.is_object()) {
    object_ = &j;
  } else if (!j.is_null()) {
    ok_ = false;
    error_ = TypeError(j, "object", path);
  }
}

Status ObjectDecoder::Done() const {
  if (!ok_) return std::unexpected(error_);
  return Ok();
}

std::string ObjectDecoder::Join(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  std::string out = path_;
  out += '.';
  out += name;
  return out;
}

}  // namespace kelvanto::base
