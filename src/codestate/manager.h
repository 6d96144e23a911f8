#pragma once
// The code task of each chat session of a code bot: what the agent read and changed in the
// repository during the current turn, its verification runs and final-gate reason (the
// session's "code-agent/state.json"), and the file checkpoints the user can restore
// ("code-agent/checkpoints/cp-<ns>/", one manifest.json and a files/ copy each).
//
//   auto tasks = std::make_shared<codestate::Manager>();        // one per application
//   tasks->SetOnChange([](const SessionRef& ref, const CodeTaskState& s) { ... });
//   ctx = tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(ctx, tasks), ref);
//   KV_TRY(tools::ensureCodeCheckpoint(ctx, {"src/a.cpp"}, "repo_write"));  // before the change
//   tools::recordCodeChange(ctx, {"src/a.cpp"});                    // then, before writing
//
// Nothing is cached: every operation reads the files afresh and writes state.json whole
// (atomically), so the disk is the only truth. Recorders called through a context without a
// complete session reference do nothing and report no error.
//
// Threads: safe from any thread. One lock serialises every load-modify-save of every
// session; the change hook runs after it is released, on the caller's thread, and may call
// back into the Manager. SetOnChange is called before the Manager is shared.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/code_task_port.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "codestate/state.h"

namespace kelvanto::codestate {

inline constexpr int kDefaultMaxCheckpoints = 20;
inline constexpr size_t kMaxVerificationRuns = 20;
// The largest file the code tools change: each change copies the file into a checkpoint
// first, and larger copies would fill the disk.
inline constexpr int64_t kMaxCheckpointFileBytes = int64_t{256} << 20;

// Refuses a file above kMaxCheckpointFileBytes with an error (ErrorKind::kTooLarge) that names
// it, its size and the bound.
Status CheckCheckpointSize(int64_t size, std::string_view path);

inline constexpr std::string_view kStatusInterrupted = "interrupted";

// Removes the copies a checkpoint was making when its process ended (in the session's staging
// folder). For start-up, before any turn runs.
void RemoveStagingLeftovers(const std::filesystem::path& session_dir);

class Manager final : public tools::CodeTaskRecorder {
 public:
  using ChangeHook = std::function<void(const SessionRef&, const CodeTaskState&)>;

  // `max_checkpoints` <= 0 means 20; `clock` (null: the system clock) must outlive this.
  explicit Manager(int max_checkpoints = kDefaultMaxCheckpoints, const base::Clock* clock = nullptr);

  void SetOnChange(ChangeHook hook) { onChange_ = std::move(hook); }
  int MaxCheckpoints() const { return maxCheckpoints_; }

  // The session's state as loaded (not saved); creates the empty "code-agent" folder.
  Result<CodeTaskState> GetState(const SessionRef& ref);

  // ---- recorders (the reference comes from the context) ----
  Status BeginTurn(const Context& ctx) override;
  Status RecordRead(const Context& ctx, const std::vector<std::string>& paths) override;
  Status RecordChange(const Context& ctx, const std::vector<std::string>& paths) override;
  Status RecordVerification(const Context& ctx, VerificationRun run) override;
  // A blank reason changes nothing.
  Status RecordGate(const Context& ctx, std::string_view reason) override;
  Status RecordFinal(const Context& ctx) override;
  // "stopped", unless a later turn has begun since or this one already ended as "done".
  Status RecordStopped(const Context& ctx) override;
  // Sets the non-blank ones; both blank changes (and saves) nothing.
  Status RecordPhase(const Context& ctx, std::string_view phase, std::string_view status) override;
  // A turn that a crash or a kill cut off, found at the next start: "interrupted" with no
  // phase, unless the task had ended ("done", "stopped") or none ran ("idle", blank).
  Status RecordInterrupted(const SessionRef& ref);

