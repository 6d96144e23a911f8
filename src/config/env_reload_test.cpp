// Threads start children while the configuration is reloaded with changing ".env" files: the
// environment snapshot is swapped under them, never written in place, and every child started
// after a reload returned sees that reload's values.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "config/file.h"
#include "config/paths.h"
#include "executil/executil.h"
#include "tests/support/temp_home.h"

namespace kelvanto::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kGenerations = 12;
constexpr int kSpawners = 4;

// "<KV_RELOAD_VALUE>|<KV_RELOAD_FIXED>" as a child given no environment sees them.
Result<std::string> ChildSees() {
  executil::Cmd cmd = executil::Command(
      "sh", {"-c", R"(printf '%s|%s' "${KV_RELOAD_VALUE-unset}" "${KV_RELOAD_FIXED-unset}")"});
  return cmd.Output();
}

// The generation a child reported ("v7|process" -> 7), or -1 for anything else.
int GenerationOf(const std::string& seen) {
  if (!seen.starts_with('v') || !seen.ends_with("|process")) return -1;
  std::string digits = seen.substr(1, seen.size() - 1 - std::string_view("|process").size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

class EnvReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = EnsureSetup();
    ASSERT_TRUE(config.has_value()) << config.error().text();
    config_ = *config;
    user_env_ = UserDir(DefaultUserUUID().value()) / ".env";
  }
  // Written whole, so a reload never reads half a file.
  void WriteGeneration(int g) {
    ASSERT_TRUE(base::WriteFileAtomic(
        user_env_, fmt::format("KV_RELOAD_VALUE=v{}\nKV_RELOAD_FIXED=file\n", g), base::kFileMode));
  }

  testing::TempHome home_;
  testing::ScopedSnapshotEnv value_{"KV_RELOAD_VALUE", std::nullopt};
  testing::ScopedSnapshotEnv fixed_{"KV_RELOAD_FIXED", "process"};
  fs::path config_;
  fs::path user_env_;
};

TEST_F(EnvReloadTest, ChildrenStartedWhileReloadingSeeWholeSnapshotsInOrder) {
  WriteGeneration(0);
  ASSERT_TRUE(Load(config_).has_value());
  const fs::path base_dir = BaseDir();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> latest(kSpawners, -1);
  std::vector<std::string> faults;
  bool stop = false;

  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
    cv.notify_all();
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kSpawners; ++i) {
    threads.emplace_back([&, i] {
      int last = -1;
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (stop) return;
        }
        Result<std::string> seen = ChildSees();
        int g = seen ? GenerationOf(*seen) : -1;
        if (g < 0) return fault(seen ? "child saw " + *seen : "child failed: " + seen.error().text());
        // A child started later never sees an older reload than one started before it.
        if (g < last) return fault(fmt::format("child saw v{} after v{}", g, last));
        last = g;
        if (BaseDir() != base_dir) return fault("base folder changed to " + BaseDir().string());
        std::lock_guard lock(mu);
        latest[i] = g;
        cv.notify_all();
      }
    });
  }
  // A second reloader reads the same files: reloads apply one after another, so it can never
  // publish an older file than the one the main thread's reload published.
  threads.emplace_back([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      if (auto cfg = Load(config_); !cfg) return fault("reload failed: " + cfg.error().text());
    }
  });

  for (int g = 1; g <= kGenerations && !HasFailure(); ++g) {
    WriteGeneration(g);
    if (auto cfg = Load(config_); !cfg) {
      ADD_FAILURE() << cfg.error().text();
      break;
    }
    EXPECT_EQ(ChildSees().value_or("?"), fmt::format("v{}|process", g));
    // Every spawner starts a child after this reload and sees it; the bound only turns a
    // hang into a failure.
    std::unique_lock lock(mu);
    bool all_saw = cv.wait_for(lock, 120s, [&] {
      if (!faults.empty()) return true;
      for (int seen : latest) {
        if (seen < g) return false;
      }
      return true;
    });
    EXPECT_TRUE(all_saw) << "generation " << g;
    if (!faults.empty()) break;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  for (auto& t : threads) t.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;

  // A value removed from the file is gone for the next child; the process's own value still wins.
  ASSERT_TRUE(base::WriteFileAtomic(user_env_, "KV_RELOAD_FIXED=file\n", base::kFileMode));
  ASSERT_TRUE(Load(config_).has_value());
  EXPECT_EQ(ChildSees().value_or("?"), "unset|process");
}

}  // namespace
}  // namespace kelvanto::config
