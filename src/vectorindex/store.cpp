#include "vectorindex/store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/json.h"
#include "store/sqlite.h"

namespace kelvanto::vectorindex {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS collections (name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, "
    "metric TEXT NOT NULL, hnsw INTEGER NOT NULL, quantized INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS points (collection TEXT NOT NULL, id TEXT NOT NULL, vector BLOB NOT NULL, "
    "payload TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (collection, id));";

void Normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  const float inv = static_cast<float>(1 / std::sqrt(sum));
  for (float& x : v) x *= inv;
}

// Quantised: a float scale, then one int8 per component (x ≈ scale × code).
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

std::optional<std::vector<float>> Decode(std::string_view blob, int dim, bool quantized) {
  std::vector<float> v(dim);
  if (!quantized) {
    if (blob.size() != dim * sizeof(float)) return std::nullopt;
    std::memcpy(v.data(), blob.data(), blob.size());
    return v;
  }
  if (blob.size() != sizeof(float) + dim) return std::nullopt;
  float scale = 0;
  std::memcpy(&scale, blob.data(), sizeof(float));
  for (int i = 0; i < dim; ++i) v[i] = scale * static_cast<int8_t>(blob[sizeof(float) + i]);
  return v;
}

std::optional<Metric> ParseMetric(std::string_view name) {
  if (name == "cosine") return Metric::kCosine;
  if (name == "dot") return Metric::kDot;
  if (name == "euclidean") return Metric::kEuclidean;
  return std::nullopt;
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
  std::mutex mu;  // guards db
  std::optional<store::Database> db;
  bool quantized = false;
};

struct Collection::Impl {
  std::shared_ptr<Store> store;
  std::string name;
  int dim = 0;
  Metric metric = Metric::kCosine;
  bool quantized = false;
  bool hnsw = false;

  std::mutex mu;  // guards everything below and orders this collection's writes
  bool loaded = false;
  // The points in memory as the file decodes them (quantised ones already dequantised, so a
  // search sees exactly what a reopened store would).
  std::vector<std::string> ids;
  std::vector<float> data;  // dim floats per slot
  std::vector<Payload> payloads;
  std::unordered_map<std::string, size_t> slot;

  Status Load();
  void Put(const std::string& id, const std::vector<float>& v, const Payload& p);
  void Remove(const std::string& id);
  float Score(const float* q, const float* x) const;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, bool quantized) {
  store::Database db = KV_TRY(store::Database::OpenFile(path));
  KV_TRY(db.Exec("PRAGMA journal_mode=WAL;"));
  KV_TRY(db.Exec(kSchema));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  impl->quantized = quantized;
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->db) return Ok();
  KV_TRY(impl_->db->Close());
  impl_->db.reset();
  return Ok();
}

bool Store::Closed() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->db.has_value();
}

Result<std::shared_ptr<Collection>> Store::OpenCollection(std::string_view name, int dimension, Metric metric,
                                                          bool hnsw) {
  if (dimension <= 0) return Err("vector store dimension must be greater than zero");
  auto impl = std::make_unique<Collection::Impl>();
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->db) return Err("vector store is closed");
    store::Statement st = KV_TRY(
        impl_->db->Prepare("SELECT dimension, metric, quantized FROM collections WHERE name=?"));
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
  }
  impl->store = shared_from_this();
  impl->name = std::string(name);
  impl->dim = dimension;
  impl->metric = metric;
  impl->hnsw = hnsw;
  return std::shared_ptr<Collection>(new Collection(std::move(impl)));
}

Collection::Collection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Collection::~Collection() = default;
int Collection::Dimension() const { return impl_->dim; }

void Collection::Impl::Put(const std::string& id, const std::vector<float>& v, const Payload& p) {
  auto [it, fresh] = slot.try_emplace(id, ids.size());
  if (fresh) {
    ids.push_back(id);
    data.insert(data.end(), v.begin(), v.end());
    payloads.push_back(p);
  } else {
    std::copy(v.begin(), v.end(), data.begin() + it->second * dim);
    payloads[it->second] = p;
  }
}

void Collection::Impl::Remove(const std::string& id) {
  auto it = slot.find(id);
  if (it == slot.end()) return;
  const size_t i = it->second, last = ids.size() - 1;
  if (i != last) {  // the last slot moves into the hole
    ids[i] = std::move(ids[last]);
    std::copy(data.begin() + last * dim, data.begin() + (last + 1) * dim, data.begin() + i * dim);
    payloads[i] = std::move(payloads[last]);
    slot[ids[i]] = i;
  }
  ids.pop_back();
  data.resize(last * dim);
  payloads.pop_back();
  slot.erase(id);
}

