#include "skills/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/env.h"
#include "base/json.h"
#include "executil/executil.h"
#include "skills/fetch.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/py_zip.h"
#include "tests/support/temp_home.h"

#include "skills/test_util.h"

namespace kelvanto::skills {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::PyZip;
using testing::RecordedRequest;
using testing::ResponseWriter;

using testutil::Slurp;

std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  fs::path skills() const { return dir_.path() / "ws/skills"; }
  fs::path temp() const { return dir_.path() / "tmp"; }
  void SetUp() override { fs::create_directories(temp()); }

  InstallOptions Options(std::string hub = {}) const { return InstallOptions{{std::move(hub), ""}, temp()}; }

  Result<InstallResult> Run(std::string_view source, std::string_view url, std::string_view name = {},
                            const InstallOptions* opts = nullptr) {
    const InstallOptions o = opts ? *opts : Options();
    return Install(Context::Background(), skills(), "skill", source, url, name, o);
  }

  // A package archive at root()/<file>.
  fs::path Zip(const std::string& file, const PyZip& zip) {
    const fs::path p = root() / file;
    zip.Write(p);
    return p;
  }

  testing::TempDir dir_;
};

PyZip SkillPackage(std::string_view name_line, std::string extra_file = "docs/a.md") {
  PyZip z;
  z.Dir("pkg-main/").File("pkg-main/SKILL.md", "---\n" + std::string(name_line) + "\ndescription: d\n---\nbody\n");
  z.File("pkg-main/" + extra_file, "text\n");
  return z;
}

TEST_F(InstallTest, LocalZipInstallsTheTopFolderContentsAndRecordsTheOrigin) {
  const fs::path zip = Zip("pkg.zip", SkillPackage("name: Code Review"));
  auto r = Run("zip", zip.string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "code-review");
  EXPECT_EQ(r->path, (skills() / "code-review").string());
  EXPECT_EQ(r->message, "Installed skill 'code-review' from zip");
  EXPECT_EQ(r->security.summary, "PASSED: no security issues found");
  EXPECT_EQ(Tree(skills() / "code-review"),
            (std::set<std::string>{"SKILL.md", "docs/", "docs/a.md", ".tarselhub/", ".tarselhub/origin.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto origin = base::ParseJson(Slurp(skills() / "code-review/.tarselhub/origin.json"));
  ASSERT_TRUE(origin);
  std::vector<std::string> keys;
  for (auto it = origin->begin(); it != origin->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "source", "url", "installedAt"}));
  EXPECT_EQ((*origin)["version"], 1);
  EXPECT_EQ((*origin)["url"], zip.string());
  EXPECT_TRUE((*origin)["installedAt"].is_number_integer());
  EXPECT_GT((*origin)["installedAt"].get<int64_t>(), 1'600'000'000'000);

  EXPECT_TRUE(fs::exists(zip));  // read where it lies
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(InstallTest, ArgumentAndNameErrorsDeleteNothing) {
  const fs::path zip = Zip("pkg.zip", SkillPackage("name: keep"));
  ASSERT_TRUE(Run("zip", zip.string()));
  fs::create_directories(skills() / "other");
  const auto before = Tree(skills());
  const std::string missing = (root() / "missing.zip").string();

  struct Case {
    std::string_view source, url, name, error;
  } cases[] = {
      {"zip", "", "", "url is required"},
      {"GitHub", "a/b", "", "unknown source: GitHub"},
      {"zip", zip.c_str(), ".", "could not determine package name; please specify one"},
      {"zip", zip.c_str(), "...", "could not determine package name; please specify one"},
      {"zip", zip.c_str(), "../", "could not determine package name; please specify one"},
      {"zip", zip.c_str(), "..", "could not determine package name; please specify one"},
      {"zip", missing, "", ""},
  };
  for (const Case& c : cases) {
    auto r = Run(c.source, c.url, c.name);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) EXPECT_EQ(r.error().text(), c.error) << c.name;
    else EXPECT_TRUE(r.error().text().starts_with("zip download: open zip: ")) << r.error().text();
    EXPECT_EQ(Tree(skills()), before) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(temp()));

  auto named = Run("zip", zip.string(), "Code Review");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "code-review");
}

