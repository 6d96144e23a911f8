#pragma once
// Test helper: a smart-HTTP git server on loopback over the bare repositories below a folder
// (each request runs `git http-backend`, so pushes are taken and the repositories' own
// receiving hooks run). Below "/auth/" it asks for the account "user:secret" first.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "executil/executil.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::tools::repo::testutil {

// "user:secret", the account of the stand-in git server.
inline constexpr const char* kBasicAuth = "Basic dXNlcjpzZWNyZXQ=";

// The server's handler, for a test's own server to pass git's requests on to.
inline auto GitHttpHandler(const std::filesystem::path& project_root) {
  return [project_root](const kelvanto::testing::RecordedRequest& req, kelvanto::testing::ResponseWriter& w) {
    std::string path = req.path;
    if (path.starts_with("/auth/")) {
      if (req.Header("Authorization") != kBasicAuth) {
        w.Respond(401, "", {{"WWW-Authenticate", "Basic realm=\"git\""}, {"Content-Length", "0"}});
        return;
      }
      path = path.substr(5);
    }
    auto cmd = executil::Command("git", {"http-backend"});
    cmd.SetEnv({"GIT_PROJECT_ROOT=" + project_root.string(), "GIT_HTTP_EXPORT_ALL=1", "GIT_CONFIG_NOSYSTEM=1",
                "PATH=/usr/bin:/bin", "REMOTE_USER=user", "REQUEST_METHOD=" + req.method, "PATH_INFO=" + path,
                "QUERY_STRING=" + req.query, "CONTENT_TYPE=" + req.Header("Content-Type"),
                "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                "HTTP_CONTENT_ENCODING=" + req.Header("Content-Encoding")});
    cmd.SetStdin(executil::Stream::Text(req.body));
    cmd.SetStdout(executil::Stream::Capture());
    (void)cmd.Run();
    const std::string out = cmd.CapturedStdout();
    size_t end = out.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = out.find("\n\n");
      skip = 2;
    }
    if (end == std::string::npos) {
      w.Respond(500, "bad cgi output");
      return;
    }
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& line : base::Split(out.substr(0, end), "\n")) {
      std::string_view l = base::TrimSpace(line);
      const size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(l.substr(0, colon));
      std::string value(base::TrimSpace(l.substr(colon + 1)));
      if (name == "Status") {
        status = std::stoi(value);
      } else {
        headers.emplace_back(std::move(name), std::move(value));
      }
    }
    const std::string body = out.substr(end + skip);
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    w.Respond(status, body, headers);
  };
}

inline std::unique_ptr<kelvanto::testing::FakeHttpServer> GitHttpServer(const std::filesystem::path& project_root) {
  return std::make_unique<kelvanto::testing::FakeHttpServer>(GitHttpHandler(project_root));
}

}  // namespace kelvanto::tools::repo::testutil
