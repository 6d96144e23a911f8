// Any bytes as a search: the full-text query made of them always runs against a table that
// uses the CJK-aware tokenizer, the bytes as a document are always indexed, and a document
// with at least one token is found by the query made of its own text. The library's texts
// are valid UTF-8 (they arrive as JSON or through the cleaning of extracted text), so the
// bytes are made valid first: the tokenizer and the query builder may read a stray byte
// differently, and no stored paper holds one.
#include <sqlite3.h>

#include <optional>

#include "fuzz_check.h"
#include "base/text.h"
#include "literature/text.h"
#include "store/cjk_tokenizer.h"
#include "store/sqlite.h"

namespace kv_fuzz_fts_query {

namespace store = kelvanto::store;

namespace {

store::Database& Db() {
  static store::Database db = [] {
    auto opened = store::Database::OpenFile(":memory:");
    if (!opened) std::abort();
    if (!store::RegisterCjkTokenizer(opened->handle())) std::abort();
    if (!opened->Exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='kv_cjk');"
                      "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance');"
                      "INSERT INTO t(body) VALUES ('深度学习方法 deep learning 2021年 カタカナ 한국어')")) {
      std::abort();
    }
    return std::move(*opened);
  }();
  return db;
}

}  // namespace

KV_FUZZ_TARGET(fts_query) {
  const std::string input = kelvanto::base::ToValidUTF8(kelvanto::fuzz::AsText(data, size));
  store::Database& db = Db();

  // As a document: indexed without error, then removed to keep the table small.
  KV_FUZZ_CHECK(db.Run("INSERT INTO t(rowid, body) VALUES (2, ?1)", input));

  bool has_tokens = false;
  {
    auto st = db.Prepare("SELECT 1 FROM v WHERE doc = 2 LIMIT 1");
    KV_FUZZ_CHECK(st.has_value());
    auto row = st->Step();
    KV_FUZZ_CHECK(row.has_value());
    has_tokens = *row;
  }

  const std::string query = kelvanto::literature::FtsQuery(input);
  KV_FUZZ_CHECK(!has_tokens || !query.empty());
  if (!query.empty()) {
    auto st = db.Prepare("SELECT rowid, rank FROM t WHERE t MATCH ?1 ORDER BY rank");
    KV_FUZZ_CHECK(st.has_value());
    KV_FUZZ_CHECK(st->Bind(1, query).has_value());
    bool found_self = false;
    while (true) {
      auto row = st->Step();
      KV_FUZZ_CHECK(row.has_value());  // never a syntax error
      if (!*row) break;
      found_self = found_self || st->ColumnInt64(0) == 2;
    }
    // Every word's phrase lies in the document as it was indexed, so a document with any
    // token finds itself.
    KV_FUZZ_CHECK(found_self == has_tokens);
  }
  KV_FUZZ_CHECK(db.Run("DELETE FROM t WHERE rowid = 2"));
  return 0;
}

}  // namespace kv_fuzz_fts_query
