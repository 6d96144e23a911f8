/*
 * Keeps a list of contributors and threads a turn's context through it, each one receiving what
 * the one before it returned.
 */
#include "tools/turn_contributor.h"

#include <utility>

namespace kelvanto::tools {

void TurnContextContributors::Register(std::shared_ptr<const TurnContextContributor> contributor) {
  if (contributor) list_.push_back(std::move(contributor));
}

Context TurnContextContributors::Apply(Context ctx, const TurnFacts& turn) const {
  for (const auto& contributor : list_) ctx = contributor->Contribute(ctx, turn);
  return ctx;
}

}  // namespace kelvanto::tools
