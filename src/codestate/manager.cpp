/*
 * Keeps a session's task state on disk by loading it, changing it in memory and writing it back
 * under one mutex. Most recorders pass a lambda to record(), which runs that sequence; the gate
 * and interruption recorders spell it out themselves. The change hook follows only after the lock
 * is released, because notify() goes through GetState(), which takes the same non-recursive mutex.
 * The status strings written by one recorder steer others: "done", for example, stops a later stop
 * or interruption from replacing it.
 */
#include "codestate/manager.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "codestate/layout.h"
#include "codestate/paths.h"

namespace kelvanto::codestate {

namespace fs = std::filesystem;

Manager::Manager(int max_checkpoints, const base::Clock* clock)
    : maxCheckpoints_(max_checkpoints > 0 ? max_checkpoints : kDefaultMaxCheckpoints),
      clock_(clock ? *clock : base::SystemClock()) {}

int64_t Manager::nowMs() const { return base::UnixMilli(clock_.Now()); }

// Callers hold mu_. A missing or undecodable state.json still yields a usable state, filled from
// the reference.
Result<Manager::Loaded> Manager::load(const SessionRef& ref) {
  KV_TRY(base::MkdirAll(CodeAgentDir(ref)));
  Loaded out;
  CodeTaskState& s = out.state;
  s.botID = ref.BotID;
  s.sessionID = ref.SessionID;
  s.repoPath = ref.RepoPath;
  s.updatedAt = nowMs();
  auto text = base::ReadDataFile(StateFile(ref));
  // Only a missing file counts as a fresh start. Any other read error ends the operation here,
  // before save() could replace a file nobody managed to read.
  if (!text && !is(text.error(), ErrorKind::kNotExist)) return std::unexpected(text.error());
  if (text) {
    // Parsing works on a copy, so a parse that fails halfway leaves no partial fields in s.
    CodeTaskState decoded = s;
    if (auto parsed = ParseState(*text, decoded); parsed) {
      s = std::move(decoded);
    } else {
      out.broken = true;
      log::Warn().Err(parsed.error()).Str("botID", ref.BotID).Str("sessionID", ref.SessionID)
          .Msg("code task state unreadable; starting afresh");
    }
  }
  // Decoding may have overwritten these, so the caller's reference is put back and wins over what
  // the file says.
  s.botID = ref.BotID;
  s.sessionID = ref.SessionID;
  s.repoPath = ref.RepoPath;
  // The list comes from the checkpoint folders, not from the JSON; a failed scan gives an empty
  // list rather than a failed load.
  auto scanned = scanCheckpoints(ref);
  s.checkpoints = scanned ? std::move(*scanned) : std::vector<CodeCheckpoint>{};
  if (!s.checkpoints.empty()) s.lastCheckpoint = s.checkpoints.back();
  return out;
}

Status Manager::save(const SessionRef& ref, Loaded& loaded) {
  loaded.state.updatedAt = nowMs();
  KV_TRY(base::MkdirAll(CodeAgentDir(ref)));
  const fs::path file = StateFile(ref);
  if (loaded.broken) {
    // The damaged file may hold the only record of earlier work: keep it beside the new one.
    fs::path kept = file;
    kept += ".broken-" + std::to_string(nowMs());
    std::error_code ec;
    fs::rename(file, kept, ec);
    // A file that has vanished leaves nothing to keep. Any other rename failure returns before the
    // write below, which would destroy the damaged file.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(base::ErrnoError("rename", file, ec.value()));
    if (!ec) log::Warn().Str("file", kept.string()).Msg("unreadable code task state kept");
    // Cleared so that a second save of the same Loaded does not move the good file aside.
    loaded.broken = false;
  }
  base::Json j = loaded.state;
  return base::WriteFileAtomic(file, base::DumpJson(j, 2));
}

Result<CodeTaskState> Manager::GetState(const SessionRef& ref) {
  std::lock_guard lock(mu_);
  Loaded loaded = KV_TRY(load(ref));
  return std::move(loaded.state);
}

// Reloads instead of passing on the saved state, so when two threads save in quick succession both
// calls may deliver the later state. If the reload fails the hook is skipped, as the change itself
// is already saved.
void Manager::notify(const SessionRef& ref) {
  if (!onChange_) return;
  auto state = GetState(ref);
  if (!state) return;
  onChange_(ref, *state);
}

Status Manager::record(const Context& ctx, const Change& change) {
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  if (!ref) return Ok();
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(*ref));
    // A change that returns false ends here: no write and no notification.
    if (!change(loaded.state)) return Ok();
    KV_TRY(save(*ref, loaded));
  }
  notify(*ref);
  return Ok();
}

// Clears what belongs to one turn; verificationRuns and the checkpoint list carry over.
Status Manager::BeginTurn(const Context& ctx) {
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  const std::string turn = ref ? ref->TurnID : "";
  return record(ctx, [&](CodeTaskState& s) {
    s.status = "working";
    s.currentPhase.clear();
    s.plan.clear();
    s.readFiles.clear();
    s.changedFiles.clear();
    s.risks.clear();
    s.blockers.clear();
    s.lastGate.clear();
    s.currentCheckpointID.clear();
    s.lastVerification.reset();
    // RecordStopped() compares against this to tell whether its turn is still the current one.
    s.currentTurnID = turn;
    return true;
  });
}

