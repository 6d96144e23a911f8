/*
 * Holds one JSON value behind an owning pointer, with a null pointer standing for JSON null. Reads
 * go through the const get(), which falls back to one shared null. Changes go through the other
 * get(), which allocates first, so the shared null is never handed out for writing.
 */
#include "base/json_box.h"

#include <ostream>

#include "base/json.h"

namespace kelvanto::base {
namespace {
const Json& NullJson() {
  // Built once, on first use; the references that empty boxes return all point here.
  static const Json kNull;
  return kNull;
}
}  // namespace

JsonBox::JsonBox() noexcept = default;
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const JsonBox& other) {
  // The copy is made before the old value is released, and an empty source empties this box too.
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const Json& value) {
  get() = value;
  return *this;
}
JsonBox& JsonBox::operator=(Json&& value) {
  get() = std::move(value);
  return *this;
}
JsonBox::~JsonBox() = default;

const Json& JsonBox::get() const { return value_ ? *value_ : NullJson(); }
Json& JsonBox::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

bool JsonBox::is_null() const { return get().is_null(); }
bool JsonBox::is_object() const { return get().is_object(); }
bool JsonBox::empty() const { return get().empty(); }

bool operator==(const JsonBox& a, const JsonBox& b) { return a.get() == b.get(); }
bool operator==(const JsonBox& a, const Json& b) { return a.get() == b; }

std::ostream& operator<<(std::ostream& os, const JsonBox& box) { return os << box.get(); }

Status DecodeJson(const Json& j, std::optional<JsonBox>& out, std::string_view /*path*/) {
  // Null resets the optional here, while the overload below stores it as a value.
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  out = j;
  return Ok();
}

Status DecodeJson(const Json& j, JsonBox& out, std::string_view /*path*/) {
  out = j;
  return Ok();
}

}  // namespace kelvanto::base
