#include "literature/vector_store_index.h"

#include <filesystem>

#include "base/log.h"
#include "base/text.h"

namespace kelvanto::literature {

namespace {

std::vector<vectorindex::Condition> VectorStoreFilter(const std::map<std::string, std::string>& filter) {
  std::vector<vectorindex::Condition> out;
  for (const auto& [k, v] : filter) {
    if (!base::IsBlank(k) && !base::IsBlank(v)) out.push_back({base::TrimmedString(k), base::TrimmedString(v)});
  }
  return out;
}

}  // namespace

vectorindex::Metric VectorStoreMetric(std::string_view name) {
  const std::string m = base::ToLower(base::TrimSpace(name));
  if (m == "ip" || m == "dot" || m == "inner") return vectorindex::Metric::kDot;
  if (m == "l2" || m == "euclid" || m == "euclidean") return vectorindex::Metric::kEuclidean;
  return vectorindex::Metric::kCosine;
}

Result<std::shared_ptr<VectorStoreIndex>> VectorStoreIndex::Open(std::string_view raw_path,
                                                                  std::string_view raw_collection, int dimension,
                                                                  std::string_view metric, bool hnsw, bool quantized,
                                                                  std::shared_ptr<EmbeddingClient> embedder,
                                                                  std::string_view model,
                                                                  vectorindex::StoreOptions options) {
  const std::string path = base::TrimmedString(raw_path), collection = base::TrimmedString(raw_collection);
  if (path.empty()) return Err("vector store db path is required");
  if (collection.empty()) return Err("vector store collection is required");
  if (dimension <= 0) return Err("vector store dimension must be greater than zero");
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return Err("create vector store dir: {}", ec.message());
  }
  auto storage = KV_TRY(vectorindex::Store::Open(path, quantized, std::move(options)));
  auto col = storage->OpenCollection(collection, dimension, VectorStoreMetric(metric), hnsw);
  if (!col) {
    if (!storage->Closed()) (void)storage->Close();
    return std::unexpected(col.error());
  }
  std::shared_ptr<VectorStoreIndex> index(new VectorStoreIndex());
  index->storage_ = std::move(storage);
  index->collection_ = std::move(*col);
  index->embedder_ = std::move(embedder);
  index->model_ = base::TrimmedString(model);
  index->dimension_ = dimension;
  return index;
}

Result<std::vector<VectorHit>> VectorStoreIndex::Search(const Context& ctx, std::string_view query, int limit,
                                                        const std::map<std::string, std::string>& filter) {
  if (!collection_ || base::IsBlank(query) || limit <= 0 || !embedder_) return std::vector<VectorHit>{};
  const std::vector<float> v = KV_TRY(embedder_->Embed(ctx, query, model_));
  return SearchVector(ctx, v, limit, filter);
}

Result<std::vector<VectorHit>> VectorStoreIndex::SearchVector(const Context&, const std::vector<float>& vector,
                                                              int limit,
                                                              const std::map<std::string, std::string>& filter) {
  std::vector<VectorHit> out;
  if (!collection_ || limit <= 0) return out;
  if (static_cast<int>(vector.size()) != dimension_) {
    return Err("vector store query dimension mismatch: expected {}, got {}", dimension_, vector.size());
  }
  std::lock_guard lock(mu_);
  try {
    for (auto& p : KV_TRY(collection_->Search(vector, VectorStoreFilter(filter), limit))) {
      out.push_back({std::move(p.id), static_cast<double>(p.score), std::move(p.payload)});
    }
  } catch (const std::exception& e) {
    log::Warn().Str("panic", e.what()).Msg("vector store search panic recovered");
    return Err("vector store search panic: {}", e.what());
  }
  return out;
}

Status VectorStoreIndex::Upsert(const Context&, std::string_view raw_id, const std::vector<float>& vector,
                                const std::map<std::string, std::string>& payload) {
  if (!collection_) return Err("vector store index is not ready");
  const std::string id = base::TrimmedString(raw_id);
  if (id.empty()) return Err("vector store point id is required");
  if (static_cast<int>(vector.size()) != dimension_) {
    return Err("vector store point dimension mismatch: expected {}, got {}", dimension_, vector.size());
  }
  vectorindex::Payload kept;
  for (const auto& [k, v] : payload) {
    if (!base::IsBlank(k)) kept[k] = v;
  }
  std::lock_guard lock(mu_);
  try {
    // The store replaces a point of the same id in one step.
    return collection_->Upsert({{id, vector, std::move(kept)}});
  } catch (const std::exception& e) {
    log::Warn().Str("panic", e.what()).Str("pointID", id).Msg("vector store upsert panic recovered");
    return Err("vector store upsert panic: {}", e.what());
  }
}

Status VectorStoreIndex::Delete(const Context&, std::string_view raw_id) {
  const std::string id = base::TrimmedString(raw_id);
  if (!collection_ || id.empty()) return Ok();
  std::lock_guard lock(mu_);
  try {
    return collection_->Delete({id});
  } catch (const std::exception& e) {
    log::Warn().Str("panic", e.what()).Str("pointID", id).Msg("vector store delete panic recovered");
    return Err("vector store delete panic: {}", e.what());
  }
}

Status VectorStoreIndex::Close() {
  if (!storage_) return Ok();
  std::lock_guard lock(mu_);
  if (storage_->Closed()) return Ok();
  return storage_->Close();
}

}  // namespace kelvanto::literature
