#pragma once
// A JSON value held by pointer, for records whose headers are included far and wide: a
// by-value Json member would make every includer parse the full JSON header, while this
// box needs only the forward declaration. It behaves as a value (copies are deep); an empty
// box reads as JSON null. Not safe for concurrent writes, like any value.
//   struct ToolCall { base::JsonBox Params; };
//   call.Params = Json{{"path", "a"}};           // from any Json
//   const Json& p = call.Params;                 // reads as const Json& (null when empty)
//   if (call.Params->is_object()) ...            // members through ->
// Files that build or read the value include "base/json.h" themselves.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::base {

class JsonBox {
 public:
  JsonBox() noexcept;
  JsonBox(const Json& value);  // NOLINT: implicit, the record is filled from a Json
  JsonBox(Json&& value);       // NOLINT
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  JsonBox& operator=(const Json& value);
  JsonBox& operator=(Json&& value);
  ~JsonBox();

  // The value; a shared JSON null when the box is empty.
  const Json& get() const;
  // The value to change in place; an empty box first becomes a JSON null.
  Json& get();
  operator const Json&() const { return get(); }  // NOLINT: reads as the value it holds
  const Json& operator*() const { return get(); }
  Json& operator*() { return get(); }
  const Json* operator->() const { return &get(); }
  Json* operator->() { return &get(); }

  // The questions tests and encoders ask most, without going through ->.
  bool is_null() const;
  bool is_object() const;
  bool empty() const;

  friend bool operator==(const JsonBox& a, const JsonBox& b);
  friend bool operator==(const JsonBox& a, const Json& b);

 private:
  std::unique_ptr<Json> value_;
};

std::ostream& operator<<(std::ostream& os, const JsonBox& box);

// Raw JSON kept as read, as base/json.h's decoder for std::optional<Json> does: null (or an
// absent key) leaves it absent.
Status DecodeJson(const Json& j, std::optional<JsonBox>& out, std::string_view path);
Status DecodeJson(const Json& j, JsonBox& out, std::string_view path);

}  // namespace kelvanto::base
