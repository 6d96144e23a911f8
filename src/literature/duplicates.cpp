// Duplicate detection: the locked paper that keeps an incoming one out, the live local papers
// an incoming one replaces, and their removal inside the upsert's transaction.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "literature/service.h"
#include "literature/sameness.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

bool IsLocal(std::string_view source) { return base::EqualFold(base::TrimSpace(source), "local"); }

std::string SimilarityText(const Paper& p) {
  return PaperTextForSimilarity(p.Title, p.Abstract, p.ContentText, p.ContentMarkdown);
}

// One stored signature row as the scan reads it.
struct SignatureRow {
  std::string id, doiKey, hashKey;
  size_t termCount = 0;
  std::string sketch;
};

bool IsLive(std::string_view status) { return status != "deleted"; }

// What the completeness test reads of a paper: its whole text, not the similarity's head.
std::string CoverText(const Paper& p) {
  if (!base::IsBlank(p.ContentText)) return p.ContentText;
  if (!base::IsBlank(p.ContentMarkdown)) return MarkdownToText(p.ContentMarkdown);
  return p.Abstract;
}

PublicationFields FieldsOf(const Paper& p) {
  return {.title = p.Title, .authors = p.Authors, .venue = p.Journal, .date = p.PublishedAt, .fileName = p.FileName,
          .doi = p.DOI};
}

}  // namespace

PaperSignature SignatureOf(const Paper& p) {
  PaperSignature sig{.doiKey = NormalizeDOIForDedupe(p.DOI), .hashKey = NormalizeFileHash(p.FileHash),
                     .terms = SimilarityTermHashes(SimilarityText(p))};
  sig.sketch = TermSketch(sig.terms);
  return sig;
}

bool PaperHasDeduplicationMetadata(const Paper& p) {
  const base::Json& m = p.Metadata;
  if (!m.is_object()) return false;
  if (const base::Json* ids = base::ExactMember(m, "deduplicatedPaperIds"); ids && ids->is_array() && !ids->empty())
    return true;
  if (const base::Json* r = base::ExactMember(m, "deduplicationReasons"); r && r->is_object() && !r->empty())
    return true;
  return false;
}

Status Service::writeSignatureTx(std::string_view id, std::string_view source, std::string_view status,
                                 const PaperSignature& sig) {
  store::Database& conn = db_->Conn();
  if (!IsLocal(source) || !IsLive(status)) {
    KV_TRY(conn.Run("DELETE FROM literature_paper_signatures WHERE paper_id=?", id));
    return conn.Run("DELETE FROM literature_paper_terms WHERE paper_id=?", id);
  }
  KV_TRY(conn.Run("INSERT OR REPLACE INTO literature_paper_signatures (paper_id,doi_key,hash_key,term_count,sketch) "
                  "VALUES (?,?,?,?,?)",
                  id, sig.doiKey, sig.hashKey, static_cast<int64_t>(sig.terms.size()), store::Blob{sig.sketch}));
  const std::string terms = EncodeTermHashes(sig.terms);
  return conn.Run("INSERT OR REPLACE INTO literature_paper_terms (paper_id,terms) VALUES (?,?)", id,
                  store::Blob{terms});
}

Status Service::backfillSignatures() {
  // Live local papers stored before the signatures were kept, or whose row went with a change.
  store::Database& conn = db_->Conn();
  std::vector<std::string> missing;
  {
    store::Statement st = KV_TRY(conn.Prepare(
        "SELECT p.id FROM literature_papers p INDEXED BY idx_literature_papers_live WHERE p.source='local' "
        "AND p.status!='deleted' AND NOT EXISTS (SELECT 1 FROM literature_paper_signatures s WHERE s.paper_id=p.id)"));
    while (KV_TRY(st.Step())) missing.push_back(st.ColumnText(0));
  }
  if (missing.empty()) return Ok();
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  store::Statement st = KV_TRY(conn.Prepare(
      "SELECT title,doi,file_hash,abstract,content_text,content_markdown,source,status FROM literature_papers "
      "WHERE id=?"));
  for (const std::string& id : missing) {
    KV_TRY(st.Reset());
    KV_TRY(st.Bind(1, id));
    if (!KV_TRY(st.Step())) continue;
    Paper p{.Title = st.ColumnText(0), .DOI = st.ColumnText(1), .Abstract = st.ColumnText(3),
            .ContentText = st.ColumnText(4), .ContentMarkdown = st.ColumnText(5), .FileHash = st.ColumnText(2)};
    KV_TRY(writeSignatureTx(id, st.ColumnText(6), st.ColumnText(7), SignatureOf(p)));
  }
  return tx.Commit();
}

