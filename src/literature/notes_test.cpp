// Notes on a real database.
#include <gtest/gtest.h>

#include "base/json.h"
#include "literature/test_util.h"

namespace kelvanto::literature {
namespace {

using testing::LibraryTest;

// Takes one annotation through its whole life, with each step relying on the rows the earlier ones
// left.
TEST_F(LibraryTest, NotesAddListUpdateDelete) {
  Put({.ID = "p", .Title = "Paper"});
  struct Bad {
    NoteInput in;
    std::string error;
  };
  // Each case passes the checks before its own: the last has both texts filled in, so only the
  // paper lookup can refuse it.
  for (const Bad& b : std::vector<Bad>{{{.paperId = " ", .markdown = "m"}, "paper id is required"},
                                       {{.paperId = "p", .markdown = " "}, "note markdown is required"},
                                       {{.paperId = "missing", .markdown = "m"}, "paper not found"}}) {
    auto r = lib_->AddNote(ctx_, b.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.error);
  }
  // The padding shows that ids, Markdown and kind are normalised on the way in, and the arrow in
  // sourceText must come back unchanged from the stored header.
  auto ann = lib_->AddNote(ctx_, {.id = "ignored", .paperId = " p ", .markdown = " text ", .kind = "Annotation ",
                                  .sourceText = "a --> b", .location = "p. 2"});
  ASSERT_TRUE(ann) << ann.error().text();
  EXPECT_NE(ann->id, "ignored");
  EXPECT_EQ(ann->kind, "annotation");
  EXPECT_EQ(ann->createdAt, ann->updatedAt);
  auto plain = lib_->AddNote(ctx_, {.paperId = "p", .markdown = "plain"});
  ASSERT_TRUE(plain);

  // Limit 0 falls back to 200, so both notes are listed.
  auto list = lib_->ListNotes(ctx_, "p", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The two notes may be written in the same millisecond, which leaves their order open, so the
  // annotation is found by id.
  const Note& back = (*list)[0].id == ann->id ? (*list)[0] : (*list)[1];
  EXPECT_EQ(back.sourceText, "a --> b");
  EXPECT_EQ(back.location, "p. 2");
  EXPECT_EQ(back.markdown, "text");
  EXPECT_EQ(back.createdAt, ann->createdAt);
  EXPECT_TRUE(lib_->ListNotes(ctx_, " ", 10)->empty());

  // A blank kind keeps the stored one; an unknown kind becomes "note"; blanks keep texts.
  auto kept = lib_->UpdateNote(ctx_, {.id = ann->id, .paperId = "other", .markdown = "new text"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, "annotation");
  // The "other" in the input does not move the note to another paper.
  EXPECT_EQ(kept->paperId, "p");
  EXPECT_EQ(kept->sourceText, "a --> b");
  EXPECT_EQ(kept->createdAt, ann->createdAt);
  auto memo = lib_->UpdateNote(ctx_, {.id = ann->id, .markdown = "x", .kind = "memo"});
  ASSERT_TRUE(memo);
  EXPECT_EQ(memo->kind, "note");
  EXPECT_EQ(lib_->UpdateNote(ctx_, {.id = "nope", .markdown = "x"}).error().text(), "note not found");
  EXPECT_EQ(lib_->UpdateNote(ctx_, {.id = " ", .markdown = "x"}).error().text(), "note id is required");

  ASSERT_TRUE(lib_->DeleteNote(ctx_, ann->id));
  auto twice = lib_->DeleteNote(ctx_, ann->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "note not found");
  EXPECT_EQ(lib_->UpdateNote(ctx_, {.id = ann->id, .markdown = "x"}).error().text(), "note not found");
}

// Rows are inserted directly, because AddNote stamps with the current time and could not produce
// these old forms.
TEST_F(LibraryTest, NotesListNewestFirstByStoredTextAndReadOldStamps) {
  Put({.ID = "p", .Title = "Paper"});
  auto db = store::Open(DBPath());
  ASSERT_TRUE(db);
  // The whole-second stamp sorts before the later fraction of the same second (text order).
  ASSERT_TRUE(db->Conn().Exec(
      "INSERT INTO literature_notes (id,paper_id,markdown,created_at,updated_at) VALUES "
      "('whole','p','a','2024-05-01T10:00:00Z','2024-05-01 10:00:00'),"
      "('frac','p','b','2024-05-01T10:00:00.5Z','garbage')"));
  // 1000 is above the allowed 500 and becomes 200, still enough for both rows.
  auto list = lib_->ListNotes(ctx_, "p", 1000);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The half-second note is the later one in time, yet the whole second comes first in descending
  // text order.
  EXPECT_EQ((*list)[0].id, "whole");
  // The form with a space and no zone is read as UTC, the same instant as the stamp ending in Z.
  EXPECT_EQ((*list)[0].updatedAt, (*list)[0].createdAt);
  // An unreadable stamp becomes 0 and does not fail the list.
  EXPECT_EQ((*list)[1].updatedAt, 0);
  EXPECT_EQ((*list)[1].createdAt - (*list)[0].createdAt, 500);
  // The stored text "a" has no header, so its kind reads as "note", while the empty sourceText and
  // location are left out of the JSON.
  EXPECT_EQ(base::DumpJson(base::Json((*list)[0])),
            R"({"id":"whole","paperId":"p","markdown":"a","kind":"note","createdAt":1714557600000,"updatedAt":1714557600000})");
}

}  // namespace
}  // namespace kelvanto::literature
