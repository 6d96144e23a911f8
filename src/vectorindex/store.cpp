#include "vectorindex/store.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "store/sqlite.h"
#include "vectorindex/dot.h"
#include "vectorindex/graph.h"

namespace kelvanto::vectorindex {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS collections (name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, "
    "metric TEXT NOT NULL, hnsw INTEGER NOT NULL, quantized INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS points (collection TEXT NOT NULL, id TEXT NOT NULL, vector BLOB NOT NULL, "
    "payload TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (collection, id));";

// Below this many replaced or deleted points memory is not compacted.
constexpr size_t kMinCompaction = 4096;
// Points per block of the in-memory records.
constexpr size_t kBlockRecords = 1024;

void Normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  const float inv = static_cast<float>(1 / std::sqrt(sum));
  for (float& x : v) x *= inv;
}

// Quantised: a float scale, then one int8 per component (x ≈ scale × code). The file and
// memory hold the same bytes.
std::string Encode(const std::vector<float>& v, bool quantized) {
  if (!quantized) return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  float maxabs = 0;
  for (float x : v) maxabs = std::max(maxabs, std::fabs(x));
  const float scale = maxabs > 0 ? maxabs / 127 : 1;
  std::string out(sizeof(float) + v.size(), '\0');
  std::memcpy(out.data(), &scale, sizeof(float));
  for (size_t i = 0; i < v.size(); ++i) {
    out[sizeof(float) + i] = static_cast<char>(static_cast<int8_t>(std::lround(v[i] / scale)));
  }
  return out;
}

size_t RecordSize(int dim, bool quantized) {
  return quantized ? sizeof(float) + static_cast<size_t>(dim) : sizeof(float) * static_cast<size_t>(dim);
}

std::optional<Metric> ParseMetric(std::string_view name) {
  if (name == "cosine") return Metric::kCosine;
  if (name == "dot") return Metric::kDot;
  if (name == "euclidean") return Metric::kEuclidean;
  return std::nullopt;
}

// Eight running sums, as the dot products of dot.h add theirs.
constexpr int kLanes = kDotLanes;

template <typename T>
float SquaredDistance(const float* q, const T* x, float scale, int dim) {
  float acc[kLanes] = {};
  int i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float d = q[i + j] - scale * static_cast<float>(x[i + j]);
      acc[j] += d * d;
    }
  }
  float sum = 0;
  for (float a : acc) sum += a;
  for (; i < dim; ++i) {
    const float d = q[i] - scale * static_cast<float>(x[i]);
    sum += d * d;
  }
  return sum;
}

// Records by label in blocks that never move, so a graph under construction can read them
// while the collection appends more.
class Records {
 public:
  explicit Records(size_t record_size) : size_(record_size) {}
  size_t Count() const { return count_; }
  const std::byte* At(size_t label) const { return blocks_[label / kBlockRecords].get() + (label % kBlockRecords) * size_; }
  void Append(std::string_view bytes) {
    if (count_ % kBlockRecords == 0) blocks_.push_back(std::make_unique<std::byte[]>(kBlockRecords * size_));
    std::memcpy(blocks_.back().get() + (count_ % kBlockRecords) * size_, bytes.data(), size_);
    ++count_;
  }

