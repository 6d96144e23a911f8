/*
 * Computes digests and keyed digests through OpenSSL and converts bytes to and from text. Digest
 * and HmacSha256Raw produce raw bytes, and the Hex variants pass them through HexEncode. A failing
 * OpenSSL call aborts the process, so callers have no error to handle there; Base64Decode instead
 * reports bad input by returning false.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace kelvanto::base {

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    std::fprintf(stderr, "kelvanto: digest failed\n");
    std::abort();
  }
  // The explicit length matters because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Sha1Hex(std::string_view data) { return HexEncode(Digest(EVP_sha1(), data)); }

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Raw(data)); }

std::string Sha256Raw(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string HmacSha256Raw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; give it a valid pointer for empty keys.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    std::fprintf(stderr, "kelvanto: HMAC failed\n");
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256Raw(key, data));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the table index in range: 0xAF gives 10 and 15, so "af", while a negative
  // char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with zero bits: "M" is 77, giving 19 and
    // 16, so "TQ==".
    uint32_t v = at(i) << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three characters: "Ma" gives 19, 22 and 4, so "TWE=".
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Accepts padded and unpadded text, and leaves *out untouched when it returns false.
bool Base64Decode(std::string_view text, std::string* out) {
  // Line breaks are skipped (MIME-style wrapped input); anything else outside the alphabet
  // is an error.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::string_view s = clean;
  if (s.size() % 4 == 0 && !s.empty()) {
    // Padded: at most two '=' and only at the end.
    if (s.back() == '=') s.remove_suffix(1);
    // A third '=' stays in s and fails the alphabet check below, as in "A===".
    if (s.back() == '=') s.remove_suffix(1);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return false;
  std::string result;
  result.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Base64Value(c);
    if (v < 0) return false;
    // Older bits shift out of the top harmlessly, as fewer than 8 are still pending here. For
    // "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; shifting by 4 gives 77, "M", and the 4
    // bits left over are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace kelvanto::base
