#pragma once
// A Markdown note drafted by the Markdown model from the whole paper, the reader's selection
// and the user's note, answered while the caller waits. Nothing is stored.
//
// Threads: runs on the caller's thread; the Markdown client's lock serialises it with the
// ingestion and query-analysis calls.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ingest/reading_types.h"
#include "literature/paper.h"

namespace kelvanto::literature {
class Service;
}

namespace kelvanto::ingest {

// The request's fields are expected trimmed.
std::string literatureNotePrompt(const literature::Paper& paper, std::string_view paper_text,
                                 const LiteratureNoteAIRequest& request);

// Errors: "literature service is not ready", "literature markdown llm is not configured",
// "paper id is required", "note or selected text is required", the look-up's error, "paper
// not found", "paper content is empty", the model's error, "literature note ai returned
// empty content".
Result<LiteratureAIResult> GenerateNoteDraft(const Context& ctx, const std::shared_ptr<literature::Service>& lib,
                                             LiteratureNoteAIRequest request);

}  // namespace kelvanto::ingest