 private:
  size_t size_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

// Payload texts held once per collection: the keys, and the values many points share (a
// paper's id and title across its chunks). A value equal to the point's own id (the chunk id
// the library stores) is not held at all. Before this each point kept a map of three string
// pairs, about 400 bytes a point, more than its quantised vector.
class Texts {
 public:
  static constexpr uint32_t kPointID = UINT32_MAX;
  uint32_t Intern(std::string_view s) {
    if (auto it = index_.find(s); it != index_.end()) return it->second;
    const auto i = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(s);
    index_.emplace(texts_.back(), i);
    return i;
  }
  std::optional<uint32_t> Find(std::string_view s) const {
    auto it = index_.find(s);
    return it == index_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  const std::string& At(uint32_t i) const { return texts_[i]; }

 private:
  std::deque<std::string> texts_;  // a deque: the views below never move
  std::unordered_map<std::string_view, uint32_t> index_;
};

// A payload as (key, value) text numbers, in key order.
using CompactPayload = std::vector<std::pair<uint32_t, uint32_t>>;

CompactPayload Compact(Texts& texts, std::string_view id, const Payload& p) {
  CompactPayload out;
  out.reserve(p.size());
  for (const auto& [k, v] : p) out.emplace_back(texts.Intern(k), v == id ? Texts::kPointID : texts.Intern(v));
  return out;
}

Payload Expand(const Texts& texts, const std::string& id, const CompactPayload& p) {
  Payload out;
  for (const auto& [k, v] : p) out.emplace(texts.At(k), v == Texts::kPointID ? id : texts.At(v));
  return out;
}

}  // namespace

std::string_view MetricName(Metric m) {
  switch (m) {
    case Metric::kDot: return "dot";
    case Metric::kEuclidean: return "euclidean";
    default: return "cosine";
  }
}

struct Store::Impl {
  std::mutex mu;  // guards db and collections
  std::optional<store::Database> db;
  bool quantized = false;
  StoreOptions options;
  std::vector<std::weak_ptr<Collection::Impl>> collections;  // to stop their graph builders
};

struct Collection::Impl {
  std::shared_ptr<Store> store;
  std::string name;
  int dim = 0;
  Metric metric = Metric::kCosine;
  bool quantized = false;
  bool hnsw = false;
  StoreOptions options;

  struct Meta {
    std::string id;
    CompactPayload payload;
    bool live = true;
  };

  mutable std::mutex mu;  // guards everything below and orders this collection's writes
  bool loaded = false;
  // One label per stored version of a point: a replaced or deleted point keeps its record
  // (a graph may still walk through it) until memory is compacted.
  std::unique_ptr<Records> records;
  Texts texts;  // of the payloads
  std::deque<Meta> meta;  // by label; a deque, so the ids the map below views never move
  std::unordered_map<std::string_view, uint32_t> label_of;  // live points
  size_t dead = 0;
  std::unique_ptr<Graph> graph;  // serves unfiltered searches once built
  bool building = false;
  std::exception_ptr fault;  // the graph's, during the current write
  // A finished builder that a compaction replaced: its owner joins it once the lock is released.
  std::jthread retired;
  // Last: destroyed first, so the builder stops before what it reads goes.
  std::jthread builder;

  Status Load();
  void Put(const std::string& id, std::string_view record, const Payload& p);
  void Kill(uint32_t label);
  // In a catch block: logs, drops the graph and keeps the exception for the write's caller.
  void DropGraph(const std::exception& e, std::string_view during);
  void RethrowFault();
  size_t GraphCapacity(size_t n) const {
    return options.max_graph_points == 0 ? n : std::min(n, options.max_graph_points);
  }
  void MaybeCompact();
  void StartBuild();
  void Build(std::stop_token stop);
  void StopBuild();
  using Scored = std::pair<float, uint32_t>;
  float Score(const float* q, const std::byte* record) const;
  void ScoreBatch(const float* q, const uint32_t* labels, std::vector<Scored>& out) const;
  // Closer first; equal scores by id, so the order never depends on labels.
  bool Closer(const Scored& a, const Scored& b) const {
    if (a.first != b.first) return metric == Metric::kEuclidean ? a.first < b.first : a.first > b.first;
    return meta[a.second].id < meta[b.second].id;
  }
  // Keeps the `limit` closest of `scored`, closest first.
  void KeepClosest(std::vector<Scored>& scored, size_t limit) const;
  // The `limit` closest live points that `keep` accepts, closest first, every point scored.
  template <class Keep>
  std::vector<Scored> Scan(const float* q, const Keep& keep, size_t limit) const;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, bool quantized, StoreOptions options) {
  store::Database db = KV_TRY(store::Database::OpenFile(path));
  KV_TRY(db.Exec("PRAGMA journal_mode=WAL;"));
  KV_TRY(db.Exec(kSchema));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  impl->quantized = quantized;
  impl->options = std::move(options);
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  std::vector<std::weak_ptr<Collection::Impl>> collections;
  Status closed = Ok();
  {
    std::lock_guard lock(impl_->mu);
    collections = std::move(impl_->collections);
    impl_->collections.clear();
    if (impl_->db) {
      closed = impl_->db->Close();
      impl_->db.reset();
    }
  }
  // With the file closed no collection loads again, so no builder starts after this.
  for (auto& weak : collections) {
    if (auto c = weak.lock()) c->StopBuild();
  }
  return closed;
}

bool Store::Closed() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->db.has_value();
}