Result<Service::FoldPlan> Service::planFolds(const Paper& p, const PaperSignature& sig, std::vector<SimilarRow> same) {
  // The live local papers proven the same (`same`), and papers of other sources under the DOI
  // key, which can only keep the incoming one out by their lock.
  if (!sig.doiKey.empty()) {
    store::Statement st = KV_TRY(db_->Conn().Prepare(
        "SELECT id FROM literature_papers WHERE doi_key=? AND status!='deleted' AND source!='local' AND id<>?"));
    KV_TRY(st.Bind(1, sig.doiKey));
    KV_TRY(st.Bind(2, p.ID));
    std::vector<std::string> ids;
    while (KV_TRY(st.Step())) ids.push_back(st.ColumnText(0));
    for (std::string& id : ids) {
      const Sameness proven = KV_TRY(provenSameness(p, id, {.doi = true}));
      if (proven.Proven()) same.push_back({.id = std::move(id), .doiMatch = proven.doi, .otherSource = true});
    }
  }
  FoldPlan plan;
  if (same.empty()) return plan;
  const bool local = IsLocal(p.Source);
  const PublicationFields incoming = FieldsOf(p);
  const TextExtent incoming_text = ExtentOf(CoverText(p), incoming);
  for (SimilarRow& r : same) {
    auto found = KV_TRY(getPaperOn(db_->Conn(), r.id));
    if (!found) continue;
    const Paper& live = *found;
    const PublicationFields live_fields = FieldsOf(live);
    const TextExtent live_text = ExtentOf(CoverText(live), live_fields);
    // The same bytes hold each other whatever their readings; otherwise only a fuller copy,
    // one adding whole passages, holds the other.
    const Fold fold = DecideFold({.incoming = incoming, .live = live_fields,
                                  .incomingCovers = r.hashMatch || FullerCopy(incoming_text, live_text),
                                  .liveCovers = r.hashMatch || FullerCopy(live_text, incoming_text),
                                  .liveLocked = live.Locked || r.otherSource});
    if (fold == Fold::kKeepOut && (live.Locked || local)) {
      // A locked keeper is named first: the task says the lock kept the upload out.
      if (!plan.keeper || (live.Locked && !plan.keeper->Locked)) plan.keeper = std::move(*found);
    } else if (fold == Fold::kReplace && local && !r.otherSource) {
      plan.replaced.push_back(std::move(r));
    }
  }
  if (plan.keeper) plan.replaced.clear();
  return plan;
}

Result<std::optional<Paper>> Service::FindKeepingPaper(const Context&, const Paper& p) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  const PaperSignature sig = SignatureOf(p);
  FoldPlan plan = KV_TRY(planFolds(p, sig, KV_TRY(scanSignatures(p, sig))));
  return std::move(plan.keeper);
}

namespace {

// What of a paper the proof reads: its fields, and whether a preprint server's mark is on it
// (recorded when it was read, or standing at the head of its text).
constexpr size_t kPreprintHeadBytes = 6000;

bool CarriesPreprintMark(const base::Json& metadata, std::string_view content_text) {
  if (!MetadataString(metadata, {"preprintMark"}).empty()) return true;
  return !PreprintMark(base::CutBytesAtRune(content_text, kPreprintHeadBytes)).empty();
}

}  // namespace

Result<Sameness> Service::provenSameness(const Paper& p, std::string_view other_id, Sameness found) {
  store::Statement st = KV_TRY(db_->Conn().Prepare(
      "SELECT title,authors,journal,published_at,file_name,doi,metadata_json,substr(content_text,1,?) "
      "FROM literature_papers WHERE id=?"));
  KV_TRY(st.Bind(1, static_cast<int64_t>(kPreprintHeadBytes)));
  KV_TRY(st.Bind(2, other_id));
  if (!KV_TRY(st.Step())) return Sameness{};
  const std::string title = st.ColumnText(0), authors = st.ColumnText(1), journal = st.ColumnText(2),
                    date = st.ColumnText(3), file_name = st.ColumnText(4), doi = st.ColumnText(5);
  const bool marked = CarriesPreprintMark(DecodeMetadata(st.ColumnText(6)), st.ColumnText(7));
  return ProvenSameness({.title = p.Title, .authors = p.Authors, .venue = p.Journal, .date = p.PublishedAt,
                         .fileName = p.FileName, .doi = p.DOI,
                         .preprint = CarriesPreprintMark(p.Metadata, p.ContentText)},
                        {.title = title, .authors = authors, .venue = journal, .date = date, .fileName = file_name,
                         .doi = doi, .preprint = marked},
                        found);
}

