#include "store/cjk_tokenizer.h"

#include <sqlite3.h>
#include <utf8proc.h>

#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace kelvanto::store {

bool IsCjkRune(char32_t r) {
  return (r >= 0x3040 && r <= 0x30FF) ||    // hiragana, katakana
         (r >= 0x31F0 && r <= 0x31FF) ||    // katakana phonetic extensions
         (r >= 0x3400 && r <= 0x4DBF) ||    // Han extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||    // Han
         (r >= 0xF900 && r <= 0xFAFF) ||    // Han compatibility
         (r >= 0x1100 && r <= 0x11FF) ||    // Hangul jamo
         (r >= 0x3130 && r <= 0x318F) ||    // Hangul compatibility jamo
         (r >= 0xAC00 && r <= 0xD7AF) ||    // Hangul syllables
         (r >= 0x20000 && r <= 0x323AF);    // Han extensions B and later
}

namespace {

constexpr utf8proc_option_t kDecompose = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);

// A byte that does not start valid UTF-8 reads as U+FFFD of width 1.
bool InvalidAt(std::string_view s, size_t i, char32_t r, size_t w) {
  return r == 0xFFFD && s.substr(i, w) != "\xEF\xBF\xBD";
}

// A character that NFKC leaves as it is when nothing combines with it.
bool StableAlone(char32_t r) {
  if (r < 0xA0 || (r >= 0xAC00 && r <= 0xD7A3)) return true;  // ASCII; Hangul recomposes to itself
  utf8proc_int32_t d[32];
  utf8proc_int32_t boundclass = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), d, 32, kDecompose, &boundclass);
  return n == 1 && d[0] == static_cast<utf8proc_int32_t>(r);
}

// A character that may compose with the one before it: a combining mark (also in a
// compatibility form, the half-width voiced sound marks) or a vowel or final Hangul jamo.
bool JoinsPrevious(char32_t r) {
  if (r < 0x300) return false;
  if ((r >= 0x1161 && r <= 0x1175) || (r >= 0x11A8 && r <= 0x11C2)) return true;
  if (utf8proc_get_property(static_cast<utf8proc_int32_t>(r))->combining_class != 0) return true;
  utf8proc_int32_t d[32];
  utf8proc_int32_t boundclass = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), d, 32, kDecompose, &boundclass);
  return n > 0 && utf8proc_get_property(d[0])->combining_class != 0;
}

bool HasNonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Folds the text group by group (a character with the marks that compose with it); when
// `starts` is given, it receives for every output byte the offset in `text` of its group,
// and one more entry, the text's length.
std::string Fold(std::string_view text, std::vector<uint32_t>* starts) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t begin = i;
    size_t w = 0;
    const char32_t r = base::DecodeRune(text, i, &w);
    const bool invalid = InvalidAt(text, i, r, w);
    bool changed = !invalid && !StableAlone(r);
    i += w;
    while (!invalid && i < text.size()) {
      const char32_t next = base::DecodeRune(text, i, &w);
      if (InvalidAt(text, i, next, w) || !JoinsPrevious(next)) break;
      changed = true;
      i += w;
    }
    const std::string_view group = text.substr(begin, i - begin);
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n =
        changed ? utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(group.data()),
                               static_cast<utf8proc_ssize_t>(group.size()), &mapped,
                               static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT))
                : -1;
    if (n >= 0) {
      out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    } else {
      out.append(group);
    }
    std::free(mapped);
    if (starts != nullptr) starts->resize(out.size(), static_cast<uint32_t>(begin));
  }
  if (starts != nullptr) starts->push_back(static_cast<uint32_t>(text.size()));
  return out;
}

struct CjkTokenizer {
  fts5_tokenizer inner_api{};
  Fts5Tokenizer* inner = nullptr;  // the unicode61 instance for text outside CJK runs
};

// Passes the built-in tokenizer's tokens on with offsets into the whole text.
struct Shifted {
  void* ctx;
  int (*token)(void*, int, const char*, int, int, int);
  int offset;
};

int ShiftToken(void* p, int tflags, const char* tok, int n, int start, int end) {
  auto* s = static_cast<Shifted*>(p);
  return s->token(s->ctx, tflags, tok, n, start + s->offset, end + s->offset);
}

