#pragma once
// Test doubles for the application object: a shell that records what it is asked to do, a
// tray that records start and stop, and helpers to read the log file and the config file.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account_service.h"
#include "app/agent_service.h"
#include "app/app.h"
#include "app/bots_service.h"
#include "app/chat_service.h"
#include "app/chat_sessions_service.h"
#include "app/config_service.h"
#include "app/preview_service.h"
#include "app/process_service.h"
#include "app/small_services.h"
#include "app/user_session_service.h"
#include "app/window_service.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"
#include "platform/credential_store.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app::testing {

using base::Json;
namespace fs = std::filesystem;

// Long enough for any healthy run; only a broken build ever reaches it.
inline constexpr std::chrono::seconds kHangGuard{20};

class FakeShell : public Shell {
 public:
  void ShowWindow() override { Record("show"); }
  void UnminimiseWindow() override { Record("unminimise"); }
  void SetAlwaysOnTop(bool on) override { Record(on ? "top:on" : "top:off"); }
  void HideWindow() override { Record("hide"); }
  Status InfoDialog(std::string_view title, std::string_view message, std::string_view button) override {
    Record(fmt::format("dialog:{}|{}|{}", title, message, button));
    if (dialog_error) return std::unexpected(*dialog_error);
    return Ok();
  }
  Result<std::string> FolderDialog(std::string_view title, std::string_view start_dir) override {
    Record(fmt::format("folder:{}|{}", title, start_dir));
    if (dialog_error) return std::unexpected(*dialog_error);
    return folder_choice;
  }
  void Quit() override {
    Record("quit");
    if (on_quit) on_quit();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view call) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Waits until `call` was recorded n times; false when it never happens.
  bool WaitFor(std::string_view call, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }

  std::optional<Error> dialog_error;  // what the dialogs fail with
  std::string folder_choice;          // what the folder dialog answers ("" = cancelled)
  std::function<void()> on_quit;

 private:
  void Record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class FakeTray : public TrayController {
 public:
  void Start() override { ++starts; }
  void Stop(std::chrono::milliseconds wait) override {
    stop_waits.push_back(wait);
    if (on_stop) on_stop();
  }
  int starts = 0;
  std::vector<std::chrono::milliseconds> stop_waits;
  std::function<void()> on_stop;
};

// Hooks for tests: secrets in memory, show retries at once, and a forced-exit timer that
// never runs out while the App lives (tests of the fallback replace it).
inline AppHooks InstantHooks(std::shared_ptr<platform::MemoryCredentialBackend> creds) {
  AppHooks hooks;
  hooks.credentials = std::move(creds);
  hooks.show_retry_wait = [](std::stop_token, std::chrono::milliseconds) { return true; };
  hooks.force_exit_wait = [](std::stop_token stop, std::chrono::milliseconds) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return false;
  };
  hooks.exit_process = [](int code) { ADD_FAILURE() << "unexpected forced exit with code " << code; };
  return hooks;
}

// The current user's configuration file (sets the data folders up on first use).
inline fs::path ConfigFile() {
  auto path = config::EnsureSetup();
  EXPECT_TRUE(path) << path.error().text();
  return path ? *path : fs::path();
}

inline std::string ReadText(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

inline void WriteText(const fs::path& p, std::string_view text) {
  Status s = base::WriteFile(p, text);
  ASSERT_TRUE(s) << s.error().text();
}

// The records of today's log file of the current user, in order.
inline std::vector<Json> LogRecords() {
  std::vector<Json> out;
  auto user = config::DefaultUserUUID();
  if (!user) return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config::LogsPath(*user), ec)) {
    std::string text = ReadText(entry.path());
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (auto j = base::ParseJson(std::string_view(text).substr(start, nl - start))) out.push_back(*j);
      start = nl + 1;
    }
  }
  return out;
}

inline std::vector<std::string> LogMessages() {
  std::vector<std::string> out;
  for (const Json& r : LogRecords()) out.push_back(r.value("message", ""));
  return out;
}

// The first record of the log file with this message.
inline std::optional<Json> FindRecord(std::string_view message) {
  for (Json& r : LogRecords()) {
    if (r.value("message", "") == message) return std::move(r);
  }
  return std::nullopt;
}

}  // namespace kelvanto::app::testing
