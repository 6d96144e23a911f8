#pragma once
// The dot products an exact scan scores points with: a float query against a record's
// components (float32, or int8 codes before their scale is applied). Every path adds in the
// same order — eight running lanes, lane j taking components j, j+8, …, then the lanes in
// turn and the tail — so a score is bit for bit the same whichever path computes it, one
// record or four at a time, with or without AVX2.
//
// Four records at a time keep four independent chains of additions in flight: one record's
// eight lanes wait on the latency of each addition, which left the processor mostly idle.
//
// Threads: pure functions.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvanto::vectorindex {

inline constexpr int kDotLanes = 8;
inline constexpr int kDotBatch = 4;

float DotInt8(const float* q, const int8_t* x, int dim);
float DotFloat(const float* q, const float* x, int dim);
// out[r] = Dot(q, x[r]) for the kDotBatch records x[0..3].
void DotInt8Batch(const float* q, const int8_t* const* x, int dim, float* out);
void DotFloatBatch(const float* q, const float* const* x, int dim, float* out);

// Every batch path this processor can run, by name, so tests can hold each to DotInt8 and
// DotFloat (the functions above take the fastest).
struct DotBatchPath {
  std::string_view name;
  void (*int8)(const float* q, const int8_t* const* x, int dim, float* out);
  void (*floats)(const float* q, const float* const* x, int dim, float* out);
};
std::vector<DotBatchPath> DotBatchPaths();

}  // namespace kelvanto::vectorindex
