#pragma once
// Texts for the completeness tests: a paper's pages as a clean reading gives them, and the same
// pages read by an OCR that takes some words' letters for look-alikes ("l" for "1", "m" for
// "rn"). Deterministic: one seed, one text, on every platform.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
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

// A paper of `pages` pages of `per_page` tokens (words, or characters of a script written
// without spaces), drawn from `tokens` with the first ones most often.
inline std::vector<std::string> ScriptPages(const std::vector<std::string>& tokens, int pages, int per_page,
                                            uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> out;
  for (int i = 0; i < pages * per_page; ++i) {
    const uint64_t x = gen() % tokens.size(), y = gen() % tokens.size();
    out.push_back(tokens[x * y / tokens.size()]);
  }
  return out;
}

// The tokens joined by `gap` ("" for a script without spaces), a line break after every twelfth.
inline std::string ScriptText(const std::vector<std::string>& tokens, const std::string& gap) {
  std::string s;
  for (size_t i = 0; i < tokens.size(); ++i) s += tokens[i] + (i % 12 == 11 ? "\n" : gap);
  return s;
}

// The tokens with `per_mille` of those that have a misreading in `misreads` (right, wrong) read
// wrong ("the" as "tbe", "ด" as "ค"); `counts` gets how many of each right spelling were.
inline std::vector<std::string> MisreadTokens(std::vector<std::string> tokens,
                                              const std::vector<std::pair<std::string, std::string>>& misreads,
                                              int per_mille, std::map<std::string, long>* counts, uint32_t seed = 47) {
  std::mt19937 gen(seed);
  for (std::string& t : tokens) {
    for (const auto& [right, wrong] : misreads) {
      if (t == right && static_cast<int>(gen() % 1000) < per_mille) {
        t = wrong;
        if (counts != nullptr) ++(*counts)[right];
        break;
      }
    }
  }
  return tokens;
}

// A paper in one script, and what a scan of it misreads: a few of its most common words or
// characters read as others ("the" as "tbe", "ด" as "ค", "己" as "已", "シ" as "ツ", "을" as "울").
struct MisreadScript {
  const char* name;
  std::vector<std::string> tokens;  // the most frequent first
  std::string gap;                  // between tokens: "" for a script written without spaces
  std::vector<std::pair<std::string, std::string>> misreads;
  int pages, perPage, appendixPages;
};

inline std::vector<MisreadScript> MisreadScripts() {
  // Function words a seventh of the text, as in English prose: "the" most of them.
  std::vector<std::string> english_words = {"the", "of", "the", "and", "the", "of", "the", "and", "in", "the",
                                            "of", "to", "the", "and", "a", "of", "the", "and", "in", "the"};
  for (const std::string& v : Vocabulary(600)) english_words.push_back(v);
  return {
      {"English", english_words, " ", {{"the", "tbe"}, {"of", "ot"}, {"and", "aud"}}, 12, 450, 3},
      {"Thai", {"ด", "ก", "า", "น", "ร", "อ", "ง", "ม", "ย", "ว", "ค", "ส", "ต", "บ", "ล", "ป", "ข", "จ", "ท", "พ",
                "ห", "เ", "แ", "ไ", "ิ", "ี", "ั", "่", "้", "ุ", "ู", "ะ", "ช", "ผ", "ศ", "ษ", "ถ", "ฐ", "ธ", "ภ"},
       "", {{"ด", "ค"}}, 12, 1200, 1},
      {"Chinese", {"的", "人", "是", "了", "在", "己", "和", "有", "我", "这", "个", "们", "中", "来", "上", "大", "为",
                   "国", "地", "到", "以", "说", "时", "要", "就", "出", "会", "可", "也", "你", "对", "生", "能", "而",
                   "子", "那", "得", "于", "着", "下", "自", "之", "年", "过", "发", "后", "作", "里", "用", "道", "已",
                   "入", "研", "究", "泥", "炭", "沼", "泽", "植", "被", "根", "系", "水", "土", "壤"},
       "", {{"己", "已"}, {"人", "入"}}, 12, 900, 1},
      {"Japanese", {"シ", "の", "に", "は", "を", "た", "が", "で", "て", "と", "し", "れ", "さ", "ス", "テ", "ム", "ツ",
                    "ル", "ト", "ン", "ク", "デ", "タ", "研", "究", "泥", "炭", "地", "植", "生", "根", "水"},
       "", {{"シ", "ツ"}}, 12, 900, 1},
      {"Korean", {"사람을", "토양을", "식생을", "이", "사람을", "토양을", "식생을", "는", "그", "연구", "결과를", "습지",
                  "이탄", "뿌리", "수위", "변화", "분석", "자료", "조사", "지역", "방법"},
       " ", {{"사람을", "사람울"}, {"토양을", "토양울"}, {"식생을", "식생울"}}, 12, 300, 1},
  };
}

}  // namespace kelvanto::literature::testing
