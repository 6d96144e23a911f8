/*
 * Reads and changes the output folder and code-mode flag stored in a session's record. Reading and
 * updating share one path: check the ids, load the record under the session's lock, save it, copy
 * the two fields out, then leave the lock's scope before the disk and git are inspected. Switching
 * a branch builds on the read, which supplies the repository root and the branch list, and reads
 * once more for its result.
 */
#include "chat/output_folders.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/session_rules.h"

namespace kelvanto::chat {

using base::Json;

void to_json(Json& j, const SessionOutputState& s) {
  j = Json::object();
  j["outputPath"] = s.outputPath;
  j["codeMode"] = s.codeMode;
  j["exists"] = s.exists;
  if (s.git) j["git"] = *s.git;
}

// Fills in only what it finds: for a blank path or one that is no folder, exists and git stay as
// passed, so callers hand in a fresh state.
void OutputFolders::complete(const Context& ctx, SessionOutputState& s) const {
  std::string path(base::TrimSpace(s.outputPath));
  if (!path.empty() && IsDir(path)) {
    s.exists = true;
    s.git = InspectGitState(ctx, path);
  }
}

Result<SessionOutputState> OutputFolders::GetSessionOutputState(const Context& ctx, std::string_view bot_id,
                                                                std::string_view session_id) {
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  SessionOutputState state;
  {
    // Held from load to save, so that another change made under this lock cannot be overwritten
    // with older settings.
    std::lock_guard lock(sessions_.SessionLock(bot, session_id));
    Sessions::Loaded l = KV_TRY(sessions_.LoadForUpdate(bot_id, session_id));
    // A read can therefore write the file, but only when a default was filled in; updated_at is
    // left alone.
    if (EnsureSessionOutputDefaults(l.user, bot, &l.cfg)) KV_TRY(core_.SaveSession(l.dir, l.cfg));
    state.outputPath = l.cfg.outputPath;
    state.codeMode = l.cfg.codeMode;
  }
  complete(ctx, state);
  return state;
}

Result<SessionOutputState> OutputFolders::UpdateSessionOutputState(const Context& ctx, std::string_view bot_id,
                                                                   std::string_view session_id, std::string_view path,
                                                                   bool code_mode) {
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  SessionOutputState state;
  {
    std::lock_guard lock(sessions_.SessionLock(bot, session_id));
    Sessions::Loaded l = KV_TRY(sessions_.LoadForUpdate(bot_id, session_id));
    std::string target = base::TrimSpace(path).empty() ? DefaultSessionOutputPath(l.user, bot).string()
                                                       : std::string(path);
    auto normalized = NormalizeAbsoluteLocalPathInput(target);
    if (!normalized) return Wrap(normalized.error(), "resolve output path");
    // The folder is made before the record is touched, so a failure here leaves the stored
    // settings as they were.
    if (auto made = base::MkdirAll(*normalized); !made) return Wrap(made.error(), "create output path");
    l.cfg.outputPath = *normalized;
    l.cfg.codeMode = code_mode;
    l.cfg.updated_at = core_.NowText();
    KV_TRY(core_.SaveSession(l.dir, l.cfg));
    state.outputPath = l.cfg.outputPath;
    state.codeMode = l.cfg.codeMode;
  }
  complete(ctx, state);
  return state;
}

Result<SessionOutputState> OutputFolders::SwitchSessionOutputBranch(const Context& ctx, std::string_view bot_id,
                                                                    std::string_view session_id,
                                                                    std::string_view branch) {
  SessionOutputState state = KV_TRY(GetSessionOutputState(ctx, bot_id, session_id));
  std::string name(base::TrimSpace(branch));
  // The git state is absent when the folder does not exist, so that test must come before the
  // dereference.
  if (!state.git || !state.git->isRepo) return Err("output path is not a git repository");
  const auto& branches = state.git->branches;
  // Only an exact entry of the list reaches git: " main " is trimmed and matches "main", while
  // "Main" does not.
  if (std::find(branches.begin(), branches.end(), name) == branches.end()) {
    return Err("branch {} is not a local branch", base::Quote(name));
  }
  if (auto switched = RunGitCommand(ctx, state.git->root, {"switch", name}); !switched) {
    return Wrap(switched.error(), "switch branch");
  }
  // The state read above describes the repository before the switch, so it is read afresh.
  return GetSessionOutputState(ctx, bot_id, session_id);
}

}  // namespace kelvanto::chat