  // ---- the bot's verification profile (profile.h) ----
  // The profile's usable commands ("profile"; possibly none) when it reads; otherwise the
  // detected ones ("detected"), written as the first profile when there is none yet and
  // detection found some. Never fails; without a complete reference or a bot folder: the
  // detected commands.
  tools::ResolvedVerificationCommands ResolveVerificationCommands(
      const Context& ctx, std::vector<tools::CodeVerificationCommand> detected) override;

  // ---- checkpoints ----
  // Snapshots the files into the turn's checkpoint before `reason` (a tool name) changes
  // them; the first snapshot of a file in a checkpoint wins. The copies are made before the
  // lock is taken and keep the holes of sparse files. Errors: the path check's, "cannot
  // checkpoint directory: %s", CheckCheckpointSize's, copy failures (then nothing is saved).
  Status EnsureCheckpoint(const Context& ctx, const std::vector<std::string>& paths,
                          std::string_view reason) override;
  // Oldest first.
  Result<std::vector<CodeCheckpoint>> ListCheckpoints(const SessionRef& ref);
  // True also for an identifier that is not there. "checkpointID is required"; an identifier
  // that is not one plain folder name is refused before anything is touched.
  Result<bool> DeleteCheckpoint(const SessionRef& ref, std::string_view checkpoint_id);
  // Writes the checkpoint's files back (after snapshotting their present content into a
  // "before_restore" checkpoint) and returns the state after it. "checkpoint repo path
  // mismatch: %s != %s" when the repository moved.
  Result<CodeTaskState> RestoreCheckpoint(const SessionRef& ref, std::string_view checkpoint_id);

 private:
  struct Loaded {
    CodeTaskState state;
    bool broken = false;  // state.json could not be decoded; kept beside at the next save
  };
  using Change = std::function<bool(CodeTaskState&)>;  // false: nothing to save

  int64_t nowMs() const;
  Result<Loaded> load(const SessionRef& ref);
  Status save(const SessionRef& ref, Loaded& loaded);
  // Check, lock, load, change, save, unlock, notify.
  Status record(const Context& ctx, const Change& change);
  void notify(const SessionRef& ref);

  // A regular file's copy made before the lock (checkpoints.cpp).
  struct StagedCopy {
    std::filesystem::path path;  // in StagingDir; empty once moved into a checkpoint
    uint32_t mode = 0;
    int64_t size = 0;
  };

  // Copies a regular file into StagingDir without the lock; nullopt for anything else (a link,
  // a missing file, a folder), which the snapshot under the lock records or refuses.
  static Result<std::optional<StagedCopy>> stage(const SessionRef& ref, std::string_view path);

  // Checkpoint helpers (checkpoints.cpp), called under mu_.
  Result<std::vector<CodeCheckpoint>> scanCheckpoints(const SessionRef& ref);
  std::string newCheckpointID();
  CodeCheckpoint newCheckpoint(const SessionRef& ref, std::string type, std::string reason);
  // The checkpoint the turn of `ref` made already, when it is still there.
  std::optional<CodeCheckpoint> turnCheckpoint(const SessionRef& ref, const CodeTaskState& s);
  // `staged`: the file's copy made before the lock, moved into the checkpoint when the file is
  // still a regular file; without one a regular file is copied here.
  Result<CheckpointFile> snapshot(const SessionRef& ref, const CodeCheckpoint& cp, std::string_view path,
                                  StagedCopy* staged = nullptr);
  Status writeManifest(const SessionRef& ref, const CodeCheckpoint& cp);
  void putCheckpoint(const SessionRef& ref, CodeTaskState& s, const CodeCheckpoint& cp, std::string_view keep = {});
  Status restoreFile(const SessionRef& ref, const std::string& cp_id, const CheckpointFile& f);

  const int maxCheckpoints_;
  const base::Clock& clock_;
  ChangeHook onChange_;
  std::mutex mu_;
  int64_t lastCheckpointNs_ = 0;  // guarded by mu_; keeps identifiers unique
};

}  // namespace kelvanto::codestate
