#pragma once
// The full-text tokenizer "kv_cjk" of the user's database. Text outside CJK scripts is
// tokenized exactly as FTS5's built-in unicode61 does it (the built-in one does the work);
// a run of Han, kana or Hangul characters is indexed one character per position with the
// bigram that starts there colocated, and queried as consecutive bigrams (a lone character
// as itself). So a quoted two-character word matches wherever it occurs inside a longer
// run, which unicode61 (one token per run) and trigram (three-character minimum) miss.
//
// Before either, the text is folded to its compatibility form (NFKC): full-width digits and
// letters, half-width katakana and ligatures, which input methods and OCR of CJK typesetting
// produce, index and match as their plain forms. Case stays unicode61's business.
//
// The literature tables are declared with this tokenizer, so every connection that reads
// or writes them must have it registered: store::Open does so before the migrations. A
// connection without it (the sqlite3 shell, say) can read those tables but not write them.
struct sqlite3;

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::store {

inline constexpr const char* kCjkTokenizerName = "kv_cjk";

// Registers the tokenizer on the connection. Errors: "fts5 api unavailable: …",
// "register tokenizer kv_cjk: …".
Status RegisterCjkTokenizer(sqlite3* db);

// True for the characters indexed one by one (Han, kana, Hangul).
bool IsCjkRune(char32_t r);

// The text as the tokenizer sees it: compatibility forms folded (NFKC), invalid UTF-8 bytes
// kept as they are. Text that NFKC leaves alone comes back unchanged.
std::string FoldSearchText(std::string_view text);

}  // namespace kelvanto::store
