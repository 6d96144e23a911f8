#pragma once
// A code bot's verification profile, "code_verification.json" in the bot folder: the commands
// repo_verify runs when the agent names none. The first automatic verification writes what
// it detected in the repository; from then on the file decides, so the user can edit,
// disable or replace the commands.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tools/code_task_port.h"

namespace kelvanto::tools {
// Beside the type, where argument-dependent lookup finds them.
void to_json(base::Json& j, const CodeVerificationCommand& c);
Status DecodeJson(const base::Json& j, CodeVerificationCommand& c, std::string_view path);
}  // namespace kelvanto::tools

namespace kelvanto::codestate {

inline constexpr std::string_view kVerificationProfileFile = "code_verification.json";

using VerificationCommand = tools::CodeVerificationCommand;

struct VerificationProfile {
  int64_t version = 0;
  std::vector<VerificationCommand> commands;
  int64_t updatedAt = 0;  // Unix ms
};

void to_json(base::Json& j, const VerificationProfile& p);

// The file's text decoded. Fails (kInvalid) on text that is not JSON or a field of the wrong
// type; "null" reads as an empty profile.
Result<VerificationProfile> ParseVerificationProfile(std::string_view text);

// The enabled commands whose command line is not blank, in file order and unchanged.
std::vector<VerificationCommand> UsableProfileCommands(const VerificationProfile& p);

}  // namespace kelvanto::codestate
