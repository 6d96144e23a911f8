// Duplicate detection: the locked paper that keeps an incoming one out, the live local papers
// an incoming one replaces, and their removal inside the upsert's transaction.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

struct Candidate {
  std::string id, title, doi, fileHash, abstract, text, markdown;
  base::Json metadata;
};

bool IsLocal(std::string_view source) { return base::EqualFold(base::TrimSpace(source), "local"); }

std::string SimilarityText(const Paper& p) {
  return PaperTextForSimilarity(p.Title, p.Abstract, p.ContentText, p.ContentMarkdown);
}

}  // namespace

bool PaperHasDeduplicationMetadata(const Paper& p) {
  const base::Json& m = p.Metadata;
  if (!m.is_object()) return false;
  if (const base::Json* ids = base::ExactMember(m, "deduplicatedPaperIds"); ids && ids->is_array() && !ids->empty())
    return true;
  if (const base::Json* r = base::ExactMember(m, "deduplicationReasons"); r && r->is_object() && !r->empty())
    return true;
  return false;
}

Result<std::optional<Paper>> Service::findLockedDuplicatePaper(const Paper& p) {
  if (NormalizeDOIForDedupe(p.DOI).empty()) return std::optional<Paper>();
  auto found = KV_TRY(findPaperByDOIOrIDLocked(p.DOI, ""));
  if (found && found->ID != p.ID && found->Locked) return found;
  return std::optional<Paper>();
}

Result<std::vector<DuplicatePaperMatch>> Service::findDuplicatePapers(const Paper& p) {
  std::vector<DuplicatePaperMatch> matches;
  if (!IsLocal(p.Source)) return matches;
  const std::string doi = NormalizeDOIForDedupe(p.DOI);
  const std::string hash = NormalizeFileHash(p.FileHash);
  const std::string text = SimilarityText(p);
  if (doi.empty() && hash.empty() && text.empty()) return matches;

  std::vector<Candidate> candidates;
  {
    store::Statement st = KV_TRY(db_->Conn().Prepare(
        "SELECT id,title,doi,file_hash,abstract,content_text,content_markdown,metadata_json FROM literature_papers "
        "WHERE source='local' AND status!='deleted' AND id<>?"));
    KV_TRY(st.Bind(1, p.ID));
    while (KV_TRY(st.Step())) {
      candidates.push_back({st.ColumnText(0), st.ColumnText(1), st.ColumnText(2), st.ColumnText(3), st.ColumnText(4),
                            st.ColumnText(5), st.ColumnText(6), DecodeMetadata(st.ColumnText(7))});
    }
  }
  const std::vector<uint64_t> terms = SimilarityTermHashes(text);
  for (Candidate& c : candidates) {
    // A locked paper is never replaced: the incoming one is stored beside it.
    if (MetadataBool(c.metadata, {"locked", "isLocked"})) continue;
    DuplicatePaperMatch m;
    const std::string candidate_doi = NormalizeDOIForDedupe(c.doi);
    if (!doi.empty() && doi == candidate_doi) m.Reasons.push_back("doi");
    if (!hash.empty() && hash == NormalizeFileHash(c.fileHash)) m.Reasons.push_back("file_hash");
    // Papers with different DOIs are different papers, however alike their template.
    if (!terms.empty() && !DistinctDOIKeys(doi, candidate_doi)) {
      const double sim = DuplicateTermSimilarity(
          terms, SimilarityTermHashes(PaperTextForSimilarity(c.title, c.abstract, c.text, c.markdown)));
      if (sim >= kDuplicateSimilarity) m.Reasons.push_back(fmt::format("content_similarity:{:.3f}", sim));
    }
    if (m.Reasons.empty()) continue;
    m.ID = c.id;
    m.ChunkIDs = KV_TRY(paperChunkIDs(c.id));
    m.Metadata = std::move(c.metadata);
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

Result<std::optional<PaperSimilarityMatch>> Service::FindSimilarActivePaper(const Context&, const Paper& p) {
  std::lock_guard lock(mu_);
  if (!db_ || !IsLocal(p.Source)) return std::optional<PaperSimilarityMatch>();
  const std::string doi = NormalizeDOIForDedupe(p.DOI);
  const std::string text = SimilarityText(p);
  if (doi.empty() && text.empty()) return std::optional<PaperSimilarityMatch>();
  store::Statement st = KV_TRY(db_->Conn().Prepare(
      "SELECT id,title,doi,abstract,content_text,content_markdown FROM literature_papers "
      "WHERE source='local' AND status!='deleted' AND id<>?"));
  KV_TRY(st.Bind(1, p.ID));
  std::optional<PaperSimilarityMatch> best;
  const std::vector<uint64_t> terms = SimilarityTermHashes(text);
  while (KV_TRY(st.Step())) {
    PaperSimilarityMatch c{.ID = st.ColumnText(0), .DOI = st.ColumnText(2), .Title = st.ColumnText(1), .Score = 0};
    const std::string candidate_doi = NormalizeDOIForDedupe(c.DOI);
    if (!doi.empty() && candidate_doi == doi) {
      c.Score = 1;
      return std::optional<PaperSimilarityMatch>(std::move(c));
    }
    if (terms.empty() || DistinctDOIKeys(doi, candidate_doi)) continue;
    c.Score = DuplicateTermSimilarity(
        terms, SimilarityTermHashes(PaperTextForSimilarity(c.Title, st.ColumnText(3), st.ColumnText(4), st.ColumnText(5))));
    if (c.Score >= kDuplicateSimilarity && (!best || c.Score > best->Score)) best = std::move(c);
  }
  return best;
}

}  // namespace kelvanto::literature
