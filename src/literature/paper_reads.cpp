#include "literature/paper_reads.h"

namespace kelvanto::literature {

Result<const Paper*> PaperReads::Live(const std::string& id) {
  auto it = papers_.find(id);
  if (it == papers_.end()) {
    if (!st_) {
      st_ = KV_TRY(db_.Prepare("SELECT " + PaperColumns() + " FROM literature_papers WHERE id=? AND status!='deleted'"));
    }
    KV_TRY(st_->Reset());
    KV_TRY(st_->Bind(1, id));
    std::optional<Paper> paper;
    if (KV_TRY(st_->Step())) paper = ScanPaper(*st_);
    it = papers_.emplace(id, std::move(paper)).first;
  }
  return it->second ? &*it->second : nullptr;
}

}  // namespace kelvanto::literature
