#include "agent/tool_batch.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace kelvanto::agent {

namespace {

// Shared by the caller and the workers; a worker left behind after a cancel keeps it alive.
struct Batch {
  std::mutex mu;
  std::condition_variable_any changed;
  std::vector<ToolJob> jobs;  // not resized once the workers run
  std::vector<ToolOutcome> outcomes;
  size_t next = 0;      // the next job to start
  size_t finished = 0;  // jobs whose outcome is in
  size_t workers = 0;   // workers not yet out of their loop
};

ToolOutcome Outcome(Result<Json> r) {
  ToolOutcome out;
  if (r) {
    out.result = std::move(*r);
  } else {
    out.err = std::move(r).error();
  }
  out.text = toolResultText(out.result, out.err ? &*out.err : nullptr);
  return out;
}

void Work(const std::shared_ptr<Batch>& b, const Context& ctx, const ToolRunner& run) {
  for (;;) {
    size_t i = 0;
    {
      std::lock_guard lock(b->mu);
      if (b->next == b->jobs.size() || ctx.Done()) {
        --b->workers;
        b->changed.notify_all();
        return;
      }
      i = b->next++;
    }
    Result<Json> r = Err("tool failed");
    try {
      r = run(ctx, b->jobs[i].name, b->jobs[i].args);
    } catch (const std::exception& e) {
      // A tool must not take the process down with it; the model sees the failure.
      r = std::unexpected(Error(e.what()));
    }
    ToolOutcome out = Outcome(std::move(r));
    std::lock_guard lock(b->mu);
    b->outcomes[i] = std::move(out);
    ++b->finished;
    b->changed.notify_all();
  }
}

}  // namespace

std::string toolResultText(const Json& result, const Error* err) {
  if (err != nullptr) return "Error: " + err->text();
  std::string text = base::DumpJson(result);
  return text.empty() ? "null" : text;
}

Result<std::vector<ToolOutcome>> runToolBatch(const Context& ctx, std::vector<ToolJob> jobs, ToolRunner run,
                                              size_t workers, std::chrono::milliseconds grace) {
  const size_t n = jobs.size();
  if (n == 0) return std::vector<ToolOutcome>{};
  auto b = std::make_shared<Batch>();
  b->jobs = std::move(jobs);
  b->outcomes.resize(n);
  const size_t count = std::min(std::max<size_t>(workers, 1), n);
  b->workers = count;

  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) threads.emplace_back([b, ctx, run] { Work(b, ctx, run); });

  bool all_done = false;
  {
    std::unique_lock lock(b->mu);
    const std::stop_token token = ctx.StopToken();
    const auto deadline = ctx.Deadline();
    const auto done = [&b, n] { return b->finished == n; };
    while (!done() && !ctx.Done()) {
      if (deadline) {
        b->changed.wait_until(lock, token, *deadline, done);
      } else {
        b->changed.wait(lock, token, done);
      }
    }
    all_done = done();
    if (!all_done) {
      // Cancelled: no new job starts; give the running ones a moment to notice.
      b->changed.wait_for(lock, grace, [&b] { return b->workers == 0; });
    }
  }
  const bool workers_out = [&b] {
    std::lock_guard lock(b->mu);
    return b->workers == 0;
  }();
  for (std::thread& t : threads) {
    if (all_done || workers_out) {
      t.join();
    } else {
      t.detach();  // holds `b` and the runner: safe to finish after the turn
    }
  }
  if (!all_done) return std::unexpected(ctx.Err().error());
  return std::move(b->outcomes);
}

}  // namespace kelvanto::agent