TEST_F(InstallTest, AnEmptyNameLineFailsEvenWhenTheUrlWouldGiveOne) {
  auto r = Run("zip", Zip("good-name.zip", SkillPackage("name:")).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not determine package name; please specify one");
}

TEST_F(InstallTest, BlockedPackageLeavesTheInstalledOneUnchanged) {
  ASSERT_TRUE(Run("zip", Zip("v1.zip", SkillPackage("name: tool", "v1.md")).string()));
  const auto before = Tree(skills());
  auto r = Run("zip", Zip("v2.zip", SkillPackage("name: tool", "bin/helper.exe")).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "security check failed: BLOCKED: 1 security issue(s) found");
  EXPECT_EQ(Tree(skills()), before);
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(InstallTest, ReinstallReplacesTheWholeFolder) {
  ASSERT_TRUE(Run("zip", Zip("v1.zip", SkillPackage("name: tool", "old.md")).string()));
  ASSERT_TRUE(Run("zip", Zip("v2.zip", SkillPackage("name: tool", "new.md")).string()));
  EXPECT_EQ(Tree(skills()), (std::set<std::string>{"tool/", "tool/SKILL.md", "tool/new.md", "tool/.tarselhub/",
                                                   "tool/.tarselhub/origin.json"}));
}

TEST_F(InstallTest, AcrossFileSystemsThePackageIsCopied) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(root().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system for the temporary folder";
  }
  testing::TempDir shm_dir;  // placed below; only its name is reused
  const fs::path shm = fs::path("/dev/shm") / shm_dir.path().filename();
  fs::create_directories(shm);
  InstallOptions o{{}, shm};
  ASSERT_TRUE(Run("zip", Zip("v1.zip", SkillPackage("name: tool", "old.md")).string(), "", &o));
  auto r = Run("zip", Zip("v2.zip", SkillPackage("name: tool", "run.sh")).string(), "", &o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Tree(skills() / "tool"),
            (std::set<std::string>{"SKILL.md", "run.sh", ".tarselhub/", ".tarselhub/origin.json"}));
  EXPECT_TRUE(fs::is_empty(shm));
  fs::remove_all(shm);
}

// Entries the extraction leaves out are findings of the scan: a name that leaves the package
// blocks it, a link is a warning; either way nothing is written outside.
TEST_F(InstallTest, HostileArchiveIsBlockedAndItsDroppedEntriesAreReported) {
  PyZip z;
  z.File("SKILL.md", "---\nname: hostile\n---\n")
      .File("../x", "no")
      .File("/abs-kv-skill-test", "no")
      .Symlink("link", "/etc/passwd")
      .File("ok.md", "yes");
  auto r = Run("zip", Zip("h.zip", z).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "security check failed: BLOCKED: 2 security issue(s) found");
  EXPECT_FALSE(fs::exists(skills() / "hostile"));
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(temp() / "x"));
  EXPECT_FALSE(fs::exists("/abs-kv-skill-test"));
  EXPECT_TRUE(fs::is_empty(temp()));

  PyZip linked;
  linked.File("SKILL.md", "---\nname: linked\n---\n").Symlink("docs/passwd", "/etc/passwd").File("ok.md", "yes");
  auto l = Run("zip", Zip("l.zip", linked).string());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_FALSE(l->security.blocked);
  EXPECT_EQ(l->security.warnings, std::vector<std::string>{"\"docs/passwd\": symbolic link left out of the package"});
  EXPECT_EQ(l->security.summary, "PASSED with 1 warning(s)");
  EXPECT_EQ(Tree(skills() / "linked"),
            (std::set<std::string>{"SKILL.md", "ok.md", ".tarselhub/", ".tarselhub/origin.json"}));

  const auto issues = ScanSecurity(temp(), {{"../x", false}, {"/abs", false}, {"l", true}});
  EXPECT_EQ(issues.issues, (std::vector<std::string>{"\"../x\": path leaves the package folder (left out)",
                                                      "\"/abs\": path leaves the package folder (left out)"}));
}

