#pragma once
// ZIP and XML helpers shared by the DOCX and XLSX text extractors (internal to the attachments
// library; libzip and pugixml stay out of the public headers).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zip.h>

#include "base/error.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace kelvanto::attachments {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// Opens an archive held in memory; `data` must outlive the archive.
Result<ZipArchive> OpenZip(std::string_view data);

// The index of the first entry named exactly `name`, or none.
std::optional<zip_uint64_t> findZipFile(zip_t* zip, std::string_view name);

// The whole content of one entry.
Result<std::string> ReadZipEntry(zip_t* zip, zip_uint64_t index);

// Parses one entry as XML into `doc`.
Status LoadZipXml(zip_t* zip, zip_uint64_t index, pugi::xml_document& doc);

// An element's name without its namespace prefix ("w:p" -> "p").
std::string_view LocalName(const pugi::xml_node& node);

// The text of one XML part of a DOCX file: character data joined by single blanks, a line
// break after each paragraph, table row and table.
Result<std::string> extractDOCXXMLText(zip_t* zip, zip_uint64_t index);

}  // namespace kelvanto::attachments
