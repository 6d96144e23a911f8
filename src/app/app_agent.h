#pragma once
// The agent built from the configuration: its settings, the built-in tool table in
// registration order, and the session keys of the application's own chat.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "config/config.h"
#include "tools/registry.h"
#include "tools/schedule/schedule_tool.h"
#include "tools/tool.h"
#include "tools/turn_contributor.h"

namespace kelvanto::chat {
class Chat;
}
namespace kelvanto::tools::process {
class ProcessRegistry;
}
namespace kelvanto::tools::cron {
class CronManager;
}
namespace kelvanto::tools::literature {
class LiteratureBackend;
}

namespace kelvanto::app {

inline constexpr std::string_view kAgentID = "default";
// Global skills, relative to the working folder.
inline constexpr std::string_view kGlobalSkillsDir = "skills";
// The agent session of the application's own chat (no bot).
inline constexpr std::string_view kAppSessionKey = "app-default";

// What the built-in tools are made from at an agent build. The services some tools need
// (process registry, cron manager, schedule hooks, literature back-end) join this record as
// they are built.
struct BuiltinToolDeps {
  // The configuration the agent is built from.
  std::shared_ptr<const config::Config> config;
  // The live configuration at call time (tools that must see later changes read it).
  std::function<std::shared_ptr<const config::Config>()> live_config;
  // "tools.securityLevel" at build time.
  std::string security_level;
  // The level for calls whose turn carries none of its own: "tools.securityLevel" read at
  // call time, else "open" (never the level of another turn's bot).
  std::function<std::string()> security_level_func;
  // The application's one process registry, made empty at program start and stopped
  // (StopAll with force) at shutdown; without it the four process tools are not made.
  std::shared_ptr<tools::process::ProcessRegistry> processes;
  // This build's cron manager, made and started just before the tools (the previous
  // build's manager stopped first); without it the "cron" tool is not made.
  std::shared_ptr<tools::cron::CronManager> cron;
  // The application's side of the literature tools (it reads whichever library is open at
  // call time); without it the nine literature tools are not made.
  std::shared_ptr<const tools::literature::LiteratureBackend> literature;
  // The cloud schedules and the reminder job's hooks of the "schedule" tool (unset: a tool
  // whose every action fails with "schedule service is not initialized").
  tools::schedule::ScheduleToolDeps schedule;
};

// One slot of the built-in tool table. A slot whose tool is not built yet has no factory and
// is skipped, so a tool that arrives later takes its place without reordering the rest.
struct BuiltinTool {
  std::string_view name;
  std::function<std::shared_ptr<tools::Tool>(const BuiltinToolDeps&)> make;
};

// The built-in tools in registration order (52 slots; never a "browser" tool).
const std::vector<BuiltinTool>& BuiltinTools();

// Makes every tool of the table that has a factory, in order, and registers them; a later
// tool of the same name replaces an earlier one. Returns the number of tools made.
size_t RegisterBuiltinTools(tools::Registry& registry, const std::vector<BuiltinTool>& table,
                            const BuiltinToolDeps& deps);

// What the built-in tool families add to each chat turn's context: the process owner, and the
// output-folder hook of the artifact tools, which stores a new folder in `chat`'s session.
// `chat` must outlive the result.
std::shared_ptr<const tools::TurnContextContributors> BuiltinTurnContributors(chat::Chat& chat);

// The agent settings from the configuration, copied as written (the agent applies defaults).
agent::AgentConfig BuildAgentConfig(const config::Config& cfg);

// The agent session of the application's chat with a bot: "app-default" without one, else
// "bot-" followed by the identifier.
std::string AppChatSessionKey(std::string_view bot_id);

}  // namespace kelvanto::app
