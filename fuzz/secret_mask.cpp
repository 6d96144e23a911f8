// Masking of echoed credentials: whatever a configuration's secrets are and however a peer's
// text holds them (whole, cut short, overlapping, beside the mark), the masked text shows no
// secret spelling and no piece of kSecretPieceBytes of one; a text that holds none of them
// comes back unchanged.
//
// Input: a byte N (1 to 4 secrets), then per secret a kind byte (value, header, address), a
// two-byte length and its bytes; the rest is the peer's text, where the bytes 1 to 4 stand for
// a whole spelling of the set and 5 to 8 for the first two thirds of one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_mask.h"
#include "fuzz_check.h"

namespace kv_fuzz_secret_mask {

using kelvanto::base::kMaskedText;
using kelvanto::base::kMinSecretBytes;
using kelvanto::base::kSecretPieceBytes;
using kelvanto::base::SecretSet;

// Whether the text shows the secret: whole when it is shorter than a piece, else any piece.
bool Shows(std::string_view text, std::string_view secret) {
  if (secret.size() < kSecretPieceBytes) return text.find(secret) != std::string_view::npos;
  for (size_t i = 0; i + kSecretPieceBytes <= secret.size(); ++i) {
    if (text.find(secret.substr(i, kSecretPieceBytes)) != std::string_view::npos) return true;
  }
  return false;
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
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 1 && b <= 4) {
      text += values[(b - 1) % values.size()];
    } else if (b >= 5 && b <= 8) {
      const std::string& v = values[(b - 5) % values.size()];
      text += v.substr(0, v.size() * 2 / 3);
    } else {
      text += c;
    }
  }

  const std::string out = set.Mask(text);
  bool any = false;
  for (const std::string& v : values) {
    KV_FUZZ_CHECK(v.size() >= kMinSecretBytes);
    any = any || Shows(text, v);
    // A secret made of the mark's own bytes cannot be told from the mark.
    if (kMaskedText.find(v) != std::string_view::npos) continue;
    KV_FUZZ_CHECK(!Shows(out, v));
  }
  if (!any) KV_FUZZ_CHECK(out == text);
  return 0;
}

}  // namespace kv_fuzz_secret_mask
