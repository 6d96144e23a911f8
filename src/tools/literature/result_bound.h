#pragma once
// What a literature tool hands the model: the library's records with their long texts cut.
// A search hit carries its node's preview and summary, the merged text, a snippet and the
// paper's abstract; the model needs enough of them to judge the hit, and a turn's context
// cannot hold tens of kilobytes per hit.
#include <cstddef>

#include "base/json_fwd.h"

namespace kelvanto::tools::literature {

// In a list of hits, each preview-like text ("textPreview", "summary", "text", "snippet",
// "abstract") is cut to this many characters, wherever it stands in the hit.
inline constexpr size_t kResultPreviewRunes = 300;
// The encoded result stays under this many bytes.
inline constexpr size_t kResultMaxBytes = 64 * 1024;

// Cuts the previews; when the result is still too large, cuts every long text (identifiers,
// hashes, paths and DOIs stay whole) to a shrinking size, and finally drops the last items of
// a list. A cut text ends with "…".
base::Json BoundLiteratureResult(base::Json value);

}  // namespace kelvanto::tools::literature
