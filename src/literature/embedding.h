#pragma once
// Embeddings through an OpenAI-compatible endpoint (POST {base}/embeddings) on a fresh
// connection per request: one text, or a paper's chunks in batches. Safe for concurrent use.
//
//   OpenAIEmbeddingClient client("https://host/v1/", key);
//   std::vector<float> v = KV_TRY(client.Embed(ctx, "chunk text", "text-embedding-3-small"));
//   auto all = KV_TRY(client.EmbedBatch(ctx, chunk_texts, "text-embedding-3-small"));
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/secret_mask.h"

namespace kelvanto::literature {

inline constexpr size_t kEmbeddingMaxBodyBytes = 20 * 1024 * 1024;
// What a refusal quotes of its body.
inline constexpr size_t kEmbeddingErrorQuoteBytes = 2048;
// One batch request carries at most this many texts and this many bytes of them.
inline constexpr size_t kEmbeddingBatchTexts = 64;
inline constexpr size_t kEmbeddingBatchBytes = 256 * 1024;

class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  // A blank text gives an empty vector without a request.
  virtual Result<std::vector<float>> Embed(const Context& ctx, std::string_view text, std::string_view model) = 0;
  // One vector per text, in their order (a blank text gives an empty one). By default one
  // Embed per text.
  virtual Result<std::vector<std::vector<float>>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                             std::string_view model);
  // False when a request cannot be made at all (no address or key set): there is nothing to
  // ask, which is not a failure of the service.
  virtual bool Configured() const { return true; }
};

class OpenAIEmbeddingClient : public EmbeddingClient {
 public:
  // Never fails: blank settings are reported by Embed.
  OpenAIEmbeddingClient(std::string_view base_url, std::string_view api_key);
  Result<std::vector<float>> Embed(const Context& ctx, std::string_view text, std::string_view model) override;
  // The texts go as one "input" list per batch. A service that refuses a list in any way (a
  // status other than 401, 403 or 429, a dropped connection, a reply that does not place
  // every vector by its index) is asked one text at a time.
  Result<std::vector<std::vector<float>>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                     std::string_view model) override;
  bool Configured() const override { return !base_url_.empty() && !api_key_.empty(); }

 private:
  struct Reply {
    bool ok = false;  // a 2xx status
    int status = 0;
    std::string reason, body;
  };
  Status CheckSettings(std::string_view model) const;
  // The exchange; a status outside 2xx is a reply, not an error.
  Result<Reply> Post(const Context& ctx, std::string_view model, const base::Json& input) const;
  base::SecretSet Secrets() const;
  // The refusal, quoting the body with the key masked.
  Error StatusError(const Reply& r) const;

  std::string base_url_, api_key_;
};

// The first embedding of a 2xx reply body; "embedding error: …" or "embedding response is
// empty" otherwise.
Result<std::vector<float>> ParseEmbeddingReply(std::string_view body);
// Every embedding of a 2xx reply body, placed by its "index"; an item without one is taken
// only when one text was asked (a list's order is no promise). An index outside 0..count-1
// or given twice fails.
Result<std::vector<std::vector<float>>> ParseEmbeddingBatchReply(std::string_view body, size_t count);

}  // namespace kelvanto::literature
