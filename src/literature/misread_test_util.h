#pragma once
// Texts for the completeness tests: a paper's pages as a clean reading gives them, and the same
// pages read by an OCR that takes some words' letters for look-alikes ("l" for "1", "m" for
// "rn"). Deterministic: one seed, one text, on every platform.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kelvanto::literature::testing {

// A vocabulary of word-like terms, most of them holding an "l" or an "m", as English does
// ("model", "sample", "climate", "small").
inline std::vector<std::string> Vocabulary(size_t n) {
  static const char* kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "pl", "st"};
  static const char* kVowels[] = {"a", "e", "i", "o", "u"};
  static const char* kCodas[] = {"l", "m", "n", "r", "s", "t", "ll", "lm", "mp", ""};
  std::mt19937 gen(7);
  std::vector<std::string> words;
  while (words.size() < n) {
    std::string w;
    const int syllables = 2 + static_cast<int>(gen() % 2);
    for (int s = 0; s < syllables; ++s) {
      w += kOnsets[gen() % std::size(kOnsets)];
      w += kVowels[gen() % std::size(kVowels)];
    }
    w += kCodas[gen() % std::size(kCodas)];
    bool seen = false;
    for (const std::string& x : words) seen = seen || x == w;
    if (!seen) words.push_back(std::move(w));
  }
  return words;
}

// `pages` pages of about 450 words drawn from the vocabulary, frequent words often and rare
// ones once or twice, as in a paper.
inline std::vector<std::string> PaperWords(int pages, uint32_t seed = 11) {
  const std::vector<std::string> vocabulary = Vocabulary(1500);
  std::mt19937 gen(seed);
  std::vector<std::string> out;
  for (int i = 0; i < pages * 450; ++i) {
    // The product of two uniform draws leans to the vocabulary's head.
    const uint64_t x = gen() % vocabulary.size(), y = gen() % vocabulary.size();
    out.push_back(vocabulary[x * y / vocabulary.size()]);
  }
  return out;
}

inline std::string Joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += w + (s.size() % 80 < 8 ? "\n" : " ");
  return s;
}

// The words with `per_mille` of those that hold an "l" or an "m" misread by one look-alike:
// "l" read as "1", "m" read as "rn". Another seed misreads other words.
inline std::string Misread(std::vector<std::string> words, int per_mille, uint32_t seed = 3) {
  std::mt19937 gen(seed);
  for (std::string& w : words) {
    if (static_cast<int>(gen() % 1000) >= per_mille) continue;
    if (const size_t l = w.find('l'); l != std::string::npos) {
      w[l] = '1';
    } else if (const size_t m = w.find('m'); m != std::string::npos) {
      w.replace(m, 1, "rn");
    }
  }
  return Joined(words);
}

// The words without page `page` (0-based; a page is 450 words): a copy that lacks that page.
inline std::vector<std::string> WithoutPage(std::vector<std::string> words, int page) {
  const size_t from = std::min(words.size(), static_cast<size_t>(page) * 450);
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(from),
              words.begin() + static_cast<std::ptrdiff_t>(std::min(words.size(), from + 450)));
  return words;
}

// The words with `per_mille` of them misread in one place each, by letters of every kind: a
// letter read as any other ("e" as "c", "a" as "o", "n" as "h", "u" as "v", …), one letter read
// as two ("m" as "rn", "w" as "vv") or two as one ("cl" as "d", "rn" as "m"). Another seed
// misreads other words.
inline std::string MisreadLetters(std::vector<std::string> words, int per_mille, uint32_t seed = 5) {
  std::mt19937 gen(seed);
  for (std::string& w : words) {
    if (static_cast<int>(gen() % 1000) >= per_mille || w.empty()) continue;
    const size_t at = gen() % w.size();
    if (const size_t m = w.find('m'); m != std::string::npos && gen() % 4 == 0) {
      w.replace(m, 1, "rn");
    } else if (const size_t rn = w.find("rn"); rn != std::string::npos && gen() % 2 == 0) {
      w.replace(rn, 2, "m");
    } else {
      const char other = static_cast<char>('a' + (w[at] - 'a' + 1 + static_cast<int>(gen() % 25)) % 26);
      w[at] = w[at] >= 'a' && w[at] <= 'z' ? other : 'e';
    }
  }
  return Joined(words);
}

// Up to `n` of the words that occur once, misread as "m" → "rn", "cl" → "d" or "i" → "l": each
// misreading occurs once, as often as its clean form.
inline std::string MisreadOnce(std::vector<std::string> words, size_t n) {
  std::map<std::string, size_t> counts;
  for (const std::string& w : words) ++counts[w];
  for (std::string& w : words) {
    if (n == 0) break;
    if (counts[w] != 1) continue;
    if (const size_t m = w.find('m'); m != std::string::npos) {
      w.replace(m, 1, "rn");
    } else if (const size_t cl = w.find("cl"); cl != std::string::npos) {
      w.replace(cl, 2, "d");
    } else if (const size_t i = w.find('i'); i != std::string::npos) {
      w[i] = 'l';
    } else {
      continue;
    }
    --n;
  }
  return Joined(words);
}

}  // namespace kelvanto::literature::testing
