#include "ingest/front_matter.h"

namespace kelvanto::ingest {

std::string ensureMarkdownMetadataPreambleWithMetadata(std::string_view m, const MarkdownMetadata&) {
  return std::string(m);
}
FrontMatterSplit splitMarkdownFrontMatter(std::string_view t) { return {{}, std::string(t), false}; }
MarkdownMetadata parseMarkdownFrontMatterMetadata(std::string_view) { return {}; }
std::vector<std::string> frontMatterListValue(const std::vector<std::string>&, size_t&, std::string_view, bool) {
  return {};
}
std::vector<std::string> frontMatterBlockValue(const std::vector<std::string>&, size_t&, std::string_view) {
  return {};
}
std::string yamlScalarValue(std::string_view t) { return std::string(t); }
std::vector<std::string> splitMetadataList(std::string_view, bool) { return {}; }
std::string buildFixedMarkdownFrontMatter(const MarkdownMetadata&) { return {}; }
std::string yamlQuoted(std::string_view t) { return std::string(t); }
std::string markdownDOIURL(std::string_view t) { return std::string(t); }
void mergeMarkdownMetadata(MarkdownMetadata&, const MarkdownMetadata&) {}
void overlayMarkdownMetadata(MarkdownMetadata&, const MarkdownMetadata&) {}
MarkdownMetadata extractMarkdownMetadata(std::string_view) { return {}; }

}  // namespace kelvanto::ingest
