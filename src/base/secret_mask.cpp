#include "base/secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::base {

namespace {

static_assert(kSecretPieceBytes == sizeof(uint64_t), "pieces are compared as one machine word");

uint64_t PieceAt(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Needles {
  std::vector<std::string_view> whole;  // shorter than a piece: found whole
  std::unordered_set<uint64_t> pieces;  // every piece of the longer ones
  bool bytes[256] = {};                 // the bytes the secrets hold
};

Needles NeedlesOf(const std::vector<std::string>& secrets) {
  Needles n;
  for (const std::string& s : secrets) {
    if (s.size() < kMinSecretBytes) continue;
    for (unsigned char c : s) n.bytes[c] = true;
    if (s.size() < kSecretPieceBytes) {
      n.whole.push_back(s);
      continue;
    }
    for (size_t i = 0; i + kSecretPieceBytes <= s.size(); ++i) n.pieces.insert(PieceAt(s.data() + i));
  }
  return n;
}

// Which bytes of the text belong to a secret or a piece of one.
std::vector<char> Hidden(std::string_view text, const Needles& n) {
  std::vector<char> hidden(text.size(), 0);
  auto mark = [&](size_t at, size_t len) { std::fill_n(hidden.begin() + static_cast<ptrdiff_t>(at), len, 1); };
  for (std::string_view s : n.whole) {
    for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) mark(at, s.size());
  }
  if (!n.pieces.empty()) {
    for (size_t i = 0; i + kSecretPieceBytes <= text.size(); ++i) {
      if (n.pieces.contains(PieceAt(text.data() + i))) mark(i, kSecretPieceBytes);
    }
  }
  return hidden;
}

// The mark is made of a byte no secret holds, so that it cannot spell a secret together with
// the text beside it: kMaskedText as a rule, another printable byte when a secret holds an
// "x"; none when secrets hold every printable byte.
std::optional<std::string> MarkFor(const Needles& n) {
  if (!n.bytes[static_cast<unsigned char>(kMaskedText[0])]) return std::string(kMaskedText);
  for (unsigned char c = '!'; c <= '~'; ++c) {
    if (!n.bytes[c]) return std::string(kMaskedText.size(), static_cast<char>(c));
  }
  return std::nullopt;
}

bool IsSchemeWord(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  const Needles n = NeedlesOf(secrets);
  if (n.whole.empty() && n.pieces.empty()) return std::string(text);
  const std::vector<char> hidden = Hidden(text, n);
  const std::optional<std::string> mark = MarkFor(n);
  // No byte is left to mark with: nothing of a text that holds a secret can be shown.
  if (!mark) return std::find(hidden.begin(), hidden.end(), 1) == hidden.end() ? std::string(text) : std::string(kMaskedText);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out += text[i++];
      continue;
    }
    out += *mark;
    while (i < text.size() && hidden[i]) ++i;
  }
  return out;
}

Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets) {
  return Error(MaskSecrets(err.text(), secrets), err.kind());
}

size_t MaskSafeCut(std::string_view text, const std::vector<std::string>& secrets, size_t want) {
  want = std::min(want, text.size());
  const std::vector<char> hidden = Hidden(text, NeedlesOf(secrets));
  while (want > 0 && want < text.size() && hidden[want - 1] && hidden[want]) --want;
  return want;
}

void SecretSet::Keep(std::string value) {
  if (value.size() < kMinSecretBytes) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.push_back(std::move(value));
}

SecretSet& SecretSet::Value(std::string_view value) {
  const std::string_view t = TrimSpace(value);
  Keep(std::string(t));
  Keep(PercentDecodeLenient(t));
  Keep(PercentDecodeLenient(t, /*plus_is_space=*/true));
  return *this;
}

SecretSet& SecretSet::Header(std::string_view value) {
  Value(value);
  const std::string_view t = TrimSpace(value);
  const size_t sp = t.find_first_of(" \t");
  if (sp == std::string_view::npos || !IsSchemeWord(t.substr(0, sp))) return *this;
  const std::string_view token = TrimSpace(t.substr(sp + 1));
  Value(token);
  if (std::string decoded; EqualFold(t.substr(0, sp), "basic") && Base64Decode(token, &decoded)) {
    Value(decoded);
    if (const size_t colon = decoded.find(':'); colon != std::string::npos) {
      Value(std::string_view(decoded).substr(0, colon));
      Value(std::string_view(decoded).substr(colon + 1));
    }
  }
  return *this;
}

SecretSet& SecretSet::URL(std::string_view url) {
  for (const std::string& piece : URLSecrets(url)) Value(piece);
  if (const std::string info = URLUserInfo(url); !info.empty()) {
    // Clients send the user information decoded, as a Basic credential.
    Keep(Base64Encode(PercentDecodeLenient(info)));
    Keep(Base64Encode(info));
  }
  return *this;
}

SecretSet& SecretSet::Add(const SecretSet& other) {
  for (const std::string& v : other.values_) Keep(v);
  return *this;
}

}  // namespace kelvanto::base
