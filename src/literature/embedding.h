#pragma once
// Embeddings of one text through an OpenAI-compatible endpoint (POST {base}/embeddings), one
// request per text on a fresh connection. Safe for concurrent use.
//
//   OpenAIEmbeddingClient client("https://host/v1/", key);
//   std::vector<float> v = KV_TRY(client.Embed(ctx, "chunk text", "text-embedding-3-small"));
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::literature {

inline constexpr size_t kEmbeddingMaxBodyBytes = 20 * 1024 * 1024;

class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  // A blank text gives an empty vector without a request.
  virtual Result<std::vector<float>> Embed(const Context& ctx, std::string_view text, std::string_view model) = 0;
  // False when a request cannot be made at all (no address or key set): there is nothing to
  // ask, which is not a failure of the service.
  virtual bool Configured() const { return true; }
};

class OpenAIEmbeddingClient : public EmbeddingClient {
 public:
  // Never fails: blank settings are reported by Embed.
  OpenAIEmbeddingClient(std::string_view base_url, std::string_view api_key);
  Result<std::vector<float>> Embed(const Context& ctx, std::string_view text, std::string_view model) override;
  bool Configured() const override { return !base_url_.empty() && !api_key_.empty(); }

 private:
  std::string base_url_, api_key_;
};

// The first embedding of a 2xx reply body; "embedding error: …" or "embedding response is
// empty" otherwise.
Result<std::vector<float>> ParseEmbeddingReply(std::string_view body);

}  // namespace kelvanto::literature
