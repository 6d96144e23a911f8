#pragma once
// Shared by the harnesses: a property check that stops the run (libFuzzer records the input
// as a crash; the replay test fails), feeding input in pieces, and a scratch folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#define KV_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::kelvanto::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

// A harness's entry point. In the fuzz preset it is libFuzzer's; in the test build every
// harness is a named entry of one replay program, so they compile in batches and link once.
#ifdef KV_FUZZ_REPLAY
#define KV_FUZZ_TARGET(name)                                                                       \
  static int KvFuzzTarget_##name(const uint8_t* data, size_t size);                               \
  [[maybe_unused]] static const bool kKvFuzzRegistered_##name =                                    \
      ::kelvanto::fuzz::RegisterTarget(#name, &KvFuzzTarget_##name);                               \
  static int KvFuzzTarget_##name(const uint8_t* data, size_t size)
#else
#define KV_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif

namespace kelvanto::fuzz {

#ifdef KV_FUZZ_REPLAY
using Target = int (*)(const uint8_t* data, size_t size);
// Defined by the replay program; returns true so a registration can initialise a constant.
bool RegisterTarget(const char* name, Target target);
#endif

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut into pieces of 0 to 16 bytes. The cuts come from a hash of the input, so a
// replay of the same file cuts it the same way.
inline std::vector<std::string_view> Pieces(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  std::mt19937_64 rng(h);
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t n = std::min<size_t>(rng() % 17, s.size() - at);
    out.push_back(s.substr(at, n));
    at += n;
  }
  return out;
}

// Single bytes.
inline std::vector<std::string_view> Bytes(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

// A private folder for harnesses that must read real files; created once per process, in
// memory (/dev/shm) where there is one: rewriting a file on disk for every input costs
// milliseconds.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kv-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      tmpl = (std::filesystem::temp_directory_path() / "kv-fuzz-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
    }
    std::filesystem::path made(tmpl);
    // Removed when the process exits normally.
    static const struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(p, ignored);
      }
    } cleanup{made};
    return made;
  }();
  return dir;
}

}  // namespace kelvanto::fuzz
