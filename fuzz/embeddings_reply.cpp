// Embedding replies on arbitrary bytes: a reply either gives a non-empty vector or an error
// text; it never throws.
#include "fuzz_check.h"
#include "literature/embedding.h"

namespace kv_fuzz_embeddings_reply {

KV_FUZZ_TARGET(embeddings_reply) {
  const auto v = kelvanto::literature::ParseEmbeddingReply(kelvanto::fuzz::AsText(data, size));
  if (v) {
    KV_FUZZ_CHECK(!v->empty());
  } else {
    KV_FUZZ_CHECK(!v.error().text().empty());
  }
  return 0;
}

}  // namespace kv_fuzz_embeddings_reply
