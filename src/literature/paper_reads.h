#pragma once
// The papers the hits of one search carry, each read at most once per search. A paper row
// holds the paper's whole text, which a hit does not show (it shows the title, the authors,
// its node's text and a snippet; GetPaper reads the text): hits carry the paper without its
// content and Markdown, as keyword hits do, so a reply stays small however large the papers.
// Candidates are checked through the row's title and status; papers are read only for the
// hits returned, and handed over without a copy to their last user.
//
//   PaperReads papers(reader.Conn());
//   const std::string* title = KV_TRY(papers.LiveTitle(id));  // nullptr: missing or deleted
//   hit.Paper = KV_TRY(papers.Shown(id, /*last=*/true));
//
// Threads: one search's, on a connection no other thread uses meanwhile (it keeps
// statements on it).
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "literature/paper.h"
#include "literature/tree_index.h"
#include "store/sqlite.h"

namespace kelvanto::literature {

class PaperReads {
 public:
  explicit PaperReads(store::Database& db) : db_(db) {}
  store::Database& Conn() const { return db_; }
  // The paper's title unless it is missing or deleted; the pointer lives as long as this.
  Result<const std::string*> LiveTitle(const std::string& id);
  // The paper without its texts (read once); `last` moves it out for its last user.
  Result<Paper> Shown(const std::string& id, bool last);

 private:
  store::Database& db_;
  std::optional<store::Statement> head_, shown_;
  std::unordered_map<std::string, std::optional<std::string>> titles_;  // nodes never move
  std::unordered_map<std::string, Paper> papers_;
};

// A heading-tree hit; its paper is node.PaperID.
struct NodeHit {
  DocNode node{};
  double score = 0;
};

}  // namespace kelvanto::literature