Result<std::shared_ptr<Collection>> Store::OpenCollection(std::string_view name, int dimension, Metric metric,
                                                          bool hnsw) {
  if (dimension <= 0) return Err("vector store dimension must be greater than zero");
  auto impl = std::make_shared<Collection::Impl>();
  std::lock_guard lock(impl_->mu);
  if (!impl_->db) return Err("vector store is closed");
  store::Statement st =
      KV_TRY(impl_->db->Prepare("SELECT dimension, metric, quantized FROM collections WHERE name=?"));
  KV_TRY(st.Bind(1, name));
  if (KV_TRY(st.Step())) {
    const int64_t stored_dim = st.ColumnInt64(0);
    const std::string stored_metric = st.ColumnText(1);
    if (stored_dim != dimension) {
      return Err("vector store collection {} has dimension {}, not {}", name, stored_dim, dimension);
    }
    if (ParseMetric(stored_metric) != metric) {
      return Err("vector store collection {} has metric {}, not {}", name, stored_metric, MetricName(metric));
    }
    impl->quantized = st.ColumnInt64(2) != 0;  // the stored vectors keep the format they were written in
  } else {
    KV_TRY(impl_->db->Run("INSERT INTO collections (name, dimension, metric, hnsw, quantized) VALUES (?,?,?,?,?)",
                          name, dimension, MetricName(metric), hnsw ? 1 : 0, impl_->quantized ? 1 : 0));
    impl->quantized = impl_->quantized;
  }
  impl->store = shared_from_this();
  impl->name = std::string(name);
  impl->dim = dimension;
  impl->metric = metric;
  impl->hnsw = hnsw;
  impl->options = impl_->options;
  impl->records = std::make_unique<Records>(RecordSize(dimension, impl->quantized));
  std::erase_if(impl_->collections, [](const auto& w) { return w.expired(); });
  impl_->collections.push_back(impl);
  return std::shared_ptr<Collection>(new Collection(std::move(impl)));
}

Collection::Collection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Collection::~Collection() = default;
int Collection::Dimension() const { return impl_->dim; }

bool Collection::GraphReady() const {
  std::lock_guard lock(impl_->mu);
  return impl_->graph != nullptr;
}

void Collection::Impl::Put(const std::string& id, std::string_view record, const Payload& p) {
  if (auto it = label_of.find(id); it != label_of.end()) Kill(it->second);
  const auto label = static_cast<uint32_t>(meta.size());
  records->Append(record);
  meta.push_back({id, Compact(texts, id, p), true});
  label_of.emplace(meta.back().id, label);
  if (!graph) return;
  try {
    graph->Reserve(GraphCapacity(label + 1));
    graph->Add(records->At(label), label);
  } catch (const std::exception& e) {
    DropGraph(e, "insert");
  }
}

void Collection::Impl::Kill(uint32_t label) {
  Meta& m = meta[label];
  label_of.erase(m.id);
  m.live = false;
  m.id = std::string();
  m.payload = CompactPayload();
  ++dead;
  if (!graph) return;
  try {
    graph->MarkDeleted(label);  // replace = mark the old label deleted, add the new one
  } catch (const std::exception& e) {
    DropGraph(e, "delete");
  }
}

