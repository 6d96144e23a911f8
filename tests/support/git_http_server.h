#pragma once
// A loopback code host: the repositories below a folder served over git's smart HTTP (each
// request runs `git http-backend` as CGI, as a signed-in user, so pushes are taken too), so
// clones and pushes never leave the machine.
//
//   ASSERT_TRUE(testing::RunGit(work, {"init", "-q", "-b", "main"}));
//   ... commit, then: RunGit(root, {"clone", "-q", "--bare", work, root / "srv/owner/repo"})
//   GitHttpServer server(root / "srv");
//   Install(..., "github", server.URL("/owner/repo.git"), ...);
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

class GitHttpServer {
 public:
  explicit GitHttpServer(std::filesystem::path project_root);
  std::string URL(std::string_view path) const { return server_.URL(path); }

  // What a gateway in front of the origin does with a push's pack (a POST to
  // .../git-receive-pack): hands the origin's answer back (the default); lets the origin take
  // the push in full and then answers 504 Gateway Time-out, or closes the connection with no
  // answer at all; or closes the connection before the origin sees the pack.
  enum class Gateway { kPass, kTimeoutAfterUpdate, kCloseAfterUpdate, kCloseBeforeUpdate };
  void SetGateway(Gateway g) { gateway_.store(g); }

 private:
  void Serve(const RecordedRequest& req, ResponseWriter& w);

  std::filesystem::path root_;
  std::atomic<Gateway> gateway_{Gateway::kPass};
  FakeHttpServer server_;
};

// git -C dir <args> with a committer set; its output is kept out of the test's log.
Status RunGit(const std::filesystem::path& dir, std::vector<std::string> args);

// A repository at `work` with the given files (relative path -> content) committed on "main",
// cloned bare to `bare`.
Status MakeBareRepo(const std::filesystem::path& work, const std::filesystem::path& bare,
                    const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kelvanto::testing
