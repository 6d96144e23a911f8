/*
 * Lets a test run the repository tools as if inside a code turn and then see what they reported.
 * CodeTurn builds a context that carries the code-mode flag, the repository path and, if given, a
 * ReadLog as the recorder. Tools running under that context report to the log, which keeps reads
 * and phases in call order and answers Ok to the other notifications without storing them.
 */
#pragma once
// Test helpers: a code turn's context over a repository, with a recorder collecting reads and
// the phases the tools report.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/code_task_port.h"
#include "base/context.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::repo::testutil {

class ReadLog final : public tools::CodeTaskRecorder {
 public:
  Status RecordGate(const Context&, std::string_view) override { return Ok(); }
  Status RecordFinal(const Context&) override { return Ok(); }
  Status BeginTurn(const Context&) override { return Ok(); }
  Status RecordStopped(const Context&) override { return Ok(); }
  // Adds one element per call, so a test can check both the number of calls and the paths of each.
  Status RecordRead(const Context&, const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu_);
    calls_.push_back(paths);
    return Ok();
  }
  Status RecordChange(const Context&, const std::vector<std::string>&) override { return Ok(); }
  Status EnsureCheckpoint(const Context&, const std::vector<std::string>&, std::string_view) override { return Ok(); }
  Status RecordPhase(const Context&, std::string_view phase, std::string_view status) override {
    std::lock_guard lock(mu_);
    phases_.emplace_back(phase, status);
    return Ok();
  }
  Status RecordVerification(const Context&, tools::CodeVerificationRun) override { return Ok(); }

  // Returns a copy made under the lock, so the caller can walk it while tools go on recording.
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // (phase, status) in the order reported.
  std::vector<std::pair<std::string, std::string>> Phases() const {
    std::lock_guard lock(mu_);
    return phases_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::pair<std::string, std::string>> phases_;
};

inline Context CodeTurn(const std::string& repo, std::shared_ptr<ReadLog> log = nullptr) {
  Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kCodeModeKey, true);
  ctx = workspace::WithCtxValue(ctx, workspace::kRepoPathKey, repo);
  if (log) ctx = tools::WithCodeTaskRecorder(ctx, log);
  return ctx;
}

}  // namespace kelvanto::tools::repo::testutil
