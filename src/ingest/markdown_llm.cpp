// The three-call Markdown reconstruction and the cleaning of model replies.
#include "ingest/markdown_llm.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "generated/ingest_prompts.h"
#include "ingest/internal.h"
#include "ingest/markdown_cleanup.h"
#include "ingest/metadata_heuristics.h"

namespace kelvanto::ingest {

using Clock = std::chrono::steady_clock;

// Turns a raw reply into plain Markdown: line ends become "\n", one outer "~~~" fence is removed
// and the spacing is tidied last. The result may be empty, which callMarkdownLLM treats as a
// failed call.
std::string cleanLLMMarkdownOutput(std::string_view raw) {
  // "\r\n" is replaced first. Were the loop below to run on it, each such pair would become two
  // line breaks and split paragraphs that belong together.
  std::string text = base::TrimmedString(base::ReplaceAll(raw, "\r\n", "\n"));
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  // Both ends must carry the marker, so a document that merely opens with a fenced block and goes
  // on with text is left alone.
  if (text.size() >= 3 && text.starts_with("~~~") && text.ends_with("~~~")) {
    std::vector<std::string> lines = base::Split(text, "\n");
    // A reply of just "~~~" passes the test above with its one line serving as both ends. Two
    // lines are needed for the erase and the pop_back below to have one each.
    if (lines.size() >= 2) {
      // A view into the first line, valid only until that line is erased below.
      const std::string_view first = base::TrimSpace(lines.front());
      // Only a bare fence or one tagged as Markdown, in any letter case, wraps the whole document.
      // Another tag, as in "~~~python", marks a code block that is content and stays.
      if (first == "~~~" || base::EqualFold(first, "~~~markdown") || base::EqualFold(first, "~~~md")) {
        // "~~~md\n# T\n~~~" has three lines; without the first and the last, "# T" is left.
        lines.erase(lines.begin());
        lines.pop_back();
        text = base::TrimmedString(base::Join(lines, "\n"));
      }
    }
  }
  return cleanupMarkdownSpacing(text);
}

namespace {

// The reply is read back by extractMarkdownMetadata, so the keys named here have to remain ones it
// understands. The same list stands in the first full document rule; change both together.
constexpr std::string_view kMetadataInstructions =
    "Return only YAML front matter delimited by --- lines. Use exactly this key order when values exist: title, "
    "authors, doi, journal, publisher, published_at, abstract, keywords. Use a YAML list for authors and keywords. "
    "Extract doi, journal, publisher, and dates from page headers and page footers when present. Prefer Available "
    "online or Published online dates for published_at. Do not include body text or explanations.";

// Entries carry no list marker, since markdownFullDocumentPrompt puts "- " before each one. The
// comma after an entry matters: without it the compiler joins two neighbouring literals into one
// rule and reports nothing.
constexpr std::string_view kFullDocumentRules[] = {
    "Start with a YAML front matter between --- lines with exactly these keys, in this order when present: title, "
    "authors, doi, journal, publisher, published_at, abstract, keywords. Never add source_pdf, file_hash, "
    "article_type or any other key.",
    "Write keywords as a YAML list, one keyword per \"- \" item.",
    "After the front matter, start the body with the paper title as an H1 heading, then the authors, the author "
    "affiliations or author information, the abstract, and the keywords when the OCR body has them, then the full "
    "body in the order of the paper.",
    "Join sentences and paragraphs that were split by line breaks, OCR layout or page boundaries.",
    "Remove obvious page headers, page footers and standalone page numbers from the body, but still use headers "
    "and footers for doi, journal, publisher and published_at.",
    "Keep all technical details, equations, tables, captions, section headings, citations and references.",
    "Write inline math and units as valid Markdown math with paired dollar delimiters, for example '100 $s^{-1}$', "
    "'5 °C $min^{-1}$', '$mL^{-1}$ HUVECs' and '40 ng $mL^{-1}$ vascular endothelial growth factor'; never "
    "half-open forms such as 's$^{-1}', 'min^{-1}$' or 'mL$^{-1}HUVECs'.",
    "Use '\\(...\\)' or '$...$' for inline formulas and '\\[...\\]' or '$$...$$' for display formulas; surrounding "
    "prose never becomes part of a formula.",
    "In the References/Bibliography/参考文献 section, never merge several entries into one paragraph; every entry "
    "is its own list item or line.",
    "Keep every figure or image path of the OCR exactly; never drop, rewrite, normalize or invent one.",
    "Keep Markdown image lines already present in the OCR (images whose target is a web address) exactly; never "
    "turn them into empty image links.",
    "Write figures as standard Markdown images: ![short alt text](image/path).",
    "Put the full caption directly below the image line, never above it or far from it.",
    "When the OCR places a caption before its image path, move the caption below the image line.",
    "Keep the alt text inside the brackets short; the complete caption stays visible below the image.",
    "A caption without an image path stays as text.",
    "Keep every raw HTML table block (from <table> to </table>) exactly, with its row order and cell text; never "
    "replace a table with a summary.",
    "Do not summarize, translate, omit or invent anything.",
    "Return the complete Markdown document only, not wrapped in a code fence.",
};

// Unlike the list above, these entries bring their own "- ", and markdownRepairPrompt adds just a
// line break. A rule moved from one list to the other has to gain or lose its marker.
constexpr std::string_view kRepairRules[] = {
    "- Output the complete repaired Markdown document only. Do not wrap it in a code fence.",
    "- Do not summarize, translate, remove, reorder, or invent scientific content.",
    "- Preserve YAML front matter, headings, paragraphs, citations, references, figure paths, image syntax, "
    "captions, tables, and links.",
    "- Preserve all Markdown image URLs and raw HTML <table>...</table> blocks exactly; never convert existing "
    "image links to empty '![Figure]()' links.",
    "- Fix malformed Markdown syntax, broken tables, broken lists, heading spacing, image syntax, and accidental "
    "code fences.",
    "- Check every inline and display formula. Ensure math delimiters are paired and local to the formula only.",
    "- Repair OCR/LLM math delimiter errors such as 's$^{-1}', 'min^{-1}$', 'mL$^{-1}HUVECs', 'mL$^{-1})', "
    "'mL$^{-1}$', and 'at least10^8$ cells'.",
    "- Normalize units and scientific count expressions as Markdown math, for example '100 $s^{-1}$', '5 °C "
    "$min^{-1}$', '$mL^{-1}$ HUVECs', '40 ng $mL^{-1}$ vascular endothelial growth factor', '(≈ 108 cells "
    "$mL^{-1}$)', and 'at least $10^8$ cells $mL^{-1}$'.",
    "- Do not let surrounding prose become part of a formula.",
};

// Counts characters, not bytes, for the log: "5 °C" is 4 here although it takes 5 bytes in UTF-8.
int64_t Runes(std::string_view s) { return static_cast<int64_t>(base::RuneCount(s)); }

// Every record of the loop names its task and file.
log::Event Record(log::Event e, const TaskDocument& task) {
  e.Str("taskID", task.ID).Str("file", task.FileName);
  return e;
}

}  // namespace

// Returns a view into the embedded file's data, trimmed. If the file is not found the view is
// empty, and the prompts then consist of their own instructions alone.
std::string_view builtinOCRMarkdownPrompt() {
  const EmbeddedFile* f = ingest_prompts_find("ocr_markdown_zh.md");
  return f != nullptr ? base::TrimSpace(f->data) : std::string_view();
}

// Builds the prompt of the first call. The file name and the OCR text come after the instructions,
// with the long text last, so that nothing of the task is buried behind it.
std::string markdownMetadataPrompt(std::string_view base_prompt, std::string_view file_name,
                                   std::string_view ocr_text) {
  std::string p(base_prompt);
  p += "\n\nFirst agent-loop step: extract only paper metadata from the complete OCR document.\n";
  p += kMetadataInstructions;
  p += "\n\nFile: ";
  p += file_name;
  p += "\n\nComplete OCR document:\n";
  p += ocr_text;
  return p;
}

// Builds the prompt of the second call, which carries the whole OCR text again along with the
// front matter settled after the first call.
std::string markdownFullDocumentPrompt(std::string_view base_prompt, std::string_view file_name,
                                       std::string_view ocr_text, std::string_view previous_front_matter) {
  std::string p(base_prompt);
  p += "\n\nWe are reconstructing one complete academic paper from OCR output. Clean and semantically stitch the "
       "entire OCR document in one pass.\nRules:";
  for (std::string_view rule : kFullDocumentRules) {
    p += "\n- ";
    p += rule;
  }
  p += "\n\nFile: ";
  p += file_name;
  // Without earlier metadata the whole section is left out. Otherwise the model would be told to
  // begin with a front matter that is not there.
  if (!base::IsBlank(previous_front_matter)) {
    p += "\n\nMetadata extracted in the previous agent-loop step. Start the final Markdown with this same YAML "
         "front matter, preserving these values unless the OCR clearly contradicts them:\n";
    p += base::TrimSpace(previous_front_matter);
  }
  p += "\n\nComplete OCR document:\n";
  p += ocr_text;
  return p;
}

// Builds the prompt of the third call. It takes neither the base prompt nor the OCR text: the
// model sees just the document made so far, so it can mend syntax but cannot restore what the
// second call lost.
std::string markdownRepairPrompt(std::string_view file_name, std::string_view markdown) {
  std::string p = "Review and repair the following academic Markdown document for rendering correctness.\n\nRules:";
  for (std::string_view rule : kRepairRules) {
    p += "\n";
    p += rule;
  }
  p += "\n\nFile: ";
  p += file_name;
  p += "\n\nMarkdown document to repair:\n";
  p += markdown;
  return p;
}

// The one way to the model for all three calls. A client error is returned as it is, and a
// successful result is cleaned and not empty, so callers need not strip fences themselves. The
// stage is a label in the request's metadata and does not change the prompt.
Result<std::string> MarkdownAgent::callMarkdownLLM(const Context& ctx, std::string_view stage,
                                                   std::string_view prompt, int64_t max_tokens,
                                                   const TaskDocument& task) const {
  // The low temperature keeps replies close to the source text, which matters for a task that must
  // copy and not compose.
  treeindex::LLMRequest req{.systemPrompt = kMarkdownSystemPrompt,
                            .prompt = std::string(prompt),
                            .model = base::TrimmedString(opts_.MarkdownModel),
                            .temperature = 0.1,
                            .maxTokens = static_cast<int>(max_tokens),
                            .metadata = {{"task", "literature_markdown"},
                                         {"stage", std::string(stage)},
                                         {"file", task.FileName},
                                         {"taskID", task.ID}}};
  auto reply = KV_TRY(client_->Generate(ctx, req));
  std::string text = cleanLLMMarkdownOutput(reply.text);
  // Checked after cleaning, because a reply can have characters and still no content: "~~~\n~~~"
  // loses both its lines and ends up empty.
  if (text.empty()) return Err("markdown llm returned empty content");
  return text;
}

// Asks for the metadata alone and reports failure inside the reply instead of through a Result,
// since the loop goes on without it. A failed call gives an empty text and an error, a reply
// without usable fields gives its raw text and an error, and a good one gives a rebuilt front
// matter with the parsed fields.
MarkdownAgent::MetadataReply MarkdownAgent::extractMarkdownMetadataWithLLM(const Context& ctx,
                                                                           const MarkdownModelProfile& profile,
                                                                           const TaskDocument& task,
                                                                           std::string_view base_prompt,
                                                                           std::string_view ocr_text) const {
  const std::string prompt = markdownMetadataPrompt(base_prompt, task.FileName, ocr_text);
  // The front matter is short whatever the model's room.
  const int64_t limit =
      std::max<int64_t>(1200, std::min<int64_t>(3000, markdownFullDocumentBudget(profile, prompt, ocr_text).maxTokens));
  // The limit now lies between 1200 and 3000: a budget of 800 is raised to 1200, 2000 stays, and
  // 9000 is cut to 3000.
  Record(log::Info(), task)
      .Str("profile", profile.Name)
      .Int("promptRunes", Runes(prompt))
      .Int("maxTokens", limit)
      .Msg("literature markdown metadata llm call");
  auto reply = callMarkdownLLM(ctx, "literature_markdown_metadata", prompt, limit, task);
  if (!reply) return {.text = {}, .metadata = {}, .error = reply.error()};
  MarkdownMetadata m = extractMarkdownMetadata(*reply);
  // Joined merely to test in one step whether any field has a value. The article type is not part
  // of it, so a reply that yields nothing else counts as unusable.
  const std::string all = m.title + m.authors + m.journal + m.doi + m.keywords + m.publisher + m.publishedAt +
                          m.abstract;
  if (base::IsBlank(all)) {
    // The raw reply is kept beside the error because generateMarkdownWithLLM passes it to the next
    // prompt when no front matter can be built.
    return {.text = *reply, .metadata = {}, .error = Error("metadata llm returned no usable metadata")};
  }
  // The text is rebuilt from the parsed fields, so remarks or extra keys in the reply do not reach
  // the next prompt.
  return {.text = buildFixedMarkdownFrontMatter(m), .metadata = m, .error = std::nullopt};
}

// Has the model mend the finished document's syntax. An error from here does not lose the
// document: the caller still holds the unrepaired text and carries on with it.
Result<std::string> MarkdownAgent::repairGeneratedMarkdownWithLLM(const Context& ctx,
                                                                  const MarkdownModelProfile& profile,
                                                                  const TaskDocument& task,
                                                                  std::string_view raw) const {
  const std::string markdown = base::TrimmedString(raw);
  if (markdown.empty()) return Err("markdown is empty");
  const std::string prompt = markdownRepairPrompt(task.FileName, markdown);
  // The budget is measured on the document and not on the OCR text, because the reply has to
  // repeat this document in full.
  const MarkdownTokenBudget budget = markdownFullDocumentBudget(profile, prompt, markdown);
  Record(log::Info(), task)
      .Str("profile", profile.Name)
      .Int("markdownRunes", Runes(markdown))
      .Int("promptRunes", Runes(prompt))
      .Int("maxTokens", budget.maxTokens)
      .Msg("literature markdown repair llm call");
  // Started after the prompt is built, so the logged duration covers the call and the cleaning of
  // its reply.
  const auto start = Clock::now();
  std::string out = KV_TRY(callMarkdownLLM(ctx, "literature_markdown_repair", prompt, budget.maxTokens, task));
  if (base::IsBlank(out)) return Err("markdown repair returned empty content");
  Record(log::Info(), task)
      .Str("profile", profile.Name)
      .Int("outputRunes", Runes(out))
      .Int("maxTokens", budget.maxTokens)
      .Dur("duration", MillisSince(start))
      .Msg("literature markdown repair llm call done");
  return out;
}

// Runs the three calls in order: metadata, full document, repair. Just the second is essential,
// and its error ends the run; a failed first call leaves the hints read from the text, and a
// failed third leaves the document unrepaired. A missing client or a blank text is refused before
// any call.
Result<std::string> MarkdownAgent::generateMarkdownWithLLM(const Context& ctx, std::string_view ocr_text,
                                                           const TaskDocument& task) const {
  if (!client_) return Err("literature markdown llm is not configured");
  const MarkdownModelProfile profile = markdownProfileForModel(base::TrimSpace(opts_.MarkdownModel));
  const std::string text = base::TrimmedString(ocr_text);
  if (text.empty()) return Err("ocr result is empty");
  // Has to stay a named local: base_prompt may be a view into it and is used by the first two
  // prompts. A blank setting selects the built-in prompt.
  const std::string configured = base::TrimmedString(opts_.MarkdownPrompt);
  const std::string_view base_prompt = configured.empty() ? builtinOCRMarkdownPrompt() : std::string_view(configured);
  Record(log::Info(), task)
      .Str("profile", profile.Name)
      .Bool("agentLoop", true)
      .Int("ocrRunes", Runes(text))
      .Msg("literature markdown agent loop start");

  // Read from the OCR text without the model, so they are available whatever becomes of the
  // metadata call.
  const MarkdownMetadata hints = extractOCRMetadataHints(text);
  MetadataReply meta = extractMarkdownMetadataWithLLM(ctx, profile, task, base_prompt, text);
  if (meta.error) {
    Record(log::Warn(), task).Err(*meta.error).Msg("literature markdown metadata llm call failed");
    // Clears the parsed fields but leaves meta.text, which may hold the raw reply and can still be
    // used in the prompt below.
    meta.metadata = {};
  } else {
    Record(log::Info(), task)
        .Str("title", meta.metadata.title)
        .Str("doi", meta.metadata.doi)
        .Str("journal", meta.metadata.journal)
        .Str("publishedAt", meta.metadata.publishedAt)
        .Str("keywords", meta.metadata.keywords)
        .Msg("literature markdown metadata llm call done");
  }
  // The copy starts from the model's fields, or from nothing after a failed call, and the hints
  // are then laid over it. The same merged fields serve twice: in the next prompt and in the final
  // preamble.
  MarkdownMetadata merged = meta.metadata;
  overlayMarkdownMetadata(merged, hints);
  const std::string front = buildFixedMarkdownFrontMatter(merged);

  // Raw reply text is used when the merged fields give no front matter. If the first call failed
  // outright and there are no hints, both are empty and the prompt omits its metadata section.
  const std::string prompt =
      markdownFullDocumentPrompt(base_prompt, task.FileName, text, front.empty() ? meta.text : front);
  // Computed from the finished prompt, since the prompt's length decides how much of the model's
  // context is left for the answer.
  const MarkdownTokenBudget budget = markdownFullDocumentBudget(profile, prompt, text);
  Record(log::Info(), task)
      .Str("profile", profile.Name)
      .Int("promptRunes", Runes(prompt))
      .Int("contextTokens", budget.contextTokens)
      .Int("estimatedInputTokens", budget.estimatedInputTokens)
      .Int("availableOutputTokens", budget.availableOutputTokens)
      .Int("targetOutputTokens", budget.targetOutputTokens)
      .Int("maxTokens", budget.maxTokens)
      .Msg("literature markdown full document llm call");
  const auto start = Clock::now();
  // An error returns from the function here. There is no document yet to fall back on, unlike at
  // the repair step below.
  std::string full =
      KV_TRY(callMarkdownLLM(ctx, "literature_markdown_full_document", prompt, budget.maxTokens, task));
  Record(log::Info(), task)
      .Str("profile", profile.Name)
      .Int("outputRunes", Runes(full))
      .Int("maxTokens", budget.maxTokens)
      .Dur("duration", MillisSince(start))
      .Msg("literature markdown full document llm call done");

  std::string kept = std::move(full);
  // The repair works on a view of kept, so kept is still whole if the call fails. It is replaced
  // only by a successful reply.
  if (auto repaired = repairGeneratedMarkdownWithLLM(ctx, profile, task, kept)) {
    kept = std::move(*repaired);
  } else {
    Record(log::Warn(), task).Err(repaired.error()).Msg("literature markdown repair llm call failed");
  }
  // The merged fields are passed in again so that the front matter does not depend on two model
  // replies having preserved it.
  return ensureMarkdownMetadataPreambleWithMetadata(kept, merged);
}

// Wraps the agent as the loop generateMarkdown expects. A null client gives an empty loop, which
// that function takes as no model, so it uses the OCR text instead of failing.
MarkdownModelLoop markdownModelLoop(std::shared_ptr<treeindex::LLMClient> client, literature::PipelineOptions opts) {
  if (!client) return {};
  // Shared because a std::function must be copyable: copies of the loop then use one agent instead
  // of duplicating the client handle and options.
  auto agent = std::make_shared<const MarkdownAgent>(std::move(client), std::move(opts));
  // The pointer is captured by value, which keeps the agent alive as long as some copy of the loop
  // exists, even after this function has returned.
  return [agent](const Context& ctx, std::string_view ocr_text, const TaskDocument& task) {
    return agent->generateMarkdownWithLLM(ctx, ocr_text, task);
  };
}

}  // namespace kelvanto::ingest
