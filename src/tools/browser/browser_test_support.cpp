/*
 * Gives the browser tests their surroundings: a loopback site with fixed pages, temporary folders,
 * a look at the running processes and short forms for calling the tool. Act and ActErr both run
 * one action without a deadline and differ in the outcome they demand; the wrong one is recorded
 * as a test failure and an empty value returned, so the test goes on.
 */
#include "tools/browser/browser_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.h"

namespace fs = std::filesystem;

namespace kelvanto::tools::testing {

FixtureSite::FixtureSite(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  // The handler reads pages_ through this, so the site must stay at its address while the server
  // runs.
  server_ = std::make_unique<kelvanto::testing::FakeHttpServer>(
      [this](const kelvanto::testing::RecordedRequest& req, kelvanto::testing::ResponseWriter& w) {
        if (req.path == "/redirect") {
          // The target is taken as it stands, without decoding: "to=/done" gives "/done".
          const std::string to = req.query.starts_with("to=") ? req.query.substr(3) : "/";
          w.Respond(302, "", {{"Location", to}, {"Connection", "close"}});
          return;
        }
        // Looked up without the query, so "/p?2" serves "/p".
        auto it = pages_.find(req.path);
        if (it == pages_.end()) {
          w.Respond(404, "not found", {{"Content-Type", "text/plain"}, {"Connection", "close"}});
          return;
        }
        w.Respond(200, it->second, {{"Content-Type", "text/html; charset=utf-8"}, {"Connection", "close"}});
      });
}

std::string MakeTempRoot() {
  std::string t = "/tmp/kv-browser-test-XXXXXX";
  // mkdtemp replaces the X's inside the string itself; on failure the result is empty.
  if (!::mkdtemp(t.data())) return {};
  return t;
}

bool DirEmpty(const std::string& dir) {
  std::error_code ec;
  // A folder that cannot be read, or is missing, does not count as empty.
  return fs::is_empty(dir, ec) && !ec;
}

std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // In /proc the folders with all-digit names are the processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the open and the read reports an error (ESRCH), which a
    // stream would throw; it reads as nothing, as a zombie's empty command line does.
    const std::string cmd = base::ReadFile(e.path() / "cmdline").value_or("");
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

Json Act(const BrowserTool& tool, const Json& args) {
  auto r = tool.Execute(Context::Background(), args);
  if (!r) {
    ADD_FAILURE() << base::DumpJson(args) << " failed: " << r.error().text();
    return Json::object();
  }
  return *r;
}

std::string ActErr(const BrowserTool& tool, const Json& args) {
  auto r = tool.Execute(Context::Background(), args);
  if (r) {
    ADD_FAILURE() << base::DumpJson(args) << " succeeded: " << base::DumpJson(*r);
    return {};
  }
  return r.error().text();
}

BrowserToolOptions TestOptions(const std::string& temp_root) {
  BrowserToolOptions o;
  o.temp_root = temp_root;
  // Short, so tests that provoke a second attempt do not wait long between the two.
  o.retry_pause = std::chrono::milliseconds(10);
  o.probe_limit = std::chrono::milliseconds(800);
  return o;
}

}  // namespace kelvanto::tools::testing