// A graph that failed part-way cannot be trusted; exact scans stay correct without it.
void Collection::Impl::DropGraph(const std::exception& e, std::string_view during) {
  log::Warn().Str("panic", e.what()).Str("collection", name).Str("during", during).Msg(
      "vector store graph panic recovered; searching exactly");
  graph.reset();
  if (!fault) fault = std::current_exception();
}

// Replaced and deleted points stay in memory until they outnumber the live ones; then memory
// is rebuilt from the live points (and the graph built again) while no builder reads it.
// After the write is complete in memory and file: its graph fault goes to the caller.
void Collection::Impl::RethrowFault() {
  if (auto f = std::exchange(fault, nullptr)) std::rethrow_exception(f);
}

void Collection::Impl::MaybeCompact() {
  if (building || dead < std::max(kMinCompaction, label_of.size())) return;
  auto fresh = std::make_unique<Records>(RecordSize(dim, quantized));
  std::deque<Meta> kept;
  std::unordered_map<std::string_view, uint32_t> index;
  Texts kept_texts;  // without the texts only replaced payloads used
  for (uint32_t l = 0; l < meta.size(); ++l) {
    if (!meta[l].live) continue;
    fresh->Append(std::string_view(reinterpret_cast<const char*>(records->At(l)), RecordSize(dim, quantized)));
    kept.push_back(std::move(meta[l]));
    for (auto& [k, v] : kept.back().payload) {
      k = kept_texts.Intern(texts.At(k));
      if (v != Texts::kPointID) v = kept_texts.Intern(texts.At(v));
    }
    index.emplace(kept.back().id, static_cast<uint32_t>(kept.size() - 1));
  }
  texts = std::move(kept_texts);
  graph.reset();
  label_of = std::move(index);
  meta = std::move(kept);
  records = std::move(fresh);
  dead = 0;
  if (hnsw) StartBuild();
}

// With the lock held. A previous builder has published (building is false) but may still be
// running its hook; it is handed to `retired` rather than joined here, under the lock.
void Collection::Impl::StartBuild() {
  building = true;
  retired = std::move(builder);
  builder = std::jthread([this](std::stop_token stop) { Build(stop); });
}