Status Collection::Impl::Load() {
  if (loaded) return Ok();
  std::lock_guard lock(store->impl_->mu);
  if (!store->impl_->db) return Err("vector store is closed");
  store::Statement st = KV_TRY(store->impl_->db->Prepare("SELECT id, vector, payload FROM points WHERE collection=?"));
  KV_TRY(st.Bind(1, name));
  while (KV_TRY(st.Step())) {
    auto v = Decode(st.ColumnBlob(1), dim, quantized);
    if (!v) return Err("vector store point {} has a vector of the wrong size", st.ColumnText(0));
    Payload p;
    if (auto j = base::ParseJson(st.ColumnText(2)); j && j->is_object()) {
      for (const auto& [k, val] : j->items()) p[k] = val.is_string() ? val.get<std::string>() : base::DumpJson(val);
    }
    Put(st.ColumnText(0), *v, p);
  }
  loaded = true;
  return Ok();
}

float Collection::Impl::Score(const float* q, const float* x) const {
  double acc = 0;
  if (metric == Metric::kEuclidean) {
    for (int i = 0; i < dim; ++i) acc += static_cast<double>(q[i] - x[i]) * (q[i] - x[i]);
    return static_cast<float>(std::sqrt(acc));
  }
  for (int i = 0; i < dim; ++i) acc += static_cast<double>(q[i]) * x[i];
  return static_cast<float>(acc);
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
  std::vector<std::pair<float, size_t>> scored;
  scored.reserve(c.ids.size());
  for (size_t i = 0; i < c.ids.size(); ++i) {
    const Payload& p = c.payloads[i];
    const bool match = std::all_of(filter.begin(), filter.end(), [&](const Condition& k) {
      auto it = p.find(k.key);
      return it != p.end() && it->second == k.value;
    });
    if (match) scored.emplace_back(c.Score(q.data(), c.data.data() + i * c.dim), i);
  }
  const bool lower_first = c.metric == Metric::kEuclidean;
  const auto closer = [&](const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
    if (a.first != b.first) return lower_first ? a.first < b.first : a.first > b.first;
    return c.ids[a.second] < c.ids[b.second];
  };
  const size_t n = std::min(scored.size(), static_cast<size_t>(std::max(limit, 0)));
  std::partial_sort(scored.begin(), scored.begin() + n, scored.end(), closer);
  std::vector<ScoredPoint> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back({c.ids[scored[k].second], scored[k].first, c.payloads[scored[k].second]});
  return out;
}

Status Collection::Upsert(const std::vector<Point>& points) {
  Impl& c = *impl_;
  std::vector<std::vector<float>> stored;
  for (const Point& p : points) {
    if (static_cast<int>(p.vector.size()) != c.dim) {
      return Err("vector store point dimension mismatch: expected {}, got {}", c.dim, p.vector.size());
    }
    std::vector<float> v = p.vector;
    if (c.metric == Metric::kCosine) Normalize(v);
    stored.push_back(std::move(v));
  }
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
                  points[i].id, store::Blob{Encode(stored[i], c.quantized)}, base::DumpJson(payload));
    }
    if (!s) {
      (void)db->Exec("ROLLBACK");
      return s;
    }
    KV_TRY(db->Exec("COMMIT"));
  }
  if (c.loaded) {
    for (size_t i = 0; i < points.size(); ++i) {
      // Memory holds what the file holds: quantised vectors as they decode.
      const auto v = Decode(Encode(stored[i], c.quantized), c.dim, c.quantized);
      c.Put(points[i].id, *v, points[i].payload);
    }
  }
  return Ok();
}

Status Collection::Delete(const std::vector<std::string>& ids) {
  Impl& c = *impl_;
  std::lock_guard lock(c.mu);
  {
    std::lock_guard db_lock(c.store->impl_->mu);
    auto& db = c.store->impl_->db;
    if (!db) return Err("vector store is closed");
    for (const std::string& id : ids) KV_TRY(db->Run("DELETE FROM points WHERE collection=? AND id=?", c.name, id));
  }
  if (c.loaded) {
    for (const std::string& id : ids) c.Remove(id);
  }
  return Ok();
}

}  // namespace kelvanto::vectorindex
