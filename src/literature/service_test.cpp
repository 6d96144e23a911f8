// The paper store on a real database: upserts, stored files, look-ups, soft delete, locking,
// statistics, and the library replaced while other threads search.
#include "literature/service.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "literature/test_util.h"
#include "literature/text.h"
#include "store/migrate.h"

namespace kelvanto::literature {
namespace {

namespace fs = std::filesystem;
using testing::LibraryTest;

// Runs the library service against a real SQLite file in a temporary home and checks what its
// calls leave behind. Each test writes through lib_, usually by way of Put, then looks at the
// result from two sides: the service's own look-ups, and SQL run by Count on a separate
// connection. Tree and Mode do the same for the document folder, comparing paths and permission
// bits. FakeVectors stands in for the vector index where deletion is tested. The last test moves
// the library into a LibraryRef shared between threads, so the fixture's lib_ is empty from then
// on.
int64_t Count(Service& lib, const fs::path& db, std::string_view sql) {
  (void)lib;
  // A connection of its own sees only what the service has committed, so a write left in an open
  // transaction would not be counted.
  auto conn = store::Database::OpenFile(db.string());
  EXPECT_TRUE(conn);
  auto st = conn->Prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  auto row = st->Step();
  EXPECT_TRUE(row && *row);
  // The result is one integer, so checks on text are written as SQL comparisons that yield 1 or 0.
  return st->ColumnInt64(0);
}

// Lists the paths below a folder at all depths. Directory iteration has no fixed order, so they
// are sorted to let two listings be compared with ==.
std::vector<fs::path> Tree(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a folder open to its owner alone reads as 0700 and not
  // with the directory bit added.
  return st.st_mode & 0777;
}

TEST_F(LibraryTest, MigrationsRunTwiceAndASecondOpenChangesNothing) {
  // SetUp has already opened and migrated this file; closing it first makes the next Open meet a
  // finished schema.
  ASSERT_TRUE(lib_->Close());
  auto again = Service::Open(DBPath(), DocDir());
  ASSERT_TRUE(again) << again.error().text();
  lib_ = *again;
  // Every migration of the program, each recorded once.
  int64_t newest = 0;
  // The highest version comes from the migration names, so adding a migration needs no change
  // here. Comparing the row count as well catches one recorded twice, which max(version) alone
  // would miss.
  for (const store::Migration& m : store::EmbeddedMigrations()) newest = std::max(newest, *store::MigrationVersion(m.name));
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT max(version) FROM schema_version"), newest);
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM schema_version"),
            static_cast<int64_t>(store::EmbeddedMigrations().size()));
  // Twenty paper columns in order and the DOI key, three full-text tables, nine triggers and
  // the one that drops a changed paper's duplicate signature.
  auto conn = store::Database::OpenFile(DBPath().string());
  ASSERT_TRUE(conn);
  // Joins the column names into one string, so a column missing, added or moved relative to
  // PaperColumns() shows up as a plain text difference.
  auto st = conn->Prepare("SELECT group_concat(name, ',') FROM pragma_table_info('literature_papers')");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnText(0), PaperColumns() + ",doi_key");
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'literature_%'"), 10);
  // The pattern must end in "_fts": the helper tables FTS5 creates beside each index carry a
  // further suffix such as "_data" and stay out of the count.
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'literature_%_fts'"), 3);
}

