#include "tools/literature/result_bound.h"

#include <array>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::tools::literature {

using base::Json;

namespace {

constexpr std::string_view kCutMark = "…";

constexpr std::array<std::string_view, 5> kPreviewKeys = {"textPreview", "summary", "text", "snippet", "abstract"};

// Texts the model uses to name a paper, node or file again: a cut one would name nothing.
constexpr std::array<std::string_view, 13> kIdentityKeys = {
    "id",       "paperId",  "parentId", "chunkId", "remoteId",  "fileHash", "filePath",
    "fileName", "doi",      "kind",     "source",  "createdAt", "updatedAt"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

void CutRunes(Json& v, size_t runes) {
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() <= runes || base::RuneCount(s) <= runes) return;
  v = base::TruncateRunes(s, runes) + std::string(kCutMark);
}

void CutBytes(Json& v, size_t bytes) {
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() <= bytes) return;
  v = std::string(base::CutBytesAtRune(s, bytes)) + std::string(kCutMark);
}

// Walks objects and arrays; `cut` sees each string with the key it stands under (an array's
// strings inherit the key of the array).
template <class Cut>
void EachString(Json& v, std::string_view key, const Cut& cut) {
  if (v.is_string()) {
    cut(key, v);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) EachString(it.value(), it.key(), cut);
  } else if (v.is_array()) {
    for (Json& item : v) EachString(item, key, cut);
  }
}

bool Fits(const Json& v) { return base::DumpJson(v).size() <= kResultMaxBytes; }

}  // namespace

Json BoundLiteratureResult(Json value) {
  // Hits of a search: previews are for judging the hit. A single record (a paper, a node)
  // keeps them whole as long as it fits.
  if (value.is_array()) {
    EachString(value, "", [](std::string_view key, Json& s) {
      if (OneOf(kPreviewKeys, key)) CutRunes(s, kResultPreviewRunes);
    });
  }
  for (size_t cap = 16 * 1024; cap >= 64 && !Fits(value); cap /= 2) {
    EachString(value, "", [cap](std::string_view key, Json& s) {
      if (!OneOf(kIdentityKeys, key)) CutBytes(s, cap);
    });
  }
  if (value.is_array()) {
    while (value.size() > 1 && !Fits(value)) value.erase(value.end() - 1);
  }
  return value;
}

}  // namespace kelvanto::tools::literature
