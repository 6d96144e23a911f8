#pragma once
// Helpers for the tests of the command tools: waiting on conditions with a bound, and the
// pids a test command prints.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvanto::tools::system::testutil {

// Polls `done` until it holds or `bound` passed; the bound only turns a hang into a failure.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The whole numbers in a text, in order.
inline std::vector<pid_t> PidsIn(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(word));
  }
  return out;
}

}  // namespace kelvanto::tools::system::testutil
