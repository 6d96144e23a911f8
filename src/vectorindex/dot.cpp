// Built with -ffp-contract=off (see CMakeLists.txt): a fused multiply-add rounds once where
// the plain path rounds twice, and the paths must agree bit for bit.
#include "vectorindex/dot.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_DOT_X86 1
#endif

namespace kelvanto::vectorindex {

namespace {

// The reference order for the other paths. With dim 9, components 0 to 7 go to their lanes and
// component 8 is added to the sum afterwards.
template <typename T>
float DotOne(const float* q, const T* x, int dim) {
  float acc[kDotLanes] = {};
  int i = 0;
  for (; i + kDotLanes <= dim; i += kDotLanes) {
    for (int j = 0; j < kDotLanes; ++j) acc[j] += q[i + j] * static_cast<float>(x[i + j]);
  }
  float sum = 0;
  // Float addition is not associative, so adding the lanes in another order, or pairwise, could
  // change the last bits.
  for (float a : acc) sum += a;
  for (; i < dim; ++i) sum += q[i] * static_cast<float>(x[i]);
  return sum;
}

// The lanes added in order, then the components past the last full group of eight.
template <typename T>
float Finish(const float* lanes, const float* q, const T* x, int from, int dim) {
  // Lanes and tail share one running sum, as in DotOne; summing the tail separately would round
  // differently.
  float sum = 0;
  for (int j = 0; j < kDotLanes; ++j) sum += lanes[j];
  for (int i = from; i < dim; ++i) sum += q[i] * static_cast<float>(x[i]);
  return sum;
}

#ifdef KV_DOT_X86

// Eight int8 codes as two vectors of four floats (SSE2 has no sign-extending load).
inline void Widen(const int8_t* x, __m128& lo, __m128& hi) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x));
  // Pairing each byte with itself and shifting right arithmetically by 8 extends the sign: -128 is
  // 0x80, becomes 0x8080, then 0xFF80, which is -128 in 16 bits. The next two lines do the same
  // from 16 to 32 bits.
  const __m128i w = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
  lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16));
  hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(w, w), 16));
}

inline void Widen(const float* x, __m128& lo, __m128& hi) {
  lo = _mm_loadu_ps(x);
  hi = _mm_loadu_ps(x + 4);
}

// For record r, lo[r] holds lanes 0 to 3 and hi[r] lanes 4 to 7.
template <typename T>
void BatchSse2(const float* q, const T* const* x, int dim, float* out) {
  __m128 lo[kDotBatch], hi[kDotBatch];
  for (int r = 0; r < kDotBatch; ++r) lo[r] = hi[r] = _mm_setzero_ps();
  int i = 0;
  for (; i + kDotLanes <= dim; i += kDotLanes) {
    const __m128 q_lo = _mm_loadu_ps(q + i), q_hi = _mm_loadu_ps(q + i + 4);
    for (int r = 0; r < kDotBatch; ++r) {
      __m128 x_lo, x_hi;
      Widen(x[r] + i, x_lo, x_hi);
      lo[r] = _mm_add_ps(lo[r], _mm_mul_ps(q_lo, x_lo));
      hi[r] = _mm_add_ps(hi[r], _mm_mul_ps(q_hi, x_hi));
    }
  }
  for (int r = 0; r < kDotBatch; ++r) {
    // _mm_store_ps needs 16-byte alignment. The inputs have no such promise and are read with
    // unaligned loads.
    alignas(16) float lanes[kDotLanes];
    _mm_store_ps(lanes, lo[r]);
    _mm_store_ps(lanes + 4, hi[r]);
    // Here i is the first component past the last full group, where the tail starts.
    out[r] = Finish(lanes, q, x[r], i, dim);
  }
}

// The target attribute enables AVX2 for this function alone, so the file still builds for older
// processors. Call it only when kAvx2 is true.
__attribute__((target("avx2"))) inline __m256 Widen8(const int8_t* x) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x))));
}

__attribute__((target("avx2"))) inline __m256 Widen8(const float* x) { return _mm256_loadu_ps(x); }

// One register holds all eight lanes of a record. Multiply and add stay separate steps, so each
// rounds as in DotOne.
template <typename T>
__attribute__((target("avx2"))) void BatchAvx2(const float* q, const T* const* x, int dim, float* out) {
  __m256 acc[kDotBatch];
  for (int r = 0; r < kDotBatch; ++r) acc[r] = _mm256_setzero_ps();
  int i = 0;
  for (; i + kDotLanes <= dim; i += kDotLanes) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    for (int r = 0; r < kDotBatch; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(qv, Widen8(x[r] + i)));
  }
  for (int r = 0; r < kDotBatch; ++r) {
    alignas(32) float lanes[kDotLanes];
    _mm256_store_ps(lanes, acc[r]);
    out[r] = Finish(lanes, q, x[r], i, dim);
  }
}

// Set during static initialisation. A call made earlier would read false and take the SSE2 path,
// with the same scores.
const bool kAvx2 = __builtin_cpu_supports("avx2");

template <typename T>
void Batch(const float* q, const T* const* x, int dim, float* out) {
  if (kAvx2) return BatchAvx2(q, x, dim, out);
  BatchSse2(q, x, dim, out);
}

#endif

// Also compiled on x86, where Batch does not use it, so DotBatchPaths can offer it for comparison.
template <typename T>
void BatchPortable(const float* q, const T* const* x, int dim, float* out) {
  for (int r = 0; r < kDotBatch; ++r) out[r] = DotOne(q, x[r], dim);
}

#ifndef KV_DOT_X86
template <typename T>
void Batch(const float* q, const T* const* x, int dim, float* out) {
  BatchPortable(q, x, dim, out);
}
#endif

}  // namespace

float DotInt8(const float* q, const int8_t* x, int dim) { return DotOne(q, x, dim); }
float DotFloat(const float* q, const float* x, int dim) { return DotOne(q, x, dim); }
void DotInt8Batch(const float* q, const int8_t* const* x, int dim, float* out) { Batch(q, x, dim, out); }
void DotFloatBatch(const float* q, const float* const* x, int dim, float* out) { Batch(q, x, dim, out); }

std::vector<DotBatchPath> DotBatchPaths() {
  std::vector<DotBatchPath> paths = {{"portable", BatchPortable<int8_t>, BatchPortable<float>}};
#ifdef KV_DOT_X86
  paths.push_back({"sse2", BatchSse2<int8_t>, BatchSse2<float>});
  // Listed only when supported, as running AVX2 code on another processor raises an illegal
  // instruction.
  if (kAvx2) paths.push_back({"avx2", BatchAvx2<int8_t>, BatchAvx2<float>});
#endif
  return paths;
}

}  // namespace kelvanto::vectorindex
