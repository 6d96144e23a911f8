// The only translation unit that includes hnswlib: its header defines non-inline functions.
#include "vectorindex/graph.h"

#include <hnswlib/hnswlib.h>

#include <cstring>

namespace kelvanto::vectorindex {

namespace {

constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;  // hnswlib's default
// The level of a graph's first point. hnswlib holds its graph-wide lock through an insertion
// that raises the top level, and locks other points' neighbour lists meanwhile: the reverse
// of the order every other insertion takes (its point's list, then the graph-wide lock), a
// lock-order inversion. With the first point on top no insertion raises the level: a drawn
// level reaches 16 with odds 16^-16 (M 16). The empty levels above the drawn ones cost a
// search one step each.
constexpr int kTopLevel = 16;

struct Int8Param {
  size_t dim = 0;
};

// The graph's element data is a pointer to the record: a float scale, then the codes.
struct Int8View {
  float scale;
  const int8_t* codes;
};

Int8View View(const void* element) {
  const std::byte* rec = nullptr;
  std::memcpy(&rec, element, sizeof(rec));
  Int8View v{};
  std::memcpy(&v.scale, rec, sizeof(float));
  v.codes = reinterpret_cast<const int8_t*>(rec + sizeof(float));
  return v;
}

// As hnswlib's inner-product space: 1 − a·b, lower is closer.
float Int8InnerProduct(const void* a, const void* b, const void* param) {
  const size_t dim = static_cast<const Int8Param*>(param)->dim;
  const Int8View x = View(a), y = View(b);
  int32_t acc = 0;
  for (size_t i = 0; i < dim; ++i) acc += int32_t{x.codes[i]} * int32_t{y.codes[i]};
  return 1.0f - x.scale * y.scale * static_cast<float>(acc);
}

// Squared distance, as hnswlib's L2 space.
float Int8L2(const void* a, const void* b, const void* param) {
  const size_t dim = static_cast<const Int8Param*>(param)->dim;
  const Int8View x = View(a), y = View(b);
  float acc = 0;
  for (size_t i = 0; i < dim; ++i) {
    const float d = x.scale * x.codes[i] - y.scale * y.codes[i];
    acc += d * d;
  }
  return acc;
}

class Int8Space final : public hnswlib::SpaceInterface<float> {
 public:
  Int8Space(size_t dim, bool euclidean) : param_{dim}, fn_(euclidean ? Int8L2 : Int8InnerProduct) {}
  size_t get_data_size() override { return sizeof(const std::byte*); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return fn_; }
  void* get_dist_func_param() override { return &param_; }

 private:
  Int8Param param_;
  hnswlib::DISTFUNC<float> fn_;
};

}  // namespace

struct Graph::Impl {
  bool quantized = false;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;

  // What hnswlib copies into the graph: the pointer for quantised records, else the floats.
  const void* Element(const std::byte* const& record) const {
    return quantized ? static_cast<const void*>(&record) : static_cast<const void*>(record);
  }
};

Graph::Graph(Metric metric, bool quantized, int dimension, size_t capacity) : impl_(std::make_unique<Impl>()) {
  const size_t dim = static_cast<size_t>(dimension);
  const bool euclidean = metric == Metric::kEuclidean;
  impl_->quantized = quantized;
  if (quantized) {
    impl_->space = std::make_unique<Int8Space>(dim, euclidean);
  } else if (euclidean) {
    impl_->space = std::make_unique<hnswlib::L2Space>(dim);
  } else {
    // Cosine vectors are unit-normalised on the way in, so both rank by inner product.
    impl_->space = std::make_unique<hnswlib::InnerProductSpace>(dim);
  }
  impl_->index =
      std::make_unique<hnswlib::HierarchicalNSW<float>>(impl_->space.get(), std::max<size_t>(capacity, 1), kM,
                                                        kEfConstruction);
}

Graph::~Graph() = default;

size_t Graph::Capacity() const { return impl_->index->max_elements_; }

void Graph::Reserve(size_t n) {
  if (n > impl_->index->max_elements_) impl_->index->resizeIndex(std::max(n, impl_->index->max_elements_ * 2));
}

void Graph::Add(const std::byte* record, uint32_t label) {
  const int level = impl_->index->cur_element_count == 0 ? kTopLevel : -1;  // -1: drawn
  impl_->index->addPoint(impl_->Element(record), label, level);
}

void Graph::MarkDeleted(uint32_t label) { impl_->index->markDelete(label); }

std::vector<uint32_t> Graph::Search(const std::byte* record, size_t k, size_t ef) {
  impl_->index->setEf(ef);
  auto queue = impl_->index->searchKnn(impl_->Element(record), k);
  std::vector<uint32_t> out(queue.size());
  // The queue pops the farthest first.
  for (size_t i = queue.size(); i-- > 0; queue.pop()) out[i] = static_cast<uint32_t>(queue.top().second);
  return out;
}

}  // namespace kelvanto::vectorindex
