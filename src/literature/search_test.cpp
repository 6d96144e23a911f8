// Keyword and chunk search on a real database: Chinese words, hostile queries, deleted
// papers, the LIKE fallback, snippets and node choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "literature/test_util.h"
#include "store/db.h"
#include "store/migrate.h"

namespace kelvanto::literature {
namespace {

using testing::LibraryTest;

std::vector<std::string> Ids(const Result<std::vector<SearchResult>>& r) {
  std::vector<std::string> ids;
  if (r) {
    for (const auto& x : *r) ids.push_back(x.paper.ID);
  }
  return ids;
}

class SearchTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Put({.ID = "zh", .Title = "深度学习方法综述", .Abstract = "本文研究深度学习方法。", .ContentText = "2021年发表的深度学习方法"});
    Put({.ID = "en", .Title = "Deep Learning Survey", .Abstract = "We study learning.", .ContentText = "Deep learning in 2021"});
    Put({.ID = "kw", .Title = "Plain", .Abstract = "nothing here", .Metadata = base::Json{{"keywords", "zebrafish"}}});
  }
};

TEST_F(SearchTest, ChineseWordsAreFoundInsideLongerRuns) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  Put({.ID = "mixed", .Title = "对照实验", .Abstract = "实验1表明模型GPT优于研究X，深度学习，方法可靠。"});
  const std::vector<Case> cases = {
      {"学习", {"zh", "mixed"}}, {"学", {"zh", "mixed"}}, {"习方", {"zh"}},         {"2021年", {"zh"}},
      {"研究Y", {}},             {"学习方法综述", {"zh", "mixed"}},  {"综述 survey", {"zh", "en"}},
      // Chinese followed by more of the same word.
      {"实验1", {"mixed"}},      {"模型GPT", {"mixed"}},    {"研究X", {"mixed"}},    {"深度学习，方法", {"zh", "mixed"}},
      {"实验2", {}},
  };
  for (const Case& c : cases) {
    auto r = lib_->Search(ctx_, {.query = c.query});
    ASSERT_TRUE(r) << c.query << ": " << r.error().text();
    auto ids = Ids(r);
    std::sort(ids.begin(), ids.end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.query;
  }
  auto chunks = lib_->RAGSearch(ctx_, "发表", 5);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].PaperID, "zh");
  EXPECT_GT((*chunks)[0].Score, 0);
  EXPECT_LT((*chunks)[0].Score, 1);
}

// Chinese is typed without blanks and in full-width forms: a query finds a paper worded a
// little differently, papers holding more of it first, in every search that takes a query.
TEST_F(SearchTest, ChineseQueriesFindWhatIsThereWhateverTheWidthOrWording) {
  Put({.ID = "wide", .Title = "宽字符", .ContentText = "实验１的结果表明ＧＰＴ模型更好"});
  Put({.ID = "narrow", .Title = "半角", .ContentText = "实验2的结果表明GPT模型更好"});
  Put({.ID = "exact", .Title = "精确", .ContentText = "本文的深度学习方法用于蛋白质结构预测"});
  Put({.ID = "split", .Title = "拆开", .ContentText = "本文的深度学习的方法用于蛋白质的结构预测"});
  Put({.ID = "part", .Title = "部分", .ContentText = "本文讨论研究的方法与其他内容的关系"});
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // in rank order when `ordered`
    bool ordered = false;
  };
  const std::vector<Case> cases = {
      {"实验1", {"wide"}},
      {"实验２", {"narrow"}},
      {"GPT", {"wide", "narrow"}},
      {"gpt", {"wide", "narrow"}},
      {"ＧＰＴ", {"wide", "narrow"}},
      // "zh" holds the whole phrase in its title, abstract and text.
      {"深度学习方法", {"zh", "exact", "split", "part"}, true},
      {"蛋白质结构预测", {"exact", "split"}, true},
      {"什么是深度学习", {"exact", "split", "zh"}},
  };
  for (const Case& c : cases) {
    auto ids = Ids(lib_->Search(ctx_, {.query = c.query}));
    auto want = c.ids;
    if (!c.ordered) {
      std::sort(ids.begin(), ids.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(ids, want) << c.query;
  }
  auto chunks = lib_->RAGSearch(ctx_, "深度学习方法", 8);
  ASSERT_TRUE(chunks) << chunks.error().text();
  ASSERT_EQ(chunks->size(), 4u);
  EXPECT_EQ((*chunks)[1].PaperID, "exact");
  EXPECT_EQ((*chunks)[2].PaperID, "split");
  EXPECT_EQ((*chunks)[3].PaperID, "part");
  auto wide = lib_->RAGSearch(ctx_, "ＧＰＴ模型", 8);
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->size(), 2u);
}

