#pragma once
// The Markdown model's share of ingestion: rebuilding a paper's Markdown from its OCR text in
// three calls (metadata, full document, repair), and the cleaning every literature model
// reply that is Markdown goes through.
//
//   MarkdownModelLoop loop = markdownModelLoop(lib.MarkdownLLMClient(), lib.PipelineSettings());
//   std::string md = KV_TRY(generateMarkdown(ctx, ocr_text, task, loop));
//
// Threads: no state of their own; the client decides how calls are serialised (the
// application's Markdown client shares one lock with the query analysis).
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ingest/front_matter.h"
#include "ingest/markdown_doc.h"
#include "ingest/options.h"
#include "literature/pipeline_options.h"
#include "treeindex/query.h"

namespace kelvanto::ingest {

// Line ends made LF, trimmed, a "~~~" / "~~~markdown" / "~~~md" fence around the whole reply
// removed (a backquote fence stays: it may be the paper's own code), then the spacing clean-up.
std::string cleanLLMMarkdownOutput(std::string_view text);

inline constexpr const char* kMarkdownSystemPrompt =
    "You are an academic OCR-to-Markdown reconstruction engine. Output Markdown only. The document must start "
    "with YAML front matter using this fixed schema and order when values exist: title, authors, doi, journal, "
    "publisher, published_at, abstract, keywords. Extract metadata from the entire OCR JSON, including page "
    "headers and footers, even when those header/footer lines must not appear in the body. Keep keywords as a "
    "YAML list. Prefer DOI URLs, journal masthead/header text, copyright or publisher lines, and "
    "available-online/published dates for metadata. Do not invent unknown metadata; omit only fields that are "
    "genuinely absent from OCR.";

// The built-in instruction for turning an OCR result into a paper (used when no prompt is set).
std::string_view builtinOCRMarkdownPrompt();

std::string markdownMetadataPrompt(std::string_view base_prompt, std::string_view file_name,
                                   std::string_view ocr_text);
std::string markdownFullDocumentPrompt(std::string_view base_prompt, std::string_view file_name,
                                       std::string_view ocr_text, std::string_view previous_front_matter);
std::string markdownRepairPrompt(std::string_view file_name, std::string_view markdown);

// The model's Markdown side of one ingestion task.
class MarkdownAgent {
 public:
  MarkdownAgent(std::shared_ptr<treeindex::LLMClient> client, literature::PipelineOptions opts)
      : client_(std::move(client)), opts_(std::move(opts)) {}

  // The three-call loop: metadata (its failure only costs the metadata), the full document
  // (its failure is the result), the repair (its failure keeps the full document). The OCR
  // hints win over the model's metadata. Error: "ocr result is empty", the full call's.
  Result<std::string> generateMarkdownWithLLM(const Context& ctx, std::string_view ocr_text,
                                              const TaskDocument& task) const;
  // The metadata call: (fixed front matter, metadata), or (the raw reply, {}) with
  // "metadata llm returned no usable metadata".
  struct MetadataReply {
    std::string text;
    MarkdownMetadata metadata;
    std::optional<Error> error;
  };
  MetadataReply extractMarkdownMetadataWithLLM(const Context& ctx, const MarkdownModelProfile& profile,
                                               const TaskDocument& task, std::string_view base_prompt,
                                               std::string_view ocr_text) const;
  Result<std::string> repairGeneratedMarkdownWithLLM(const Context& ctx, const MarkdownModelProfile& profile,
                                                     const TaskDocument& task, std::string_view markdown) const;
  // One call: the cleaned reply, or "markdown llm returned empty content".
  Result<std::string> callMarkdownLLM(const Context& ctx, std::string_view stage, std::string_view prompt,
                                      int64_t max_tokens, const TaskDocument& task) const;

 private:
  std::shared_ptr<treeindex::LLMClient> client_;
  literature::PipelineOptions opts_;
};

// What generateMarkdown takes when a Markdown model is configured; empty without a client.
MarkdownModelLoop markdownModelLoop(std::shared_ptr<treeindex::LLMClient> client,
                                    literature::PipelineOptions opts);

}  // namespace kelvanto::ingest
