#pragma once
// The approximate nearest-neighbour graph of one collection: hnswlib's HierarchicalNSW with
// M 16. Records are in the collection's memory format (float32 components, or a float scale
// followed by one int8 per component). Float records are copied into the graph and compared
// by hnswlib's own spaces; quantised records stay where the collection keeps them and the
// graph holds a pointer to each, compared by an int8-with-scale space, so those vectors are
// held once. A quantised record must therefore outlive the graph (deleted ones included:
// hnswlib still walks through points marked deleted).
//
// Distances are only for ordering candidates; callers score the candidates themselves.
//
// Threads: one call at a time (hnswlib 0.6.2's concurrent inserts race on its level
// generator); the caller serialises. Every method may throw what hnswlib throws
// (std::runtime_error, std::bad_alloc).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vectorindex/store.h"

namespace kelvanto::vectorindex {

class Graph {
 public:
  Graph(Metric metric, bool quantized, int dimension, size_t capacity);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  size_t Capacity() const;
  // Grows the capacity to at least n points (hnswlib cannot grow while adding).
  void Reserve(size_t n);
  void Add(const std::byte* record, uint32_t label);
  void MarkDeleted(uint32_t label);
  // Up to k live labels near the query record, searched with the candidate list size ef.
  std::vector<uint32_t> Search(const std::byte* record, size_t k, size_t ef);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanto::vectorindex
