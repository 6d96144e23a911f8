/*
 * Turns the shell's callbacks into JSON lines on one descriptor, which is opened with the object
 * and closed with it. The facts go through Write, which does nothing without a descriptor. Text
 * from the page takes one of two ways in ProbeMessage: it becomes a fact or, as an emit request,
 * goes to the hub given to SetEvents.
 */
#include "shell/testing/test_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace kelvanto::shell {

TestReport::TestReport() {
  const char* path = std::getenv(kTestReportEnv);
  if (!path || !*path) return;
  // On a FIFO this open waits until some process has the reading end open.
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // A probe only together with the report it speaks to.
  const char* probe = std::getenv(kTestProbeEnv);
  if (probe && *probe) {
    auto text = base::ReadFile(probe);
    if (text) probe_ = std::move(*text);
  }
}

TestReport::~TestReport() {
  if (fd_ >= 0) ::close(fd_);
}

void TestReport::LoadFinished(std::string_view uri) { Write("load-finished", {{"uri", std::string(uri)}}); }

void TestReport::FirstCall(std::string_view method) { Write("first-call", {{"method", std::string(method)}}); }

void TestReport::StartupDone() { Write("startup-done"); }

void TestReport::WindowVisible(bool visible) { Write("window", {{"visible", visible}}); }

void TestReport::Dialog(const DialogFact& fact) {
  if (fact.open)
    Write("dialog", {{"title", fact.title}, {"message", fact.message}, {"button", fact.button}, {"open", true}});
  else
    Write("dialog", {{"title", fact.title}, {"open", false}});
}

void TestReport::Shutdown() { Write("shutdown"); }

void TestReport::ProbeMessage(std::string_view text) {
  auto parsed = base::ParseJson(text);
  // A probe may ask the application's event hub to emit, to follow an event to the page.
  if (parsed && parsed->is_object() && parsed->contains("emit")) {
    const base::Json& emit = (*parsed)["emit"];
    // Null until SetEvents has run. A request that comes earlier, or whose event name is not a
    // string, is dropped and not reported as a page fact either.
    rpc::EventHub* events = events_.load();
    if (events && emit.is_object() && emit.value("event", base::Json()).is_string())
      events->Emit(emit["event"].get<std::string>(), emit.value("payload", base::Json()));
    return;
  }
  // Text that is not JSON is reported as a string: hello gives "data": "hello".
  Write("page", {{"data", parsed ? *parsed : base::Json(std::string(text))}});
}

void TestReport::Write(std::string_view fact, base::Json fields) {
  if (fd_ < 0) return;
  base::Json line = base::Json::object();
  line["fact"] = std::string(fact);
  if (fields.is_object())
    for (auto& [k, v] : fields.items()) line[k] = v;
  std::string text = base::DumpJson(line);
  text.push_back('\n');
  // Held over the whole loop, so lines from two threads cannot mix even when one takes several
  // writes.
  std::lock_guard lock(mu_);
  // One write per line keeps lines whole on a pipe (they stay under PIPE_BUF in practice).
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace kelvanto::shell
