#pragma once
// Facts the window reports for end-to-end tests and the start-up benchmark. Off unless
// KELVANTO_TEST_REPORT names a file (or FIFO): then each fact is appended to it as one JSON
// line {"fact": name, ...}. KELVANTO_TEST_PROBE may name a script run in the page after it
// loaded; what it posts to the handler "kelvantoTest" is reported as the fact "page", except
// {"emit": {"event", "payload"}}, which the application's event hub emits.
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kelvanto::shell {

inline constexpr const char* kTestReportEnv = "KELVANTO_TEST_REPORT";
inline constexpr const char* kTestProbeEnv = "KELVANTO_TEST_PROBE";
inline constexpr std::string_view kTestProbeHandler = "kelvantoTest";

class TestReport {
 public:
  // Opens the file named by KELVANTO_TEST_REPORT; disabled when it is unset or empty.
  TestReport();
  ~TestReport();
  TestReport(const TestReport&) = delete;
  TestReport& operator=(const TestReport&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Adds "fact": name to the fields and writes the line; nothing when disabled.
  void Write(std::string_view fact, base::Json fields = base::Json::object());

 private:
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace kelvanto::shell
