#pragma once
// The papers the hits of one search carry, each read at most once per search. A paper row
// holds the paper's whole text, so reading it again for every hit (or joining it into every
// candidate row before the ranking cut) was the main cost of the tree and keyword searches.
//
//   PaperReads papers(db_->Conn());
//   const Paper* p = KV_TRY(papers.Live(node.PaperID));  // nullptr: missing or deleted
//
// Threads: one search's, with the library's lock held for its whole life (it keeps the
// connection and a statement on it).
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
  // The paper unless it is missing or deleted; the pointer lives as long as this object.
  Result<const Paper*> Live(const std::string& id);

 private:
  store::Database& db_;
  std::optional<store::Statement> st_;
  std::unordered_map<std::string, std::optional<Paper>> papers_;  // nodes never move
};

// A heading-tree hit whose paper is still shared with the other hits of its search.
struct NodeHit {
  DocNode node{};
  const Paper* paper = nullptr;
  double score = 0;
};

}  // namespace kelvanto::literature
