// A library folded by an earlier version, which moved a replaced paper's notes to the paper that
// replaced it without naming them: Restore gives back the notes written while that paper was
// live, and leaves on the shown paper its own notes and any note that could be another paper's.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "literature/service.h"
#include "literature/test_util.h"
#include "store/db.h"

namespace kelvanto::literature {
namespace {

using testing::LibraryTest;

std::string Words(std::string_view stem, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(stem) + std::to_string(1000 + i) + " ";
  return s;
}

class EarlierFoldTest : public LibraryTest {
 protected:
  // Runs SQL on the library's file beside the open library, as another writer would.
  void Sql(const std::string& sql) {
    auto db = store::Open(DBPath());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->Conn().Exec(sql)) << sql;
  }
  std::string Note(const std::string& paper, const std::string& text) {
    auto n = lib_->AddNote(ctx_, {.paperId = paper, .markdown = text});
    EXPECT_TRUE(n) << n.error().text();
    return n ? n->id : "";
  }
  std::vector<std::string> NotesOf(const std::string& paper) {
    auto list = lib_->ListNotes(ctx_, paper, 50);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    for (const auto& n : list ? *list : std::vector<literature::Note>{}) ids.push_back(n.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // What the earlier version's fold left: every note on the replacement, no list on the record,
  // and the times the rows say (the paper's life, each note's writing).
  void AsTheEarlierVersionLeftIt(const std::string& replaced, const std::string& created, const std::string& deleted) {
    Sql("UPDATE literature_papers SET created_at='" + created + "', metadata_json=json_set(json_remove(metadata_json, "
        "'$.movedNoteIds'), '$.deletedAt', '" + deleted + "') WHERE id='" + replaced + "'");
  }
  void NoteWrittenAt(const std::string& note, const std::string& at) {
    Sql("UPDATE literature_notes SET created_at='" + at + "', updated_at='" + at + "' WHERE id='" + note + "'");
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(EarlierFoldTest, RestoreTakesBackTheNotesAnEarlierFoldMovedWithoutNamingThem) {
  const auto input = [](const std::string& id, const std::string& doi, int words) {
    return PaperInput{.ID = id, .Title = "Sedge roots", .Authors = "Ann Holt", .DOI = doi,
                      .ContentText = Words("sedge", words), .FileName = id + ".pdf"};
  };
  Put(input("part", "10.5555/earlier.1", 100));
  const std::string a = Note("part", "on the first page"), b = Note("part", "another");
  Put(input("whole", "10.5555/earlier.1", 600));
  const std::string own = Note("whole", "on the whole paper");
  ASSERT_EQ(NotesOf("whole"), Sorted({a, b, own}));
  AsTheEarlierVersionLeftIt("part", "2025-03-01T10:00:00+08:00", "2025-03-04T09:00:00+08:00");
  NoteWrittenAt(a, "2025-03-02T01:00:00.250Z");
  NoteWrittenAt(b, "2025-03-04T01:00:00.900Z");  // in the fold's own second
  NoteWrittenAt(own, "2025-03-05T00:00:00Z");

  ASSERT_TRUE(lib_->RestorePaper(ctx_, "part"));
  EXPECT_EQ(NotesOf("part"), Sorted({a, b}));
  EXPECT_EQ(NotesOf("whole"), std::vector<std::string>{own});
}

// Two papers an earlier version folded into one paper, their lives overlapping: a note written
// while both were live could be either's, so it stays on the shown paper; a note only one of them
// was live for goes back with that one.
TEST_F(EarlierFoldTest, ANoteThatCouldBeAnotherPapersStaysOnTheShownPaper) {
  const auto input = [](const std::string& id, int words) {
    return PaperInput{.ID = id, .Title = "Reed beds", .Authors = "Bo Chen", .DOI = "10.5555/earlier.2",
                      .ContentText = Words("reed", words), .FileName = id + ".pdf"};
  };
  Put(input("first", 100));
  const std::string early = Note("first", "only the first was there");
  const std::string shared = Note("first", "both were there");
  Put(input("second", 200));  // replaces "first"
  const std::string later = Note("second", "written on the second");
  Put(input("third", 600));  // replaces "second"
  ASSERT_EQ(NotesOf("third"), Sorted({early, shared, later}));
  // As an earlier version left them: both folded into "third", their lives overlapping.
  AsTheEarlierVersionLeftIt("first", "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z");
  Sql("UPDATE literature_papers SET metadata_json=json_set(metadata_json, '$.replacementPaperId', 'third') "
      "WHERE id='first'");
  AsTheEarlierVersionLeftIt("second", "2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z");
  NoteWrittenAt(early, "2025-01-10T00:00:00Z");
  NoteWrittenAt(shared, "2025-02-10T00:00:00Z");
  NoteWrittenAt(later, "2025-02-11T00:00:00Z");

  ASSERT_TRUE(lib_->RestorePaper(ctx_, "first"));
  EXPECT_EQ(NotesOf("first"), std::vector<std::string>{early});
  EXPECT_EQ(NotesOf("third"), Sorted({shared, later}));
}

}  // namespace
}  // namespace kelvanto::literature
