// The saved translations read back from disk: a block cache decodes into items that encode
// and decode to the same again, and a paper translation file normalises to trimmed text.
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/translate_blocks.h"
#include "ingest/translate_paper.h"

namespace kv_fuzz_translation_cache {

namespace base = kelvanto::base;
namespace ingest = kelvanto::ingest;

KV_FUZZ_TARGET(translation_cache) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  if (auto cache = ingest::decodeBlockTranslationCache(s)) {
    const std::string encoded = ingest::encodeBlockTranslationCache(*cache);
    KV_FUZZ_CHECK(base::ValidUTF8(encoded));
    auto again = ingest::decodeBlockTranslationCache(encoded);
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(again->items.size() == cache->items.size());
    KV_FUZZ_CHECK(ingest::encodeBlockTranslationCache(*again) == encoded);
  }

  const std::string text = ingest::normalizeTranslationCacheMarkdown(s);
  KV_FUZZ_CHECK(base::TrimSpace(text) == text);
  KV_FUZZ_CHECK(!base::ValidUTF8(s) || base::ValidUTF8(text));
  KV_FUZZ_CHECK(text.size() <= s.size());
  return 0;
}

}  // namespace kv_fuzz_translation_cache
