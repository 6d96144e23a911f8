#pragma once
// The records of a code task as they lie on disk: the session's "state.json" and each
// checkpoint's "manifest.json". Keys are written in a fixed order, empty optional fields left
// out; decoding goes over a record that already holds its defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/code_task_port.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvanto::codestate {

// The task a recorder or bound method acts on; complete with bot, session, session folder
// and repository. Made by the chat layer, carried on a turn's context.
using SessionRef = tools::CodeTaskSessionRef;
using VerificationRun = tools::CodeVerificationRun;

struct CheckpointFile {
  std::string path;         // repository-relative, forward slashes
  std::string snapshotRel;  // the copy below "files"; empty for a missing file
  bool missing = false;
  int64_t mode = 0;  // permission bits
  int64_t size = 0;
  int64_t snapshotTime = 0;  // Unix ms
};

struct CodeCheckpoint {
  std::string id;    // "cp-<Unix ns>"
  std::string type;  // "auto" or "before_restore"
  std::string reason;
  std::string repoPath;  // absolute repository path at creation
  int64_t createdAt = 0;  // Unix ms
  std::vector<CheckpointFile> files;
};

struct CodeTaskState {
  std::string botID;
  std::string sessionID;
  std::string repoPath;
  std::string status = "idle";
  std::string currentPhase;
  std::vector<std::string> plan;
  std::vector<std::string> readFiles;
  std::vector<std::string> changedFiles;
  std::vector<VerificationRun> verificationRuns;
  std::vector<CodeCheckpoint> checkpoints;
  std::vector<std::string> risks;
  std::vector<std::string> blockers;
  std::string lastGate;
  int64_t updatedAt = 0;
  std::string currentTurnID;
  std::string currentCheckpointID;
  std::optional<VerificationRun> lastVerification;
  std::optional<CodeCheckpoint> lastCheckpoint;
};

void to_json(base::Json& j, const CheckpointFile& f);
void to_json(base::Json& j, const CodeCheckpoint& c);
void to_json(base::Json& j, const CodeTaskState& s);
base::Json VerificationRunJson(const VerificationRun& r);

Status DecodeJson(const base::Json& j, CheckpointFile& f, std::string_view path);
Status DecodeJson(const base::Json& j, CodeCheckpoint& c, std::string_view path);
Status DecodeJson(const base::Json& j, CodeTaskState& s, std::string_view path);
Status DecodeVerificationRun(const base::Json& j, VerificationRun& r, std::string_view path);

// File text over `into` (which holds the defaults). An error (kInvalid) for text that is not
// JSON, not an object, or has a field of the wrong type; `into` is then unspecified.
Status ParseState(std::string_view text, CodeTaskState& into);
Result<CodeCheckpoint> ParseManifest(std::string_view text);

}  // namespace kelvanto::codestate
