#pragma once
// Helpers of the browser tool's tests: loopback fixture pages, a private folder for
// temporary profiles, and the leftovers check (no process, no profile).
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_http_server.h"
#include "tools/browser/browser_tool.h"

namespace kelvanto::tools::testing {

using base::Json;

// Serves the pages by path (text/html; charset=utf-8); "/redirect?to=<path>" answers 302.
using PageMap = std::map<std::string, std::string>;

class FixtureSite {
 public:
  explicit FixtureSite(std::map<std::string, std::string> pages);
  std::string URL(const std::string& path) const { return server_->URL(path); }
  int port() const { return server_->port(); }

 private:
  std::map<std::string, std::string> pages_;
  std::unique_ptr<kelvanto::testing::FakeHttpServer> server_;
};

// A fresh folder under /tmp for one suite's temporary profiles.
std::string MakeTempRoot();
bool DirEmpty(const std::string& dir);
// Processes whose command line holds the text.
std::vector<pid_t> ProcessesMentioning(const std::string& text);

// Runs one action; on error the test fails with the error text and {} is returned.
Json Act(const BrowserTool& tool, const Json& args);
// Runs one action that must fail; its error text ("" when it succeeded, and the test fails).
std::string ActErr(const BrowserTool& tool, const Json& args);

// Options with a private temp root and short limits fit for tests.
BrowserToolOptions TestOptions(const std::string& temp_root);

}  // namespace kelvanto::tools::testing
