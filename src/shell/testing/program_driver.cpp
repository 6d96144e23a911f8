/*
 * Starts a child process, follows it through JSON lines on a FIFO and through waitpid, and reads
 * its memory use from /proc. A ReportReader is made before SpawnProgram, so the FIFO has a reader
 * when the child opens it; Next then collects facts. Next and WaitExit both reap the child, so
 * only the one that sees its end first gets the status. ActivateAction and ProcessTreePss work on
 * a program that is already running.
 */
#include "shell/testing/program_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvanto::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& env,
                   const fs::path& output) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& o : env) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) entries.push_back(entry);
  }
  // "A=" has its '=' at 1 and size 2, so 2 < 2 fails and the name stays unset; "A=1" passes with 2
  // < 3.
  for (const auto& o : env)
    if (o.find('=') + 1 < o.size()) entries.push_back(o);
  std::vector<char*> envp;
  // These pointers lead into the strings of entries, which must not change before the spawn.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Has to come after stdout is opened, so that stderr goes to the same file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Checked before the deadline, so a limit of 0 still gets one look. A child ended by SIGKILL
    // (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // A child's end gives no descriptor to wait on here; look again shortly.
    std::this_thread::sleep_for(20ms);
  }
}

bool ActivateAction(const std::string& app_id, const std::string& action) {
  // The object path follows from the id: "a.b.c" becomes "/a/b/c".
  std::string object = "/" + app_id;
  for (char& c : object)
    if (c == '.') c = '/';
  std::string cmd = "gdbus call --session --dest " + app_id + " --object-path " + object +
                    " --method org.gtk.Actions.Activate " + action + " '[]' '{}' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

namespace {

std::string ReadSmall(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<ProcessPss> ProcessTreePss(pid_t root) {
  // Parent of every process, from /proc/<pid>/stat (the field after the command's ")").
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadSmall(entry.path() / "stat");
    // The command name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')': "7 (a) b) S 1" gives the name "a) b", state S and parent 1.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    parent[pid] = ppid;
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<ProcessPss> out;
  for (const auto& [pid, ppid] : parent) {
    bool in_tree = false;
    // Climbs from parent to parent until it meets root; a parent missing from the map counts as 0
    // and ends the climb.
    for (pid_t p = pid; p > 1 && !in_tree; p = parent.count(p) ? parent[p] : 0) in_tree = p == root;
    if (!in_tree) continue;
    std::istringstream rollup(ReadSmall(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
      // The colon keeps out longer names such as "Pss_Anon:". A process whose file cannot be read
      // yields no lines and is left out.
      if (line.rfind("Pss:", 0) == 0) {
        out.push_back({pid, names[pid], std::stol(line.substr(4))});
        break;
      }
    }
  }
  return out;
}

ReportReader::ReportReader(fs::path path) : path_(std::move(path)) {
  ::mkfifo(path_.c_str(), 0600);
  // Without O_NONBLOCK this would wait for a writer, which starts only later.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

ReportReader::~ReportReader() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportReader::Restart() {
  char chunk[4096];
  // Stops at 0 (no writer) or -1 (nothing to read now). facts_ is not cleared, so facts() spans
  // launches.
  while (fd_ >= 0 && ::read(fd_, chunk, sizeof chunk) > 0) {
  }
  buffer_.clear();
  ended_status_.reset();
}

std::optional<base::Json> ReportReader::Next(const std::function<bool(const base::Json&)>& want,
                                             pid_t pid, std::chrono::milliseconds limit) {
  // Takes lines off the buffer up to the first match; later ones wait for the next call. Facts
  // passed over stay in facts_ but are not offered again, and an unfinished line stays until its
  // newline arrives.
  auto take_lines = [&]() -> std::optional<base::Json> {
    for (size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      auto fact = base::ParseJson(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      if (!fact) continue;
      facts_.push_back(*fact);
      if (want(*fact)) return *fact;
    }
    return std::nullopt;
  };
  auto drain = [&] {
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd_, chunk, sizeof chunk)) > 0;)
      buffer_.append(chunk, static_cast<size_t>(got));
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto fact = take_lines()) return fact;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A short poll so that a program that ended is noticed (its FIFO end may never open).
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (n > 0 && (p.revents & POLLIN)) {
      drain();
      continue;
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped now, so its raw wait status is kept here; a later WaitExit on this pid
      // cannot get it.
      ended_status_ = status;
      drain();  // what it wrote before it ended
      return take_lines();
    }
  }
}

}  // namespace kelvanto::shell
