/*
 * Chooses the verification commands for a code bot: those of its profile file when that file can
 * be decoded, else those detected in the repository. ResolveVerificationCommands reads the file,
 * passes its text through ParseVerificationProfile and filters the result with
 * UsableProfileCommands. When the file does not exist yet, it writes the detected commands there
 * through the to_json functions, for later calls to find. Read, decode and write failures do not
 * reach the caller; the source string tells which list was taken.
 */
#include "codestate/profile.h"

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "codestate/manager.h"

namespace kelvanto::tools {

using base::Json;

void to_json(Json& j, const CodeVerificationCommand& c) {
  j = Json::object();
  j["name"] = c.name;
  j["command"] = c.command;
  j["kind"] = c.kind;
  j["enabled"] = c.enabled;
  // Zero is left out, and a command read back without the key has a timeout of 0 again.
  if (c.timeout != 0) j["timeout"] = c.timeout;
}

Status DecodeJson(const Json& j, CodeVerificationCommand& c, std::string_view path) {
  // A command the file names without "enabled" is off, as a zero value would be.
  c.enabled = false;
  base::ObjectDecoder d(j, path);
  d.Field("name", c.name)
      .Field("command", c.command)
      .Field("kind", c.kind)
      .Field("enabled", c.enabled)
      .Field("timeout", c.timeout);
  return d.Done();
}

}  // namespace kelvanto::tools

namespace kelvanto::codestate {

using base::Json;

void to_json(Json& j, const VerificationProfile& p) {
  j = Json::object();
  j["version"] = p.version;
  Json commands = Json::array();
  for (const VerificationCommand& c : p.commands) commands.push_back(c);
  j["commands"] = std::move(commands);
  j["updatedAt"] = p.updatedAt;
}

Result<VerificationProfile> ParseVerificationProfile(std::string_view text) {
  auto parsed = base::ParseJson(text, base::kMaxInputDepth);
  // Syntax errors and wrong field types both come out as kInvalid with their text kept.
  if (!parsed) return std::unexpected(Error(parsed.error().text(), ErrorKind::kInvalid));
  VerificationProfile p;
  base::ObjectDecoder d(*parsed, "");
  d.Field("version", p.version).Field("commands", p.commands).Field("updatedAt", p.updatedAt);
  if (auto done = d.Done(); !done) return std::unexpected(Error(done.error().text(), ErrorKind::kInvalid));
  return p;
}

std::vector<VerificationCommand> UsableProfileCommands(const VerificationProfile& p) {
  std::vector<VerificationCommand> out;
  for (const VerificationCommand& c : p.commands) {
    if (c.enabled && !base::IsBlank(c.command)) out.push_back(c);
  }
  return out;
}

tools::ResolvedVerificationCommands Manager::ResolveVerificationCommands(const Context& ctx,
                                                                        std::vector<VerificationCommand> detected) {
  // Read and written outside mu_: two first verifications of one bot may both write, and
  // the last write wins.
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  if (!ref || ref->BotDir.empty()) return {std::move(detected), "detected"};
  const std::filesystem::path file = std::filesystem::path(ref->BotDir) / kVerificationProfileFile;
  auto text = base::ReadDataFile(file);
  if (text) {
    // A decoded profile wins even when none of its commands is usable: if they are all disabled,
    // the result is an empty list from "profile", not the detected commands.
    if (auto profile = ParseVerificationProfile(*text)) return {UsableProfileCommands(*profile), "profile"};
    // A damaged profile is the user's to mend; it is left as it is.
    return {std::move(detected), "detected"};
  }
  // Only an absent file is created; after another read error an existing one must not be
  // overwritten. An empty detection is not stored, since it would count as a profile without
  // commands from then on.
  if (!detected.empty() && is(text.error(), ErrorKind::kNotExist)) {
    // The profile takes a copy, because detected is still returned below.
    VerificationProfile profile{1, detected, nowMs()};
    base::Json j = profile;
    if (auto written = base::WriteFileAtomic(file, base::DumpJson(j, 2)); !written) {
      log::Warn().Err(written.error()).Str("file", file.string()).Msg("verification profile not written");
    }
  }
  return {std::move(detected), "detected"};
}

}  // namespace kelvanto::codestate
