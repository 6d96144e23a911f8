#include "ingest/metadata_heuristics.h"

namespace kelvanto::ingest {

MarkdownMetadata extractMarkdownBodyMetadata(std::string_view) { return {}; }
MarkdownMetadata extractOCRMetadataHints(std::string_view) { return {}; }
std::vector<std::string> markdownLines(std::string_view) { return {}; }
std::string labeledMarkdownValue(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
std::string extractSectionValueAfterHeading(const std::vector<std::string>&, const std::vector<std::string>&) {
  return {};
}
std::string extractJournalFromOCRMetadataLines(const std::vector<std::string>&) { return {}; }
std::string extractDOI(std::string_view) { return {}; }
std::string extractPublicationDate(std::string_view) { return {}; }
std::string extractPreferredPublicationDate(std::string_view) { return {}; }
std::string parseEnglishDate(std::string_view) { return {}; }
std::string extractPublisher(std::string_view) { return {}; }
std::string extractAbstract(std::string_view) { return {}; }
std::string inferArticleType(std::string_view) { return {}; }
std::string firstMarkdownHeading(std::string_view) { return {}; }
std::string inferAuthorsAfterTitle(const std::vector<std::string>&, std::string_view) { return {}; }

}  // namespace kelvanto::ingest