void Collection::Impl::StopBuild() {
  std::jthread t;
  {
    std::lock_guard lock(mu);
    t = std::move(builder);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

// Builds the graph from the points in memory without the collection's lock, catching up with
// the writes made meanwhile in rounds, and publishes it under the lock once nothing is left.
void Collection::Impl::Build(std::stop_token stop) {
  std::unique_ptr<Graph> g;
  std::vector<bool> in_graph;
  size_t added = 0;
  try {
    for (size_t done = 0;;) {
      std::vector<std::pair<const std::byte*, uint32_t>> batch;
      {
        std::lock_guard lock(mu);
        if (stop.stop_requested()) break;
        const size_t upto = meta.size();
        if (!g) g = std::make_unique<Graph>(metric, quantized, dim, GraphCapacity(upto + upto / 8 + 64));
        if (done == upto) {
          for (uint32_t l = 0; l < upto; ++l) {
            if (in_graph[l] && !meta[l].live) g->MarkDeleted(l);
          }
          graph = std::move(g);  // `building` stays set until this thread no longer needs the lock
          break;
        }
        in_graph.resize(upto, false);
        for (size_t l = done; l < upto; ++l) {
          if (!meta[l].live) continue;
          batch.emplace_back(records->At(l), static_cast<uint32_t>(l));
          in_graph[l] = true;
        }
        g->Reserve(GraphCapacity(added + batch.size()));
        done = upto;
      }
      // One thread: hnswlib 0.6.2 draws each point's level from one unguarded random engine,
      // so inserting from several threads at once is a data race.
      for (const auto& [record, label] : batch) {
        if (stop.stop_requested()) break;
        g->Add(record, label);
        ++added;
        if (options.on_graph_progress) options.on_graph_progress(added, stop);
      }
    }
  } catch (const std::exception& e) {
    log::Warn().Str("panic", e.what()).Str("collection", name).Msg(
        "vector store graph build panic recovered; searching exactly");
  }
  // The last time this thread takes the lock: once `building` is false a write may compact
  // and start the next builder.
  bool ready = false;
  {
    std::lock_guard lock(mu);
    building = false;
    ready = graph != nullptr;
  }
  if (ready && options.on_graph_ready) options.on_graph_ready();
}

Status Collection::Impl::Load() {
  if (loaded) return Ok();
  {
    std::lock_guard lock(store->impl_->mu);
    if (!store->impl_->db) return Err("vector store is closed");
    store::Statement st =
        KV_TRY(store->impl_->db->Prepare("SELECT id, vector, payload FROM points WHERE collection=?"));
    KV_TRY(st.Bind(1, name));
    const size_t size = RecordSize(dim, quantized);
    while (KV_TRY(st.Step())) {
      const std::string blob = st.ColumnBlob(1);
      if (blob.size() != size) return Err("vector store point {} has a vector of the wrong size", st.ColumnText(0));
      Payload p;
      if (auto j = base::ParseJson(st.ColumnText(2)); j && j->is_object()) {
        for (const auto& [k, val] : j->items()) p[k] = val.is_string() ? val.get<std::string>() : base::DumpJson(val);
      }
      Put(st.ColumnText(0), blob, p);
    }
  }
  loaded = true;
  if (hnsw) StartBuild();
  return Ok();
}

float Collection::Impl::Score(const float* q, const std::byte* record) const {
  float scale = 1;
  if (quantized) std::memcpy(&scale, record, sizeof(float));
  if (metric == Metric::kEuclidean) {
    const float sq = quantized
                         ? SquaredDistance(q, reinterpret_cast<const int8_t*>(record + sizeof(float)), scale, dim)
                         : SquaredDistance(q, reinterpret_cast<const float*>(record), 1.0f, dim);
    return std::sqrt(sq);
  }
  return quantized ? scale * DotInt8(q, reinterpret_cast<const int8_t*>(record + sizeof(float)), dim)
                   : DotFloat(q, reinterpret_cast<const float*>(record), dim);
}

void Collection::Impl::ScoreBatch(const float* q, const uint32_t* labels, std::vector<Scored>& out) const {
  float scores[kDotBatch];
  if (metric == Metric::kEuclidean) {
    for (int r = 0; r < kDotBatch; ++r) scores[r] = Score(q, records->At(labels[r]));
  } else if (quantized) {
    const int8_t* codes[kDotBatch];
    float scales[kDotBatch];
    for (int r = 0; r < kDotBatch; ++r) {
      const std::byte* record = records->At(labels[r]);
      std::memcpy(&scales[r], record, sizeof(float));
      codes[r] = reinterpret_cast<const int8_t*>(record + sizeof(float));
    }
    DotInt8Batch(q, codes, dim, scores);
    for (int r = 0; r < kDotBatch; ++r) scores[r] *= scales[r];  // as Score: scale × dot
  } else {
    const float* xs[kDotBatch];
    for (int r = 0; r < kDotBatch; ++r) xs[r] = reinterpret_cast<const float*>(records->At(labels[r]));
    DotFloatBatch(q, xs, dim, scores);
  }
  for (int r = 0; r < kDotBatch; ++r) out.emplace_back(scores[r], labels[r]);
}

void Collection::Impl::KeepClosest(std::vector<Scored>& scored, size_t limit) const {
  const size_t n = std::min(scored.size(), limit);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(n), scored.end(),
                    [this](const Scored& a, const Scored& b) { return Closer(a, b); });
  scored.resize(n);
}

// A scan of 100,000 points of 1,024 components reads 100 MB: one thread is bound by the
// memory it can pull, a few read it several times faster. Each part keeps its own closest
// points; the merged list is the one a single pass would give, as the order is total.
constexpr size_t kScanThreads = 4;
constexpr size_t kScanPartPoints = 16384;  // fewer per thread cost more to start than they save

template <class Keep>
std::vector<Collection::Impl::Scored> Collection::Impl::Scan(const float* q, const Keep& keep, size_t limit) const {
  const size_t total = meta.size();
  const size_t parts = std::clamp<size_t>(total / kScanPartPoints, 1, kScanThreads);
  std::vector<std::vector<Scored>> found(parts);
  const auto run = [&](size_t part) {
    std::vector<Scored>& out = found[part];
    uint32_t pending[kDotBatch];
    int queued = 0;
    for (size_t l = total * part / parts, end = total * (part + 1) / parts; l < end; ++l) {
      const Meta& m = meta[l];
      if (!m.live || !keep(m)) continue;
      pending[queued++] = static_cast<uint32_t>(l);
      if (queued == kDotBatch) {
        ScoreBatch(q, pending, out);
        queued = 0;
      }
    }
    for (int r = 0; r < queued; ++r) out.emplace_back(Score(q, records->At(pending[r])), pending[r]);
    KeepClosest(out, limit);
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t part = 1; part < parts; ++part) {
      try {
        helpers.emplace_back(run, part);
      } catch (const std::system_error&) {
        run(part);  // no thread to spare: this one does the part
      }
    }
    run(0);
  }  // joined here
  std::vector<Scored> merged = std::move(found[0]);
  for (size_t part = 1; part < parts; ++part) merged.insert(merged.end(), found[part].begin(), found[part].end());
  return merged;
}