Result<bool> Service::oneDocumentUnderOneDOI(const Paper& p, std::string_view other_id) {
  auto found = KV_TRY(getPaperOn(db_->Conn(), other_id));
  if (!found) return false;
  PublicationFields incoming = FieldsOf(p), live = FieldsOf(*found);
  incoming.preprint = CarriesPreprintMark(p.Metadata, p.ContentText);
  live.preprint = CarriesPreprintMark(found->Metadata, found->ContentText);
  const TextExtent a = ExtentOf(CoverText(p), incoming), b = ExtentOf(CoverText(*found), live);
  // A text too short to say much (a title, an abstract) holds nothing here.
  const bool long_enough = SimilarityTermSet(CoverText(p)).size() >= kMinSimilarityTerms &&
                           SimilarityTermSet(CoverText(*found)).size() >= kMinSimilarityTerms;
  return OneDocumentUnderOneDOI(incoming, live, long_enough && (TextCovers(a, b) || TextCovers(b, a)));
}

Result<std::vector<Service::SimilarRow>> Service::scanSignatures(const Paper& p, const PaperSignature& sig) {
  if (sig.doiKey.empty() && sig.hashKey.empty() && sig.terms.empty()) return std::vector<SimilarRow>();
  KV_TRY(backfillSignatures());
  store::Database& conn = db_->Conn();
  std::vector<SignatureRow> rows;
  {
    store::Statement st = KV_TRY(
        conn.Prepare("SELECT paper_id,doi_key,hash_key,term_count,sketch FROM literature_paper_signatures WHERE paper_id<>?"));
    KV_TRY(st.Bind(1, p.ID));
    while (KV_TRY(st.Step())) {
      rows.push_back({st.ColumnText(0), st.ColumnText(1), st.ColumnText(2), static_cast<size_t>(st.ColumnInt64(3)),
                      st.ColumnBlob(4)});
    }
  }
  std::vector<SimilarRow> out;
  store::Statement terms_st = KV_TRY(conn.Prepare("SELECT terms FROM literature_paper_terms WHERE paper_id=?"));
  for (SignatureRow& r : rows) {
    SimilarRow m{.id = std::move(r.id), .doiMatch = !sig.doiKey.empty() && sig.doiKey == r.doiKey,
                 .hashMatch = !sig.hashKey.empty() && sig.hashKey == r.hashKey, .similarity = 0};
    // Papers with different DOIs are different papers, however alike their template.
    if (!sig.terms.empty() && !DistinctDOIKeys(sig.doiKey, r.doiKey) &&
        ComparableTermCounts(sig.terms.size(), r.termCount)) {
      const size_t smaller = std::min(sig.terms.size(), r.termCount);
      const size_t bound = TermOverlapBound(sig.sketch, r.sketch, smaller);
      // The bound is never below the common terms: a paper it rules out cannot reach the threshold.
      if (static_cast<double>(bound) / static_cast<double>(smaller) >= kDuplicateSimilarity) {
        KV_TRY(terms_st.Reset());
        KV_TRY(terms_st.Bind(1, m.id));
        if (KV_TRY(terms_st.Step())) {
          m.similarity = DuplicateTermSimilarity(sig.terms, DecodeTermHashes(terms_st.ColumnBlob(0)));
        }
      }
    }
    // What was found alike must prove the papers one: a DOI printed on several papers (an
    // issue's, a journal's) and a notice's template are no proof, nor are a title that names an
    // article type or the file's name. A file-hash match is the same file whatever its metadata.
    if (m.doiMatch || m.hashMatch || m.similarity >= kDuplicateSimilarity) {
      const Sameness proven =
          KV_TRY(provenSameness(p, m.id, {.doi = m.doiMatch, .fileHash = m.hashMatch, .similarity = m.similarity}));
      if (m.doiMatch && !proven.doi) m.doiMatch = KV_TRY(oneDocumentUnderOneDOI(p, m.id));
      else m.doiMatch = proven.doi;
      m.hashMatch = proven.fileHash;
      m.similarity = proven.similarity;
    }
    if (m.doiMatch || m.hashMatch || m.similarity >= kDuplicateSimilarity) out.push_back(std::move(m));
  }
  // The papers' own order, as a scan of the papers would meet them.
  store::Statement order = KV_TRY(conn.Prepare("SELECT rowid FROM literature_papers WHERE id=?"));
  for (SimilarRow& m : out) {
    KV_TRY(order.Reset());
    KV_TRY(order.Bind(1, m.id));
    m.rowid = KV_TRY(order.Step()) ? order.ColumnInt64(0) : 0;
  }
  std::stable_sort(out.begin(), out.end(), [](const SimilarRow& a, const SimilarRow& b) { return a.rowid < b.rowid; });
  return out;
}

