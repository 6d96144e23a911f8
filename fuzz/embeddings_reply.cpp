// Embedding replies on arbitrary bytes: a reply either gives a non-empty vector or an error
// text; it never throws.
#include "fuzz_check.h"
#include "literature/embedding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = kelvanto::literature::ParseEmbeddingReply(kelvanto::fuzz::AsText(data, size));
  if (v) {
    KV_FUZZ_CHECK(!v->empty());
  } else {
    KV_FUZZ_CHECK(!v.error().text().empty());
  }
  return 0;
}