int Create(void* user, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(user);
  auto* t = new (std::nothrow) CjkTokenizer();
  if (t == nullptr) return SQLITE_NOMEM;
  void* inner_user = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &inner_user, &t->inner_api);
  if (rc == SQLITE_OK) rc = t->inner_api.xCreate(inner_user, args, nargs, &t->inner);
  if (rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void Delete(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<CjkTokenizer*>(p);
  if (t->inner != nullptr) t->inner_api.xDelete(t->inner);
  delete t;
}

// One CJK run [begin, end) of the text: positions of single characters with colocated
// bigrams for documents; for queries the bigram at every position but the last, which is the
// last character alone.
int TokenizeRun(std::string_view text, size_t begin, size_t end, bool query, void* ctx,
                int (*token)(void*, int, const char*, int, int, int)) {
  auto emit = [&](int tflags, size_t from, size_t to) {
    return token(ctx, tflags, text.data() + from, static_cast<int>(to - from), static_cast<int>(from),
                 static_cast<int>(to));
  };
  size_t width = 0;
  base::DecodeRune(text, begin, &width);
  if (begin + width >= end) return emit(0, begin, end);  // a lone character is itself
  for (size_t cur = begin; cur < end;) {
    base::DecodeRune(text, cur, &width);
    const size_t nxt = cur + width;
    if (nxt >= end) {
      // The run's last character, alone, in documents and queries: a query's phrase then has
      // a token at every position of the run, so what follows the run keeps its position.
      return emit(0, cur, nxt);
    }
    size_t next_width = 0;
    base::DecodeRune(text, nxt, &next_width);
    int rc;
    if (query) {
      rc = emit(0, cur, nxt + next_width);
    } else {
      rc = emit(0, cur, nxt);
      if (rc == SQLITE_OK) rc = emit(FTS5_TOKEN_COLOCATED, cur, nxt + next_width);
    }
    if (rc != SQLITE_OK) return rc;
    cur = nxt;
  }
  return SQLITE_OK;
}

int TokenizeFolded(CjkTokenizer* t, void* ctx, int flags, std::string_view text,
                   int (*token)(void*, int, const char*, int, int, int)) {
  const char* data = text.data();
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  size_t i = 0;
  while (i < text.size()) {
    // A stretch outside CJK goes to unicode61 whole, so its tokens are unicode61's.
    size_t start = i;
    size_t width = 0;
    while (i < text.size() && !IsCjkRune(base::DecodeRune(text, i, &width))) i += width;
    if (i > start) {
      Shifted s{ctx, token, static_cast<int>(start)};
      int rc = t->inner_api.xTokenize(t->inner, &s, flags, data + start, static_cast<int>(i - start),
                                      ShiftToken);
      if (rc != SQLITE_OK) return rc;
    }
    start = i;
    while (i < text.size() && IsCjkRune(base::DecodeRune(text, i, &width))) i += width;
    if (i > start) {
      int rc = TokenizeRun(text, start, i, query, ctx, token);
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// Passes tokens of the folded text on with offsets into the text as given: a token starts at
// the start of its first group and ends at the end of its last one.
struct Unfolded {
  void* ctx;
  int (*token)(void*, int, const char*, int, int, int);
  const std::vector<uint32_t>* starts;
};

int UnfoldToken(void* p, int tflags, const char* tok, int n, int start, int end) {
  auto* u = static_cast<Unfolded*>(p);
  const std::vector<uint32_t>& starts = *u->starts;
  const auto last = starts.size() - 1;  // the folded text's length
  auto e = static_cast<size_t>(end);
  if (e > 0 && e < last) {
    while (e < last && starts[e] == starts[e - 1]) ++e;
  }
  return u->token(u->ctx, tflags, tok, n, static_cast<int>(starts[static_cast<size_t>(start)]),
                  static_cast<int>(starts[e]));
}

int Tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* data, int n,
             int (*token)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<CjkTokenizer*>(p);
  const std::string_view text(data, n < 0 ? 0 : static_cast<size_t>(n));
  if (!HasNonAscii(text)) return TokenizeFolded(t, ctx, flags, text, token);
  std::vector<uint32_t> starts;
  const std::string folded = Fold(text, &starts);
  Unfolded u{ctx, token, &starts};
  return TokenizeFolded(t, &u, flags, folded, UnfoldToken);
}

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

std::string FoldSearchText(std::string_view text) {
  if (!HasNonAscii(text)) return std::string(text);
  return Fold(text, nullptr);
}

Status RegisterCjkTokenizer(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Err("fts5 api unavailable: {}", sqlite3_errmsg(db));
  fts5_tokenizer tok{Create, Delete, Tokenize};
  if (int rc = api->xCreateTokenizer(api, kCjkTokenizerName, api, &tok, nullptr); rc != SQLITE_OK) {
    return Err("register tokenizer {}: {}", kCjkTokenizerName, sqlite3_errstr(rc));
  }
  return Ok();
}

}  // namespace kelvanto::store
