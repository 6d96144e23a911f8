// Assembles the system prompt of every model request. Nothing is cached: each call reads the
// clock, the bot context, the registry and the skills afresh, and within one local day and
// zone the same inputs give the same bytes (providers cache on the prompt prefix).
#include <cstdlib>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_security.h"
#include "agent/prompt.h"
#include "base/hash.h"
#include "base/text.h"
#include "tools/tool.h"

namespace kelvanto::agent {

std::string normalizePolicyMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  // The comparison is exact once blanks and letter case are gone: " Strict " gives "strict", while
  // "tool-first" with a hyphen falls back to "default".
  if (m == "strict" || m == "tool_first") return m;
  return "default";
}

std::string systemPromptCacheHash(std::string_view prompt) {
  return base::Sha256Hex(prompt).substr(0, 16);
}

std::string displayPathForPrompt(std::string_view path) {
  return std::string(base::TrimSpace(path));
}

std::string userLocalDateForPrompt(const base::Clock& clock, const TimeZone& zone) {
  const LocalDay d = LocalDayIn(zone, clock.Now());
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

std::string userLocalTimeZoneForPrompt(const base::Clock& clock, const TimeZone& zone) {
  const TimeZone::Offset off = zone.OffsetAt(clock.Now());
  std::string name = off.abbreviation;
  if (base::TrimSpace(name).empty()) name = zone.Name();
  if (base::TrimSpace(name).empty()) name = "Local";
  // The sign is printed separately, so hours and minutes must come from the absolute value. An
  // offset of -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, "UTC-03:30". For -1800 the
  // hour is 0, and without the separate sign the minus would be lost.
  const int secs = std::abs(off.seconds);
  return fmt::format("{} (UTC{}{:02d}:{:02d})", name, off.seconds < 0 ? "-" : "+", secs / 3600,
                     secs % 3600 / 60);
}

// The order of the sections is part of the result, since a change near the front alters the prefix
// for everything behind it. The model name is ignored, so the text does not depend on it. A null
// bot is allowed: it takes the assistant runtime and the plain identity line.
std::string Agent::BuildSystemPrompt(const workspace::BotContext* bot, std::string_view /*model*/) const {
  const bool code = bot != nullptr && bot->AgentType == "code";
  const std::string_view runtime = code ? tools::kRuntimeCode : tools::kRuntimeAssistant;
  // MCP services are passed on only for an assistant bot; a code bot or a null bot gets an empty
  // list.
  const std::vector<std::string> enabled_mcp = bot != nullptr && !code ? bot->McpEffective : std::vector<std::string>{};
  const std::string security_level = TurnSecurityLevel(bot, cfg_->SecurityLevel);
  const std::string policy = PolicyMode();
  const std::string zone_text = userLocalTimeZoneForPrompt(*clock_, *zone_);

  std::string out = prompt::buildCorePrompt(userLocalDateForPrompt(*clock_, *zone_), zone_text);
  if (bot != nullptr) {
    out += prompt::buildBotContextPrompt(*bot);
    out += prompt::buildSpecialAssistantPrompt(*bot);
  } else {
    out += fmt::format("{}\n\n", prompt::kIdentityLine);
  }
  out += prompt::buildCommandToolRuntimePrompt(zone_text);
  out += buildToolsPrompt(runtime, enabled_mcp);
  out += prompt::buildGuardrailsPrompt();
  out += prompt::buildEvidenceProtocolPrompt();
  out += code ? prompt::buildCodeCommandSafetyPrompt(security_level) : prompt::buildCommandSafetyPrompt(security_level);
  out += prompt::buildOutputFormatPrompt(policy);
  out += prompt::buildProblemSolvingPrompt(policy);
  // A code bot gets neither section. Without a bot the global skills are still listed, but there
  // is no memory or bootstrap text to show.
  if (!code) {
    out += buildSkillsPrompt(bot);
    if (bot != nullptr) out += prompt::buildMemoryAndBootstrapPrompt(*bot);
  }
  return out;
}

std::string Agent::buildToolsPrompt(std::string_view runtime, const std::vector<std::string>& enabled_mcp) const {
  if (!tools_) return "";
  const std::vector<std::string> names = tools_->ListForRuntime(runtime, enabled_mcp);
  if (names.empty()) return "";
  std::string out = "## Available Tools\nYou can use the following tools by calling them via function calls.\n";
  if (runtime == tools::kRuntimeCode) {
    out += "This is a Code Agent runtime. Use repository tools for source-code inspection and edits; "
           "use verification only when it is relevant to the task risk.\n";
  }
  out += "\n";
  bool any_mcp = false;
  for (const std::string& name : names) {
    auto tool = tools_->Get(name);
    if (!tool) continue;  // removed since the listing
    fmt::format_to(std::back_inserter(out), "- **{}**: {}\n", name, tool->Description());
    // The boundary rules depend on the tools really listed, not on the enabled services: a service
    // that contributes no tool does not bring them in. One MCP tool is enough, and the rules are
    // added once.
    if (dynamic_cast<const tools::McpTool*>(tool.get()) != nullptr) any_mcp = true;
  }
  out += "\n";
  if (any_mcp) out += prompt::mcpToolBoundaryPrompt();
  return out;
}

std::string Agent::buildSkillsPrompt(const workspace::BotContext* bot) const {
  const auto global = Skills();
  const size_t global_count = global ? global->size() : 0;
  // A named empty list, so that both branches of the conditional are lvalues of one type and
  // bot_skills binds without a copy. It must live as long as that reference.
  const std::vector<workspace::BotSkill> no_skills;
  const std::vector<workspace::BotSkill>& bot_skills = bot != nullptr ? bot->Skills : no_skills;
  if (global_count == 0 && bot_skills.empty()) return "";

  std::string out = "## Available Skills\n";
  auto it = std::back_inserter(out);
  if (global) {
    for (const Skill& s : *global) fmt::format_to(it, "- **{}**: {}\n", s.Name, s.Description);
  }
  for (const workspace::BotSkill& s : bot_skills) {
    fmt::format_to(it, "- **{}**: {}\n", s.Name, s.Description.empty() ? "(no description)" : s.Description);
  }
  out +=
      "\nUse `skill_create` to define new skills, `skill_install` to download skills from external "
      "sources, `skill_list` to list installed skills and `skill_remove` to uninstall a skill.\n"
      "Skills live in the workspace `skills/` folder, each as `skills/<name>/SKILL.md`.\n\n";
  // Global skills appear by name and description only; full content below is for the bot's own
  // skills.
  if (bot_skills.empty()) return out;

  // A limit of 0 or less shows every skill in full.
  size_t shown = bot_skills.size();
  const int64_t limit = cfg_->SkillInlineMax;
  // The sign is tested first, so a negative limit is never cast to a huge unsigned number. With 5
  // skills a limit of 3 shows three and adds the note; a limit of 5 shows all without it.
  if (limit > 0 && static_cast<size_t>(limit) < bot_skills.size()) {
    shown = static_cast<size_t>(limit);
    fmt::format_to(it,
                   "**Note:** You have {} skills installed. Full content is shown for the first {} "
                   "below. For other skills, use `workspace_read` to read `skills/<name>/SKILL.md` "
                   "when needed.\n\n",
                   bot_skills.size(), limit);
  }
  for (size_t i = 0; i < shown; ++i) {
    const workspace::BotSkill& s = bot_skills[i];
    if (s.Content.empty()) continue;  // still counts as one of the shown skills
    fmt::format_to(it, "### Skill: {}\n{}\n\n", s.Name, s.Content);
  }
  return out;
}

}  // namespace kelvanto::agent
