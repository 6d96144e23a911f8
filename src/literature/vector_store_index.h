#pragma once
// The library's vector index over the embedded vector store: chunk points keyed by chunk id
// with the payload keys "chunk_id", "paper_id" and "title". Query texts are embedded before
// the index's lock is taken, so a slow embedding never blocks other operations. Any thread.
// Indexes opened on the same file share one store and one object per collection (a library
// re-opened while an ingestion still writes through the old one's index sees those points);
// the file closes when the last of them closes.
#include <memory>
#include <mutex>
#include <string>

#include "literature/embedding.h"
#include "literature/vector_index.h"
#include "vectorindex/store.h"

namespace kelvanto::literature {

// "ip", "dot", "inner" → dot product; "l2", "euclid", "euclidean" → distance; else cosine.
vectorindex::Metric VectorStoreMetric(std::string_view name);

struct SharedVectorFile;

class VectorStoreIndex : public VectorIndex, public DeletableVectorIndex, public ClosableVectorIndex {
 public:
  static Result<std::shared_ptr<VectorStoreIndex>> Open(std::string_view db_path, std::string_view collection,
                                                         int dimension, std::string_view metric, bool hnsw,
                                                         bool quantized, std::shared_ptr<EmbeddingClient> embedder,
                                                         std::string_view model,
                                                         vectorindex::StoreOptions options = {});

  Result<std::vector<VectorHit>> Search(const Context& ctx, std::string_view query, int limit,
                                        const std::map<std::string, std::string>& filter) override;
  Result<std::vector<VectorHit>> SearchVector(const Context& ctx, const std::vector<float>& vector, int limit,
                                              const std::map<std::string, std::string>& filter);
  Status Upsert(const Context& ctx, std::string_view id, const std::vector<float>& vector,
                const std::map<std::string, std::string>& payload);
  Status Delete(const Context& ctx, std::string_view id) override;
  // The point ids among `ids` the index does not hold.
  Result<std::vector<std::string>> MissingPoints(const std::vector<std::string>& ids);
  Status Close() override;
  int Dimension() const { return dimension_; }
  // The client that embeds texts (none: callers embed for themselves) and its model.
  const std::shared_ptr<EmbeddingClient>& Embedder() const { return embedder_; }
  const std::string& EmbeddingModel() const { return model_; }

 private:
  VectorStoreIndex() = default;
  std::mutex mu_;
  std::string key_;
  std::shared_ptr<SharedVectorFile> file_;
  std::shared_ptr<vectorindex::Store> storage_;
  std::shared_ptr<vectorindex::Collection> collection_;
  std::shared_ptr<EmbeddingClient> embedder_;
  std::string model_;
  int dimension_ = 0;
};

// Whether texts can be embedded for `index` now: false without an index, and false when its
// embedding client has nothing to ask with (no address or key). An index that embeds for
// itself, or without a client, always can.
bool CanEmbed(const std::shared_ptr<VectorIndex>& index);

}  // namespace kelvanto::literature
