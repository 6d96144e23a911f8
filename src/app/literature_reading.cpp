// The library's reading aids as the page reaches them: paper and block translation, note
// drafts, and the retirement of a library with translation tasks still running.
#include "app/literature_service.h"
#include "ingest/note_draft.h"
#include "ingest/translate_blocks.h"
#include "ingest/translate_paper.h"
#include "rpc/binder.h"

namespace kelvanto::app {

using literature::kNotReady;

// The names bound here are the strings the page calls, so renaming a method alone leaves the page
// working, while changing the string breaks it.
void LiteratureService::registerReadingAids(rpc::Bindings& b) {
  rpc::Bind(b, "TranslateLiteraturePaper", this, &LiteratureService::TranslateLiteraturePaper);
  rpc::Bind(b, "RetranslateLiteraturePaper", this, &LiteratureService::RetranslateLiteraturePaper);
  rpc::Bind(b, "TranslateLiteratureBlocks", this, &LiteratureService::TranslateLiteratureBlocks);
  rpc::Bind(b, "RetranslateLiteratureBlocks", this, &LiteratureService::RetranslateLiteratureBlocks);
  rpc::Bind(b, "GenerateLiteratureNoteDraft", this, &LiteratureService::GenerateLiteratureNoteDraft);
}

std::shared_ptr<literature::Service> LiteratureService::retireLibrary() {
  // Emptying the reference comes first: a call that reads it from then on gets kNotReady and
  // starts no new task behind the cancellation.
  std::shared_ptr<literature::Service> old = ref_.Exchange(nullptr);
  // The tasks write into the old library's folder and database: they end before it closes.
  if (old) translations_->CancelAll();
  // Stop closes the returned library explicitly, while InitLiteratureService drops the pointer and
  // leaves the closing to the last holder.
  return old;
}

Result<ingest::LiteratureAIResult> LiteratureService::TranslateLiteraturePaper(std::string_view paper_id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  // With force false a stored translation answers at once as "cached"; otherwise a task starts in
  // translations_ and the reply is "running".
  return ingest::TranslatePaper(ctx_, lib, *translations_, paper_id, false);
}

Result<ingest::LiteratureAIResult> LiteratureService::RetranslateLiteraturePaper(std::string_view paper_id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return ingest::TranslatePaper(ctx_, lib, *translations_, paper_id, true);
}

Result<ingest::LiteratureAIResult> LiteratureService::TranslateLiteratureBlocks(
    ingest::BlockTranslationRequest request) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  // Overwrites whatever the page sent, so a request with force true is still served from stored
  // translations here.
  request.force = false;
  return ingest::TranslateBlocks(ctx_, lib, *translations_, std::move(request));
}

Result<ingest::LiteratureAIResult> LiteratureService::RetranslateLiteratureBlocks(
    ingest::BlockTranslationRequest request) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  request.force = true;
  return ingest::TranslateBlocks(ctx_, lib, *translations_, std::move(request));
}

// No task is created, so retireLibrary does not cancel a draft: only the caller's context can cut
// it short, and the local pointer keeps the library open until the model has answered.
Result<ingest::LiteratureAIResult> LiteratureService::GenerateLiteratureNoteDraft(
    const Context& ctx, const ingest::LiteratureNoteAIRequest& request) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return ingest::GenerateNoteDraft(ctx, lib, request);
}

}  // namespace kelvanto::app
