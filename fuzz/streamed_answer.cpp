// A model's answer read piece by piece as the streaming turn reads it (tool-call markup, the
// last think block, the visible text), checked after every piece against the same reading of
// the whole text so far.
#include <string>

#include "agent/streamed_answer.h"
#include "fuzz_check.h"
#include "models/markup.h"
#include "models/think.h"

namespace kv_fuzz_streamed_answer {

namespace models = kelvanto::models;

KV_FUZZ_TARGET(streamed_answer) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  kelvanto::agent::streamedAnswer answer;
  std::string so_far;
  for (std::string_view piece : kelvanto::fuzz::Pieces(s)) {
    answer.Append(piece);
    so_far.append(piece);
    KV_FUZZ_CHECK(answer.text() == so_far);
    KV_FUZZ_CHECK(answer.HasToolMarkup() == models::ContainsDsmlMarkup(so_far));
    KV_FUZZ_CHECK(answer.ThinkContent() == models::StreamingThinkContent(so_far));
    KV_FUZZ_CHECK(answer.Visible() == models::StreamingVisibleContent(so_far));
  }
  return 0;
}

}  // namespace kv_fuzz_streamed_answer
