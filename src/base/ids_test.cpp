/*
 * Checks the shape of generated UUIDs and random hex, and that repeated calls give different
 * values.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvanto::base {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewUUID, VersionFourLowerCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE(IsLowerHex(id[k])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;  // version
    // The top two bits of byte 8 are fixed at binary 10, so its first digit can only be 8, 9, a or
    // b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
    seen.insert(id);
  }
  // The set drops repeats, so a single duplicate would leave 999.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomHex, LengthAlphabetAndVariety) {
  EXPECT_EQ(RandomHex(0), "");
  std::string a = RandomHex(16);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE(IsLowerHex(c)) << a;
  EXPECT_NE(a, RandomHex(16));
  EXPECT_EQ(RandomHex(1000).size(), 2000u);  // more than one getrandom block is fine too
}

}  // namespace
}  // namespace kelvanto::base
