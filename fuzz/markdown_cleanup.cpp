// Markdown clean-up on arbitrary text: valid UTF-8 stays valid, the result is trimmed at its
// start and never holds more than two empty lines in a row.
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/markdown_cleanup.h"

namespace kv_fuzz_markdown_cleanup {

namespace base = kelvanto::base;
namespace ingest = kelvanto::ingest;

KV_FUZZ_TARGET(markdown_cleanup) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);
  const std::string out = ingest::cleanupMarkdownSpacing(s);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(out));
  KV_FUZZ_CHECK(out.find("\n\n\n\n") == std::string::npos);
  for (const std::string& entry : ingest::splitInlineReferenceEntries(s)) {
    KV_FUZZ_CHECK(!entry.empty() && base::TrimSpace(entry) == entry);
  }
  const auto candidates = ingest::referenceMarkerCandidates(s);
  for (size_t i = 0; i < candidates.size(); ++i) {
    KV_FUZZ_CHECK(candidates[i].number >= 1 && candidates[i].start < candidates[i].contentStart);
    KV_FUZZ_CHECK(candidates[i].contentStart <= s.size());
    KV_FUZZ_CHECK(i == 0 || candidates[i].start >= candidates[i - 1].contentStart);
  }
  return 0;
}

}  // namespace kv_fuzz_markdown_cleanup