TEST_F(InstallTest, ZipBombIsRefusedWithNoTemporaryFileLeft) {
  PyZip z;
  z.File("SKILL.md", "---\nname: bomb\n---\n").Zeros("zeros.bin", 1ull << 30);
  const fs::path zip = Zip("bomb.zip", z);
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, Slurp(zip)); });
  auto r = Run("zip", server.URL("/bomb.zip"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "zip download: zip too large: more than 268435456 bytes uncompressed");
  EXPECT_TRUE(fs::is_empty(temp()));
  EXPECT_FALSE(fs::exists(skills() / "bomb"));
}

// A download is capped in size and in time; a refused one leaves nothing in the temporary folder.
TEST_F(InstallTest, DownloadsBeyondTheSizeCapOrTheTimeLimitAreRefused) {
  const std::string big(2 << 20, 'z');
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path == "/big.zip") {
      w.StartChunked(200);  // no length announced: only the bytes count
      for (size_t off = 0; off < big.size() && w.WriteChunk(std::string_view(big).substr(off, 64 << 10));) off += 64 << 10;
      w.EndChunked();
    } else {  // a trickle that never ends: one byte, then nothing until the client leaves
      w.StartChunked(200);
      w.WriteChunk("P");
      w.WaitClientClose();
    }
  });
  InstallOptions o = Options();
  o.max_download_bytes = 1 << 20;
  o.download_timeout = std::chrono::milliseconds(500);
  auto big_r = Run("zip", server.URL("/big.zip"), "", &o);
  ASSERT_FALSE(big_r);
  EXPECT_EQ(big_r.error().text(), "zip download: download: more than 1048576 bytes");
  EXPECT_TRUE(is(big_r.error(), ErrorKind::kTooLarge));
  EXPECT_TRUE(fs::is_empty(temp()));

  o.download_timeout = std::chrono::seconds(1);
  auto slow = Run("zip", server.URL("/slow.zip"), "", &o);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "zip download: download: not finished within 1s");
  EXPECT_TRUE(fs::is_empty(temp()));
  EXPECT_FALSE(fs::exists(skills()));
}

TEST_F(InstallTest, HubDownloadsTheEscapedSlugAndRecordsRegistryAndSlug) {
  const std::string bytes = Slurp(Zip("hub.zip", SkillPackage("name: hubbed")));
  FakeHttpServer hub([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.target == "/api/v1/packages/code%20review%2Fx/download") {
      w.Respond(200, bytes);
    } else {
      w.Respond(404, "no such package");
    }
  });
  const InstallOptions o = Options(hub.BaseURL() + "/");
  for (const std::string& url :
       std::vector<std::string>{"tarselhub://code review/x", "code review/x", hub.BaseURL() + "/code review/x/"}) {
    auto r = Run("tarselhub", url, "", &o);
    ASSERT_TRUE(r) << r.error().text();
    auto origin = base::ParseJson(Slurp(skills() / "hubbed/.tarselhub/origin.json"));
    ASSERT_TRUE(origin);
    EXPECT_EQ((*origin)["registry"], hub.BaseURL() + "/");
    EXPECT_EQ((*origin)["url"], url);
    EXPECT_EQ((*origin)["slug"], url);
  }
  auto missing = Run("tarselhub", "nope", "", &o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "tarselhub download: tarselhub returned 404: no such package");

  auto unset = Run("tarselhub", "x");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(), "tarselhub download: skill hub address not set (KELVANTO_SKILL_HUB_URL)");
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(InstallTest, OnlyHttpAddressesAreFetched) {
  struct Case {
    std::string_view source, url, error;
  } cases[] = {
      {"github", "ext::sh -c touch% /tmp/kv-ext-pwned%20http://x", "github download: only http and https addresses are allowed"},
      {"github", "ext::sh -c touch% /tmp/kv-ext-pwned", "github download: code-hosting host not set"},
      {"github", "file:///tmp/repo", "github download: only http and https addresses are allowed"},
      {"github", "owner/repo", "github download: code-hosting host not set (KELVANTO_CODE_HOST); give a full address"},
      {"zip", "file:///tmp/x.zip", "zip download: open zip: "},
  };
  for (const Case& c : cases) {
    auto r = Run(c.source, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  EXPECT_FALSE(fs::exists("/tmp/kv-ext-pwned"));
}

TEST(EscapePathSegment, KeepsUnreservedOnly) {
  EXPECT_EQ(detail::EscapePathSegment("a-b.c_d~1"), "a-b.c_d~1");
  EXPECT_EQ(detail::EscapePathSegment("../x y?#"), "..%2Fx%20y%3F%23");
}

// A repository served over git's smart HTTP: the handler runs `git http-backend` as CGI.
class GitServer {
 public:
  explicit GitServer(const fs::path& project_root)
      : root_(project_root), server_([this](const RecordedRequest& req, ResponseWriter& w) { Serve(req, w); }) {}
  std::string URL(std::string_view path) const { return server_.URL(path); }

 private:
  void Serve(const RecordedRequest& req, ResponseWriter& w) {
    std::vector<std::string> env = base::CurrentEnv()->Entries();
    env.push_back("GIT_PROJECT_ROOT=" + root_.string());
    env.push_back("GIT_HTTP_EXPORT_ALL=1");
    env.push_back("REQUEST_METHOD=" + req.method);
    env.push_back("PATH_INFO=" + req.path);
    env.push_back("QUERY_STRING=" + req.query);
    env.push_back("CONTENT_TYPE=" + req.Header("Content-Type"));
    env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
    env.push_back("REMOTE_ADDR=127.0.0.1");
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
    const std::string& out = cmd.CapturedStdout();
    const size_t split = out.find("\r\n\r\n");
    std::string head = out.substr(0, split);
    int status = 200;
    testing::HeaderList headers;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon), value = line.substr(colon + 2);
      if (key == "Status") status = std::stoi(value);
      else headers.emplace_back(key, value);
    }
    w.Respond(status, split == std::string::npos ? "" : out.substr(split + 4), headers);
  }

  fs::path root_;
  FakeHttpServer server_;
};