// Lists and searches show papers without opening them: no hit carries the paper's text, and
// a snippet taken from the text is a window of the part that matched, however far in.
TEST_F(SearchTest, ListsAndHitsCarryNoTextAndSnippetsShowTheMatchingPart) {
  std::string text;
  while (text.size() < 50'000) text += "filler words of a long paper without the word. ";
  const std::string deep = text + "Here the Quokka appears, deep in the text. " + text;
  Put({.ID = "long", .Title = "A long paper", .ContentText = deep, .ContentMarkdown = "# Long\n\n" + deep});
  Put({.ID = "titled", .Title = "Quokka habitats", .ContentText = text});

  auto listed = lib_->ListPapers(ctx_, "", 100);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 5u);
  for (const Paper& p : *listed) {
    EXPECT_EQ(p.ContentText, "") << p.ID;
    EXPECT_EQ(p.ContentMarkdown, "") << p.ID;
  }
  auto whole = lib_->GetPaper(ctx_, "long");
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->ContentText == base::TrimmedString(deep));  // not EQ: no megabyte printouts

  auto hits = lib_->Search(ctx_, {.query = "quokka"});
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  std::map<std::string, std::string> snippets;
  for (const SearchResult& r : *hits) {
    EXPECT_EQ(r.paper.ContentText, "") << r.paper.ID;
    EXPECT_EQ(r.paper.ContentMarkdown, "") << r.paper.ID;
    EXPECT_EQ(r.paper.Title.empty(), false);
    snippets[r.paper.ID] = r.snippet;
  }
  EXPECT_NE(snippets["long"].find("the Quokka appears, deep in the text."), std::string::npos) << snippets["long"];
  EXPECT_LE(snippets["long"].size(), 60u + 6u + 120u);
  // Matched by its title only: the text's first 180 characters.
  EXPECT_EQ(snippets["titled"], text.substr(0, 180) + "...");
  // The empty query lists, with the abstracts as snippets and no texts either.
  auto recent = lib_->Search(ctx_, {.query = ""});
  ASSERT_TRUE(recent);
  for (const SearchResult& r : *recent) EXPECT_EQ(r.paper.ContentText, "") << r.paper.ID;
}

// A library indexed before the index folded widths, whose paper metadata carried the OCR text,
// is re-indexed and cleaned once when it is opened.
TEST(SearchMigrationTest, AnOlderLibraryIsReindexedAndLosesItsOcrTextOnce) {
  kelvanto::testing::TempDir home;
  const auto path = home.path() / "kelvanto.db";
  {
    std::vector<store::Migration> older;
    for (const store::Migration& m : store::EmbeddedMigrations()) {
      if (store::MigrationVersion(m.name).value_or(0) < 8) older.push_back(m);  // all before the re-index
    }
    auto db = store::Open(path, older);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->Conn().Exec(
        "INSERT INTO literature_papers (id,title,content_text,metadata_json) VALUES ('old','旧文献',"
        "'实验１的结果','{\"ocrResult\":\"the whole OCR text\",\"taskId\":\"t1\"}');"
        "INSERT INTO literature_chunks (id,paper_id,chunk_index,text) VALUES ('c1','old',0,'实验１的结果');"
        // What the index held before is gone; only a rebuild brings the rows back.
        "INSERT INTO literature_papers_fts(literature_papers_fts) VALUES ('delete-all');"
        "INSERT INTO literature_chunks_fts(literature_chunks_fts) VALUES ('delete-all');"));
  }
  auto lib = Service::Open(path, home.path() / "doc");
  ASSERT_TRUE(lib) << lib.error().text();
  const Context ctx = Context::Background();
  EXPECT_EQ(Ids((*lib)->Search(ctx, {.query = "实验1"})), (std::vector<std::string>{"old"}));
  auto chunks = (*lib)->RAGSearch(ctx, "实验1", 8);
  ASSERT_TRUE(chunks) << chunks.error().text();
  EXPECT_EQ(chunks->size(), 1u);
  auto paper = (*lib)->GetPaper(ctx, "old");
  ASSERT_TRUE(paper && *paper);
  EXPECT_EQ(base::DumpJson((*paper)->Metadata), R"({"taskId":"t1"})");
}

