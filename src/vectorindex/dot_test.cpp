/*
 * Feeds the same random query and records to each batch path and to the single-record functions,
 * and requires identical bits. The int8 single-record score is also compared with a sum in double,
 * since agreement alone would not show that the result is right.
 */
#include "vectorindex/dot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace kelvanto::vectorindex {
namespace {

// Dimensions with and without a tail past the last group of eight lanes; codes at both ends of
// int8 (sign extension) and query components far apart in size (rounding order shows).
TEST(DotTest, EveryBatchPathGivesTheSingleRecordScoresBitForBit) {
  // A fixed seed repeats the same data on each run.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(-128, 127);
  std::normal_distribution<float> g;
  const auto paths = DotBatchPaths();
  ASSERT_GE(paths.size(), 1u);
  // 1 and 7 are all tail, 8, 64 and 1024 have none, and 1021 is 127 groups plus 5.
  for (int dim : {1, 7, 8, 9, 64, 1021, 1024}) {
    std::vector<float> q(dim);
    for (int i = 0; i < dim; ++i) q[i] = g(rng) * (i % 3 == 0 ? 1000.0f : 0.001f);
    std::vector<std::vector<int8_t>> codes(kDotBatch, std::vector<int8_t>(dim));
    std::vector<std::vector<float>> floats(kDotBatch, std::vector<float>(dim));
    for (int r = 0; r < kDotBatch; ++r) {
      for (int i = 0; i < dim; ++i) {
        // The first code alternates between 127 and -128 by row, so both extremes occur at every
        // dimension.
        codes[r][i] = static_cast<int8_t>(i == 0 ? (r % 2 ? -128 : 127) : code(rng));
        floats[r][i] = g(rng);
      }
    }
    const int8_t* code_rows[kDotBatch];
    const float* float_rows[kDotBatch];
    for (int r = 0; r < kDotBatch; ++r) {
      code_rows[r] = codes[r].data();
      float_rows[r] = floats[r].data();
      double exact = 0;
      for (int i = 0; i < dim; ++i) exact += static_cast<double>(q[i]) * codes[r][i];
      // The tolerance allows for float rounding; the constant part covers sums near zero.
      EXPECT_NEAR(DotInt8(q.data(), codes[r].data(), dim), exact, 1e-3 * std::abs(exact) + 1e-3) << dim;
    }
    for (const DotBatchPath& path : paths) {
      float int8_out[kDotBatch], float_out[kDotBatch];
      path.int8(q.data(), code_rows, dim, int8_out);
      path.floats(q.data(), float_rows, dim, float_out);
      for (int r = 0; r < kDotBatch; ++r) {
        // Comparing bits also tells 0.0 from -0.0, which == treats as equal.
        EXPECT_EQ(std::bit_cast<uint32_t>(int8_out[r]), std::bit_cast<uint32_t>(DotInt8(q.data(), code_rows[r], dim)))
            << path.name << " int8 dim " << dim << " row " << r;
        EXPECT_EQ(std::bit_cast<uint32_t>(float_out[r]),
                  std::bit_cast<uint32_t>(DotFloat(q.data(), float_rows[r], dim)))
            << path.name << " float dim " << dim << " row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace kelvanto::vectorindex
