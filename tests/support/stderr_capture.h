#pragma once
// Redirects file descriptor 2 into a temporary file for the life of the object, so a test
// can read what the program wrote to its error stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_home.h"

namespace kelvanto::testing {

class StderrCapture {
 public:
  StderrCapture() : path_((dir_.path() / "stderr").string()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || fd < 0) std::abort();
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to fd 2 so far (the capture goes on).
  std::string Text() const {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Puts the real error stream back and returns what was captured.
  std::string Stop() {
    std::string text = Text();
    Restore();
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace kelvanto::testing
