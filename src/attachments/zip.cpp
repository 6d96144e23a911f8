/*
 * Reads entries out of a ZIP archive held in memory and parses them as XML. The steps run in
 * order: open the archive, find an entry's index by name, then hand that index to the reader or to
 * the XML loader, which reads the whole entry through the reader first. Failures come back as
 * error values that carry the library's own message.
 */
#include "attachments/zip.h"

#include <pugixml.hpp>

namespace kelvanto::attachments {

Result<ZipArchive> OpenZip(std::string_view data) {
  // libzip reads zero bytes as an empty archive; no bytes are no archive.
  if (data.empty()) return Err("open zip: not a zip archive");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    // Copied before zip_error_fini, which frees the string zip_error_strerror returned.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("open zip: {}", text);
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("open zip: {}", text);
  }
  zip_error_fini(&error);
  return ZipArchive(zip);
}

std::optional<zip_uint64_t> findZipFile(zip_t* zip, std::string_view name) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (entry != nullptr && name == entry) return static_cast<zip_uint64_t>(i);
  }
  return std::nullopt;
}

Result<std::string> ReadZipEntry(zip_t* zip, zip_uint64_t index) {
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (file == nullptr) return Err("open zip entry: {}", zip_strerror(zip));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      // The message belongs to `file`, so it is copied before the close.
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return Err("read zip entry: {}", text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(file);
  return out;
}

Status LoadZipXml(zip_t* zip, zip_uint64_t index, pugi::xml_document& doc) {
  std::string data = KV_TRY(ReadZipEntry(zip, index));
  // load_buffer parses its own copy, so `doc` stays valid once `data` is gone.
  pugi::xml_parse_result parsed = doc.load_buffer(data.data(), data.size());
  if (!parsed) return Err("parse xml: {} at offset {}", parsed.description(), parsed.offset);
  return Ok();
}

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  // The result points into the node's own name and lasts no longer than that.
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace kelvanto::attachments