TEST_F(SearchTest, SearchesDropDeletedPapersBeforeTheLimit) {
  // The deleted papers and their chunks match better than the live one.
  for (const char* id : {"gone1", "gone2", "gone3"}) {
    Put({.ID = id, .Title = id, .ContentText = "quokka quokka quokka quokka", .Status = "deleted"});
  }
  Put({.ID = "live", .Title = "Marsupials", .ContentText = "a quokka among many other animals of the island"});
  for (int limit : {1, 3, 8}) {
    auto r = lib_->RAGSearch(ctx_, "quokka", limit);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u) << limit;
    EXPECT_EQ((*r)[0].PaperID, "live") << limit;
    EXPECT_EQ(Ids(lib_->Search(ctx_, {.query = "quokka", .limit = limit})), std::vector<std::string>{"live"}) << limit;
  }
}

// The searches and reads run beside a write that holds the library: here a metadata change
// whose write transaction is open while they run on another thread.
TEST_F(SearchTest, SearchesAndReadsDoNotWaitForAWrite) {
  std::vector<std::string> found, errors;
  size_t chunks = 0, tree = 0, hybrid = 0, listed = 0;
  std::optional<Paper> got, by_key, by_doi;
  std::optional<PaperMarkdownResult> markdown;
  std::optional<DocNode> node;
  Stats stats;
  auto note = [&](const auto& r, const char* what) {
    if (!r) errors.push_back(std::string(what) + ": " + r.error().text());
  };
  size_t files = 0;
  std::future<void> done;
  auto change = [&](base::Json& metadata) {
    metadata["note"] = "changed";
    done = std::async(std::launch::async, [&] {
      auto r = lib_->Search(ctx_, {.query = "zebrafish survey"});
      note(r, "search");
      found = Ids(r);
      auto f = lib_->FileSearch(ctx_, {.query = "survey"});
      note(f, "file search");
      if (f) files = f->size();
      auto c = lib_->RAGSearch(ctx_, "Deep", 5);
      note(c, "chunks");
      if (c) chunks = c->size();
      auto t = lib_->TreeSearch(ctx_, "Deep", 5);
      note(t, "tree");
      if (t) tree = t->size();
      if (t && !t->empty()) {
        auto n = lib_->GetNode(ctx_, (*t)[0].Node.ID);
        note(n, "node");
        if (n) node = *n;
      }
      auto h = lib_->HybridSearch(ctx_, {.Query = "Deep", .Limit = 5});
      note(h, "hybrid");
      if (h) hybrid = h->size();
      auto l = lib_->ListPapers(ctx_, "local", 10);
      note(l, "list");
      if (l) listed = l->size();
      auto g = lib_->GetPaper(ctx_, "en");
      note(g, "get");
      if (g) got = *g;
      auto k = lib_->FindPaperByAnyID(ctx_, "zh");
      note(k, "any id");
      if (k) by_key = *k;
      auto d = lib_->FindPaperByDOIOrID(ctx_, "", "kw");
      note(d, "doi or id");
      if (d) by_doi = *d;
      auto m = lib_->GetPaperMarkdown(ctx_, "", "en");
      note(m, "markdown");
      if (m) markdown = *m;
      stats = lib_->GetStats(ctx_);
    });
    // A guard against a hang, not a measure: on a library that serialises everything the
    // reads wait for this write, which waits here (then lets them go on).
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  };
  ASSERT_TRUE(lib_->UpdatePaperMetadata(ctx_, "en", change));
  done.get();
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(found, std::vector<std::string>{"en"});
  EXPECT_EQ(chunks, 1u);
  EXPECT_GE(tree, 1u);
  EXPECT_GE(hybrid, 1u);
  EXPECT_EQ(listed, 3u);
  ASSERT_TRUE(got && by_key && by_doi && markdown && node);
  // They read what was committed when they started: the change was not yet.
  const base::Json& before_meta = got->Metadata;
  EXPECT_EQ(base::ExactMember(before_meta, "note"), nullptr);
  EXPECT_EQ(by_key->ID, "zh");
  EXPECT_EQ(by_doi->ID, "kw");
  EXPECT_EQ(markdown->PaperID, "en");
  EXPECT_EQ(stats.total, 3);
  // Once committed, the next read sees it.
  auto after = lib_->GetPaper(ctx_, "en");
  ASSERT_TRUE(after && *after);
  const base::Json& after_meta = (*after)->Metadata;
  ASSERT_NE(base::ExactMember(after_meta, "note"), nullptr);
  EXPECT_EQ(*base::ExactMember(after_meta, "note"), "changed");
  // Closed: the searches and reads answer as a library that is not open.
  ASSERT_TRUE(lib_->Close());
  EXPECT_EQ(lib_->Search(ctx_, {.query = "deep"}).error().text(), kNotReady);
  EXPECT_EQ(lib_->RAGSearch(ctx_, "deep", 5).error().text(), kNotReady);
  EXPECT_EQ(lib_->TreeSearch(ctx_, "deep", 5).error().text(), kNotReady);
  EXPECT_EQ(lib_->HybridSearch(ctx_, {.Query = "deep"}).error().text(), kNotReady);
  EXPECT_EQ(lib_->ListPapers(ctx_, "", 5).error().text(), kNotReady);
  EXPECT_EQ(lib_->GetPaper(ctx_, "en").error().text(), kNotReady);
  EXPECT_EQ(lib_->GetStats(ctx_).total, 0);
}

