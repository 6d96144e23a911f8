/*
 * Resolves a bot identifier to a kind, the kind to a prompt file name, and that name to a text
 * embedded in the program. Two constant tables drive the first two steps, so a kind needs a row in
 * both before PromptByBotID can return its text. A lookup that misses at any step ends in nullopt.
 */
#include "specialassistants/specialassistants.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "generated/special_assistant_prompts.h"

namespace kelvanto::specialassistants {

namespace {

struct FixedAssistant {
  std::string_view id;
  std::string_view kind;
};

// In the order FixedIDs lists them.
constexpr std::array<FixedAssistant, 4> kFixedAssistants = {{
    {kScheduleAssistantID, kKindSchedule},
    {kPPTAssistantID, kKindPPT},
    {kOfficialAssistantID, kKindOfficial},
    {kCodeAssistantID, kKindCode},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPromptFiles = {{
    {kKindSchedule, "schedule.md"},
    {kKindPPT, "ppt.md"},
    {kKindOfficial, "official.md"},
    {kKindCode, "code.md"},
}};

}  // namespace

std::optional<SpecialAssistantKind> KindByBotID(std::string_view bot_id) {
  std::string_view id = base::TrimSpace(bot_id);
  for (const auto& a : kFixedAssistants) {
    if (a.id == id) return SpecialAssistantKind(a.kind);
  }
  return std::nullopt;
}

bool IsFixedAssistantID(std::string_view bot_id) { return KindByBotID(bot_id).has_value(); }

std::string ChosenSecurityLevel(std::string_view bot_id, std::string_view stored, bool set_by_user) {
  // Three conditions must hold together to drop the level: a fixed assistant with " open " not set
  // by the user gives "", while the same value on another bot comes back as stored, blanks
  // included.
  if (!set_by_user && base::TrimSpace(stored) == kShippedSecurityLevel && IsFixedAssistantID(bot_id)) return "";
  return std::string(stored);
}

std::vector<std::string> FixedIDs() {
  std::vector<std::string> ids;
  ids.reserve(kFixedAssistants.size());
  for (const auto& a : kFixedAssistants) ids.emplace_back(a.id);
  return ids;
}

std::optional<std::string_view> PromptFileByKind(std::string_view kind) {
  for (const auto& [k, file] : kPromptFiles) {
    // Exact comparison without trimming, unlike the identifier lookup: " code" finds nothing.
    if (k == kind) return file;
  }
  return std::nullopt;
}

std::optional<std::string> PromptByKind(std::string_view kind) {
  std::optional<std::string_view> file = PromptFileByKind(kind);
  if (!file) return std::nullopt;
  // For "code" this gives "prompts/2026-05-special-v1/code.md", which must equal the embedded
  // file's key.
  std::string path = "prompts/" + std::string(kPromptPackVersion) + "/" + std::string(*file);
  const EmbeddedFile* embedded = special_assistant_prompts_find(path);
  if (!embedded) return std::nullopt;
  std::string_view text = base::TrimSpace(embedded->data);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> PromptByBotID(std::string_view bot_id) {
  std::optional<SpecialAssistantKind> kind = KindByBotID(bot_id);
  if (!kind) return std::nullopt;
  return PromptByKind(*kind);
}

}  // namespace kelvanto::specialassistants
