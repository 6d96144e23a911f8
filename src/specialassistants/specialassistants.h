#pragma once
// The four built-in special assistants: bots with fixed identifiers whose extra instructions
// come from prompt files embedded in the program. This is the one source of those identifiers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::specialassistants {

// "schedule", "ppt", "official" or "code".
using SpecialAssistantKind = std::string;
inline constexpr std::string_view kKindSchedule = "schedule";
inline constexpr std::string_view kKindPPT = "ppt";
inline constexpr std::string_view kKindOfficial = "official";
inline constexpr std::string_view kKindCode = "code";

// The version of the embedded prompt pack; also the folder that holds its files.
inline constexpr std::string_view kPromptPackVersion = "2026-05-special-v1";

// The fixed identifiers (UUID-shaped fixed texts).
inline constexpr std::string_view kScheduleAssistantID = "4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2";
inline constexpr std::string_view kPPTAssistantID = "3pptzsff-319c-40a3-834b-ee7009d6b0f5";
inline constexpr std::string_view kOfficialAssistantID = "8gzhzs24-69a6-4a30-afcc-c92fd52f31ab";
inline constexpr std::string_view kCodeAssistantID = "5dmzs38e-8d26-487d-9547-55ccf7286e08";

// The kind of a fixed assistant. The identifier is trimmed of white space and then compared
// case-sensitively; nullopt for any other identifier.
std::optional<SpecialAssistantKind> KindByBotID(std::string_view bot_id);
// True exactly when KindByBotID finds a kind.
bool IsFixedAssistantID(std::string_view bot_id);
// A new list of the four identifiers: schedule, ppt, official, code.
std::vector<std::string> FixedIDs();

// The security level a fixed assistant's profile is written with. The user never chose it.
inline constexpr std::string_view kShippedSecurityLevel = "open";

// The security level a bot's profile chooses for its turns ("" when it chooses none, and
// Settings' level applies). A fixed assistant's stored kShippedSecurityLevel counts only once
// the user set it in the bot editor (`set_by_user`); every other stored level is the bot's own.
std::string ChosenSecurityLevel(std::string_view bot_id, std::string_view stored, bool set_by_user);

// The prompt file name of a kind ("schedule.md", ...); nullopt for an unknown kind.
std::optional<std::string_view> PromptFileByKind(std::string_view kind);
// The trimmed embedded prompt of a kind; nullopt for an unknown kind or a missing or blank file.
std::optional<std::string> PromptByKind(std::string_view kind);
// The trimmed embedded prompt of a fixed assistant (identifier trimmed first); nullopt when the
// identifier is not one of the four or its prompt is missing or blank.
std::optional<std::string> PromptByBotID(std::string_view bot_id);

}  // namespace kelvanto::specialassistants
