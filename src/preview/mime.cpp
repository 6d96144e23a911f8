/*
 * Finds a media type in two independent ways: from a file's extension, looked up in a fixed table,
 * and from the first bytes of image data. The path lookup gets its extension from PathExt, hands
 * it to MimeTypeByExtension and turns an empty answer into the generic byte type. No file is
 * opened and no state is kept, so calls may come in any order.
 */
#include "preview/mime.h"

#include <array>
#include <utility>

#include "preview/paths.h"

namespace kelvanto::preview {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// The previews need pages, their style sheets, scripts, images and fonts, PDF files and the
// common media; anything else is served as bytes.
constexpr std::array<Entry, 58> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".xhtml", "application/xhtml+xml"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".cjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".markdown", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
    {".png", "image/png"},
    {".apng", "image/apng"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".mov", "video/quicktime"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".7z", "application/x-7z-compressed"},
    {".rtf", "application/rtf"},
    {".epub", "application/epub+zip"},
}};

}  // namespace

// Returns the first table entry equal to the lower-cased extension, so a new key must be lower
// case and start with its dot, or it is never found.
std::string MimeTypeByExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == lower) return std::string(type);
  }
  return "";
}

// The last extension decides: "/a/x.tar.gz" gives ".gz" and so "application/gzip".
std::string detectContentTypeFromPath(std::string_view path) {
  std::string ext = PathExt(path);
  if (ext.empty()) return "application/octet-stream";
  std::string type = MimeTypeByExtension(ext);
  return type.empty() ? "application/octet-stream" : type;
}

std::string SniffImageType(std::string_view d) {
  // The size test comes first, so data shorter than a signature does not match and substr never
  // starts past the end.
  auto at = [&](size_t i, std::string_view sig) { return d.size() >= i + sig.size() && d.substr(i, sig.size()) == sig; };
  using namespace std::string_view_literals;
  // These signatures hold NUL bytes, hence the sv suffix: a plain C string would end at the first
  // NUL, leaving an empty signature that matches any data.
  if (at(0, "\x00\x00\x01\x00"sv) || at(0, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (at(0, "BM")) return "image/bmp";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 are the RIFF size field, which varies from file to file, so they are not
  // compared.
  if (at(0, "RIFF") && at(8, "WEBPVP")) return "image/webp";
  if (at(0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (at(0, "\xff\xd8\xff"sv)) return "image/jpeg";
  return "";
}

}  // namespace kelvanto::preview
