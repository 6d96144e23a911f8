#pragma once
// Pieces of the system prompt that other parts of the agent also use: the policy mode, the
// cache hash logged with every request, and the date, zone and path forms the prompt shows.
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_time.h"
#include "agent/skills.h"
#include "base/time.h"
#include "workspace/bot_context.h"

namespace kelvanto::agent {

// Trimmed and lower-cased; "strict" and "tool_first" pass, everything else is "default".
std::string normalizePolicyMode(std::string_view mode);
// The first 8 bytes of the SHA-256 digest of the text, as 16 lower-case hex characters.
std::string systemPromptCacheHash(std::string_view prompt);
// The trimmed path; empty for a blank one. Paths are shown as they are on this system.
std::string displayPathForPrompt(std::string_view path);
// Today's date in the zone, "YYYY-MM-DD".
std::string userLocalDateForPrompt(const base::Clock& clock, const TimeZone& zone);
// "CST (UTC+08:00)": the zone's abbreviation (else its name, else "Local") and the offset.
std::string userLocalTimeZoneForPrompt(const base::Clock& clock, const TimeZone& zone);

// The section builders that need nothing from the agent. Each returns its section ending in a
// blank line, or "" when the section is left out.
namespace prompt {

inline constexpr std::string_view kIdentityLine = "You are Kelvanto, a helpful AI assistant.";

std::string buildCorePrompt(std::string_view local_date, std::string_view zone_text);
std::string buildBotContextPrompt(const workspace::BotContext& bot);
std::string buildCodeAgentContextPrompt(const workspace::BotContext& bot);
std::string buildAssistantBotContextPrompt(const workspace::BotContext& bot);
std::string buildSpecialAssistantPrompt(const workspace::BotContext& bot);
std::string buildCommandToolRuntimePrompt(std::string_view zone_text);
std::string buildGuardrailsPrompt();
std::string buildEvidenceProtocolPrompt();
std::string buildCommandSafetyPrompt(std::string_view security_level);
std::string buildCodeCommandSafetyPrompt(std::string_view security_level);
std::string buildOutputFormatPrompt(std::string_view policy_mode);
std::string buildProblemSolvingPrompt(std::string_view policy_mode);
std::string buildMemoryAndBootstrapPrompt(const workspace::BotContext& bot);
// The Chinese rules for MCP tools, added to the tool section when MCP tools are offered.
std::string mcpToolBoundaryPrompt();

}  // namespace prompt
}  // namespace kelvanto::agent
