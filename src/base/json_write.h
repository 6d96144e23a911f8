#pragma once
// Writers for record encoders whose fields are left out of the JSON when empty
// (an empty text, a zero, false, an unset optional, an empty list, absent raw JSON).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_box.h"

namespace kelvanto::base {

inline void PutNonEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutNonZero(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void PutSet(Json& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}
inline void PutPresent(Json& j, const char* key, const std::optional<Json>& v) {
  if (v) j[key] = *v;
}
inline void PutPresent(Json& j, const char* key, const std::optional<JsonBox>& v) {
  if (v) j[key] = v->get();
}
inline void PutNonNull(Json& j, const char* key, const Json& v) {
  if (!v.is_null()) j[key] = v;
}
template <class T>
void PutNonEmptyList(Json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}
// A list that may be absent: null when absent, an array otherwise (also when empty).
template <class T>
Json ListOrNull(const std::optional<std::vector<T>>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace kelvanto::base