TEST_F(LibraryTest, UpsertDefaultsAndRefusals) {
  // Three blanks are not an empty string, so this refusal shows that the title is judged after
  // trimming.
  auto blank = lib_->UpsertPaper(ctx_, {.Title = "   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "title is required");

  Paper p = Put({.Title = " Only a title "});
  EXPECT_EQ(p.ID.size(), 36u);
  EXPECT_EQ(p.Title, "Only a title");
  EXPECT_EQ(p.Source, "local");
  EXPECT_EQ(p.Status, "ready");
  EXPECT_EQ(p.SyncStatus, "local");
  auto stored = lib_->GetPaper(ctx_, p.ID);
  // Two layers are checked: the outer one says the look-up ran, the inner one that a paper was
  // found. A missing paper is a success holding nothing.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(base::DumpJson((*stored)->Metadata), "{}");
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_chunks"), 0);

  // Markdown without content text: the marker characters become blanks, chunks come from it.
  Paper md = Put({.Title = "M", .ContentMarkdown = "# Head\n*em* [link](u)", .Locked = true,
                  .Metadata = base::Json{{"keywords", {"k1", "k2"}}}});
  // Traced: "#" turns into a blank and is trimmed away with the one after it; both "*" become
  // blanks; after "em" the closing "*", the real blank and "[" give three; "](" gives two; the
  // last ")" is trimmed.
  EXPECT_EQ(md.ContentText, "Head\n em   link  u");
  // The keyword list inside the metadata fills the Keywords field, joined with "; ", when the
  // input gives no keywords itself.
  EXPECT_EQ(md.Keywords, "k1; k2");
  auto back = lib_->GetPaper(ctx_, md.ID);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->Locked);
  EXPECT_EQ((*back)->Keywords, "k1; k2");
  // The title-only paper above has no chunks, so this single one belongs to the Markdown paper.
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_chunks"), 1);
  // Locked false drops a "locked" key of the given metadata (of a paper not locked before).
  Paper unlocked = Put({.Title = "N", .Metadata = base::Json{{"locked", true}}});
  EXPECT_FALSE(unlocked.Locked);
  EXPECT_FALSE((*lib_->GetPaper(ctx_, unlocked.ID))->Locked);
}

TEST_F(LibraryTest, ReUpsertKeepsOneRowItsCreationTimeAndReplacesChunksAndIndex) {
  // 3000 letters without a blank force hard cuts: 1200, 1200 and the remaining 600 bytes make
  // three chunks.
  Paper first = Put({.ID = "p1", .Title = "Original heading", .ContentText = std::string(3000, 'a')});
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_chunks WHERE paper_id='p1'"), 3);
  // The token count is half the number of characters, so 1200 gives 600 and 600 gives 300. The
  // inner SELECT puts the chunks in order before they are joined.
  EXPECT_EQ(Count(*lib_, DBPath(),
                  "SELECT group_concat(length(text) || ':' || token_count, ' ') = '1200:600 1200:600 600:300' "
                  "FROM (SELECT * FROM literature_chunks ORDER BY chunk_index)"),
            1);
  // Force an older stored creation time, so "kept" is visible without waiting.
  {
    // Through store::Open: writing the table needs the connection's tokenizer.
    auto db = store::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Conn().Run("UPDATE literature_papers SET created_at='2001-01-01T00:00:00Z' WHERE id='p1'"));
  }
  Paper second = Put({.ID = "p1", .Title = "Renamed topic", .ContentText = "short"});
  // The returned paper does not carry the kept creation time; only the stored row does, as the
  // query on created_at below shows.
  EXPECT_NE(second.CreatedAt, "2001-01-01T00:00:00Z");
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_papers"), 1);
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT created_at='2001-01-01T00:00:00Z' FROM literature_papers"), 1);
  // The three old chunks are gone and "short" makes one. Chunks merely added would give four.
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_chunks"), 1);

  auto renamed = lib_->Search(ctx_, {.query = "renamed"});
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ((*renamed)[0].paper.ID, "p1");
  // An index entry left over from the first title would still bring up p1 here.
  auto old = lib_->Search(ctx_, {.query = "original"});
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->empty());
  auto old_chunk = lib_->RAGSearch(ctx_, "aaaa", 5);
  ASSERT_TRUE(old_chunk);
  EXPECT_TRUE(old_chunk->empty());
  (void)first;
}

