#pragma once
// What a bot folder gives the system prompt, loaded anew before every turn, plus the
// per-turn fields the chat layer fills in before handing the record to the agent.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kelvanto::workspace {

// One skill of a bot folder: the front matter and body of "skills/<name>/SKILL.md".
struct BotSkill {
  std::string Name;
  std::string Description;
  std::string Trigger;
  std::string Content;
};

struct BotContext {
  // Filled by LoadBotContext.
  std::string BotID;  // last element of the folder's path
  std::string WorkDir;  // the folder as given
  // Trimmed persona files; empty when missing or unreadable.
  std::string Soul;       // SOUL.md
  std::string Identity;   // IDENTITY.md
  std::string User;       // USER.md
  std::string Agents;     // AGENTS.md
  std::string Tools;      // TOOLS.md
  std::string Heartbeat;  // HEARTBEAT.md
  std::string Boot;       // BOOT.md
  std::string Bootstrap;  // BOOTSTRAP.md
  std::string Memory;     // MEMORY.md
  std::string DailyMemory;  // yesterday's and today's "memory/<date>.md"
  std::vector<BotSkill> Skills;
  // "securityLevel" of bot.json as stored, when the bot chose it (ChosenSecurityLevel);
  // otherwise empty, and Settings' level applies.
  std::string SecurityLevel;
  std::string AgentType;      // "code" or "assistant"; the caller may set "code"
  std::string RepoPath;       // trimmed "repoPath"; the caller may replace it

  // Per-turn: filled by the caller for code bots.
  std::string RepoGitBranch;
  bool RepoGitDirty = false;

  // Loaded for code bots.
  std::string RepoRules;
  std::vector<std::string> RepoRuleFiles;  // repository-relative, "/" separators, in order

  // Per-turn: filled by the caller.
  std::string TaskClassification;        // code bots
  std::string McpStatusSummary;
  std::vector<std::string> McpEffective;  // MCP services allowed this turn
  std::string OutputPath;                 // ordinary bots: the session's output folder

  bool CodeMode = false;  // true exactly when AgentType is "code"; the caller may set it

  std::string OutputGitBranch;  // ordinary bots, when the output folder is a git repository
};

// The persona files, in the order of the record's fields.
inline constexpr std::string_view kPersonaFiles[] = {
    "SOUL.md",      "IDENTITY.md", "USER.md",      "AGENTS.md",  "TOOLS.md",
    "HEARTBEAT.md", "BOOT.md",     "BOOTSTRAP.md", "MEMORY.md",
};

// Loads the bot folder. The only error is a folder that cannot be reached
// ("bot workspace not found: <folder>"); every missing, unreadable or undecodable file
// inside it counts as empty. `clock` decides which daily notes are "today" and "yesterday".
Result<BotContext> LoadBotContext(std::string_view bot_dir,
                                  const base::Clock& clock = base::SystemClock());

// Removes "BOOTSTRAP.md" from the bot folder; a missing file is no error.
Status DeleteBootstrap(std::string_view bot_dir);

// The daily memory file of a bot folder for a local date "YYYY-MM-DD". Every appender opens
// it with base::LockedAppendFile, so entries of two turns never interleave.
std::filesystem::path DailyMemoryFile(std::string_view bot_dir, std::string_view date);

}  // namespace kelvanto::workspace
