#include "ingest/markdown_doc.h"

#include "literature/service.h"

namespace kelvanto::ingest {

Result<std::string> generateMarkdown(const Context&, std::string_view, const TaskDocument&,
                                     const MarkdownModelLoop&) {
  return Err("not implemented");
}
std::string fileNameWithoutExtension(std::string_view name) { return std::string(name); }
Result<literature::Paper> upsertPaperFromMarkdown(const Context&, literature::Service&, std::string_view,
                                                  const TaskDocument&) {
  return Err("not implemented");
}

}  // namespace kelvanto::ingest
