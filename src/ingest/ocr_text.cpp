#include "ingest/ocr_text.h"

#include "base/json.h"

namespace kelvanto::ingest {

std::string extractOCRResultText(std::string_view) { return {}; }
std::vector<std::string> collectOCRFragments(const base::Json&, std::string_view) { return {}; }
std::pair<std::string, bool> formatOCRTypedBlock(const base::Json&) { return {}; }
bool ocrMetadataLineHasValue(std::string_view) { return false; }
const base::Json* firstOCRMapValue(const base::Json&, std::initializer_list<std::string_view>) { return nullptr; }
std::string formatOCRImageBlock(std::string_view) { return {}; }
bool looksLikeOCRImagePath(std::string_view) { return false; }
bool isOCRContentHint(std::string_view) { return false; }
std::string stringifyOCRValue(const base::Json&) { return {}; }
std::string normalizeOCRTextEscapes(std::string_view) { return {}; }
std::pair<std::string, bool> decodeJSONStringLiteral(std::string_view t) { return {std::string(t), false}; }
std::string normalizeResidualLatexEscapes(std::string_view t) { return std::string(t); }

}  // namespace kelvanto::ingest
