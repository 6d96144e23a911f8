#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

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
    return true;
  }
  bool key(std::string& k) {
    element_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Put(Json::array());
    stack_.push_back(last_);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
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
// tool result read in a fraction of the time). It declines (nullopt) whatever it does not
// read exactly as nlohmann would (an error of any kind, an integer beyond 64 bits, nesting
// past kFastDepth), and ParseValid then reads the text and words the error.
class FastReader {
 public:
  explicit FastReader(std::string_view s) : s_(s) {}

  std::optional<Json> Read() {
    Json out;
    Space();
    if (!Value(out, 0)) return std::nullopt;
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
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
        if (!String(text)) return false;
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
    if (depth > kFastDepth) return false;
    out = Json::object();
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
      if (i_ >= s_.size() || s_[i_] != '"' || !String(key)) return false;
      Space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Space();
      // A repeated key keeps its first place and takes the last value, as nlohmann's builder.
      if (!Value(out[key], depth)) return false;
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
    if (depth > kFastDepth) return false;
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
  bool String(std::string& out) {
    ++i_;  // the opening quote
    // Room for the whole string at once: its escaped length bounds what it reads as.
    size_t end = i_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, s_.size()) - i_);
    while (true) {
      const size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (++i_ >= s_.size()) return false;  // past the backslash
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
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
          AppendRune(out, static_cast<char32_t>(cp));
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
      // An overflow is nlohmann's to word.
      if (ec != std::errc() || end != last || !std::isfinite(d)) return false;
      out = d;
      return true;
    }
    // As nlohmann: a negative integer is signed, any other unsigned.
    if (*first == '-') {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return false;
      out = v;
    } else {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return false;
      out = v;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Result<Json> Read(std::string_view text) {
  if (auto fast = FastReader(text).Read()) return std::move(*fast);
  return ParseValid(text);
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
      for (auto it = v.begin(); it != v.end(); ++it) out[ToValidUTF8(it.key())] = Sanitized(it.value());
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
  for (const auto& it : members) out[it.key()] = SortedKeys(it.value());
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
