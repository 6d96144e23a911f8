/*
 * Adapts the embedded vector store to the library's index interface. Open checks its arguments,
 * finds or opens the store through a process-wide registry, and returns an index that shares the
 * store and collection with others on that file. Search turns text into a vector and passes it to
 * SearchVector, while Upsert, MissingPoints and Delete go straight to the collection. Those
 * collection calls run under the index's own mutex. Open and Close also take the registry mutex,
 * and Close takes it before the index's own, an order that new code must keep.
 */
#include "literature/vector_store_index.h"

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::literature {

// Each index that is not closed holds one strong reference to this object, and Close reads the
// reference count to tell whether it is the last user. A stray copy kept elsewhere would stop the
// file from being closed.
struct SharedVectorFile {
  std::shared_ptr<vectorindex::Store> storage;
  std::map<std::string, std::shared_ptr<vectorindex::Collection>> collections;  // under RegistryMu
};

namespace {

// The open files of the process by their canonical path. Two stores on one file would each keep
// their own copy of the points in memory, and one would miss what the other writes.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
// Weak pointers, so the registry itself never keeps a file open. An entry whose indexes are gone
// locks to null, and Open then treats the path as new.
std::map<std::string, std::weak_ptr<SharedVectorFile>>& Registry() {
  static std::map<std::string, std::weak_ptr<SharedVectorFile>> files;
  return files;
}

// Conditions are trimmed on both sides, so {" paper_id ", " p2 "} becomes paper_id = p2. A pair
// with a blank key or value is dropped and does not narrow the search.
std::vector<vectorindex::Condition> VectorStoreFilter(const std::map<std::string, std::string>& filter) {
  std::vector<vectorindex::Condition> out;
  for (const auto& [k, v] : filter) {
    if (!base::IsBlank(k) && !base::IsBlank(v)) out.push_back({base::TrimmedString(k), base::TrimmedString(v)});
  }
  return out;
}

}  // namespace

// An unknown name is not an error: " dot " gives kDot, while "manhattan" and an empty name fall
// through to cosine.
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
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // New folders are private; an existing one keeps its mode (it may not even be ours).
    if (auto s = base::MkdirAll(dir, 0700); !s) return Err("create vector store dir: {}", s.error().text());
  }
  std::error_code ec;
  // The file need not exist yet for this to work. Names such as "dir/./vector.db" and
  // "dir/vector.db" yield one key and so share one store; if resolving fails, the trimmed path
  // serves as the key.
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  if (ec || key.empty()) key = path;

  // Held until the index is built, so two threads opening the same new file cannot both find no
  // entry and create two stores.
  std::lock_guard registry_lock(RegistryMu());
  std::shared_ptr<SharedVectorFile> file = Registry()[key].lock();
  // A store that was closed while still referenced cannot be reused, so a new one is opened and
  // takes over the registry entry below.
  if (file && file->storage->Closed()) file.reset();
  const bool fresh = !file;
  if (fresh) {
    file = std::make_shared<SharedVectorFile>();
    file->storage = KV_TRY(vectorindex::Store::Open(path, quantized, std::move(options)));
  }
  // Opened on the store even when shared: it refuses another dimension or metric.
  auto col = file->storage->OpenCollection(collection, dimension, VectorStoreMetric(metric), hnsw);
  if (!col) {
    // A store opened just for this call has no other user and is closed again. A shared one stays
    // open, since a refused dimension must not disturb the indexes already using it.
    if (fresh && !file->storage->Closed()) (void)file->storage->Close();
    return std::unexpected(col.error());
  }
  // The first collection object opened under a name is kept, and later opens drop their own in
  // favour of it, so all of them see the same points in memory.
  std::shared_ptr<vectorindex::Collection>& shared = file->collections[collection];
  if (!shared) shared = std::move(*col);
  // Registered after the collection opened, so a failed call never publishes its store.
  Registry()[key] = file;
  std::shared_ptr<VectorStoreIndex> index(new VectorStoreIndex());
  index->key_ = key;
  index->storage_ = file->storage;
  index->collection_ = shared;
  index->file_ = std::move(file);
  index->embedder_ = std::move(embedder);
  index->model_ = base::TrimmedString(model);
  index->dimension_ = dimension;
  return index;
}

Result<std::vector<VectorHit>> VectorStoreIndex::Search(const Context& ctx, std::string_view query, int limit,
                                                        const std::map<std::string, std::string>& filter) {
  // These cases give an empty result, not an error, and return before the embedder is called.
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
  // Exceptions from the store or its graph library become ordinary errors here, so callers have
  // just the Result to check.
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
  // Entries with a blank key are dropped; the remaining keys and values are stored as given, blank
  // values included.
  vectorindex::Payload kept;
  for (const auto& [k, v] : payload) {
    if (!base::IsBlank(k)) kept[k] = v;
  }
  std::lock_guard lock(mu_);
  // An error from the catch below does not prove that nothing was written: the graph can throw
  // after the point itself was stored.
  try {
    // The store replaces a point of the same id in one step.
    return collection_->Upsert({{id, vector, std::move(kept)}});
  } catch (const std::exception& e) {
    log::Warn().Str("panic", e.what()).Str("pointID", id).Msg("vector store upsert panic recovered");
    return Err("vector store upsert panic: {}", e.what());
  }
}

Result<std::vector<std::string>> VectorStoreIndex::MissingPoints(const std::vector<std::string>& ids) {
  // Reported as an error because an empty list would tell the caller that no point is missing.
  if (!collection_) return Err("vector store index is not ready");
  std::lock_guard lock(mu_);
  return collection_->Missing(ids);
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
  // Set under the locks but closed after they are released, so closing the file does not hold up
  // other opens.
  std::shared_ptr<vectorindex::Store> last;
  {
    std::lock_guard registry_lock(RegistryMu());
    std::lock_guard lock(mu_);
    // A repeated Close ends here and succeeds.
    if (!file_) return Ok();
    // Another index on the same file keeps it open; the last one closes it.
    if (file_.use_count() == 1) {
      last = file_->storage;
      // Erased only if the entry still refers to this file, because Open may have registered a
      // newer store under the same key.
      if (auto it = Registry().find(key_); it != Registry().end() && it->second.lock() == file_) Registry().erase(it);
    }
    // The collection stays: an index closed while others share the file still reaches it.
    file_.reset();
  }
  if (!last || last->Closed()) return Ok();
  return last->Close();
}

bool CanEmbed(const std::shared_ptr<VectorIndex>& index) {
  if (!index) return false;
  // An index of another type casts to null and counts as able to embed.
  auto store = std::dynamic_pointer_cast<VectorStoreIndex>(index);
  return !store || !store->Embedder() || store->Embedder()->Configured();
}

}  // namespace kelvanto::literature