TEST_F(SearchTest, HostileQueriesNeverFailAndStillSearchTheirWords) {
  for (const std::string& q : std::vector<std::string>{"\"", "NEAR(", "*", "AND", "(learning", "learning)", "deep\"", "OR OR", "title:deep",
                        "^deep", "-learning", "\"unbalanced", "NOT", std::string("deep\0x", 6)}) {
    auto r = lib_->Search(ctx_, {.query = q});
    EXPECT_TRUE(r) << q << ": " << r.error().text();
    auto rag = lib_->RAGSearch(ctx_, q, 5);
    EXPECT_TRUE(rag) << q << ": " << rag.error().text();
  }
  // Their words are searched: "deep\"" is the word deep with a quote, which the tokenizer drops.
  EXPECT_EQ(Ids(lib_->Search(ctx_, {.query = "NEAR( deep\""})), (std::vector<std::string>{"en"}));
  EXPECT_EQ(Ids(lib_->Search(ctx_, {.query = "(learning AND"})), (std::vector<std::string>{"en"}));
}

// A query of NUL bytes has no word: it lists nothing, where its LIKE pattern matched every
// paper. (A blank query still lists the recent papers.)
TEST_F(SearchTest, QueriesOfNulBytesListNothing) {
  for (const std::string& q : {std::string(1, '\0'), std::string("\0 \0", 3)}) {
    auto r = lib_->Search(ctx_, {.query = q});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty()) << r->size();
    auto rag = lib_->RAGSearch(ctx_, q, 5);
    ASSERT_TRUE(rag) << rag.error().text();
    EXPECT_TRUE(rag->empty()) << rag->size();
    auto hybrid = lib_->HybridSearch(ctx_, {.Query = q, .Limit = 5, .UseTree = true, .UseKeyword = true});
    ASSERT_TRUE(hybrid) << hybrid.error().text();
    EXPECT_TRUE(hybrid->empty()) << hybrid->size();
  }
  EXPECT_FALSE(Ids(lib_->Search(ctx_, {.query = "learning"})).empty());
}

TEST_F(SearchTest, EmptyQueryListsRecentPapersAndMetadataIsOnlyReachedByLike) {
  auto recent = lib_->Search(ctx_, {.query = "  ", .scope = "local", .limit = 0});
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  for (const auto& r : *recent) {
    EXPECT_EQ(r.score, 1);
    EXPECT_EQ(r.snippet, r.paper.Abstract);
  }
  EXPECT_TRUE(Ids(lib_->Search(ctx_, {.query = "zebrafish"})).empty());
  // The full-text table gone, the LIKE fallback runs: rank 1.0, metadata included.
  {
    auto db = store::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Conn().Exec("DROP TABLE literature_papers_fts; DROP TABLE literature_chunks_fts"));
  }
  auto like = lib_->Search(ctx_, {.query = "zebrafish"});
  ASSERT_TRUE(like) << like.error().text();
  ASSERT_EQ(like->size(), 1u);
  EXPECT_EQ((*like)[0].score, 0.5);
  auto rag = lib_->RAGSearch(ctx_, "2021年", 50);
  ASSERT_TRUE(rag) << rag.error().text();
  ASSERT_EQ(rag->size(), 1u);
  EXPECT_EQ((*rag)[0].Score, 0.5);
}

