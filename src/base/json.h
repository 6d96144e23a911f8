#pragma once
// JSON helpers over nlohmann::ordered_json: parsing into Results, writing with invalid UTF-8
// replaced, and decoding a document over a record that already holds defaults:
//   - objects merge field by field (absent keys keep their defaults),
//   - maps add entries (an entry of the document replaces the default entry whole),
//   - lists replace the default list,
//   - object keys match field names exactly first, then case-insensitively,
//   - keys matching no field are ignored,
//   - a JSON null leaves scalars alone and resets optionals, lists and maps to "absent".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Instantiated once, in json.cpp: other files use it without compiling its members again.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

#include "base/error.h"

namespace kelvanto::base {

using Json = nlohmann::ordered_json;

// Nesting allowed by default: deep enough for anything a program writes; beyond it the
// recursive walks of writing and decoding could overflow the stack.
inline constexpr int kMaxJsonDepth = 10000;
// Nesting allowed in configuration text and in the page's call frames. Both can end up in
// the configuration file, which is written with indentation: a value nested d deep costs
// about 2*d bytes per line, so 10000 levels (20 KB of brackets) would be saved as 200 MB.
// Real configurations nest about 6 deep and calls add 2; 64 leaves room for hand-written
// tool schemas and channel settings and caps that growth at about 130 bytes per byte read.
inline constexpr int kMaxInputDepth = 64;

// Parses one JSON value (no comments); trailing non-space text is an error. The error
// (kInvalid) carries the parser's reason, e.g. "syntax error while parsing value - invalid
// literal; last read: 'x'", or "exceeded max depth" past max_depth nested arrays/objects.
// Invalid UTF-8 inside strings is read as U+FFFD per bad byte.
Result<Json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

// Writes JSON; indent < 0 gives the compact form. Invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const Json& value, int indent = -1);
// The compact form with the keys of every object, at any depth, in byte order (what a
// signature or a comparison of two calls needs: the insertion order of ordered JSON differs
// between two encodings of the same arguments). Invalid UTF-8 becomes U+FFFD.
std::string DumpJsonSorted(const Json& value);

// A double written as Go writes float64: integral values without ".0".
Json JsonNumber(double v);

// Name of the JSON type as the error texts use it: "string", "number", "object", ...
std::string_view JsonTypeName(const Json& v);

// Finds an object member: exact key first, then a Unicode case-insensitive match.
const Json* FindMember(const Json& object, std::string_view name);
// Finds an object member by its exact key (as a map look-up would); nullptr for non-objects.
const Json* ExactMember(const Json& object, std::string_view key);
// The string member `key` (exact key); empty when it is absent or not a string.
std::string ExactString(const Json& object, std::string_view key);

// Scalar decoders. `path` names the field in error texts ("logging.level").
Status DecodeJson(const Json& j, std::string& out, std::string_view path);
Status DecodeJson(const Json& j, bool& out, std::string_view path);
Status DecodeJson(const Json& j, int64_t& out, std::string_view path);
Status DecodeJson(const Json& j, int& out, std::string_view path);
Status DecodeJson(const Json& j, double& out, std::string_view path);
// Raw JSON: kept as read (null keeps it absent).
Status DecodeJson(const Json& j, std::optional<Json>& out, std::string_view path);

template <class T>
Status DecodeJson(const Json& j, std::vector<T>& out, std::string_view path);
template <class T>
Status DecodeJson(const Json& j, std::map<std::string, T>& out, std::string_view path);
template <class T>
Status DecodeJson(const Json& j, std::optional<T>& out, std::string_view path);

Error TypeError(const Json& j, std::string_view want, std::string_view path);

// Decodes the members of one object into the fields of a record:
//   ObjectDecoder d(j, path);
//   d.Field("level", c.level);
//   return d.Done();
// The first error is kept; later fields are still skipped once one failed.
class ObjectDecoder {
 public:
  ObjectDecoder(const Json& j, std::string_view path);

  template <class T>
  ObjectDecoder& Field(std::string_view name, T& out) {
    if (!ok_ || !object_) return *this;
    if (const Json* m = FindMember(*object_, name)) {
      Status s = DecodeJson(*m, out, Join(name));
      if (!s) {
        ok_ = false;
        error_ = s.error();
      }
    }
    return *this;
  }
  Status Done() const;
  // False when the value was null (nothing to decode) or not an object (Done reports it).
  bool IsObject() const { return object_ != nullptr; }

 private:
  std::string Join(std::string_view name) const;
  const Json* object_ = nullptr;
  std::string path_;
  bool ok_ = true;
  Error error_;
};

template <class T>
Status DecodeJson(const Json& j, std::vector<T>& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return std::unexpected(TypeError(j, "array", path));
  std::vector<T> result;
  result.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    KV_TRY(DecodeJson(j[i], item, path));
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return Ok();
}

template <class T>
Status DecodeJson(const Json& j, std::map<std::string, T>& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return std::unexpected(TypeError(j, "object", path));
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    KV_TRY(DecodeJson(it.value(), item, path));
    out[it.key()] = std::move(item);
  }
  return Ok();
}

template <class T>
Status DecodeJson(const Json& j, std::optional<T>& out, std::string_view path) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  if (!out) out.emplace();
  return DecodeJson(j, *out, path);
}

}  // namespace kelvanto::base
