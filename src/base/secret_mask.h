#pragma once
// Texts that quote a peer or a failure (error texts, log records, answers to outsiders) may
// echo a credential the configuration holds, in whatever spelling it travelled: as written,
// percent-decoded, inside a Basic header, without its "Bearer " word, cut short. SecretSet
// gathers those spellings; MaskSecrets is the one place that hides them.
//
//   base::SecretSet s;
//   s.URL(cfg.url);
//   for (const auto& [name, value] : cfg.headers) s.Header(value);
//   log(s.Mask(reply_body));  // mask first, cut afterwards
//
// Threads: a SecretSet is a plain value; MaskSecrets is a pure function.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::base {

// Shorter values are left alone: they would blank ordinary words of the text.
inline constexpr size_t kMinSecretBytes = 4;
// Every run of this many bytes of a longer secret is hidden wherever it stands, so a secret
// echoed in part, cut short or overlapping another is hidden as well.
inline constexpr size_t kSecretPieceBytes = 8;
// What stands in for each run of hidden bytes. When a secret holds an "x", five of a printable
// byte no secret holds stand in instead, so that the mark never spells a secret together with
// the text beside it.
inline constexpr std::string_view kMaskedText = "xxxxx";

// The text with every secret (of at least kMinSecretBytes) and every kSecretPieceBytes piece of
// one replaced by the mark, one per run of hidden bytes; the result shows none of them. Cut a
// text only after masking it.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);
// The error with its text masked; its kind stays.
Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets);
// For a text masked piece by piece as it arrives: the largest cut at or before `want` that
// splits no run of hidden bytes, so the part before it masks alone as it would in the whole.
size_t MaskSafeCut(std::string_view text, const std::vector<std::string>& secrets, size_t want);

// The secrets of one configuration in every spelling a peer may echo back.
class SecretSet {
 public:
  // A value as configured (a key, a token, an environment value): trimmed, and also
  // percent-decoded (leniently: a malformed escape stays) with and without "+" as a blank.
  SecretSet& Value(std::string_view value);
  // A header value: the value, and the credential after an auth scheme word ("Bearer t" gives
  // "t"); a Basic credential also decoded, whole and split at its first ":".
  SecretSet& Header(std::string_view value);
  // An address: its user information whole and split at ":", the Basic credential a client
  // sends for it, and each query value, every one also percent-decoded.
  SecretSet& URL(std::string_view url);
  SecretSet& Add(const SecretSet& other);

  const std::vector<std::string>& values() const { return values_; }
  std::string Mask(std::string_view text) const { return MaskSecrets(text, values_); }
  // The error with its text masked; its kind stays.
  Error Mask(const Error& err) const { return MaskSecrets(err, values_); }

 private:
  void Keep(std::string value);
  std::vector<std::string> values_;
};

}  // namespace kelvanto::base
