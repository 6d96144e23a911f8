#pragma once
// The local file bridges: the file information of a path, the entries of a folder, the
// beginning of a text file and an image as a data URL. Paths must be absolute; files the
// previews never hand out (see sensitive.h) are refused with kPermission "sensitive file is
// blocked" by the reads and the folder listing.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "preview/sensitive.h"

namespace kelvanto::preview {

inline constexpr int64_t kDefaultListLimit = 200;
inline constexpr int64_t kMaxListLimit = 500;
inline constexpr int64_t kDefaultTextBytes = 262144;
inline constexpr int64_t kMaxTextBytes = 1048576;
inline constexpr int64_t kMaxDataURLBytes = 20971520;

// {"path", "exists"} and, for an existing path, "isDir", "name", "ext", "size", "modTime",
// "fileURL". A missing path is no error.
Result<base::Json> StatLocalPreviewPath(std::string_view path);
// Up to `limit` entries (200 when 0 or less, at most 500), folders first, then by lower-cased
// name: [{"name", "path", "isDir", "ext", "size", "modTime"}].
Result<base::Json> ListLocalPreviewDirectory(std::string_view path, int64_t limit, const SensitivePolicy& policy);
// One page of a folder for the folder route: {"path", "items", "cursor", "nextCursor",
// "total"}. The entries are sorted as above and paged through the whole folder: "total" is
// the folder's count, "items" at most `limit` (200 when 0 or less, at most 500) from `cursor`
// (0 when negative), "nextCursor" the next page's cursor or "" after the last.
Result<base::Json> PageLocalPreviewDirectory(std::string_view path, int64_t cursor, int64_t limit,
                                             const SensitivePolicy& policy);
// {"path", "text", "truncated", "size", "maxBytes"}: at most maxBytes bytes (262144 when 0 or
// less, at most 1048576), a character cut by the limit left out; the text must be UTF-8.
Result<base::Json> ReadLocalPreviewTextFile(std::string_view path, int64_t max_bytes, const SensitivePolicy& policy);
// "data:<image type>;base64,<bytes>" for an image of at most 20 MiB.
Result<std::string> ReadLocalFileAsDataURL(std::string_view path, const SensitivePolicy& policy);

// The image type of a file by its extension and content; "" when it is no image known here.
std::string detectImageMIME(std::string_view path, std::string_view data);
// "file:///" followed by the path (leading "/" not doubled), not percent-encoded.
std::string localPathToFileURLForPreview(std::string_view path);

}  // namespace kelvanto::preview
