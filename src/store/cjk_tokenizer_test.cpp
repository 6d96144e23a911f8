// The kv_cjk tokenizer on a real FTS5 table: words inside runs of ideographs are found,
// text outside CJK behaves as unicode61, and any phrase query runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cjk_tokenizer.h"
#include "store/db.h"
#include "tests/support/temp_home.h"

namespace kelvanto::store {
namespace {

class CjkTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<Migration> schema = {
        {"001_t.sql",
         "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='kv_cjk');"
         "CREATE VIRTUAL TABLE plain USING fts5(body);"}};
    auto db = Open(tmp_.path() / "t.db", schema);
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
  }
  void Add(std::string_view body) {
    ASSERT_TRUE(db_->Conn().Run("INSERT INTO docs(body) VALUES (?1)", body));
    ASSERT_TRUE(db_->Conn().Run("INSERT INTO plain(body) VALUES (?1)", body));
  }
  // The rowids a phrase query finds (the word quoted as the literature search quotes it).
  Result<std::vector<int64_t>> Find(std::string_view table, std::string_view word) {
    std::string phrase = "\"";
    for (char c : word) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += "\"";
    Statement st = KV_TRY(db_->Conn().Prepare(
        std::string("SELECT rowid FROM ") + std::string(table) + " WHERE " + std::string(table) +
        " MATCH ?1 ORDER BY rowid"));
    KV_TRY(st.Bind(1, phrase));
    std::vector<int64_t> ids;
    while (KV_TRY(st.Step())) ids.push_back(st.ColumnInt64(0));
    return ids;
  }

  testing::TempDir tmp_;
  std::optional<DB> db_;
};

TEST_F(CjkTokenizerTest, FindsWordsInsideRunsOfCjkAndKeepsUnicode61Elsewhere) {
  Add("深度学习方法在2021年取得进展 Deep Learning café");  // 1
  Add("研究报告");                                          // 2
  Add("ひらがなカタカナ 한국어문장");                         // 3
  Add("实验1结果 模型GPT效果");                                // 4
  Add("深度学习，方法");                                      // 5
  Add("对照x研究 研究X射线");                                 // 6
  struct Case {
    const char* word;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"学习", {1, 5}},      {"学", {1, 5}},          {"习方", {1}},       {"深度学习方法", {1}},
      {"2021年", {1}},       {"年取得", {1}},       {"deep learning", {1}}, {"DEEP", {1}},
      {"cafe", {1}},         {"研究", {2, 6}},      {"研究X", {6}},      {"究报告", {2}},
      {"学方", {}},          {"カタ", {3}},         {"국어", {3}},       {"がな", {3}},
      // A CJK run followed by more of the same phrase: what follows keeps its position
      // (punctuation between is no token, as elsewhere).
      {"实验1", {4}},        {"模型GPT", {4}},      {"研究x射", {6}},     {"深度学习，方法", {1, 5}},
      {"验1结果", {4}},      {"实验2", {}},         {"型GPT", {4}},      {"学习，方", {1, 5}},
      {"1实验", {}},         {"X报告", {}},         {"照x研究", {6}},    {"GPT模型", {}},
      {"深度学习，技术", {}},
  };
  for (const Case& c : cases) {
    auto got = Find("docs", c.word);
    ASSERT_TRUE(got) << c.word << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.word;
  }
  // What the default tokenizer does with the same rows: a run of ideographs is one token.
  auto plain = Find("plain", "学习");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST_F(CjkTokenizerTest, FullWidthAndHalfWidthFormsMatchTheirPlainForms) {
  Add("实验１的结果表明ＧＰＴ模型");  // 1: full-width digit and letters, as input methods type them
  Add("实验2的结果表明GPT模型");      // 2
  Add("ｶﾞｲﾄﾞ ﬁnal ＡＢＣ１２３");      // 3: half-width katakana with a voiced mark, a ligature
  struct Case {
    const char* word;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"实验1", {1}},     {"实验１", {1}}, {"GPT", {1, 2}},   {"gpt", {1, 2}},   {"ＧＰＴ", {1, 2}},
      {"实验２", {2}},    {"实验2", {2}},  {"１的结果", {1}}, {"ＧＰＴ模型", {1, 2}}, {"ガイド", {3}},
      {"ｶﾞｲﾄﾞ", {3}},     {"final", {3}},  {"abc123", {3}},   {"实验3", {}},     {"カイト", {}},
  };
  for (const Case& c : cases) {
    auto got = Find("docs", c.word);
    ASSERT_TRUE(got) << c.word << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.word;
  }
  // Offsets stay in the text as stored: the highlight marks the full-width word itself.
  auto st = db_->Conn().Prepare("SELECT highlight(docs, 0, '[', ']') FROM docs WHERE docs MATCH '\"gpt\"' AND rowid=1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->ColumnText(0), "实验１的结果表明[ＧＰＴ]模型");
}

TEST(CjkTokenizerFold, FoldsCompatibilityFormsAndKeepsTheRest) {
  EXPECT_EQ(FoldSearchText("ＧＰＴ-４ ｶﾞ ﬁ café"), "GPT-4 ガ fi café");
  EXPECT_EQ(FoldSearchText("cafe\u0301"), "caf\u00e9");
  EXPECT_EQ(FoldSearchText("plain ascii"), "plain ascii");
  EXPECT_EQ(FoldSearchText("한국어 深度学习"), "한국어 深度学习");
  // Invalid bytes pass through as they are.
  EXPECT_EQ(FoldSearchText(std::string("a\xff１\xe5\xad")), std::string("a\xff" "1\xe5\xad"));
}

TEST_F(CjkTokenizerTest, HostileAndBrokenInputNeverFailsTheQuery) {
  Add("alpha \"beta\" NEAR( gamma* AND (delta");
  Add(std::string("bad \xff\xfe bytes \xe5\xad"));  // invalid and cut UTF-8
  for (std::string_view word : {"\"", "NEAR(", "*", "AND", "(delta", "beta\"", "\xff", "\xe5\xad", ")",
                                "\"beta\"", "-", ":", "^"}) {
    auto got = Find("docs", word);
    EXPECT_TRUE(got) << word << ": " << (got ? "" : got.error().text());
  }
  auto near = Find("docs", "NEAR(");
  ASSERT_TRUE(near);
  EXPECT_EQ(*near, (std::vector<int64_t>{1}));
  auto bytes = Find("docs", "bytes");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<int64_t>{2}));
}

TEST(CjkTokenizerRunes, CoversHanKanaAndHangulOnly) {
  for (char32_t r : {U'学', U'あ', U'カ', U'한', U'\U00020000'}) EXPECT_TRUE(IsCjkRune(r)) << uint32_t(r);
  for (char32_t r : {U'a', U'1', U'，', U'。', U'é', U'\u3000'}) EXPECT_FALSE(IsCjkRune(r)) << uint32_t(r);
}

}  // namespace
}  // namespace kelvanto::store
