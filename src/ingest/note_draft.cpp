/*
 * Turns one paper plus a reader's note or selection into a single prompt, sends it to the Markdown
 * model and hands back the cleaned reply. The request is trimmed and checked first, then the paper
 * is looked up and one of its texts chosen, and from these the prompt and the token limit are
 * built. Each failed step returns at once, so the model is called only with a known paper that has
 * some text. The prompt builder does no checks of its own and relies on that order.
 */
#include "ingest/note_draft.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "ingest/markdown_llm.h"
#include "ingest/translate_common.h"
#include "literature/service.h"

namespace kelvanto::ingest {

using Clock = std::chrono::steady_clock;

// Title and paper text go in unconditionally, while blank authors or DOI leave out their whole
// line, so the model sees no empty labels.
std::string literatureNotePrompt(const literature::Paper& paper, std::string_view paper_text,
                                 const LiteratureNoteAIRequest& r) {
  std::string p;
  p += "Help the user interpret the currently opened paper and produce a note/annotation that they can save "
       "directly.\n";
  p += "You must ground the answer in this paper only. Use the full Markdown paper below as the primary source; "
       "do not answer as a generic topic explanation and do not invent paper facts.\n";
  p += "Return Markdown only. Be concise unless the user explicitly asks for a longer draft.\n\n";
  p += "Paper title: " + paper.Title;
  if (!base::IsBlank(paper.Authors)) p += "\nAuthors: " + paper.Authors;
  if (!base::IsBlank(paper.DOI)) p += "\nDOI: " + paper.DOI;
  p += "\n\nCurrent opened paper full Markdown:\n";
  p += paper_text;
  // Plain empty() is enough here because the caller has trimmed these fields. Either field opens
  // the block: a selection without a location gets "unknown", and a location without a selection
  // leaves the text under its label empty.
  if (!r.selectedText.empty() || !r.location.empty()) {
    p += "\n\nSelected source location: ";
    p += r.location.empty() ? std::string("unknown") : r.location;
    p += "\nSelected source text:\n";
    p += r.selectedText;
  }
  if (!r.note.empty()) p += "\n\nUser note/request:\n" + r.note;
  p += "\n\nOutput the improved or generated note text only.";
  return p;
}

Result<LiteratureAIResult> GenerateNoteDraft(const Context& ctx, const std::shared_ptr<literature::Service>& lib,
                                             LiteratureNoteAIRequest r) {
  if (!lib || !lib->IsOpen()) return Err(literature::kNotReady);
  std::shared_ptr<treeindex::LLMClient> client = lib->MarkdownLLMClient();
  if (!client) return Err("literature markdown llm is not configured");
  // The request was taken by value, so trimming in place leaves the caller's copy alone. It has to
  // come before the checks below: a note of "  " becomes "" and counts as missing.
  r.paperId = base::TrimmedString(r.paperId);
  r.note = base::TrimmedString(r.note);
  r.selectedText = base::TrimmedString(r.selectedText);
  r.location = base::TrimmedString(r.location);
  if (r.paperId.empty()) return Err("paper id is required");
  // A location alone is not enough to ask about.
  if (r.note.empty() && r.selectedText.empty()) return Err("note or selected text is required");
  std::optional<literature::Paper> found = KV_TRY(lib->GetPaper(ctx, r.paperId));
  if (!found) return Err("paper not found");
  const literature::Paper& paper = *found;
  std::string paper_text;
  // The first text that is not blank wins, in this order. With ContentMarkdown "\n" and
  // ContentText "Intro", the model gets "Intro" and the abstract is not looked at.
  for (const std::string* s : {&paper.ContentMarkdown, &paper.ContentText, &paper.Abstract}) {
    if (!base::IsBlank(*s)) {
      paper_text = base::TrimmedString(*s);
      break;
    }
  }
  if (paper_text.empty()) return Err("paper content is empty");
  const std::string prompt = literatureNotePrompt(paper, paper_text, r);
  const std::string model = base::TrimmedString(lib->PipelineSettings().MarkdownModel);
  // The limit depends on the finished prompt as well as on the source texts, so it can only be
  // worked out after the prompt is built.
  const int max_tokens =
      literatureInteractiveMaxTokens(model, prompt, paper_text + "\n" + r.note + "\n" + r.selectedText, 6000);
  treeindex::LLMRequest req{.systemPrompt = kReadingSystemPrompt,
                            .prompt = prompt,
                            .model = model,
                            .temperature = 0.2,
                            .maxTokens = max_tokens,
                            .metadata = {{"task", "note_ai"},
                                         {"stage", "literature_note_ai"},
                                         {"paperID", paper.ID},
                                         {"file", paperFileLabel(paper)}}};
  // Only sizes are logged, never the note, the selection or the paper's text.
  log::Info()
      .Str("paperID", paper.ID)
      .Int("promptRunes", static_cast<int64_t>(base::RuneCount(prompt)))
      .Int("paperMarkdownRunes", static_cast<int64_t>(base::RuneCount(paper_text)))
      .Int("noteRunes", static_cast<int64_t>(base::RuneCount(r.note)))
      .Int("selectedRunes", static_cast<int64_t>(base::RuneCount(r.selectedText)))
      .Int("maxTokens", max_tokens)
      .Msg("literature note ai start");
  const auto start = Clock::now();
  auto reply = client->Generate(ctx, req);
  // Taken before the reply is checked, so that failures are logged with their duration too.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!reply) {
    log::Warn().Err(reply.error()).Str("paperID", paper.ID).Dur("duration", ms).Msg("literature note ai failed");
    return std::unexpected(reply.error());
  }
  std::string text = cleanLLMMarkdownOutput(reply->text);
  // Tested after the clean-up, since a reply that was not empty may have nothing left by then.
  if (base::IsBlank(text)) return Err("literature note ai returned empty content");
  log::Info()
      .Str("paperID", paper.ID)
      .Str("model", reply->model)
      .Int("outputRunes", static_cast<int64_t>(base::RuneCount(text)))
      .Int("tokens", reply->tokensUsed)
      .Dur("duration", ms)
      .Msg("literature note ai done");
  // The model name is the one the reply reports, not the one requested from the settings.
  return LiteratureAIResult{.text = std::move(text), .model = reply->model, .tokensUsed = reply->tokensUsed};
}

}  // namespace kelvanto::ingest