Result<std::vector<ScoredPoint>> Collection::Search(const std::vector<float>& raw_query,
                                                    const std::vector<Condition>& filter, int limit) {
  Impl& c = *impl_;
  if (static_cast<int>(raw_query.size()) != c.dim) {
    return Err("vector store query dimension mismatch: expected {}, got {}", c.dim, raw_query.size());
  }
  std::vector<float> q = raw_query;
  if (c.metric == Metric::kCosine) Normalize(q);
  std::lock_guard lock(c.mu);
  KV_TRY(c.Load());
  std::vector<std::pair<float, uint32_t>> scored;
  if (limit <= 0) return std::vector<ScoredPoint>{};
  if (c.graph && filter.empty()) {
    // The graph's candidates, scored as an exact scan scores them.
    const std::string query_record = Encode(q, c.quantized);
    const size_t ef = std::max<size_t>(64, 2 * static_cast<size_t>(limit));
    for (uint32_t l : c.graph->Search(reinterpret_cast<const std::byte*>(query_record.data()), ef, ef)) {
      if (c.meta[l].live) scored.emplace_back(c.Score(q.data(), c.records->At(l)), l);
    }
  } else {
    // Each condition as text numbers: a key or value no payload holds matches nothing (a value
    // may still equal a point's own id).
    struct Wanted {
      std::optional<uint32_t> key, value;
      const std::string* text;
    };
    std::vector<Wanted> wanted;
    for (const Condition& k : filter) wanted.push_back({c.texts.Find(k.key), c.texts.Find(k.value), &k.value});
    const bool possible = std::all_of(wanted.begin(), wanted.end(), [](const Wanted& w) { return w.key.has_value(); });
    const auto keep = [&](const Impl::Meta& m) {
      return std::all_of(wanted.begin(), wanted.end(), [&](const Wanted& w) {
        auto it = std::find_if(m.payload.begin(), m.payload.end(), [&](const auto& kv) { return kv.first == *w.key; });
        if (it == m.payload.end()) return false;
        return it->second == Texts::kPointID ? m.id == *w.text : it->second == w.value;
      });
    };
    if (possible) scored = c.Scan(q.data(), keep, static_cast<size_t>(limit));
  }
  c.KeepClosest(scored, static_cast<size_t>(limit));
  const size_t n = scored.size();
  std::vector<ScoredPoint> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const Impl::Meta& m = c.meta[scored[k].second];
    out.push_back({m.id, scored[k].first, Expand(c.texts, m.id, m.payload)});
  }
  return out;
}

