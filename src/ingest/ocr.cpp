#include "ingest/ocr.h"

namespace kelvanto::ingest {

Result<OCRSubmission> callOCR(const Context&, const literature::PipelineOptions&, const std::filesystem::path&,
                              const OCRCallHooks&) {
  return Err("not implemented");
}
Result<OCRSubmission> postOCR(const Context&, const std::filesystem::path&, const literature::PipelineOptions&) {
  return Err("not implemented");
}
Result<OCRSubmission> parseOCRSubmission(std::string_view) { return Err("not implemented"); }
Result<OCRDownload> downloadOCRResult(const Context&, const literature::PipelineOptions&, const std::filesystem::path&,
                                      std::string_view, std::string_view) {
  return Err("not implemented");
}

}  // namespace kelvanto::ingest
