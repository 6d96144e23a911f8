#pragma once
// The worker pool of one translation task (internal to the reading aids).
#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::ingest {

// Runs work(position, ctx) for the positions 0..n-1, handed out in order to at most
// `workers` threads, each position to the next free one. The first error a work returns is
// the result: it cancels the context the others run under (their errors are dropped) and
// ends the hand-out. When the task's own context ends before every position was handed out,
// its error is the result.
Status runTranslationPool(const Context& task_ctx, size_t n, int workers,
                          const std::function<Status(size_t position, const Context& ctx)>& work);

}  // namespace kelvanto::ingest
