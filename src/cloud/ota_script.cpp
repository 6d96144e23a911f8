// The install side of the self-update: finding the new program, the sh script that replaces
// the running one, and starting that script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "cloud/ota.h"
#include "executil/executil.h"

namespace kelvanto::cloud {

namespace fs = std::filesystem;

namespace {

// One word for sh: single-quoted, each inner quote closed, escaped and reopened.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool IsELF(const fs::path& p) {
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  char magic[4];
  return ::read(fd.get(), magic, 4) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

std::optional<fs::path> FindIn(const fs::path& dir, std::string_view name, int depth) {
  if (depth > 64) return std::nullopt;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (auto found = FindIn(e.path(), name, depth + 1)) return found;
    } else if (fs::is_regular_file(st) && e.path().filename() == name && IsELF(e.path())) {
      return e.path();
    }
  }
  return std::nullopt;
}

}  // namespace

Status WriteNewPrivateFile(const fs::path& path, std::string_view data, int mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Err("create {}: {}", path.string(), std::strerror(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("write {}: {}", path.string(), std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The mode exactly, whatever the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 || ::fsync(fd.get()) != 0) {
    return Err("write {}: {}", path.string(), std::strerror(errno));
  }
  return Ok();
}

bool canWriteDir(const fs::path& dir) {
  if (dir.empty()) return false;
  const fs::path probe = dir / fmt::format(".kelvanto-write-test-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

Result<fs::path> FindUpdateProgram(const fs::path& extracted, std::string_view name) {
  if (auto found = FindIn(extracted, name, 0)) return *found;
  return Err("zip 中未找到 {} 文件", name);
}

std::string buildLinuxUpdateScript(const UpdatePlan& p) {
  // Waits for the old process (a zombie counts as ended), copies the new program to a
  // temporary file beside the old one and renames it over, so the program is either the old
  // or the new one, never half of each. Any failure restarts whatever program stands there.
  return fmt::format(R"SH(#!/bin/sh
# Kelvanto OTA update script
old_pid={pid}
new_exe={new_exe}
current_exe={current_exe}
tmp_dir={tmp_dir}
log_path={log_path}
script_path={script_path}
elevated={elevated}
wait_rounds={rounds}
tmp_file=

log() {{
  printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log_path" 2>/dev/null || :
}}

# Elevated, the unprivileged wrapper starts the program as the user, never as root.
start_app() {{
  [ "$elevated" = 1 ] && return 0
  [ -x "$current_exe" ] || return 0
  setsid "$current_exe" </dev/null >/dev/null 2>&1 &
}}

fail() {{
  log "update failed: $1"
  [ -n "$tmp_file" ] && rm -f -- "$tmp_file"
  start_app
  exit 1
}}

alive() {{
  kill -0 "$old_pid" 2>/dev/null || return 1
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$old_pid/stat" 2>/dev/null)
  [ "$state" != Z ]
}}

log "starting update"
i=0
while alive; do
  if [ "$i" -ge "$wait_rounds" ]; then
    log "old process did not exit before timeout"
    exit 1
  fi
  i=$((i + 1))
  sleep 0.5
done

log "copying executable"
dir=$(dirname -- "$current_exe") || fail "no program folder"
tmp_file=$(mktemp "$dir/.kelvanto-update.XXXXXX") || fail "cannot create a temporary file in $dir"
cp -- "$new_exe" "$tmp_file" || fail "cannot copy the new program"
chmod 0755 "$tmp_file" || fail "cannot make the new program executable"
sync -- "$tmp_file" 2>/dev/null || :
mv -f -- "$tmp_file" "$current_exe" || fail "cannot replace $current_exe"
tmp_file=

log "starting updated app"
start_app
rm -rf -- "$tmp_dir/extracted" "$tmp_dir/kelvanto-update.zip"
log "update complete"
rm -f -- "$script_path"
exit 0
)SH",
                     fmt::arg("pid", p.old_pid), fmt::arg("new_exe", ShellQuote(p.new_exe.string())),
                     fmt::arg("current_exe", ShellQuote(p.current_exe.string())),
                     fmt::arg("tmp_dir", ShellQuote(p.download_dir.string())),
                     fmt::arg("log_path", ShellQuote(p.log_path.string())),
                     fmt::arg("script_path", ShellQuote(p.script_path.string())),
                     fmt::arg("elevated", p.elevated ? 1 : 0), fmt::arg("rounds", p.wait_rounds));
}

Status SystemUpdateLauncher::Launch(const UpdatePlan& plan) {
  // Each command runs in a session of its own (setsid), so it outlives this process; it is
  // released, never waited for.
  if (!plan.elevated) {
    auto cmd = executil::Command("/bin/sh", {plan.script_path.string()});
    KV_TRY(cmd.Start());
    cmd.Release();
    return Ok();
  }
  KV_TRY(executil::LookPath("pkexec"));
  auto cmd = executil::Command(
      "/bin/sh", {"-c", "pkexec /bin/sh \"$1\"; exec setsid \"$2\" </dev/null >/dev/null 2>&1", "kelvanto-update",
                  plan.script_path.string(), plan.current_exe.string()});
  KV_TRY(cmd.Start());
  cmd.Release();
  return Ok();
}

void SystemUpdateLauncher::Quit(std::chrono::milliseconds delay) {
  std::thread([delay, quit = quit_] {
    std::this_thread::sleep_for(delay);  // lets the result reach the page first
    if (quit) quit();
  }).detach();
}

}  // namespace kelvanto::cloud
