/*
 * Pins the digest, HMAC, hex and Base64 helpers to known vectors, and checks raw output against
 * the hex form through HexEncode. The Base64 tests run both ways: encoding must give the padded
 * form, decoding must take either form, and a refused text must leave the caller's output alone.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace kelvanto::base {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string raw = Sha256Raw("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(HexEncode(raw), Sha256Hex("abc"));
  // The explicit length is needed: built from the literal alone, the view would stop at the
  // leading NUL and be empty.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Hash, HmacSha256Vectors) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Keys longer than the block size are hashed first (RFC 4231 case 6).
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HexEncode(HmacSha256Raw("Jefe", "what do ya want for nothing?")),
            HmacSha256Hex("Jefe", "what do ya want for nothing?"));
}

TEST(Base64, Rfc4648VectorsPaddedAndUnpadded) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.padded);
    // Starting from junk shows that a successful decode replaces the output rather than appending
    // to it, even for empty text.
    std::string out = "junk";
    ASSERT_TRUE(Base64Decode(c.padded, &out)) << c.padded;
    EXPECT_EQ(out, c.plain);
    out = "junk";
    ASSERT_TRUE(Base64Decode(c.unpadded, &out)) << c.unpadded;
    EXPECT_EQ(out, c.plain);
  }
  std::string all;
  // Holds each byte value once; 256 is 85 groups of three and one byte over, so the encoded text
  // ends in two padding characters.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), &back));
  EXPECT_EQ(back, all);
  // Wrapped lines, as MIME writes them, are accepted.
  ASSERT_TRUE(Base64Decode("Zm9v\r\nYmFy", &back));
  EXPECT_EQ(back, "foobar");
}

TEST(Base64, RejectsBadInput) {
  // A lone Z carries 6 bits, short of a byte; Zg= has one of its two padding characters; Zm9v-_
  // uses the URL-safe alphabet; a space is refused although line breaks are accepted.
  for (std::string_view bad : {"Z", "Zg=", "Zm9vY", "Zm9v!", "Zm=v", "====", "Zg==Zg==", "Zm9v YmFy", "Zm9v-_"}) {
    std::string out = "keep";
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    EXPECT_EQ(out, "keep") << bad;
  }
}

}  // namespace
}  // namespace kelvanto::base