Result<std::vector<DuplicatePaperMatch>> Service::findDuplicatePapers(const Paper& p, std::vector<SimilarRow> similar) {
  std::vector<DuplicatePaperMatch> matches;
  if (!IsLocal(p.Source)) return matches;
  store::Statement meta =
      KV_TRY(db_->Conn().Prepare("SELECT metadata_json,file_name,title FROM literature_papers WHERE id=?"));
  for (SimilarRow& s : similar) {
    KV_TRY(meta.Reset());
    KV_TRY(meta.Bind(1, s.id));
    if (!KV_TRY(meta.Step())) continue;
    base::Json metadata = DecodeMetadata(meta.ColumnText(0));
    // A locked paper is never replaced: the incoming one is stored beside it.
    if (MetadataBool(metadata, {"locked", "isLocked"})) continue;
    DuplicatePaperMatch m;
    if (s.doiMatch) m.Reasons.push_back("doi");
    if (s.hashMatch) m.Reasons.push_back("file_hash");
    if (s.similarity >= kDuplicateSimilarity) m.Reasons.push_back(fmt::format("content_similarity:{:.3f}", s.similarity));
    m.ID = s.id;
    m.Name = base::IsBlank(meta.ColumnText(1)) ? meta.ColumnText(2) : meta.ColumnText(1);
    m.ChunkIDs = KV_TRY(paperChunkIDs(s.id));
    m.Metadata = std::move(metadata);
    matches.push_back(std::move(m));
  }
  return matches;
}

Status Service::softDeleteDuplicatePapersTx(std::string_view replacement_id, std::vector<DuplicatePaperMatch>& matches) {
  const std::string now = NowText();
  store::Database& conn = db_->Conn();
  for (DuplicatePaperMatch& m : matches) {
    const std::string id(base::TrimSpace(m.ID));
    if (id.empty()) continue;
    base::Json metadata = m.Metadata->is_object() ? *m.Metadata : base::Json::object();
    metadata["deletedAt"] = now;
    metadata["deletedByDeduplication"] = true;
    metadata["replacementPaperId"] = replacement_id;
    metadata["dedupeReasons"] = m.Reasons;
    // The notes the fold moves to the replacement (moveDuplicateNotesTx), so a Restore can
    // give them back.
    {
      base::Json notes = base::Json::array();
      store::Statement st = KV_TRY(conn.Prepare("SELECT id FROM literature_notes WHERE paper_id=? ORDER BY id"));
      KV_TRY(st.Bind(1, id));
      while (KV_TRY(st.Step())) notes.push_back(st.ColumnText(0));
      // Written even when empty: a record without it is an earlier version's, whose fold moved
      // the notes without naming them.
      metadata[kMovedNoteIDs] = std::move(notes);
    }
    m.Metadata = metadata;
    KV_TRY(conn.Run("DELETE FROM literature_doc_nodes WHERE paper_id=?", id));
    KV_TRY(conn.Run("DELETE FROM literature_chunks WHERE paper_id=?", id));
    KV_TRY(conn.Run("UPDATE literature_papers SET status='deleted', sync_status='deleted', metadata_json=?, "
                    "updated_at=? WHERE id=?",
                    base::DumpJson(metadata), now, id));
  }
  return Ok();
}