Status Collection::Upsert(const std::vector<Point>& points) {
  Impl& c = *impl_;
  std::vector<std::string> encoded;
  for (const Point& p : points) {
    if (static_cast<int>(p.vector.size()) != c.dim) {
      return Err("vector store point dimension mismatch: expected {}, got {}", c.dim, p.vector.size());
    }
    std::vector<float> v = p.vector;
    if (c.metric == Metric::kCosine) Normalize(v);
    encoded.push_back(Encode(v, c.quantized));
  }
  std::jthread finished;  // declared before the lock: joined after it is released
  std::lock_guard lock(c.mu);
  {
    std::lock_guard db_lock(c.store->impl_->mu);
    auto& db = c.store->impl_->db;
    if (!db) return Err("vector store is closed");
    KV_TRY(db->Exec("BEGIN IMMEDIATE"));
    Status s = Ok();
    for (size_t i = 0; i < points.size() && s; ++i) {
      base::Json payload = base::Json::object();
      for (const auto& [k, v] : points[i].payload) payload[k] = v;
      s = db->Run("INSERT OR REPLACE INTO points (collection, id, vector, payload) VALUES (?,?,?,?)", c.name,
                  points[i].id, store::Blob{encoded[i]}, base::DumpJson(payload));
    }
    if (!s) {
      (void)db->Exec("ROLLBACK");
      return s;
    }
    KV_TRY(db->Exec("COMMIT"));
  }
  if (c.loaded) {
    for (size_t i = 0; i < points.size(); ++i) c.Put(points[i].id, encoded[i], points[i].payload);
    c.MaybeCompact();
    finished = std::move(c.retired);
    c.RethrowFault();
  }
  return Ok();
}

Result<std::vector<std::string>> Collection::Missing(const std::vector<std::string>& ids) {
  Impl& c = *impl_;
  std::lock_guard lock(c.mu);
  std::lock_guard db_lock(c.store->impl_->mu);
  auto& db = c.store->impl_->db;
  if (!db) return Err("vector store is closed");
  // Read from the file, not memory: a collection is loaded only at its first search.
  store::Statement st = KV_TRY(db->Prepare("SELECT 1 FROM points WHERE collection=? AND id=?"));
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    KV_TRY(st.Reset());
    KV_TRY(st.BindAll(c.name, id));
    if (!KV_TRY(st.Step())) missing.push_back(id);
  }
  return missing;
}

Status Collection::Delete(const std::vector<std::string>& ids) {
  Impl& c = *impl_;
  std::jthread finished;  // declared before the lock: joined after it is released
  std::lock_guard lock(c.mu);
  {
    std::lock_guard db_lock(c.store->impl_->mu);
    auto& db = c.store->impl_->db;
    if (!db) return Err("vector store is closed");
    // One transaction: all or none, and one commit instead of one per id.
    KV_TRY(db->Exec("BEGIN IMMEDIATE"));
    Status s = Ok();
    for (size_t i = 0; i < ids.size() && s; ++i) {
      s = db->Run("DELETE FROM points WHERE collection=? AND id=?", c.name, ids[i]);
    }
    if (!s) {
      (void)db->Exec("ROLLBACK");
      return s;
    }
    KV_TRY(db->Exec("COMMIT"));
  }
  if (c.loaded) {
    for (const std::string& id : ids) {
      if (auto it = c.label_of.find(id); it != c.label_of.end()) c.Kill(it->second);
    }
    c.MaybeCompact();
    finished = std::move(c.retired);
    c.RethrowFault();
  }
  return Ok();
}

}  // namespace kelvanto::vectorindex
