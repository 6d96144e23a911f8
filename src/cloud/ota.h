#pragma once
// Self-update: the update check, the download of the archive a check offered (verified by
// size and SHA-256 before anything is unpacked), and the hand-over to a detached sh script
// that waits for this process to end, replaces the program atomically and starts it again.
//
//   cloud::Updater up({.version = "1.2.0", .launcher = &launcher});
//   Json check = KV_TRY(up.CheckUpdate(ctx));          // {"has_update": ..., "latest_version": ...}
//   Json r = up.DownloadUpdate(ctx, check["latest_version"]["download_url"]);
//
// The check asks for the "linux" build of this machine's CPU type. Every file of one update
// lives in a private download folder (0700) created for it; the script and its log are
// created there with O_EXCL and O_NOFOLLOW, so no other local user can plant or swap them.
// When the program's folder is not writable the script runs through pkexec, and the program
// is restarted by the unprivileged wrapper, never as root.
//
// Thread safety: every method may be called from any thread; the kept latest version has its
// own mutex.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::cloud {

inline constexpr std::chrono::seconds kOTACheckTimeout{10};
inline constexpr std::chrono::seconds kOTADownloadTimeout{300};
inline constexpr std::chrono::milliseconds kQuitForUpdateDelay{500};
inline constexpr std::string_view kOTAPlatform = "linux";
// Rounds of 500 ms the script waits for the old process: 60 s.
inline constexpr int kOTAWaitRounds = 120;

// "amd64" or "arm64": the CPU type this program was built for.
std::string_view OTACpuType();

struct OTALatestVersion {
  std::string id;
  std::string version;
  std::string platform;
  std::string channel;
  std::string download_url;
  std::string file_hash;
  int64_t file_size = 0;
  std::string release_notes;
  bool force_update = false;
  std::string min_version;
  std::string published_at;
};

struct OTACheckResponse {
  bool has_update = false;
  std::optional<OTALatestVersion> latest_version;
};

// The check request's body: {"platform", "cpu_type", "current_version", "channel"}.
base::Json OTACheckRequestBody(std::string_view current_version);
// A check reply (status and body) judged as a cloud envelope; its "data" decoded.
Result<OTACheckResponse> ParseOTACheckReply(std::string_view body, int status);

// What the script needs, all absolute paths.
struct UpdatePlan {
  int64_t old_pid = 0;
  std::filesystem::path new_exe;      // inside the extraction folder
  std::filesystem::path current_exe;  // the running program
  std::filesystem::path download_dir;
  std::filesystem::path log_path;     // inside download_dir
  std::filesystem::path script_path;  // inside download_dir
  bool elevated = false;
  int wait_rounds = kOTAWaitRounds;
};

// The POSIX sh script of a plan.
std::string buildLinuxUpdateScript(const UpdatePlan& plan);
// True when a new file can be created in the folder (a probe made and deleted at once).
bool canWriteDir(const std::filesystem::path& dir);
// The file named like the program inside the extraction folder (depth first, lexical order,
// regular files only) that is an ELF file; "zip 中未找到 %s 文件" otherwise.
Result<std::filesystem::path> FindUpdateProgram(const std::filesystem::path& extracted, std::string_view name);
// A new file, refused when anything stands at the path (a link included).
Status WriteNewPrivateFile(const std::filesystem::path& path, std::string_view data, int mode);

// Starts the script and ends the application; tests put a recorder here.
class UpdateLauncher {
 public:
  virtual ~UpdateLauncher() = default;
  // Starts the script detached (not waited for); elevated through pkexec.
  virtual Status Launch(const UpdatePlan& plan) = 0;
  // Quits the application after the delay, in the background.
  virtual void Quit(std::chrono::milliseconds delay) = 0;
};

// The real start: "/bin/sh script" in a session of its own, or, elevated, an unprivileged
// wrapper that runs the script under pkexec and then starts the program as this user. Quit
// calls `quit` after the delay on a thread of its own.
class SystemUpdateLauncher final : public UpdateLauncher {
 public:
  explicit SystemUpdateLauncher(std::function<void()> quit) : quit_(std::move(quit)) {}
  Status Launch(const UpdatePlan& plan) override;
  void Quit(std::chrono::milliseconds delay) override;

 private:
  std::function<void()> quit_;
};

struct UpdaterDeps {
  std::string version;
  // The cloud service address; empty: CloudServiceAddress().
  std::function<std::string()> address;
  // The running program; empty: /proc/self/exe.
  std::filesystem::path current_exe;
  // Where download folders are made; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  UpdateLauncher* launcher = nullptr;
  int wait_rounds = kOTAWaitRounds;
};

class Updater {
 public:
  explicit Updater(UpdaterDeps deps);

  // Never fails on a network or server problem: {"has_update": false}.
  Result<base::Json> CheckUpdate(const Context& ctx);
  // {"success": false, "error"} or {"success": true, "action", "message", "logPath"}.
  base::Json DownloadUpdate(const Context& ctx, std::string_view url);

  std::optional<OTALatestVersion> Latest() const;

 private:
  base::Json install(const std::filesystem::path& archive, const std::filesystem::path& download_dir);

  UpdaterDeps deps_;
  mutable std::mutex mu_;  // latest_
  std::optional<OTALatestVersion> latest_;
};

}  // namespace kelvanto::cloud