Status Service::moveDuplicateNotesTx(std::string_view replacement_id, const std::vector<DuplicatePaperMatch>& matches) {
  // The reader's notes stay with the paper that is still shown.
  for (const DuplicatePaperMatch& m : matches) {
    const std::string id(base::TrimSpace(m.ID));
    if (id.empty() || id == replacement_id) continue;
    KV_TRY(db_->Conn().Run("UPDATE literature_notes SET paper_id=? WHERE paper_id=?", replacement_id, id));
  }
  return Ok();
}

Result<std::vector<std::string>> Service::earlierFoldNotesTx(std::string_view id, std::string_view created_at,
                                                            std::string_view deleted_at, std::string_view holder,
                                                            const std::set<std::string>& chain) {
  // An earlier version's fold moved every note of the paper to its replacement and kept no list.
  // A note on the holder written while this paper was live was this paper's, unless another
  // paper folded into the same chain without a list was live then too: unsure, it stays where
  // it is, on the paper that is shown.
  struct Window {
    int64_t from = 0, to = 0;
    bool Holds(int64_t t) const { return t >= from && t <= to; }
  };
  // The fold's stamp is whole seconds: a note of the fold's own second is inside.
  const auto window_of = [](std::string_view created, std::string_view deleted) {
    return Window{TimeTextMillis(created), TimeTextMillis(deleted) + 999};
  };
  const Window own = window_of(created_at, deleted_at);
  if (own.to < 999 || holder.empty()) return std::vector<std::string>{};
  store::Database& conn = db_->Conn();
  std::vector<Window> others;
  std::set<std::string> named;  // notes a record of this version accounts for
  {
    store::Statement st = KV_TRY(conn.Prepare(
        "SELECT id, created_at, metadata_json FROM literature_papers WHERE status='deleted' AND id!=?"));
    KV_TRY(st.Bind(1, id));
    while (KV_TRY(st.Step())) {
      const base::Json m = DecodeMetadata(st.ColumnText(2));
      // Only papers folded into the chain beside it; a paper of the chain itself passed this
      // paper's notes on, and its list names them too.
      if (!MetadataBool(m, {"deletedByDeduplication"}) || chain.contains(st.ColumnText(0)) ||
          !chain.contains(MetadataString(m, {"replacementPaperId"}))) {
        continue;
      }
      if (const auto moved = m.find(kMovedNoteIDs); moved != m.end()) {
        if (moved->is_array()) {
          for (const base::Json& n : *moved) {
            if (n.is_string()) named.insert(n.get<std::string>());
          }
        }
        continue;
      }
      others.push_back(window_of(st.ColumnText(1), MetadataString(m, {"deletedAt"})));
    }
  }
  std::vector<std::string> out;
  store::Statement st = KV_TRY(conn.Prepare("SELECT id, created_at FROM literature_notes WHERE paper_id=? ORDER BY id"));
  KV_TRY(st.Bind(1, holder));
  while (KV_TRY(st.Step())) {
    const std::string note = st.ColumnText(0);
    const int64_t t = TimeTextMillis(st.ColumnText(1));
    if (!own.Holds(t) || named.contains(note)) continue;
    if (std::any_of(others.begin(), others.end(), [&](const Window& w) { return w.Holds(t); })) continue;
    out.push_back(note);
  }
  return out;
}