Status Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = executil::Command("git", full);
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::ToStdout());
  return cmd.Run();
}

TEST_F(InstallTest, CodeHostSourceClonesOverSmartHttpAndDropsGitFolder) {
  const fs::path work = root() / "work";
  fs::create_directories(work / "docs");
  std::ofstream(work / "SKILL.md") << "---\nname: cloned-skill\ndescription: from git\n---\nbody\n";
  std::ofstream(work / "docs/x.md") << "doc\n";
  ASSERT_TRUE(Git(work, {"init", "-q", "-b", "main"}));
  ASSERT_TRUE(Git(work, {"add", "."}));
  ASSERT_TRUE(Git(work, {"commit", "-q", "-m", "first"}));
  fs::create_directories(root() / "srv");
  ASSERT_TRUE(Git(root(), {"clone", "-q", "--bare", work.string(), (root() / "srv/owner/repo").string()}));

  GitServer server(root() / "srv");
  auto r = Run("github", server.URL("/owner/repo.git"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "cloned-skill");
  EXPECT_EQ(Tree(skills() / "cloned-skill"), (std::set<std::string>{"SKILL.md", "docs/", "docs/x.md", ".tarselhub/",
                                                                     ".tarselhub/origin.json"}));
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(InstallTest, WithoutGitTheBranchArchivesAreTriedMainThenMaster) {
  const fs::path empty_bin = root() / "empty-bin";
  fs::create_directories(empty_bin);
  testing::ScopedSnapshotEnv path("PATH", empty_bin.string());
  const std::string bytes = Slurp(Zip("m.zip", SkillPackage("name: archived")));
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path == "/owner/repo/archive/refs/heads/master.zip") w.Respond(200, bytes);
    else w.Respond(404, "");
  });
  auto r = Run("github", server.URL("/owner/repo.git"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "archived");
  std::vector<std::string> paths;
  for (const auto& req : server.requests()) paths.push_back(req.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/owner/repo/archive/refs/heads/main.zip",
                                             "/owner/repo/archive/refs/heads/master.zip"}));

  FakeHttpServer none([](const RecordedRequest&, ResponseWriter& w) { w.Respond(404, ""); });
  auto failed = Run("github", none.URL("/o/r"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "github download: failed to clone or download from " + none.URL("/o/r"));
  EXPECT_TRUE(fs::is_empty(temp()));
}

}  // namespace
}  // namespace kelvanto::skills
