/*
 * Appends each fact as one line of JSON to a file descriptor that the object opens once and owns.
 * An unset variable and a failed open both leave fd_ negative, which turns Write into a no-op.
 */
#include "shell/test_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kelvanto::shell {

TestReport::TestReport() {
  const char* path = std::getenv(kTestReportEnv);
  if (!path || !*path) return;
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

TestReport::~TestReport() {
  if (fd_ >= 0) ::close(fd_);
}

void TestReport::Write(std::string_view fact, base::Json fields) {
  if (fd_ < 0) return;
  base::Json line = base::Json::object();
  line["fact"] = std::string(fact);
  if (fields.is_object())
    for (auto& [k, v] : fields.items()) line[k] = v;
  std::string text = base::DumpJson(line);
  text.push_back('\n');
  std::lock_guard lock(mu_);
  // One write per line keeps lines whole on a pipe (they stay under PIPE_BUF in practice).
  size_t off = 0;
  // A short write resumes at off under the same lock, so lines from two threads don't mix.
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace kelvanto::shell
