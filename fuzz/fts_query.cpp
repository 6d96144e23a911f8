// Any bytes as a search: the full-text query made of them always runs against a table that
// uses the CJK-aware tokenizer, and the bytes as a document are always indexed.
#include <sqlite3.h>

#include <optional>

#include "fuzz_check.h"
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
                      "INSERT INTO t(body) VALUES ('深度学习方法 deep learning 2021年 カタカナ 한국어')")) {
      std::abort();
    }
    return std::move(*opened);
  }();
  return db;
}

}  // namespace

KV_FUZZ_TARGET(fts_query) {
  const std::string_view input = kelvanto::fuzz::AsText(data, size);
  store::Database& db = Db();

  // As a document: indexed without error, then removed to keep the table small.
  KV_FUZZ_CHECK(db.Run("INSERT INTO t(rowid, body) VALUES (2, ?1)", input));

  const std::string query = kelvanto::literature::FtsQuery(input);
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
    (void)found_self;
  }
  KV_FUZZ_CHECK(db.Run("DELETE FROM t WHERE rowid = 2"));
  return 0;
}

}  // namespace kv_fuzz_fts_query
