#pragma once
// The embedded vector store: named collections of points (id, vector, text payload) in one
// SQLite file. Vectors are kept as float32, or quantised as a float scale plus one int8 per
// component; cosine vectors are unit-normalised on the way in. The points of a collection are
// loaded into memory at its first search (vector search is rare) and kept in step with every
// later write. A collection opened with HNSW on then builds an approximate nearest-neighbour
// graph on a background thread; until the graph is ready searches scan every point exactly,
// and filtered searches always do. Graph hits are scored exactly, as a scan would score them.
//
//   auto store = KV_TRY(Store::Open(path, /*quantized=*/true));
//   auto col = KV_TRY(store->OpenCollection("chunks", 1024, Metric::kCosine, /*hnsw=*/true));
//   KV_TRY(col->Upsert({{"c1", vec, {{"paper_id", "p1"}}}}));
//   auto hits = KV_TRY(col->Search(query, {{"paper_id", "p1"}}, 10));
//
// Faults: an exception hnswlib throws while a write updates the graph drops the graph
// (searches scan exactly until a compaction builds it again); the write still completes in
// the file and in memory, then Upsert or Delete rethrows the exception for the caller to turn
// into its error. An exception from a graph search leaves Search as it is.
//
// Threads: a Store and its collections may be used from any thread; each collection
// serialises its own work, and the store's connection is shared under the store's lock. The
// graph builder reads a collection's points without its lock (points are never changed in
// place) and takes the lock to catch up with later writes and to publish the graph. Close
// stops the builders through their stop tokens and waits for them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::vectorindex {

enum class Metric { kCosine, kDot, kEuclidean };
std::string_view MetricName(Metric m);  // "cosine", "dot", "euclidean"

using Payload = std::map<std::string, std::string>;

struct Point {
  std::string id{};
  std::vector<float> vector{};
  Payload payload{};
};

struct ScoredPoint {
  std::string id{};
  float score = 0;  // cosine similarity, dot product (higher is closer) or distance (lower)
  Payload payload{};
};

// Every condition must hold: payload[key] == value exactly.
struct Condition {
  std::string key{}, value{};
};

struct StoreOptions {
  // Hooks for tests and benchmarks, run on the builder's threads without any store lock (they
  // must not call the store): after each point a graph under construction takes (with the
  // count added so far and the builder's stop token, which Close triggers), and once a graph
  // serves searches.
  std::function<void(size_t added, std::stop_token stop)> on_graph_progress{};
  std::function<void()> on_graph_ready{};
  // Tests: a graph never grows past this many points, so the next insertion meets hnswlib's
  // own capacity error (0: no bound).
  size_t max_graph_points = 0;
};

class Collection;

class Store : public std::enable_shared_from_this<Store> {
 public:
  static Result<std::shared_ptr<Store>> Open(const std::string& path, bool quantized, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A collection reopened with another dimension or metric is refused: its stored vectors
  // would be read with the wrong size or compared by the wrong measure.
  Result<std::shared_ptr<Collection>> OpenCollection(std::string_view name, int dimension, Metric metric, bool hnsw);
  Status Close();
  bool Closed() const;

 private:
  friend class Collection;
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Collection {
 public:
  ~Collection();
  // At most `limit` points, closest first; no points on an empty collection.
  Result<std::vector<ScoredPoint>> Search(const std::vector<float>& query, const std::vector<Condition>& filter,
                                          int limit);
  // Inserts or replaces.
  Status Upsert(const std::vector<Point>& points);
  // Unknown ids are no error.
  Status Delete(const std::vector<std::string>& ids);
  // The ids among `ids` that have no stored point, in their order.
  Result<std::vector<std::string>> Missing(const std::vector<std::string>& ids);
  int Dimension() const;
  // Whether a graph serves unfiltered searches (false without HNSW and while it is built).
  bool GraphReady() const;

 private:
  friend class Store;
  struct Impl;
  explicit Collection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvanto::vectorindex
