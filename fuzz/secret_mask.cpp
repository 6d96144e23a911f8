// Masking of echoed credentials: whatever a configuration's secrets are and however a peer's
// text holds them (whole, cut short, overlapping, beside the mark, escaped as encoders escape,
// in base64, broken over lines), no reading of the masked text (as written, escapes undone;
// blanks left out for a credential-like secret, kept for any other) shows a secret, or a piece
// of kSecretPieceBytes of one that reads as generated; a text in whose readings none shows
// comes back unchanged.
//
// Input: a byte N (1 to 4 secrets), then per secret a kind byte (value, header, address), a
// two-byte length and its bytes; the rest is the peer's text, where the bytes 1 to 4 stand for
// a whole spelling of the set, 5 to 8 for the first two thirds of one, and 9 to 14 for one
// escaped: JSON \uXXXX and "\/", %XX, &#xXX;, base64 (after 0 to 2 bytes of its own, as in a
// Basic credential), a line break in its middle. A mark is never a quote.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/secret_mask.h"
#include "fuzz_check.h"

namespace kv_fuzz_secret_mask {

using kelvanto::base::kMaskedText;
using kelvanto::base::kMinSecretBytes;
using kelvanto::base::kSecretPieceBytes;
using kelvanto::base::SecretSet;

std::string NoBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  }
  return out;
}

// Whether the text shows the needle: whole when it is shorter than a piece or holds a blank,
// else any piece (but none holding `skip`, a byte of the mark).
bool Shows(std::string_view text, std::string_view needle, char skip = 0) {
  if (needle.size() < kMinSecretBytes) return false;
  // A secret with blanks of its own is looked for whole.
  if (needle.size() < kSecretPieceBytes || NoBlanks(needle) != needle) return text.find(needle) != std::string_view::npos;
  for (size_t i = 0; i + kSecretPieceBytes <= needle.size(); ++i) {
    const std::string_view piece = needle.substr(i, kSecretPieceBytes);
    if (skip != 0 && piece.find(skip) != std::string_view::npos) continue;
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

std::string Escaped(const std::string& v, unsigned form) {
  std::string out;
  char buf[16];
  switch (form) {
    case 0:
      for (unsigned char c : v) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c < 0x80 ? c : 0x41);
        out += c < 0x80 ? std::string(buf) : std::string(1, static_cast<char>(c));
      }
      return out;
    case 1:
      for (char c : v) out += c == '/' ? std::string("\\/") : std::string(1, c);
      return out;
    case 2:
      for (unsigned char c : v) {
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
      return out;
    case 3:
      for (unsigned char c : v) {
        std::snprintf(buf, sizeof buf, "&#x%X;", c);
        out += c > 0 && c < 0x80 ? std::string(buf) : std::string(1, static_cast<char>(c));
      }
      return out;
    case 4:
      return kelvanto::base::Base64Encode(std::string(v.size() % 3, ':') + v);
    default:
      return v.substr(0, v.size() / 2) + "\r\n " + v.substr(v.size() / 2);
  }
}

KV_FUZZ_TARGET(secret_mask) {
  std::string_view in = kelvanto::fuzz::AsText(data, size);
  if (in.empty()) return 0;
  const size_t n = static_cast<unsigned char>(in[0]) % 4 + 1;
  in.remove_prefix(1);
  SecretSet set;
  for (size_t k = 0; k < n && in.size() >= 3; ++k) {
    const unsigned kind = static_cast<unsigned char>(in[0]) % 3;
    const size_t len = std::min<size_t>(static_cast<unsigned char>(in[1]) | static_cast<unsigned char>(in[2]) << 8,
                                        in.size() - 3);
    const std::string_view secret = in.substr(3, len);
    in.remove_prefix(3 + len);
    if (kind == 0) set.Value(secret);
    if (kind == 1) set.Header(secret);
    if (kind == 2) set.URL(secret);
  }
  const std::vector<std::string>& values = set.values();
  if (values.empty()) return 0;

  std::string text;
  size_t escaped = 0;
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 1 && b <= 4) {
      text += values[(b - 1) % values.size()];
    } else if (b >= 5 && b <= 8) {
      const std::string& v = values[(b - 5) % values.size()];
      text += v.substr(0, v.size() * 2 / 3);
    } else if (b >= 9 && b <= 14) {
      text += Escaped(values[escaped++ % values.size()], b - 9);
    } else {
      text += c;
    }
  }

  const kelvanto::base::SecretMask mask = set.Masker();
  const std::string out = mask.Mask(text);
  const char mark = mask.mark().empty() ? 0 : mask.mark()[0];
  KV_FUZZ_CHECK(mark != '"');
  // A credential-like secret is looked for with blanks left out, any other as it stands.
  const std::vector<std::string> before[2] = {kelvanto::base::TextReadings(text, false),
                                              kelvanto::base::TextReadings(text, true)};
  const std::vector<std::string> after_readings[2] = {kelvanto::base::TextReadings(out, false),
                                                      kelvanto::base::TextReadings(out, true)};
  bool any = false;
  for (const std::string& v : values) {
    KV_FUZZ_CHECK(v.size() >= kMinSecretBytes);
    const bool spans = kelvanto::base::SpansBlanksWhenMasked(v);
    const std::string bare = spans ? NoBlanks(v) : v;
    // In base64 at any alignment (inside a Basic credential "user:" + secret).
    const std::vector<std::string> b64 = kelvanto::base::Base64Spellings(v);
    const std::vector<std::string>& after = after_readings[spans ? 0 : 1];
    for (const std::string& r : before[spans ? 0 : 1]) {
      any = any || Shows(r, bare);
      for (const std::string& b : b64) any = any || Shows(r, b);
    }
    // A secret made of the mark's own bytes cannot be told from the mark.
    if (kMaskedText.find(v) != std::string_view::npos) continue;
    // Only a secret that reads as generated is hidden piece by piece; any other (words, a run
    // of one letter) is hidden whole, as its pieces stand in ordinary text.
    const bool pieced = kelvanto::base::HidesItsPieces(v);
    auto shows = [&](std::string_view r, std::string_view needle, char skip) {
      return pieced ? Shows(r, needle, skip) : needle.size() >= kMinSecretBytes && r.find(needle) != std::string_view::npos;
    };
    for (const std::string& r : after) {
      KV_FUZZ_CHECK(!shows(r, bare, 0));
      // Base64 may hold the mark's byte: a piece with it beside the mark is no echo.
      for (const std::string& b : b64) KV_FUZZ_CHECK(!shows(r, b, mark));
    }
  }
  if (!any) KV_FUZZ_CHECK(out == text);
  return 0;
}

}  // namespace kv_fuzz_secret_mask
