#pragma once
// What a tool family adds to the context of each chat turn. The chat layer puts the bot's own
// values on a turn's context and then lets every registered contributor add what its tools
// read there (the process owner, the output-folder hook, ...), so the chat layer never links a
// tool family: a new family registers one contributor where the application builds its tools.
//
//   tools::TurnContextContributors turn_ctx;
//   turn_ctx.Register(tools::process::ProcessOwnerContributor());
//   ...
//   Context ctx = turn_ctx.Apply(base_ctx, facts);  // on every turn
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace kelvanto::workspace {
struct BotContext;
class OutputPathState;
}  // namespace kelvanto::workspace

namespace kelvanto::tools {

// The turn as the contributors see it while its context is built.
struct TurnFacts {
  std::string bot_id;      // empty: the application's own chat
  std::string session_id;  // empty: a bot chat without a session
  std::string owner;       // "<bot>:<session>", the key of the session's running turn
  // The bot folder loaded for the turn; null without one. Valid only during Contribute.
  const workspace::BotContext* bot = nullptr;
  // An ordinary bot's output-path state, shared with the turn's tools; null otherwise.
  std::shared_ptr<workspace::OutputPathState> output;
};

// Contribute may run on several threads at once (each send prepares its own turn) and must
// not block: it runs before the bound call returns.
class TurnContextContributor {
 public:
  virtual ~TurnContextContributor() = default;
  // `ctx` with this family's values for the turn added.
  virtual Context Contribute(const Context& ctx, const TurnFacts& turn) const = 0;
};

// The contributors in registration order. Filled while the application is wired and only
// read afterwards, so Apply needs no lock; share it as a pointer to const.
class TurnContextContributors {
 public:
  // A null contributor is ignored.
  void Register(std::shared_ptr<const TurnContextContributor> contributor);
  // `ctx` passed through every contributor in registration order.
  Context Apply(Context ctx, const TurnFacts& turn) const;
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::shared_ptr<const TurnContextContributor>> list_;
};

}  // namespace kelvanto::tools
