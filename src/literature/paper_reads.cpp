/*
 * Looks up titles and papers by id for one search, with a separate cache and a lazily prepared
 * statement for each; only the title lookup filters out deleted papers, while Shown returns a row
 * of any status.
 */
#include "literature/paper_reads.h"

namespace kelvanto::literature {

Result<const std::string*> PaperReads::LiveTitle(const std::string& id) {
  auto it = titles_.find(id);
  if (it == titles_.end()) {
    if (!head_) head_ = KV_TRY(db_.Prepare("SELECT title FROM literature_papers WHERE id=? AND status!='deleted'"));
    KV_TRY(head_->Reset());
    KV_TRY(head_->Bind(1, id));
    std::optional<std::string> title;
    if (KV_TRY(head_->Step())) title = head_->ColumnText(0);
    // Missing and deleted papers are cached too, as an empty optional, so repeated hits cost no
    // further query.
    it = titles_.emplace(id, std::move(title)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Result<Paper> PaperReads::Shown(const std::string& id, bool last) {
  auto it = papers_.find(id);
  if (it == papers_.end()) {
    if (!shown_) shown_ = KV_TRY(db_.Prepare("SELECT " + PaperHeadColumns("") + " FROM literature_papers WHERE id=?"));
    KV_TRY(shown_->Reset());
    KV_TRY(shown_->Bind(1, id));
    if (!KV_TRY(shown_->Step())) return Err("paper not found");
    if (last) return ScanPaper(*shown_);
    it = papers_.emplace(id, ScanPaper(*shown_)).first;
  }
  if (!last) return it->second;
  Paper out = std::move(it->second);
  papers_.erase(it);
  return out;
}

}  // namespace kelvanto::literature