TEST_F(LibraryTest, FileBytesAreStoredUnderThePaperFolderWithModesAndHash) {
  const std::string bytes = "%PDF-1.4 test";
  Paper p = Put({.ID = "paper-1", .Title = "With file", .FileBytesBase64 = base::Base64Encode(bytes)});
  // Without a file name, the stored file takes the paper's identifier with ".bin" behind it, in a
  // folder named after the paper.
  const fs::path want = DocDir() / "paper-1" / "paper-1.bin";
  EXPECT_EQ(p.FilePath, want.string());
  EXPECT_EQ(p.FileHash, base::Sha256Hex(bytes));
  EXPECT_EQ(Mode(want.parent_path()), 0700u);
  EXPECT_EQ(Mode(want), 0600u);

  // The look-up must cope with both the "SHA256:" label and upper-case digits, while the stored
  // hash is bare lower-case hex.
  auto by_hash = lib_->FindPaperByAnyID(ctx_, "SHA256:" + base::ToUpper(p.FileHash));
  ASSERT_TRUE(by_hash && *by_hash);
  EXPECT_EQ((*by_hash)->ID, "paper-1");
  auto by_path = lib_->FindPaperByAnyID(ctx_, want.string());
  ASSERT_TRUE(by_path && *by_path);
  Put({.ID = "named", .Title = "Named file", .FileName = "report.pdf", .FileBytesBase64 = base::Base64Encode("n")});
  auto by_name = lib_->FindPaperByAnyID(ctx_, "report.pdf");
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_EQ((*by_name)->ID, "named");

  // A name longer than a file system takes is cut to fit; the paper keeps the user's name.
  std::string long_name;
  // Each of these characters takes three bytes in UTF-8, so the name comes to 300 bytes plus 4 for
  // ".pdf".
  for (int i = 0; i < 100; ++i) long_name += "冰";
  long_name += ".pdf";
  Paper cut = Put({.ID = "long", .Title = "Long name", .FileName = long_name, .FileBytesBase64 = base::Base64Encode("l")});
  EXPECT_EQ(cut.FileName, long_name);
  const std::string stored = fs::path(cut.FilePath).filename().string();
  EXPECT_LE(stored.size(), kMaxStoredNameBytes);
  // The cut falls in the stem: the extension survives, and the character before it is whole, not a
  // broken byte sequence.
  EXPECT_TRUE(stored.ends_with("冰.pdf")) << stored;
  EXPECT_EQ(base::ReadFile(cut.FilePath).value_or(""), "l");

  // A path that cannot be read keeps the given hash.
  Paper other = Put({.Title = "Elsewhere", .FilePath = "/nonexistent/x.pdf", .FileHash = "ABC"});
  // With no readable file there is nothing to hash, so the caller's value is kept in lower case,
  // and the file name is taken from the end of the path.
  EXPECT_EQ(other.FileHash, "abc");
  EXPECT_EQ(other.FileName, "x.pdf");

  auto bad64 = lib_->UpsertPaper(ctx_, {.Title = "Bad", .FileBytesBase64 = "***"});
  ASSERT_FALSE(bad64);
  // Only the prefix is fixed; what follows is the decoder's own wording.
  EXPECT_TRUE(bad64.error().text().starts_with("decode file content: ")) << bad64.error().text();
}

TEST_F(LibraryTest, HostileIdentifiersAndFileNamesWriteNothing) {
  // Tree throws on a folder that does not exist, so it is made before the first listing.
  ASSERT_TRUE(base::MkdirAll(DocDir()));
  const auto before = Tree(DocDir());
  const int64_t rows = Count(*lib_, DBPath(), "SELECT count(*) FROM literature_papers");
  struct Case {
    std::string id, file;
  };
  // The strings with a NUL are built with an explicit length, since a plain literal would end at
  // the NUL and test a harmless "a". The cases with id "ok" put the fault in the file name alone.
  const std::vector<Case> cases = {{"../x", "a.pdf"}, {"a/b", "a.pdf"}, {".", "a.pdf"}, {"..", ""},
                                   {std::string("a\0b", 3), "a.pdf"}, {"ok", ".."}, {"ok", "."},
                                   {"ok", std::string("a\0.pdf", 6)}, {"ok", "dir/"}};
  for (const Case& c : cases) {
    auto r = lib_->UpsertPaper(ctx_, {.ID = c.id, .Title = "T", .FileName = c.file,
                                      .FileBytesBase64 = base::Base64Encode("x")});
    if (c.file == "dir/") {  // only the last element counts: "dir" is a fine name
      EXPECT_TRUE(r);
      continue;
    }
    EXPECT_FALSE(r) << base::Quote(c.id) << " " << base::Quote(c.file);
  }
  auto after = Tree(DocDir());
  // The one accepted case leaves the folder "ok" and its file. Both are taken out of the listing,
  // so whatever else remains must have been there before.
  std::erase_if(after, [&](const fs::path& p) { return p.parent_path().filename() == "ok" || p.filename() == "ok"; });
  EXPECT_EQ(after, before);
  // From the document folder, "../x" would land here, outside the part that Tree lists.
  EXPECT_FALSE(fs::exists(home_.path() / "user" / "x"));
  // One row more, for the accepted "dir/" case; a refused file leaves no paper row either.
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_papers"), rows + 1);
}

