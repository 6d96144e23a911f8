#pragma once
// Text of structured documents: PDF (poppler), DOCX and XLSX (libzip + pugixml). Never
// throws; a file that cannot be read is an error value.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::attachments {

// The result of trying a structured extractor.
struct StructuredFileText {
  std::string text;
  bool ok = false;  // an extractor applied to the name/media type and succeeded
};

// Chooses the PDF, DOCX or XLSX extractor by extension or media type and runs it.
StructuredFileText extractStructuredFileText(std::string_view name, std::string_view media_type,
                                             std::string_view data);

Result<std::string> extractPDFText(std::string_view data);
Result<std::string> extractDOCXText(std::string_view data);
Result<std::string> extractXLSXText(std::string_view data);

}  // namespace kelvanto::attachments