TEST_F(SearchTest, DeletedPapersAndTheirChunksNeverAppear) {
  ASSERT_TRUE(lib_->DeletePaper(ctx_, "en"));
  EXPECT_TRUE(Ids(lib_->Search(ctx_, {.query = "survey"})).empty());
  auto rag = lib_->RAGSearch(ctx_, "learning", 8);
  ASSERT_TRUE(rag);
  EXPECT_TRUE(rag->empty());
}

TEST_F(SearchTest, SnippetsNodesAndFileResults) {
  auto r = lib_->Search(ctx_, {.query = "learning"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].snippet, "We study learning.");

  // Chunk search picks one node of the paper by the query's LIKE class, deepest first.
  {
    auto db = store::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Conn().Exec(
        "INSERT INTO literature_doc_nodes (id,paper_id,kind,title,path,level,start_line) VALUES "
        "('root','en','document','Deep Learning','',0,1),"
        "('n1','en','section','Intro','Intro',1,2),"
        "('n2','en','methods','Learning methods','Methods',1,5),"
        "('n3','en','section','Learning details','Methods/Details',2,9)"));
  }
  auto rag = lib_->RAGSearch(ctx_, "learning", 50);
  ASSERT_TRUE(rag);
  ASSERT_EQ(rag->size(), 1u);
  EXPECT_EQ((*rag)[0].NodeID, "n3");
  EXPECT_EQ((*rag)[0].NodePath, "Methods/Details");
  auto plain = lib_->RAGSearch(ctx_, "2021年", 5);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_FALSE(base::Json((*plain)[0]).contains("nodeId"));

  auto files = lib_->FileSearch(ctx_, {.query = "plain zebrafish"});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(base::DumpJson(base::Json((*files)[0])["metadata"]), R"({"keywords":"zebrafish"})");
  auto no_meta = lib_->FileSearch(ctx_, {.query = "survey"});
  ASSERT_TRUE(no_meta);
  ASSERT_EQ(no_meta->size(), 1u);
  EXPECT_FALSE(base::Json((*no_meta)[0]).contains("metadata"));
  EXPECT_TRUE(lib_->RAGSearch(ctx_, "   ", 5)->empty());
}

// A file search finds papers by the name of the file they were read from, whole or in part
// and in any case, before the keyword hits; "_" and "%" in a name are no wildcards.
TEST_F(SearchTest, AFileSearchMatchesFileNames) {
  Put({.ID = "holt", .Title = "Warming and alpine grasses", .FileName = "Holt2020_methods.pdf"});
  Put({.ID = "full", .Title = "Peat fires", .FileName = "fulltext.pdf"});
  Put({.ID = "near", .Title = "Holt2020 methods revisited", .FileName = "Holt2020Xmethods.pdf"});
  Put({.ID = "gone", .Title = "Old copy", .FileName = "fulltext (1).pdf", .Status = "deleted"});
  const auto ids = [&](std::string query, std::string scope = "") {
    std::vector<std::string> out;
    auto files = lib_->FileSearch(ctx_, {.query = std::move(query), .scope = std::move(scope)});
    EXPECT_TRUE(files) << files.error().text();
    if (files) {
      for (const auto& f : *files) out.push_back(f.PaperID);
    }
    return out;
  };
  EXPECT_EQ(ids("Holt2020_methods.pdf"), std::vector<std::string>{"holt"});
  EXPECT_EQ(ids("fulltext.pdf"), std::vector<std::string>{"full"});
  EXPECT_EQ(ids("FULLTEXT", "local"), std::vector<std::string>{"full"});
  EXPECT_TRUE(ids("fulltext", "online").empty());
  std::vector<std::string> both = ids("Holt2020");
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"holt", "near"}));
  auto hit = lib_->FileSearch(ctx_, {.query = "Holt2020_methods"});
  ASSERT_TRUE(hit && !hit->empty());
  EXPECT_EQ((*hit)[0].FileName, "Holt2020_methods.pdf");
}

}  // namespace
}  // namespace kelvanto::literature
