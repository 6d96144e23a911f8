/*
 * Answers each HTTP request by running git's CGI backend on it: Serve passes the request in as
 * environment variables and standard input, then splits the captured output into status, headers
 * and body. For pushes, a gateway setting can replace or drop that answer, before or after git has
 * done its work. The helpers at the end run git directly to build the repositories to be served.
 */
#include "tests/support/git_http_server.h"

#include <fstream>
#include <sstream>

#include "base/env.h"
#include "executil/executil.h"

namespace kelvanto::testing {

namespace fs = std::filesystem;

// The server member is declared last, so the root and the gateway setting exist before a request
// can reach Serve.
GitHttpServer::GitHttpServer(fs::path project_root)
    : root_(std::move(project_root)), server_([this](const RecordedRequest& req, ResponseWriter& w) { Serve(req, w); }) {}

void GitHttpServer::Serve(const RecordedRequest& req, ResponseWriter& w) {
  const bool pack = req.method == "POST" && req.path.ends_with("/git-receive-pack");
  // Read once, so a change during the request cannot mix two behaviours. The ref listing before a
  // push is a GET and passes through untouched.
  const Gateway gateway = pack ? gateway_.load() : Gateway::kPass;
  if (gateway == Gateway::kCloseBeforeUpdate) {
    w.Close();
    return;
  }
  std::vector<std::string> env = base::CurrentEnv()->Entries();
  env.push_back("GIT_PROJECT_ROOT=" + root_.string());
  env.push_back("GIT_HTTP_EXPORT_ALL=1");
  env.push_back("REQUEST_METHOD=" + req.method);
  env.push_back("PATH_INFO=" + req.path);
  env.push_back("QUERY_STRING=" + req.query);
  env.push_back("CONTENT_TYPE=" + req.Header("Content-Type"));
  env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
  env.push_back("REMOTE_ADDR=127.0.0.1");
  // A signed-in user: http-backend takes pushes only then.
  env.push_back("REMOTE_USER=git");
  if (req.HasHeader("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + req.Header("Git-Protocol"));
  if (req.HasHeader("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + req.Header("Content-Encoding"));
  auto cmd = executil::Command("git", {"http-backend"});
  cmd.SetEnv(env);
  cmd.SetStdin(executil::Stream::Text(req.body));
  cmd.SetStdout(executil::Stream::Capture());
  if (!cmd.Run()) {
    w.Respond(500, "http-backend failed");
    return;
  }
  // Checked only after the backend has run, so the refs are already updated when the client sees
  // the failure.
  if (gateway == Gateway::kTimeoutAfterUpdate) {
    w.Respond(504, "<html><body><h1>504 Gateway Time-out</h1></body></html>\n", {{"Content-Type", "text/html"}});
    return;
  }
  if (gateway == Gateway::kCloseAfterUpdate) {
    w.Close();
    return;
  }
  const std::string& out = cmd.CapturedStdout();
  const size_t split = out.find("\r\n\r\n");
  std::string head = out.substr(0, split);
  // CGI output names a status only when it differs from plain success, so 200 stands unless a
  // Status line follows.
  int status = 200;
  HeaderList headers;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    // The number parse stops at the space: "404 Not Found" gives 404. Status becomes the response
    // code and is not forwarded as a header.
    if (key == "Status") status = std::stoi(value);
    else headers.emplace_back(key, value);
  }
  w.Respond(status, split == std::string::npos ? "" : out.substr(split + 4), headers);
}

Status RunGit(const fs::path& dir, std::vector<std::string> args) {
  // Options must precede the subcommand; the identity lets commits work on machines with no git
  // configuration.
  std::vector<std::string> full = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = executil::Command("git", full);
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::ToStdout());
  return cmd.Run();
}

// Stops at the first git step that fails. An empty file list fails too, as there is nothing to
// commit. Use absolute paths: the clone runs from the parent of the work folder, and relative ones
// would resolve against it.
Status MakeBareRepo(const fs::path& work, const fs::path& bare, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) {
    fs::create_directories((work / rel).parent_path());
    std::ofstream(work / rel, std::ios::binary) << content;
  }
  KV_TRY(RunGit(work, {"init", "-q", "-b", "main"}));
  KV_TRY(RunGit(work, {"add", "."}));
  KV_TRY(RunGit(work, {"commit", "-q", "-m", "first"}));
  fs::create_directories(bare.parent_path());
  return RunGit(work.parent_path(), {"clone", "-q", "--bare", work.string(), bare.string()});
}

}  // namespace kelvanto::testing
