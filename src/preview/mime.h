#pragma once
// Media types: by file extension (the table every preview answer and the image check use)
// and by the first bytes of an image.
#include <string>
#include <string_view>

namespace kelvanto::preview {

// The type for an extension with its dot, any case (".PNG" -> "image/png"); text types carry
// "; charset=utf-8". "" when the extension is unknown.
std::string MimeTypeByExtension(std::string_view ext);
// The type of a path by its extension; "application/octet-stream" when unknown or none.
std::string detectContentTypeFromPath(std::string_view path);
// The image type the data's signature shows (PNG, JPEG, GIF, WebP, BMP, ICO/CUR, as the
// MIME sniffing standard lists them); "" for anything else.
std::string SniffImageType(std::string_view data);

}  // namespace kelvanto::preview
