#pragma once
// The window's observer in the test build of the program (kelvanto-testable): off unless
// KELVANTO_TEST_REPORT names a file (or FIFO); then each fact is appended to it as one JSON
// line {"fact": name, ...}: "load-finished", "first-call", "startup-done", "window",
// "dialog", "tray-listening", "shutdown". KELVANTO_TEST_PROBE may name a script run in the page after it
// loaded; what it posts to the handler "kelvantoTest" is reported as the fact "page",
// except {"emit": {"event", "payload"}}, which the application's event hub emits.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "rpc/events.h"
#include "shell/shell_observer.h"

namespace kelvanto::shell {

inline constexpr const char* kTestReportEnv = "KELVANTO_TEST_REPORT";
inline constexpr const char* kTestProbeEnv = "KELVANTO_TEST_PROBE";

class TestReport final : public ShellObserver {
 public:
  // Reads both variables.
  TestReport();
  ~TestReport() override;
  TestReport(const TestReport&) = delete;
  TestReport& operator=(const TestReport&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Where a probe's emit requests go; may be set once the application exists.
  void SetEvents(rpc::EventHub* events) { events_.store(events); }

  void LoadFinished(std::string_view uri) override;
  void FirstCall(std::string_view method) override;
  void StartupDone() override;
  void WindowVisible(bool visible) override;
  void Dialog(const DialogFact& fact) override;
  void TrayMenuListening() override { Write("tray-listening"); }
  void Shutdown() override;
  std::string ProbeScript() override { return probe_; }
  void ProbeMessage(std::string_view text) override;
  bool PageConsole() override { return enabled(); }

  // Adds "fact": name to the fields and writes the line; nothing when disabled.
  void Write(std::string_view fact, base::Json fields = base::Json::object());

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string probe_;
  std::atomic<rpc::EventHub*> events_{nullptr};
};

}  // namespace kelvanto::shell
