// The DOI reader on an OCR page-stamp line holding N resolver addresses (a page header the OCR
// filled with a column of references, or a stamp repeated along the line), 30 bytes each:
// the metadata step's scan of the OCR text and the check of a model's DOI against it.
//
//   literature_doi_bench
//
// Benchmarks:
//   BM_StampLine/N       extractOCRMetadataHints of the text: its DOI, journal, dates
//   BM_StampLineCheck/N  doiInFrontMatter of a DOI the line does not hold
//   BM_FirstPage         an ordinary first page, for scale
//
// Figures (bench build, 8 cores shared with other builds): while every DOI of the line folded
// and searched the whole line before it, BM_StampLine took 289 ms at N = 1,000 and 4.7 s at
// 4,000; reading the line once, 3.7 ms, 16 ms and 29 ms at 1,000, 4,000 and 8,000 (about
// 7 MB/s), and BM_FirstPage 0.6 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "ingest/metadata_heuristics.h"

namespace {

using namespace kelvanto;

std::string StampLine(int n) {
  std::string s = "[OCR-METADATA-ONLY page-header]";
  for (int i = 0; i < n; ++i) s += " https://doi.org/10.1000/x" + std::to_string(i);
  return s + "\n\n# Sparse Signals\n\nAnn Holt, Bo Chen\n\n## Abstract\n\nText.\n";
}

void BM_StampLine(benchmark::State& state) {
  const std::string text = StampLine(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ingest::extractOCRMetadataHints(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StampLine)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StampLineCheck(benchmark::State& state) {
  const std::string text = StampLine(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ingest::doiInFrontMatter(text, "10.5555/model.1"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StampLineCheck)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FirstPage(benchmark::State& state) {
  std::string text =
      "[OCR-METADATA-ONLY page-header] Climatic Dynamics (2020) 158:123–145\nhttps://doi.org/10.1007/s10584-019-02500-1"
      "\n\n# Drought legacies in alpine grasslands\n\nAnn Holt 1 · Bo Chen 2\n\nReceived: 12 March 2019 / Accepted: 2 "
      "September 2019\n\nAbstract ";
  for (int i = 0; i < 40; ++i) text += "Drought legacies shape the recovery of grasslands for years after the event. ";
  text += "\n\n## References\n\n";
  for (int i = 0; i < 60; ++i) text += "[" + std::to_string(i) + "] Roe C. Work. J Ex. 2019;12:1-9. doi:10.5555/c." +
                                       std::to_string(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(ingest::extractOCRMetadataHints(text));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