Result<Paper> Service::RestorePaper(const Context&, std::string_view raw_id) {
  std::lock_guard lock(mu_);
  const std::string id = base::TrimmedString(raw_id);
  if (!db_) return Err(kNotReady);
  if (id.empty()) return Err("paper id is required");
  store::Database& conn = db_->Conn();
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  Paper p;
  {
    store::Statement st = KV_TRY(conn.Prepare("SELECT " + PaperColumns() + " FROM literature_papers WHERE id=?"));
    KV_TRY(st.Bind(1, id));
    if (!KV_TRY(st.Step())) return Err("paper not found");
    p = ScanPaper(st);
  }
  base::Json metadata = p.Metadata->is_object() ? *p.Metadata : base::Json::object();
  // A Restore cut before its vector points were made is still one to finish: the caller makes
  // them again.
  if (IsLive(p.Status) && MetadataBool(metadata, {kVectorPointsPending})) return p;
  // Only an upload's replacement is undone here; a paper the user deleted stays deleted.
  if (IsLive(p.Status) || !MetadataBool(metadata, {"deletedByDeduplication"})) {
    return Err("paper was not replaced by an upload");
  }
  const std::string replacement = MetadataString(metadata, {"replacementPaperId"});
  std::vector<std::string> notes;
  const bool notes_named = metadata.contains(kMovedNoteIDs);
  if (const auto moved = metadata.find(kMovedNoteIDs); moved != metadata.end() && moved->is_array()) {
    for (const base::Json& n : *moved) {
      if (n.is_string()) notes.push_back(n.get<std::string>());
    }
  }
  const std::string deleted_at = MetadataString(metadata, {"deletedAt"});
  for (const char* key : {"deletedAt", "deletedByDeduplication", "replacementPaperId", "dedupeReasons", kMovedNoteIDs}) {
    metadata.erase(key);
  }
  // Its vector points are made after the commit, by the caller; until they are, the paper says
  // so, and the next start makes them when a quit or a crash came first.
  metadata[kVectorPointsPending] = true;
  const std::string now = NowText();
  p.Status = "ready";
  // The removal overwrote the sync state; a paper the cloud knows was shared from here.
  p.SyncStatus = base::IsBlank(p.RemoteID) ? "local" : "synced";
  p.Metadata = metadata;
  p.UpdatedAt = now;
  KV_TRY(conn.Run("UPDATE literature_papers SET status=?, sync_status=?, metadata_json=?, updated_at=? WHERE id=?",
                  p.Status, p.SyncStatus, base::DumpJson(metadata), now, id));
  // Its row kept its text: the chunks, the heading tree and the signature are made from it again.
  KV_TRY(writeSignatureTx(id, p.Source, p.Status, SignatureOf(p)));
  KV_TRY(replaceChunks(id, p.ContentText, p.Abstract, now));
  KV_TRY(rebuildTreeIndex(p));
  // The notes that moved with the fold come back with it from where they are now: the paper at
  // the end of its chain of replacements (a later fold moved them on; a copy restored in
  // between took back its own).
  if (!notes.empty() || (!notes_named && !replacement.empty())) {
    std::string holder = replacement;
    std::set<std::string> chain;  // the papers the notes may have passed through, the holder last
    store::Statement next = KV_TRY(conn.Prepare("SELECT status, metadata_json FROM literature_papers WHERE id=?"));
    for (std::set<std::string> seen{id}; !holder.empty() && seen.insert(holder).second;) {
      chain.insert(holder);
      KV_TRY(next.Reset());
      KV_TRY(next.Bind(1, holder));
      if (!KV_TRY(next.Step())) break;
      const base::Json m = DecodeMetadata(next.ColumnText(1));
      if (IsLive(next.ColumnText(0)) || !MetadataBool(m, {"deletedByDeduplication"})) break;
      holder = MetadataString(m, {"replacementPaperId"});
    }
    if (!notes_named) notes = KV_TRY(earlierFoldNotesTx(id, p.CreatedAt, deleted_at, holder, chain));
    store::Statement st = KV_TRY(conn.Prepare("UPDATE literature_notes SET paper_id=? WHERE id=? AND paper_id=?"));
    for (const std::string& note : notes) {
      KV_TRY(st.Reset());
      KV_TRY(st.BindAll(id, note, holder));
      KV_TRY(st.Run());
    }
  }
  // The paper that replaced it no longer names it among the papers it replaced.
  if (!replacement.empty()) {
    store::Statement st = KV_TRY(conn.Prepare("SELECT metadata_json FROM literature_papers WHERE id=?"));
    KV_TRY(st.Bind(1, replacement));
    if (KV_TRY(st.Step())) {
      base::Json m = DecodeMetadata(st.ColumnText(0));
      if (!m.is_object()) m = base::Json::object();
      if (auto ids = m.find("deduplicatedPaperIds"); ids != m.end() && ids->is_array()) {
        base::Json kept = base::Json::array();
        for (const base::Json& x : *ids) {
          if (!(x.is_string() && x.get<std::string>() == id)) kept.push_back(x);
        }
        *ids = std::move(kept);
      }
      for (const char* key : {"deduplicationReasons", "deduplicatedPaperNames"}) {
        if (auto o = m.find(key); o != m.end() && o->is_object()) o->erase(id);
      }
      for (const char* key : {"deduplicatedPaperIds", "deduplicationReasons", "deduplicatedPaperNames"}) {
        if (auto v = m.find(key); v != m.end() && v->empty()) m.erase(v);
      }
      KV_TRY(conn.Run("UPDATE literature_papers SET metadata_json=? WHERE id=?", base::DumpJson(m), replacement));
    }
  }
  KV_TRY(tx.Commit());
  log::Info().Str("paperID", id).Str("replacementPaperID", replacement).Msg("literature replaced paper restored");
  return p;
}

