// Reasoning that a model writes between <think> tags, for finished answers and for answers
// still streaming in.
#include "base/text.h"
#include "fuzz_check.h"
#include "models/think.h"

namespace kv_fuzz_think {

namespace base = kelvanto::base;
namespace models = kelvanto::models;

KV_FUZZ_TARGET(think) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);
  // Any '<' counts, even one that opens no tag. Without one there can be no think block, so the
  // checks below can demand the exact trimmed input.
  const bool tags = s.find('<') != std::string_view::npos;

  const models::ThinkSplit split = models::ExtractThinkBlocks(s);
  KV_FUZZ_CHECK(base::TrimSpace(split.visible) == split.visible);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(split.visible));
  KV_FUZZ_CHECK(tags || (split.visible == base::TrimSpace(s) && split.blocks.empty()));
  for (const std::string& block : split.blocks) {
    KV_FUZZ_CHECK(!block.empty() && base::TrimSpace(block) == block);
    // Each block is a contiguous piece of the input, so trimming its ends is the only change
    // allowed.
    KV_FUZZ_CHECK(s.find(block) != std::string_view::npos);
  }

  const std::string visible = models::StreamingVisibleContent(s);
  KV_FUZZ_CHECK(base::TrimSpace(visible) == visible);
  KV_FUZZ_CHECK(tags || visible == base::TrimSpace(s));
  const std::string thinking = models::StreamingThinkContent(s);
  KV_FUZZ_CHECK(s.find(thinking) != std::string_view::npos);
  KV_FUZZ_CHECK(tags || thinking.empty());

  const std::string cut = models::trimIncompleteThinkOpenSuffix(s);
  // The full tag "<think>" has seven bytes, so an unfinished one at the end has at most six:
  // "ab<think" cut to "ab" loses 6 of 8 and passes.
  KV_FUZZ_CHECK(s.starts_with(cut) && s.size() - cut.size() < 7);
  return 0;
}

}  // namespace kv_fuzz_think