TEST_F(LibraryTest, ListingLookupsAndMarkdown) {
  Put({.ID = "l1", .Title = "Local one", .DOI = "10.1/ABC", .ContentText = "plain text 学习", .Source = "local"});
  Put({.ID = "o1", .Title = "Online one", .Source = "online"});
  // The filter is trimmed and compared without regard to case, "remote" takes in a paper whose
  // source is "online", and a limit of 0 does not mean an empty list.
  auto remote = lib_->ListPapers(ctx_, "  ReMote ", 0);
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ((*remote)[0].ID, "o1");
  auto all = lib_->ListPapers(ctx_, "all", 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // The address is reduced to the bare DOI and case is ignored, so it finds the paper saved as
  // "10.1/ABC".
  auto md = lib_->GetPaperMarkdown(ctx_, "https://doi.org/10.1/abc", "");
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->PaperID, "l1");
  EXPECT_EQ((*md)->Markdown, "plain text 学习");
  // Characters are counted, not bytes: "plain text " has 11 and the two Chinese characters make
  // 13, though the text is 17 bytes long.
  EXPECT_EQ((*md)->MarkdownRunes, 13);
  auto none = lib_->GetPaperMarkdown(ctx_, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "doi or id is required");
  // An unknown DOI is a success without a paper, unlike the call above with neither DOI nor id,
  // which is an error.
  auto missing = lib_->GetPaperMarkdown(ctx_, "10.9/none", "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A vector index that records deletions and can be told to fail.
class FakeVectors : public VectorIndex, public DeletableVectorIndex {
 public:
  Result<std::vector<VectorHit>> Search(const Context&, std::string_view, int,
                                        const std::map<std::string, std::string>&) override {
    return std::vector<VectorHit>{};
  }
  Status Delete(const Context&, std::string_view id) override {
    // Fails before recording, so deleted lists only the deletions that succeeded.
    if (fail) return Err("index offline");
    deleted.emplace_back(id);
    return Ok();
  }
  bool fail = false;
  std::vector<std::string> deleted;
};

TEST_F(LibraryTest, DeleteIsSoftAndCommitsBeforeTheVectorPointsGo) {
  // The test keeps its own pointer to the fake, to read deleted and switch fail on after the
  // service has been given it.
  auto vectors = std::make_shared<FakeVectors>();
  lib_->SetVectorIndex(vectors);
  Put({.ID = "d1", .Title = "To delete", .ContentText = std::string(1500, 'q')});
  Put({.ID = "d2", .Title = "Also delete", .ContentText = "body"});
  ASSERT_TRUE(lib_->AddNote(ctx_, {.paperId = "d1", .markdown = "keep me"}));

  ASSERT_TRUE(lib_->DeletePaper(ctx_, " d1 "));
  // 1500 letters without blanks split into chunks of 1200 and 300, and one vector point is deleted
  // for each.
  EXPECT_EQ(vectors->deleted.size(), 2u);
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_chunks WHERE paper_id='d1'"), 0);
  // The row itself stays: both status columns are marked and the time of deletion goes into its
  // metadata.
  EXPECT_EQ(Count(*lib_, DBPath(),
                  "SELECT count(*) FROM literature_papers WHERE id='d1' AND status='deleted' AND "
                  "sync_status='deleted' AND json_extract(metadata_json,'$.deletedAt') IS NOT NULL"),
            1);
  // The user's note outlives the paper's deletion, whereas the chunks, which can be made again
  // from the text, do not.
  EXPECT_EQ(Count(*lib_, DBPath(), "SELECT count(*) FROM literature_notes WHERE paper_id='d1'"), 1);
  auto gone = lib_->GetPaper(ctx_, "d1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // A paper already deleted counts as absent, so a second deletion reports it as not found.
  auto again = lib_->DeletePaper(ctx_, "d1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "paper not found");
  auto empty = lib_->DeletePaper(ctx_, " ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "paper id is required");

  // The index failing does not keep the paper alive.
  vectors->fail = true;
  EXPECT_TRUE(lib_->DeletePaper(ctx_, "d2"));
  EXPECT_FALSE(*lib_->GetPaper(ctx_, "d2"));
  // Upserting the same identifier again makes it live.
  Put({.ID = "d1", .Title = "Back"});
  EXPECT_TRUE(*lib_->GetPaper(ctx_, "d1"));
}

TEST_F(LibraryTest, LockingAndUnlockingKeepsOtherMetadata) {
  Put({.ID = "k1", .Title = "Lock me", .Metadata = base::Json{{"note", "x"}}});
  auto locked = lib_->SetPaperLocked(ctx_, "k1", true);
  ASSERT_TRUE(locked) << locked.error().text();
  EXPECT_TRUE(locked->Locked);
  EXPECT_TRUE(locked->Metadata->contains("lockedAt"));
  auto unlocked = lib_->SetPaperLocked(ctx_, "k1", false);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unlocked->Locked);
  auto stored = *lib_->GetPaper(ctx_, "k1");
  // Comparing the whole metadata shows that unlocking removes what locking added, "lockedAt"
  // included, and leaves the caller's own key.
  EXPECT_EQ(base::DumpJson(stored->Metadata), R"({"note":"x"})");
  auto missing = lib_->SetPaperLocked(ctx_, "nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "paper not found");
  // Saving a locked paper again (as an edit does, without the flag) keeps the lock and its
  // time; only unlocking ends it, and then a save leaves it unlocked.
  auto relocked = lib_->SetPaperLocked(ctx_, "k1", true);
  ASSERT_TRUE(relocked);
  // Kept as a copy, to be compared with the stored value after the edit.
  const base::Json locked_at = relocked->Metadata->at("lockedAt");
  Paper edited = Put({.ID = "k1", .Title = "Lock me, edited", .Metadata = base::Json{{"note", "y"}}});
  EXPECT_TRUE(edited.Locked);
  stored = *lib_->GetPaper(ctx_, "k1");
  EXPECT_TRUE(stored->Locked);
  EXPECT_EQ(stored->Title, "Lock me, edited");
  EXPECT_EQ(stored->Metadata->value("lockedAt", base::Json()), locked_at);
  EXPECT_EQ(stored->Metadata->value("note", ""), "y");
  ASSERT_TRUE(lib_->SetPaperLocked(ctx_, "k1", false));
  EXPECT_FALSE(Put({.ID = "k1", .Title = "Lock me"}).Locked);
  EXPECT_FALSE((*lib_->GetPaper(ctx_, "k1"))->Locked);
  // Read as locked from "是" under "locked" or "yes" under "isLocked".
  Put({.ID = "k2", .Title = "Zh", .Metadata = base::Json{{"isLocked", "yes"}}});
  EXPECT_TRUE((*lib_->GetPaper(ctx_, "k2"))->Locked);
}

TEST_F(LibraryTest, StatsCountLivePapersChunksAndCategories) {
  Stats zero = lib_->GetStats(ctx_);
  // Comparing the JSON text checks all the fields in one go, along with their names and order.
  EXPECT_EQ(base::DumpJson(base::Json(zero)),
            R"({"total":0,"local":0,"remote":0,"synced":0,"needsSync":0,"chunkCount":0,"categoryCount":0})");
  Put({.ID = "s1", .Title = "A", .Category = "bio", .ContentText = "cells", .SyncStatus = "synced"});
  Put({.ID = "s2", .Title = "B", .Category = "  ", .ContentText = "stars"});
  Put({.ID = "s3", .Title = "C", .Category = "chem", .Source = "online"});
  Put({.ID = "s4", .Title = "D", .Category = "phys", .ContentText = "atoms"});
  ASSERT_TRUE(lib_->DeletePaper(ctx_, "s4"));
  Stats s = lib_->GetStats(ctx_);
  // With s4 deleted, s1 to s3 remain: s1 and s2 are local, s3 is remote, only s1 is synced, and s1
  // and s2 bring one chunk each because s3 has no text.
  EXPECT_EQ(base::DumpJson(base::Json(s)),
            R"({"total":3,"local":2,"remote":1,"synced":1,"needsSync":2,"chunkCount":2,"categoryCount":1})");
}

TEST_F(LibraryTest, AClosedLibraryIsNotReady) {
  ASSERT_TRUE(lib_->Close());
  ASSERT_TRUE(lib_->Close());  // twice is fine
  for (auto status : {lib_->UpsertPaper(ctx_, {.Title = "x"}).error().text(),
                      lib_->DeletePaper(ctx_, "x").error().text(),
                      lib_->SetPaperLocked(ctx_, "x", true).error().text(),
                      lib_->Search(ctx_, {.query = "x"}).error().text(),
                      lib_->AddNote(ctx_, {.paperId = "p", .markdown = "m"}).error().text()}) {
    EXPECT_EQ(status, kNotReady);
  }
  // These two reads answer a closed library with an empty list and no error, unlike the calls
  // above.
  auto files = lib_->FileSearch(ctx_, {.query = "x"});
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto notes = lib_->ListNotes(ctx_, "p", 10);
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
}

// Eight threads search while the library is replaced a hundred times: each call uses the
// library it took, which stays open until its last user lets go.
TEST_F(LibraryTest, SearchersKeepTheirLibraryWhileItIsReplaced) {
  Put({.ID = "c1", .Title = "深度学习方法", .ContentText = "深度学习方法 deep learning"});
  LibraryRef ref;
  ref.Exchange(lib_);
  // The fixture gives up its own reference, so only ref and the searching threads decide how long
  // a library lives.
  lib_.reset();
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, failures{0};
  std::vector<std::jthread> searchers;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it changes while the threads run; the flag and
    // the counters are shared by reference.
    searchers.emplace_back([&, i] {
      while (!stop.load()) {
        // Holding this pointer for the whole round keeps both searches on one library, even if it
        // is replaced between them.
        std::shared_ptr<Service> lib = ref.Get();
        if (!lib) continue;
        // Odd threads run both kinds of search; even ones put an empty success in place of the
        // first and run only RAGSearch.
        auto r = i % 2 ? lib->Search(ctx_, {.query = "学习"}) : Result<std::vector<SearchResult>>(std::vector<SearchResult>{});
        auto rag = lib->RAGSearch(ctx_, "learning", 5);
        if (!r || !rag) {
          failures.fetch_add(1);
          continue;
        }
        if (i % 2 && r->size() == 1) found.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 100; ++n) {
    // The new library opens on the same file while searches may still be running on the old one.
    auto next = Service::Open(DBPath(), DocDir());
    ASSERT_TRUE(next) << next.error().text();
    ref.Exchange(*next);  // the old one closes when its last searcher drops it
  }
  // The flag has to be set before clear(), which joins the threads: they loop until they see it.
  stop.store(true);
  searchers.clear();
  EXPECT_EQ(failures.load(), 0);
  // Without this, the test could pass with no search ever having found the paper.
  EXPECT_GT(found.load(), 0);
  // Exchange hands back the library it replaces, so the test can close the last one itself.
  auto last = ref.Exchange(nullptr);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Close());
}

}  // namespace
}  // namespace kelvanto::literature