// Rejected paths are dropped without an error, and the state is saved even if none remain.
// "./src//a.cpp" and "src\a.cpp" both become "src/a.cpp" and are listed once; "../b" is dropped.
Status Manager::RecordRead(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> clean = CleanPaths(paths);
  return record(ctx, [&](CodeTaskState& s) {
    s.status = "working";
    s.currentPhase = "reading";
    s.lastGate.clear();
    s.readFiles = UnionPaths(s.readFiles, clean);
    return true;
  });
}

Status Manager::RecordChange(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> clean = CleanPaths(paths);
  return record(ctx, [&](CodeTaskState& s) {
    s.status = "changed";
    s.currentPhase = "editing";
    s.lastGate.clear();
    s.changedFiles = UnionPaths(s.changedFiles, clean);
    return true;
  });
}

Status Manager::RecordVerification(const Context& ctx, VerificationRun run) {
  if (run.id.empty()) run.id = "verify-" + std::to_string(base::UnixNano(clock_.Now()));
  if (run.createdAt == 0) run.createdAt = nowMs();
  return record(ctx, [&](CodeTaskState& s) {
    s.status = run.passed ? "verified" : "verification_failed";
    s.currentPhase = run.passed ? "done" : "blocked";
    s.verificationRuns.push_back(run);
    // The new run is appended first, then the oldest go: with 20 stored, the 21st pushes out one.
    // The newest therefore survives and is what back() returns below.
    if (s.verificationRuns.size() > kMaxVerificationRuns) {
      s.verificationRuns.erase(s.verificationRuns.begin(),
                               s.verificationRuns.end() - static_cast<std::ptrdiff_t>(kMaxVerificationRuns));
    }
    s.lastVerification = s.verificationRuns.back();
    s.lastGate.clear();
    return true;
  });
}

// Does not use record(), because the log line needs values from the loaded state, copied out
// before the lock is released.
Status Manager::RecordGate(const Context& ctx, std::string_view reason) {
  const std::string why(base::TrimSpace(reason));
  if (why.empty()) return Ok();
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  if (!ref) return Ok();
  size_t changed = 0;
  std::string checkpoint;
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(*ref));
    CodeTaskState& s = loaded.state;
    s.status = "gated";
    s.currentPhase = "blocked";
    s.lastGate = why;
    changed = s.changedFiles.size();
    checkpoint = s.currentCheckpointID;
    KV_TRY(save(*ref, loaded));
  }
  log::Warn()
      .Str("botID", ref->BotID)
      .Str("sessionID", ref->SessionID)
      .Str("tool", "final_answer")
      .Int("changedFiles", static_cast<int64_t>(changed))
      .Str("checkpointID", checkpoint)
      .Str("reason", why)
      .Msg("code final gate requested");
  notify(*ref);
  return Ok();
}

Status Manager::RecordFinal(const Context& ctx) {
  return record(ctx, [](CodeTaskState& s) {
    s.status = "done";
    s.currentPhase = "done";
    s.lastGate.clear();
    return true;
  });
}

Status Manager::RecordStopped(const Context& ctx) {
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  const std::string turn = ref ? ref->TurnID : "";
  // If turn 1 stops after turn 2 began, the identifiers differ and turn 2's state stays untouched.
  return record(ctx, [&](CodeTaskState& s) {
    // A replaced turn ends after its successor began: the task is the successor's by then.
    if (turn.empty() || s.currentTurnID != turn || s.status == "done") return false;
    s.status = "stopped";
    s.currentPhase.clear();
    return true;
  });
}

// Any text is accepted, and unlike the read and change recorders this leaves lastGate as it is.
Status Manager::RecordPhase(const Context& ctx, std::string_view phase, std::string_view status) {
  const std::string p(base::TrimSpace(phase));
  const std::string st(base::TrimSpace(status));
  if (p.empty() && st.empty()) return Ok();
  return record(ctx, [&](CodeTaskState& s) {
    if (!st.empty()) s.status = st;
    if (!p.empty()) s.currentPhase = p;
    return true;
  });
}

Status Manager::RecordInterrupted(const SessionRef& ref) {
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(ref));
    CodeTaskState& s = loaded.state;
    // Statuses such as "working", "gated" or "verified" pass this test and become interrupted. A
    // repeated call finds that status already set and neither saves nor notifies.
    if (s.status.empty() || s.status == "idle" || s.status == "done" || s.status == "stopped" ||
        s.status == kStatusInterrupted) {
      return Ok();
    }
    s.status = std::string(kStatusInterrupted);
    s.currentPhase.clear();
    KV_TRY(save(ref, loaded));
  }
  notify(ref);
  return Ok();
}

// StagingDir() needs only SessionDir, so the other fields stay unset. A folder that does not exist
// is no error for remove_all, and a failed removal is only logged.
void RemoveStagingLeftovers(const std::filesystem::path& session_dir) {
  SessionRef ref;
  ref.SessionDir = session_dir.string();
  std::error_code ec;
  std::filesystem::remove_all(StagingDir(ref), ec);
  if (ec) log::Warn().Str("path", StagingDir(ref).string()).Str("error", ec.message()).Msg("checkpoint staging not removed");
}

}  // namespace kelvanto::codestate