Result<std::vector<Paper>> Service::PapersAwaitingVectorPoints(const Context&) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Statement st = KV_TRY(db_->Conn().Prepare("SELECT " + PaperColumns() +
                                                   " FROM literature_papers WHERE status!='deleted' AND "
                                                   "instr(metadata_json, ?) > 0 ORDER BY updated_at"));
  KV_TRY(st.Bind(1, "\"" + std::string(kVectorPointsPending) + "\""));
  std::vector<Paper> out;
  while (KV_TRY(st.Step())) {
    Paper p = ScanPaper(st);
    if (MetadataBool(*p.Metadata, {kVectorPointsPending})) out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<std::string>> Service::PaperStoredByTask(const Context&, std::string_view task_id) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  if (base::IsBlank(task_id)) return std::optional<std::string>();
  store::Statement st = KV_TRY(db_->Conn().Prepare(
      "SELECT id, metadata_json FROM literature_papers WHERE status!='deleted' AND source='local' AND "
      "instr(metadata_json, ?) > 0 ORDER BY updated_at DESC"));
  KV_TRY(st.Bind(1, task_id));
  while (KV_TRY(st.Step())) {
    if (MetadataString(DecodeMetadata(st.ColumnText(1)), {"taskId"}) == task_id) {
      return std::optional<std::string>(st.ColumnText(0));
    }
  }
  return std::optional<std::string>();
}

Status Service::VectorPointsMade(const Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Database& conn = db_->Conn();
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  base::Json metadata;
  {
    store::Statement st = KV_TRY(conn.Prepare("SELECT metadata_json FROM literature_papers WHERE id=?"));
    KV_TRY(st.Bind(1, id));
    if (!KV_TRY(st.Step())) return tx.Commit();
    metadata = DecodeMetadata(st.ColumnText(0));
  }
  if (!metadata.is_object() || !metadata.contains(kVectorPointsPending)) return tx.Commit();
  metadata.erase(kVectorPointsPending);
  // The list's order is the papers' own changes: this bookkeeping leaves updated_at alone.
  KV_TRY(conn.Run("UPDATE literature_papers SET metadata_json=? WHERE id=?", base::DumpJson(metadata), id));
  return tx.Commit();
}

Result<std::optional<PaperSimilarityMatch>> Service::FindSimilarActivePaper(const Context&, const Paper& p) {
  std::lock_guard lock(mu_);
  if (!db_ || !IsLocal(p.Source)) return std::optional<PaperSimilarityMatch>();
  const PaperSignature sig = SignatureOf(p);
  if (sig.doiKey.empty() && sig.hashKey.empty() && sig.terms.empty()) return std::optional<PaperSimilarityMatch>();
  std::vector<SimilarRow> rows = KV_TRY(scanSignatures(p, sig));
  std::optional<SimilarRow> best;
  for (SimilarRow& r : rows) {
    if (r.doiMatch || r.hashMatch) {
      best = std::move(r);
      break;
    }
    if (r.similarity >= kDuplicateSimilarity && (!best || r.similarity > best->similarity)) best = std::move(r);
  }
  if (!best) return std::optional<PaperSimilarityMatch>();
  store::Statement st = KV_TRY(db_->Conn().Prepare("SELECT title,doi FROM literature_papers WHERE id=?"));
  KV_TRY(st.Bind(1, best->id));
  if (!KV_TRY(st.Step())) return std::optional<PaperSimilarityMatch>();
  return std::optional<PaperSimilarityMatch>(PaperSimilarityMatch{
      .ID = best->id, .DOI = st.ColumnText(1), .Title = st.ColumnText(0), .Score = best->doiMatch || best->hashMatch ? 1 : best->similarity});
}

}  // namespace kelvanto::literature
