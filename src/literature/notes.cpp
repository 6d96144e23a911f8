// Notes on papers: the kind, selected text and location travel in a one-line header of the
// stored Markdown.
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

// Milliseconds since the Unix epoch, the unit of Note's createdAt and updatedAt; the database
// keeps text stamps instead.
int64_t NowMillis() { return base::UnixMilli(base::SystemClock().Now()); }

// Joins an id and times to the decoded fields, so the note handed back carries the bare Markdown
// and not the header stored with it.
Note FromFields(std::string id, std::string paper_id, const NoteFields& f, int64_t created, int64_t updated) {
  return Note{.id = std::move(id), .paperId = std::move(paper_id), .markdown = f.markdown, .kind = f.kind,
              .sourceText = f.sourceText, .location = f.location, .createdAt = created, .updatedAt = updated};
}

}  // namespace

// Trims before checking, so a paper id of blanks counts as missing. The caller's in.id is ignored
// in favour of a new UUID, and the note is returned from the values in hand, without reading the
// row back.
Result<Note> Service::AddNote(const Context&, NoteInput in) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  const std::string paper_id = base::TrimmedString(in.paperId);
  const std::string markdown = base::TrimmedString(in.markdown);
  if (paper_id.empty()) return Err("paper id is required");
  if (markdown.empty()) return Err("note markdown is required");
  if (!KV_TRY(getPaperOn(db_->Conn(), paper_id))) return Err("paper not found");
  // One clock reading feeds both stamps and the returned note, so a new note has createdAt equal
  // to updatedAt.
  const int64_t now = NowMillis();
  const std::string stamp = NoteTimeText(now);
  NoteFields f{.kind = NormalizeNoteKind(in.kind), .sourceText = base::TrimmedString(in.sourceText),
               .location = base::TrimmedString(in.location), .markdown = markdown};
  const std::string id = base::NewUUID();
  KV_TRY(db_->Conn().Run("INSERT INTO literature_notes (id,paper_id,markdown,created_at,updated_at) VALUES (?,?,?,?,?)",
                         id, paper_id, EncodeNoteMarkdown(f), stamp, stamp));
  return FromFields(id, paper_id, f, now, now);
}

// Unlike the writing methods, a closed library or a blank paper id gives an empty list here, not
// an error.
Result<std::vector<Note>> Service::ListNotes(const Context&, std::string_view raw_paper_id, int limit) {
  std::vector<Note> out;
  const std::string paper_id = base::TrimmedString(raw_paper_id);
  std::lock_guard lock(mu_);
  if (!db_ || paper_id.empty()) return out;
  // An out-of-range limit falls back to 200 and is not clamped: 0 gives 200, and 1000 gives 200,
  // not 500.
  if (limit < 1 || limit > 500) limit = 200;
  // created_at is text, so newest first is a text comparison: "10:00:00Z" ranks above
  // "10:00:00.5Z" because 'Z' is greater than '.'.
  store::Statement st = KV_TRY(db_->Conn().Prepare(
      "SELECT id,paper_id,markdown,created_at,updated_at FROM literature_notes WHERE paper_id=? "
      "ORDER BY created_at DESC LIMIT ?"));
  KV_TRY(st.BindAll(paper_id, limit));
  while (KV_TRY(st.Step())) {
    out.push_back(FromFields(st.ColumnText(0), st.ColumnText(1), DecodeNoteMarkdown(st.ColumnText(2)),
                             TimeTextMillis(st.ColumnText(3)), TimeTextMillis(st.ColumnText(4))));
  }
  return out;
}

// Replaces the Markdown and the update time; kind, sourceText and location change only when the
// input has non-blank text, so they cannot be cleared here. in.paperId is not read: a note keeps
// its paper.
Result<Note> Service::UpdateNote(const Context&, NoteInput in) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  const std::string id = base::TrimmedString(in.id);
  const std::string markdown = base::TrimmedString(in.markdown);
  if (id.empty()) return Err("note id is required");
  if (markdown.empty()) return Err("note markdown is required");
  store::Database& conn = db_->Conn();
  // Read and write in one write transaction, so a concurrent update is not half-kept.
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  store::Statement st = KV_TRY(conn.Prepare("SELECT paper_id,markdown,created_at FROM literature_notes WHERE id=?"));
  KV_TRY(st.Bind(1, id));
  if (!KV_TRY(st.Step())) return Err("note not found");
  const std::string paper_id = st.ColumnText(0);
  NoteFields f = DecodeNoteMarkdown(st.ColumnText(1));
  const int64_t created = TimeTextMillis(st.ColumnText(2));
  // The SELECT was stepped only once and still stands on its row; its values are copied out, so it
  // is dropped before the write and the commit.
  st = store::Statement();
  f.markdown = markdown;
  if (!base::IsBlank(in.kind)) f.kind = NormalizeNoteKind(in.kind);
  if (!base::IsBlank(in.sourceText)) f.sourceText = base::TrimmedString(in.sourceText);
  if (!base::IsBlank(in.location)) f.location = base::TrimmedString(in.location);
  const int64_t now = NowMillis();
  KV_TRY(conn.Run("UPDATE literature_notes SET markdown=?, updated_at=? WHERE id=?", EncodeNoteMarkdown(f),
                  NoteTimeText(now), id));
  KV_TRY(tx.Commit());
  return FromFields(id, paper_id, f, created, now);
}

Status Service::DeleteNote(const Context&, std::string_view raw_id) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  const std::string id = base::TrimmedString(raw_id);
  if (id.empty()) return Err("note id is required");
  KV_TRY(db_->Conn().Run("DELETE FROM literature_notes WHERE id=?", id));
  // Changes() speaks of the DELETE just run, as the lock keeps other calls of this service off the
  // connection. Zero rows means an unknown id, so deleting twice fails the second time.
  if (db_->Conn().Changes() == 0) return Err("note not found");
  return Ok();
}

}  // namespace kelvanto::literature
