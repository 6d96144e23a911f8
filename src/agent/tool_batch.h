#pragma once
// Running the tool calls of one model response: on a small, bounded set of worker threads,
// results kept in call order, and a prompt way out when the turn is cancelled.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvanto::agent {

using base::Json;

// Workers one response's calls share: a response with fifty calls still starts only these.
inline constexpr size_t kToolWorkers = 8;
// How long a cancelled turn waits for tools that are still running before it leaves them.
inline constexpr std::chrono::milliseconds kToolCancelGrace{1000};

struct ToolJob {
  std::string name;
  Json args;
};

// What one call gave: its result or its error, and the text the model is shown.
struct ToolOutcome {
  Json result;
  std::optional<Error> err;
  std::string text;
};

// "Error: " and the error's text on failure, else the result as JSON ("null" for nothing).
std::string toolResultText(const Json& result, const Error* err);

// Runs one call. Must be safe to call from several threads at once, and must keep alive
// whatever it uses (a call abandoned after a cancel may finish after the turn has ended).
using ToolRunner = std::function<Result<Json>(const Context& ctx, const std::string& name, const Json& args)>;

// Runs the jobs on at most `workers` threads (one per job when there are fewer) and returns
// their outcomes in job order once all have finished. When `ctx` ends first, jobs not yet
// started never start, the running ones are waited for at most `grace`, and the context's
// error is returned; a job still running then is left to finish on its own thread, its
// outcome dropped.
Result<std::vector<ToolOutcome>> runToolBatch(const Context& ctx, std::vector<ToolJob> jobs, ToolRunner run,
                                              size_t workers = kToolWorkers,
                                              std::chrono::milliseconds grace = kToolCancelGrace);

}  // namespace kelvanto::agent
