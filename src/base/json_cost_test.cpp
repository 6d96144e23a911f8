// What reading and masking JSON cost, counted rather than timed: the comparisons of byte
// strings they make (this program's own memcmp counts its calls; two keys of one length are
// compared through it), and the peak of resident memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/memory.h"
#include "base/secret_mask.h"

namespace {
std::atomic<uint64_t> g_compares{0};
}  // namespace

// Stands in for the C library's, for every caller in this program.
extern "C" int memcmp(const void* a, const void* b, size_t n) noexcept {
  g_compares.fetch_add(1, std::memory_order_relaxed);
  const auto* x = static_cast<const volatile unsigned char*>(a);
  const auto* y = static_cast<const volatile unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

namespace kelvanto::base {
namespace {

uint64_t ComparesOf(const std::function<void()>& work) {
  g_compares = 0;
  work();
  return g_compares.load();
}

// An object of `members` members with keys of one length, and `last` as its last member.
std::string ObjectOf(size_t members, std::string_view last) {
  std::string text = "{";
  for (size_t i = 0; i < members; ++i) text += fmt::format("\"key{:07}\":\"value {}\",", i, i);
  text += last;
  text += "}";
  return text;
}

constexpr size_t kMembers = 1000;

// Ten times the members cost ten times the comparisons, give or take: per member, the larger
// object may cost at most twice what the smaller one does (and one more). A search through all
// members for each key added costs ten times as much per member.
void ExpectLinear(const std::function<void(size_t)>& work, const std::string& what) {
  const uint64_t small = ComparesOf([&] { work(kMembers); });
  const uint64_t large = ComparesOf([&] { work(10 * kMembers); });
  const double per_small = static_cast<double>(small) / kMembers, per_large = static_cast<double>(large) / (10 * kMembers);
  EXPECT_LE(per_large, 2 * per_small + 1) << what << ": " << small << " comparisons for " << kMembers << " members, "
                                          << large << " for " << 10 * kMembers;
}

TEST(JsonCost, ReadingAnObjectCostsInProportionToItsMembers) {
  // Read by our reader, and by the library's (which an integer past 64 bits sends it to).
  for (const std::string last : {R"("end":1)", R"("end":123456789012345678901234567890)"}) {
    std::vector<std::string> texts = {ObjectOf(kMembers, last), ObjectOf(10 * kMembers, last)};
    ExpectLinear(
        [&](size_t members) {
          auto doc = ParseJson(texts[members == kMembers ? 0 : 1]);
          ASSERT_TRUE(doc);
          EXPECT_EQ(doc->size(), members + 1);
        },
        last);
  }
}

#if defined(__GLIBCXX__)
// `count` names of 16 bytes that the standard library's string hash (a fixed-seed Murmur hash
// of 8-byte words) maps to one value: for each first word, the second word that brings the
// state back to one target. Each word's step is invertible; only seconds of plain ASCII are
// kept, so the names can be written in JSON.
std::vector<std::string> CollidingNames(size_t count) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL, kSeed = 0xc70f6907ULL;
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  uint64_t inv = kMul;  // kMul's inverse modulo 2^64, by Newton's steps
  for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
  auto word_of = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto mixed = [&](uint64_t w) { return shift_mix(w * kMul) * kMul; };
  auto unmixed = [&](uint64_t d) { return shift_mix(d * inv) * inv; };
  const uint64_t start = kSeed ^ (16 * kMul);
  const uint64_t target = ((start ^ mixed(word_of("n0000000"))) * kMul) ^ mixed(word_of("tail-end"));
  std::vector<std::string> names;
  for (uint64_t i = 0; names.size() < count; ++i) {
    std::string first = "n";
    for (int k = 0; k < 7; ++k) first += static_cast<char>('a' + ((i >> (4 * k)) & 15));
    const uint64_t second = unmixed(target ^ ((start ^ mixed(word_of(first.data()))) * kMul));
    std::string name = first;
    name.append(reinterpret_cast<const char*>(&second), 8);
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// An object whose member names a peer chose to share one value of the standard library's
// hash reads in time proportional to its members, as one of ordinary names does.
TEST(JsonCost, NamesMadeToCollideCostNoMoreThanOrdinaryOnes) {
  const std::vector<std::string> names = CollidingNames(10 * kMembers);
  const size_t same = std::hash<std::string_view>()(names.front());
  for (const std::string& name : names) ASSERT_EQ(std::hash<std::string_view>()(name), same) << "the names do not collide";
  auto object_of = [&](size_t members) {
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) {
      text += '"';
      for (char c : names[i]) text += static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' ? fmt::format("\\u{:04x}", c) : std::string(1, c);
      text += "\":1,";
    }
    text.back() = '}';
    return text;
  };
  std::vector<std::string> texts = {object_of(kMembers), object_of(10 * kMembers)};
  ExpectLinear(
      [&](size_t members) {
        auto doc = ParseJson(texts[members == kMembers ? 0 : 1]);
        ASSERT_TRUE(doc) << doc.error().text();
        EXPECT_EQ(doc->size(), members);
      },
      "colliding names");
}
#endif

// Masking a JSON text that masking it whole would break (a secret that is a number) masks it
// value by value; that too costs in proportion to the members.
TEST(JsonCost, MaskingAnObjectCostsInProportionToItsMembers) {
  const SecretMask mask(std::vector<std::string>{"48151623"});
  std::vector<std::string> texts = {ObjectOf(kMembers, R"("pin":48151623)"), ObjectOf(10 * kMembers, R"("pin":48151623)")};
  ExpectLinear(
      [&](size_t members) {
        const std::string out = mask.Mask(texts[members == kMembers ? 0 : 1]);
        EXPECT_TRUE(out.ends_with(R"(,"pin":"xxxxx"})")) << out.substr(out.size() - 40);
        EXPECT_TRUE(ParseJson(out));
      },
      "masking");
}

// This process's resident memory now and at its peak since the last ResetPeak, in KiB.
long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// How far resident memory rose while `work` ran, in MiB.
double PeakGrowthMiB(const std::function<void()>& work) {
  const long before = StatusKiB("VmRSS:");
  work();
  return static_cast<double>(StatusKiB("VmHWM:") - before) / 1024;
}

// An MCP reply of 16 MiB whose text never closes, or holds a control character, is refused for
// about the memory a valid one takes to read: the library is never handed the long string to
// quote in its error.
TEST(JsonCost, RefusingALongStringCostsWhatReadingItDoes) {
  TuneAllocator();  // large blocks go back to the system when freed, as in the application
  const std::string text(16 << 20, 'z');
  const std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
  const std::string valid = head + text + R"("}]}})";
  std::string control = valid;
  control[head.size() + text.size() / 2] = '\x01';
  const std::string unclosed = head + text;
  if (!ResetPeak()) GTEST_SKIP() << "no peak of resident memory to reset here";
  const double reading = PeakGrowthMiB([&] { ASSERT_TRUE(ParseJson(valid)); });
  EXPECT_GT(reading, 8) << "reading 16 MiB took no memory: the peak is not measured";
  for (const std::string* broken : std::vector<const std::string*>{&control, &unclosed}) {
    ASSERT_TRUE(ResetPeak());
    std::string said;
    const double refusing = PeakGrowthMiB([&] {
      auto doc = ParseJson(*broken);
      ASSERT_FALSE(doc);
      said = doc.error().text();
    });
    EXPECT_LT(refusing, reading + 8) << said;
    EXPECT_LT(said.size(), 600u);
  }
}

}  // namespace
}  // namespace kelvanto::base
