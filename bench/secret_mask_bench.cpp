// Building the secret mask of a configuration that holds many short or spaced values (the
// credentials of a large settings file: "password_<i> = <6 bytes>"), and masking one error text
// with it. The mask is built once per server start or per configuration; each text a peer
// sends is masked with it.
//
//   secret_mask_bench
//
// Benchmarks:
//   BM_BuildShortValues/N   SecretSet of N six-byte passwords, then its SecretMask
//   BM_BuildSpacedValues/N  the same with passphrases of three words
//   BM_MaskOneText/N        a 4 KiB error text masked with the mask of N short values
//
// Figures (release build, 8 cores shared with other builds): while each value found whole was
// looked up among those kept before it and each text searched once per such value, short
// values took 2.5 ms and 118 ms to build at 1,000 and 10,000, spaced ones 7.2 ms and 612 ms,
// and one text 0.4 ms and 3.6 ms; kept by their length and a rolling hash, the builds take
// 1.8, 20 and 614 ms (short) and 3.8, 55 and 1,800 ms (spaced) at 1,000, 10,000 and 100,000
// (the last mostly allocation), and one text 0.1 ms whatever N.
#include <benchmark/benchmark.h>

#include <string>

#include "base/secret_mask.h"

namespace {

using namespace kelvanto;

// Six bytes that differ for each i.
std::string ShortValue(int i) {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string v;
  unsigned x = static_cast<unsigned>(i) * 2654435761u + 12345u;
  for (int k = 0; k < 6; ++k) {
    v += kAlphabet[x % (sizeof kAlphabet - 1)];
    x = x / (sizeof kAlphabet - 1) + static_cast<unsigned>(i) * 31u + 7u;
  }
  return v;
}

base::SecretSet Gather(int n, bool spaced) {
  base::SecretSet set;
  for (int i = 0; i < n; ++i) {
    const std::string name = "password_" + std::to_string(i);
    set.NamedValue(name, spaced ? "blue " + ShortValue(i) + " river" : ShortValue(i));
  }
  return set;
}

void BM_BuildShortValues(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Gather(static_cast<int>(state.range(0)), false).Masker());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildShortValues)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BuildSpacedValues(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Gather(static_cast<int>(state.range(0)), true).Masker());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSpacedValues)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MaskOneText(benchmark::State& state) {
  const base::SecretMask mask = Gather(static_cast<int>(state.range(0)), false).Masker();
  std::string text = R"({"error":{"message":"connection refused","detail":")";
  while (text.size() < 4096) text += "retrying db01.corp.example:5432 as report with " + ShortValue(7) + "; ";
  text += R"("}})";
  for (auto _ : state) benchmark::DoNotOptimize(mask.Mask(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MaskOneText)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
