#pragma once
// Random paper text for the literature benchmarks, with marker words planted per piece so
// that "rareword" is in about 0.9 % of pieces, "midword" 4.5 %, "深度学习" (Chinese text) 8 %
// and "commonword" 30 %.
#include <random>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kelvanto::bench {

inline std::string Word(std::mt19937& rng) {
  static const char* kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::string w;
  const int n = 3 + static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) w += kLetters[rng() % 26];
  return w;
}

inline std::string Han(std::mt19937& rng) {
  std::string s;
  base::AppendRune(s, static_cast<char32_t>(0x4E00 + rng() % 3000));
  return s;
}

// About `bytes` of text in pieces of ~1,100 bytes, each followed by `separator`.
inline std::string MarkedText(std::mt19937& rng, bool chinese, size_t bytes, std::string_view separator) {
  std::string text;
  std::uniform_real_distribution<double> u(0, 1);
  while (text.size() < bytes) {
    std::string piece;
    if (u(rng) < 0.009) piece += "rareword ";
    if (u(rng) < 0.045) piece += "midword ";
    if (u(rng) < 0.30) piece += "commonword ";
    if (chinese) {
      if (u(rng) < 0.08) piece += "深度学习";
      while (piece.size() < 1050) {
        for (int i = 0; i < 15; ++i) piece += Han(rng);
        piece += "。 ";
      }
    } else {
      while (piece.size() < 1050) piece += Word(rng) + " ";
    }
    text += piece;
    text += separator;
  }
  return text;
}

}  // namespace kelvanto::bench
