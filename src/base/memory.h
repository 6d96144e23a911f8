#pragma once
// How the process's allocator keeps memory it no longer uses. A desktop program runs for
// days with bursts of work (a turn reads and writes a whole session, builds a large request,
// parses a stream, hands megabytes of history to the page) spread over several threads;
// without these measures each burst leaves its freed memory inside the allocator and the
// resident size only grows.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvanto::base {

// Few arenas, and large blocks always taken straight from the system (so they go back to it
// when freed). Call once at start, before other threads run.
void TuneAllocator();

// Hands freed memory back once work has been quiet for a moment: Note() marks work, and
// `quiet` after the last note a background thread releases what the allocator holds free.
// One is made by the program and installed for the process; without one NoteWork() does
// nothing.
class MemoryRelief {
 public:
  explicit MemoryRelief(std::chrono::milliseconds quiet = std::chrono::seconds(2));
  // Uninstalls itself and stops the thread.
  ~MemoryRelief();
  MemoryRelief(const MemoryRelief&) = delete;
  MemoryRelief& operator=(const MemoryRelief&) = delete;

  void Install();
  void Note();
  // Releases done so far (for tests).
  int releases() const;

  // Notes work on the installed relief, if any. Safe from any thread.
  static void NoteWork();

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  int releases_ = 0;
  std::jthread thread_;
};

}  // namespace kelvanto::base
