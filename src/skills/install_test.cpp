/*
 * Drives Install end to end against real ZIP files, folders, local HTTP servers and a git server,
 * and judges it by what it leaves on disk. Tests go through the fixture's Run, which calls Install
 * with a skills folder and a temporary folder below one test-owned directory. They then compare
 * the error text or result, list the skills folder with Tree, and often require the temporary
 * folder to be empty again. The fixture does not create the skills folder, so its absence after a
 * refusal shows that nothing was written there.
 */
#include "skills/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/env.h"
#include "base/json.h"
#include "skills/fetch.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/git_http_server.h"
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

// Lists everything below `dir` as relative paths, with "/" after a folder and "@" after a symbolic
// link, so one set comparison checks names and kinds together. The error-code overloads make a
// missing folder give an empty set instead of an exception. Links to folders are listed but not
// entered, which is the iterator's default.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The link test comes first because is_directory follows links: a link to a folder would
    // otherwise be listed as a real folder.
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// Gives each test its own directory tree, with the skills folder and the temporary folder as
// separate branches so that changes to either can be checked alone.
class InstallTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  fs::path skills() const { return dir_.path() / "ws/skills"; }
  fs::path temp() const { return dir_.path() / "tmp"; }
  // Only the temporary folder is made. Tests that expect a refusal assert that skills() does not
  // exist, which would fail if it were created here.
  void SetUp() override { fs::create_directories(temp()); }

  // Fills the hub address and leaves the code host empty, so "owner/repo" shorthand cannot be
  // resolved in these tests and full addresses are needed. The remaining fields keep their
  // defaults, including the size caps and an unset private_path.
  InstallOptions Options(std::string hub = {}) const { return InstallOptions{{std::move(hub), ""}, temp()}; }

  // Runs one install of type "skill" with a background context. An empty `name` asks for detection
  // from the package, and a null `opts` means the default options, in which no hub is set.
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

// Builds an archive whose files all lie in one top folder, which the install strips. `name_line`
// is the whole front matter line, so a test can pass "name:" to get an empty value. The path of
// the extra file tells two versions of a package apart, or gives the scan something to object to.
PyZip SkillPackage(std::string_view name_line, std::string extra_file = "docs/a.md") {
  PyZip z;
  z.Dir("pkg-main/").File("pkg-main/SKILL.md", "---\n" + std::string(name_line) + "\ndescription: d\n---\nbody\n");
  z.File("pkg-main/" + extra_file, "text\n");
  return z;
}

// The name "Code Review" becomes "code-review", which must agree in the result, the path and the
// message. The expected tree has no "pkg-main/" level.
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
  // The installed folder must be readable by other users too; the owner-only mode that mkdtemp
  // gives an install's temporary folder must not carry over.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto origin = base::ParseJson(Slurp(skills() / "code-review/.tarselhub/origin.json"));
  ASSERT_TRUE(origin);
  std::vector<std::string> keys;
  for (auto it = origin->begin(); it != origin->end(); ++it) keys.push_back(it.key());
  // Comparing a vector pins the order of the keys as well as their names, and shows that a zip
  // source records neither "registry" nor "slug".
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "source", "url", "installedAt"}));
  EXPECT_EQ((*origin)["version"], 1);
  EXPECT_EQ((*origin)["url"], zip.string());
  EXPECT_TRUE((*origin)["installedAt"].is_number_integer());
  // The bound tells milliseconds from seconds: a present-day time in seconds has ten digits and
  // would fall far below it.
  EXPECT_GT((*origin)["installedAt"].get<int64_t>(), 1'600'000'000'000);

  EXPECT_TRUE(fs::exists(zip));  // read where it lies
  EXPECT_TRUE(fs::is_empty(temp()));
}

// Covers refusals caused by the arguments, with a skill already installed. A name made only of
// dots and slashes has nothing usable left, and joining it to the skills folder could point at
// that folder or its parent, so it must fail before anything is replaced.
TEST_F(InstallTest, ArgumentAndNameErrorsDeleteNothing) {
  const fs::path zip = Zip("pkg.zip", SkillPackage("name: keep"));
  ASSERT_TRUE(Run("zip", zip.string()));
  // A neighbour that belongs to no install: if a bad name ever resolved to the skills folder
  // itself, this entry would vanish from the listing.
  fs::create_directories(skills() / "other");
  const auto before = Tree(skills());
  const std::string missing = (root() / "missing.zip").string();

  // "GitHub" is unknown because source names are matched with their case. An empty `error` marks
  // the row whose text ends in a system message, for which only the start is compared.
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

  // A name given by the caller is normalised like a detected one, and it wins over the "name:
  // keep" in the package.
  auto named = Run("zip", zip.string(), "Code Review");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "code-review");
}

// The archive's own name would yield "good-name", but a "name:" line settles the matter even
// without a value, so detection must not move on to the address.
TEST_F(InstallTest, AnEmptyNameLineFailsEvenWhenTheUrlWouldGiveOne) {
  auto r = Run("zip", Zip("good-name.zip", SkillPackage("name:")).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not determine package name; please specify one");
}

// Both archives use the name "tool", so the second would replace the first. Its ".exe" file is the
// single issue counted in the message. As the scan runs before the swap, the listing taken earlier
// must still match, "v1.md" included.
TEST_F(InstallTest, BlockedPackageLeavesTheInstalledOneUnchanged) {
  ASSERT_TRUE(Run("zip", Zip("v1.zip", SkillPackage("name: tool", "v1.md")).string()));
  const auto before = Tree(skills());
  auto r = Run("zip", Zip("v2.zip", SkillPackage("name: tool", "bin/helper.exe")).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "security check failed: BLOCKED: 1 security issue(s) found");
  EXPECT_EQ(Tree(skills()), before);
  EXPECT_TRUE(fs::is_empty(temp()));
}

// The listing has no "old.md": a second install swaps the folder as a whole and does not merge new
// files into the old one.
TEST_F(InstallTest, ReinstallReplacesTheWholeFolder) {
  ASSERT_TRUE(Run("zip", Zip("v1.zip", SkillPackage("name: tool", "old.md")).string()));
  ASSERT_TRUE(Run("zip", Zip("v2.zip", SkillPackage("name: tool", "new.md")).string()));
  EXPECT_EQ(Tree(skills()), (std::set<std::string>{"tool/", "tool/SKILL.md", "tool/new.md", "tool/.tarselhub/",
                                                   "tool/.tarselhub/origin.json"}));
}

// A rename cannot cross file systems, so with the temporary folder on another device the package
// has to be copied to its place. The second install repeats this with a folder already there.
TEST_F(InstallTest, AcrossFileSystemsThePackageIsCopied) {
  struct stat a {}, b {};
  // Different device numbers prove that the two folders lie on different file systems. Without
  // that, a plain rename would succeed and the copy would go untested, so the test is skipped.
  if (::stat("/dev/shm", &a) != 0 || ::stat(root().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system for the temporary folder";
  }
  testing::TempDir shm_dir;  // placed below; only its name is reused
  // Borrowing the TempDir's name keeps parallel runs apart in the shared /dev/shm.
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
  // With several entries at the top level there is no single folder to strip, so SKILL.md already
  // stands at the package root.
  PyZip z;
  z.File("SKILL.md", "---\nname: hostile\n---\n")
      .File("../x", "no")
      .File("/abs-kv-skill-test", "no")
      .Symlink("link", "/etc/passwd")
      .File("ok.md", "yes");
  auto r = Run("zip", Zip("h.zip", z).string());
  ASSERT_FALSE(r);
  // The two issues are "../x" and the absolute path. The link counts as a warning and does not
  // raise the number.
  EXPECT_EQ(r.error().text(), "security check failed: BLOCKED: 2 security issue(s) found");
  EXPECT_FALSE(fs::exists(skills() / "hostile"));
  // These are the places where the entries would land if their names were followed from the
  // package folder or one level higher.
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(temp() / "x"));
  EXPECT_FALSE(fs::exists("/abs-kv-skill-test"));
  EXPECT_TRUE(fs::is_empty(temp()));

  // A link alone does not block the install. It is left out with a warning, and "docs/" is missing
  // from the tree because the link was its only content.
  PyZip linked;
  linked.File("SKILL.md", "---\nname: linked\n---\n").Symlink("docs/passwd", "/etc/passwd").File("ok.md", "yes");
  auto l = Run("zip", Zip("l.zip", linked).string());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_FALSE(l->security.blocked);
  EXPECT_EQ(l->security.warnings, std::vector<std::string>{"\"docs/passwd\": symbolic link left out of the package"});
  EXPECT_EQ(l->security.summary, "PASSED with 1 warning(s)");
  EXPECT_EQ(Tree(skills() / "linked"),
            (std::set<std::string>{"SKILL.md", "ok.md", ".tarselhub/", ".tarselhub/origin.json"}));

  // temp() is empty here, so both findings come from the list of dropped entries alone. The third
  // entry is a link and therefore missing from `issues`.
  const auto issues = ScanSecurity(temp(), {{"../x", false}, {"/abs", false}, {"l", true}});
  EXPECT_EQ(issues.issues, (std::vector<std::string>{"\"../x\": path leaves the package folder (left out)",
                                                      "\"/abs\": path leaves the package folder (left out)"}));
}

// The file expands to 2^30 bytes, four times the cap of 268435456 (2^28). The message speaks of
// uncompressed bytes, so it is the extraction that refuses, not the download cap of the same size.
TEST_F(InstallTest, ZipBombIsRefusedWithNoTemporaryFileLeft) {
  PyZip z;
  z.File("SKILL.md", "---\nname: bomb\n---\n").Zeros("zeros.bin", 1ull << 30);
  const fs::path zip = Zip("bomb.zip", z);
  // Serving the archive over HTTP puts a downloaded file into the temporary folder as well, so the
  // empty-folder check covers more than the partial extraction.
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, Slurp(zip)); });
  auto r = Run("zip", server.URL("/bomb.zip"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "zip download: zip too large: more than 268435456 bytes uncompressed");
  EXPECT_TRUE(fs::is_empty(temp()));
  EXPECT_FALSE(fs::exists(skills() / "bomb"));
}

// A download is capped in size and in time; a refused one leaves nothing in the temporary folder.
TEST_F(InstallTest, DownloadsBeyondTheSizeCapOrTheTimeLimitAreRefused) {
  // Two MiB, twice the cap set below.
  const std::string big(2 << 20, 'z');
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path == "/big.zip") {
      w.StartChunked(200);  // no length announced: only the bytes count
      // The body is 32 chunks of 65536 bytes. Sixteen of them make exactly the cap of 1048576,
      // which is still allowed, so the seventeenth is the first to exceed it. The loop also stops
      // as soon as WriteChunk returns false.
      for (size_t off = 0; off < big.size() && w.WriteChunk(std::string_view(big).substr(off, 64 << 10));) off += 64 << 10;
      w.EndChunked();
    } else {  // a trickle that never ends: one byte, then nothing until the client leaves
      w.StartChunked(200);
      w.WriteChunk("P");
      // Keeps the connection open without sending more, so neither an end of the body nor the size
      // cap can finish the request; only the time limit can.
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

  // A whole second, because the expected message spells out the limit as "1s".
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
  // The trailing "/" must not double the slash in the request path, yet the origin record keeps
  // the hub address exactly as it was set.
  const InstallOptions o = Options(hub.BaseURL() + "/");
  for (const std::string& url :
       std::vector<std::string>{"tarselhub://code review/x", "code review/x", hub.BaseURL() + "/code review/x/"}) {
    auto r = Run("tarselhub", url, "", &o);
    ASSERT_TRUE(r) << r.error().text();
    auto origin = base::ParseJson(Slurp(skills() / "hubbed/.tarselhub/origin.json"));
    ASSERT_TRUE(origin);
    EXPECT_EQ((*origin)["registry"], hub.BaseURL() + "/");
    EXPECT_EQ((*origin)["url"], url);
    // The record holds the address as the caller gave it, not the shortened slug used for the
    // request.
    EXPECT_EQ((*origin)["slug"], url);
  }
  auto missing = Run("tarselhub", "nope", "", &o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "tarselhub download: tarselhub returned 404: no such package");

  // Run without options leaves the hub address empty, so this fails with a message that names the
  // variable to set.
  auto unset = Run("tarselhub", "x");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(), "tarselhub download: skill hub address not set (KELVANTO_SKILL_HUB_URL)");
  EXPECT_TRUE(fs::is_empty(temp()));
}

// The origin record is readable by every user of the machine: the address it keeps shows
// neither the credentials nor the query (a token) of the one the package came from.
TEST_F(InstallTest, TheOriginRecordKeepsNoCredentialsOrQueryOfTheAddress) {
  const std::string bytes = Slurp(Zip("pkg.zip", SkillPackage("name: fetched")));
  FakeHttpServer host([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, bytes); });
  const std::string base = host.BaseURL();  // "http://127.0.0.1:<port>"
  const std::string url = "http://user:pw-secret-1@" + base.substr(7) + "/pkg.zip?token=tok-secret-2#frag";
  auto r = Run("zip", url);
  ASSERT_TRUE(r) << r.error().text();
  const std::string text = Slurp(skills() / "fetched/.tarselhub/origin.json");
  auto origin = base::ParseJson(text);
  ASSERT_TRUE(origin) << text;
  // Host, port and path stay readable. The user information, the query and the fragment are each
  // replaced as a whole by "xxxxx".
  EXPECT_EQ((*origin)["url"], "http://xxxxx@" + base.substr(7) + "/pkg.zip?xxxxx#xxxxx");
  // Searching the raw text covers every field of the record, not just "url". The user name has to
  // be gone as well as the password.
  for (const char* secret : {"pw-secret-1", "tok-secret-2", "user"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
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
  // git's "ext::" transport runs a command; this file would exist if the address had ever reached
  // git.
  EXPECT_FALSE(fs::exists("/tmp/kv-ext-pwned"));
}

// Letters, digits and "-", ".", "_", "~" pass unchanged and other bytes become %XX. In "../x" the
// slash turns into "%2F", so the dots remain part of one segment and do not climb a level.
TEST(EscapePathSegment, KeepsUnreservedOnly) {
  EXPECT_EQ(detail::EscapePathSegment("a-b.c_d~1"), "a-b.c_d~1");
  EXPECT_EQ(detail::EscapePathSegment("../x y?#"), "..%2Fx%20y%3F%23");
}

// Clones from a real git server at a full address, so the empty code host does not matter. The
// exact tree shows that ".git" is gone, and the name comes from SKILL.md rather than from "repo".
TEST_F(InstallTest, CodeHostSourceClonesOverSmartHttpAndDropsGitFolder) {
  ASSERT_TRUE(testing::MakeBareRepo(root() / "work", root() / "srv/owner/repo",
                                    {{"SKILL.md", "---\nname: cloned-skill\ndescription: from git\n---\nbody\n"},
                                     {"docs/x.md", "doc\n"}}));
  testing::GitHttpServer server(root() / "srv");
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
  // With only an empty folder in PATH no git program can be found, which forces the fallback to
  // archives. The change applies to the environment snapshot and ends with this scope.
  testing::ScopedSnapshotEnv path("PATH", empty_bin.string());
  const std::string bytes = Slurp(Zip("m.zip", SkillPackage("name: archived")));
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    // Only the master archive exists, so success requires the install to go on after the 404 for
    // main.
    if (req.path == "/owner/repo/archive/refs/heads/master.zip") w.Respond(200, bytes);
    else w.Respond(404, "");
  });
  auto r = Run("github", server.URL("/owner/repo.git"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "archived");
  std::vector<std::string> paths;
  for (const auto& req : server.requests()) paths.push_back(req.path);
  // The order of requests matters here, and ".git" has been dropped from the address before the
  // archive path is added.
  EXPECT_EQ(paths, (std::vector<std::string>{"/owner/repo/archive/refs/heads/main.zip",
                                             "/owner/repo/archive/refs/heads/master.zip"}));

  // When every attempt gets a 404, a single error names the repository address instead of the last
  // archive tried.
  FakeHttpServer none([](const RecordedRequest&, ResponseWriter& w) { w.Respond(404, ""); });
  auto failed = Run("github", none.URL("/o/r"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "github download: failed to clone or download from " + none.URL("/o/r"));
  EXPECT_TRUE(fs::is_empty(temp()));
}

// Files for a package: SKILL.md and `n` small documents of `size` bytes each.
std::vector<std::pair<std::string, std::string>> PackageFiles(int n, size_t size) {
  // This text is 21 bytes long, a share that counts towards the byte cap in the cases below.
  std::vector<std::pair<std::string, std::string>> files = {{"SKILL.md", "---\nname: capped\n---\n"}};
  for (int i = 0; i < n; ++i) files.emplace_back("docs/f" + std::to_string(i) + ".md", std::string(size, 'x'));
  return files;
}

// The same caps hold whatever the source: too many entries or too many bytes are refused
// before anything reaches the skills folder, and nothing is left in the temporary folder.
TEST_F(InstallTest, EverySourceIsHeldToTheSameCaps) {
  InstallOptions o = Options();
  // The rows are chosen so that just one cap is exceeded at a time. "entries" has ten files with
  // 111 bytes in all. "bytes" has three files with 6021 bytes, and as no single file reaches 4000,
  // it is the sum that must be checked. "within" stays below both, with 421 bytes.
  o.max_entries = 8;
  o.max_bytes = 4000;
  struct Case {
    std::string label;
    int files;
    size_t size;
    std::string too_large;  // empty: installs
  } cases[] = {
      {"within", 4, 100, ""},
      {"entries", 9, 10, "more than 8 entries"},
      {"bytes", 2, 3000, "more than 4000 bytes"},
  };
  for (const Case& c : cases) {
    const fs::path case_root = root() / c.label;
    const auto files = PackageFiles(c.files, c.size);
    ASSERT_TRUE(testing::MakeBareRepo(case_root / "work", case_root / "srv/owner/repo", files));
    testing::GitHttpServer git(case_root / "srv");
    PyZip z;
    for (const auto& [rel, content] : files) z.File(rel, content);
    const fs::path zip = Zip(c.label + ".zip", z);

    // The same content arrives as a clone, a plain folder and an archive. The messages start
    // differently, but the limit they quote and the error kind must agree.
    struct Source {
      std::string source, url, what;
    } sources[] = {
        {"github", git.URL("/owner/repo.git"), "github download: repository too large: "},
        {"zip", (case_root / "work").string(), "zip download: folder too large: "},
        {"zip", zip.string(), "zip download: zip too large: "},
    };
    for (const Source& src : sources) {
      auto r = Run(src.source, src.url, "", &o);
      EXPECT_TRUE(fs::is_empty(temp())) << c.label << " " << src.url;
      if (c.too_large.empty()) {
        ASSERT_TRUE(r) << src.url << ": " << r.error().text();
        // "f3.md" is the last of the four documents, numbered from zero.
        EXPECT_TRUE(fs::exists(skills() / "capped/docs/f3.md")) << src.url;
        // Removing the folder gives the next source a fresh start, and lets the later cases assert
        // that it does not exist.
        fs::remove_all(skills());
        continue;
      }
      ASSERT_FALSE(r) << c.label << " " << src.url;
      EXPECT_TRUE(is(r.error(), ErrorKind::kTooLarge)) << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with(src.what)) << r.error().text();
      EXPECT_NE(r.error().text().find(c.too_large), std::string::npos) << r.error().text();
      EXPECT_FALSE(fs::exists(skills())) << src.url;
    }
  }
}

// Only a skill installs: SKILL.md at the package's root, a file of its own.
TEST_F(InstallTest, APackageWithoutASkillFileAtItsRootIsRefused) {
  const fs::path plain = root() / "plain";
  fs::create_directories(plain);
  std::ofstream(plain / "README.md") << "# not a skill\n";
  const fs::path linked = root() / "linked";
  fs::create_directories(linked);
  std::ofstream(root() / "elsewhere.md") << "---\nname: linked\n---\n";
  // The target is a proper skill file with a name, so the refusal can only come from SKILL.md
  // being a link.
  fs::create_symlink(root() / "elsewhere.md", linked / "SKILL.md");
  const fs::path folder = root() / "folder";
  // A folder named SKILL.md: the right name alone is not enough.
  fs::create_directories(folder / "SKILL.md");
  PyZip nested;  // two top folders: nothing is stripped, so SKILL.md is not at the root
  nested.File("a/SKILL.md", "---\nname: nested\n---\n").File("b/x.md", "x");
  PyZip linked_zip;
  // Extraction leaves the link out, so the unpacked package has no SKILL.md at all.
  linked_zip.Symlink("SKILL.md", "/etc/hostname").File("x.md", "x");

  for (const std::string& url : {plain.string(), linked.string(), folder.string(), Zip("nested.zip", nested).string(),
                                 Zip("linked.zip", linked_zip).string()}) {
    // An explicit name rules out a failure of name detection, which would otherwise hide the check
    // under test.
    auto r = Run("zip", url, "named");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), "not a skill package: no SKILL.md file at its root") << url;
    EXPECT_FALSE(fs::exists(skills())) << url;
    EXPECT_TRUE(fs::is_empty(temp())) << url;
  }
}

// A package copied from a folder keeps each file's permission bits, never widened, and a
// source the private-file rules name is not read at all.
TEST_F(InstallTest, AFolderSourceKeepsPermissionsAndAPrivateOneIsRefused) {
  const fs::path src = root() / "src";
  fs::create_directories(src / "keys");
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"SKILL.md", 0644}, {"keys/id_key", 0600}, {"run.sh", 0755}, {"open.md", 0666}, {"owner-only.sh", 0700}};
  for (const auto& [rel, mode] : files) {
    std::ofstream(src / rel) << "---\nname: perms\n---\n";
    // chmod sets the exact mode, since the one a new file gets depends on the process's umask.
    ASSERT_EQ(::chmod((src / rel).c_str(), mode), 0);
  }
  ASSERT_EQ(::chmod((src / "keys").c_str(), 0700), 0);
  auto r = Run("zip", src.string());
  ASSERT_TRUE(r) << r.error().text();
  // Keeps the set-id and sticky bits in the result, so an unexpected one would fail the comparison
  // as well.
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((skills() / "perms" / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("keys/id_key"), 0600u);
  EXPECT_EQ(mode("keys"), 0700u);
  EXPECT_EQ(mode("run.sh"), 0755u);
  // The expected modes equal the source mode combined with 0755 by a bitwise and: 0666 loses write
  // access for group and others and becomes 0644, while 0600 and 0700 stay as they were.
  EXPECT_EQ(mode("open.md"), 0644u);
  EXPECT_EQ(mode("owner-only.sh"), 0700u);
  EXPECT_EQ(mode("SKILL.md"), 0644u);

  InstallOptions o = Options();
  std::vector<std::string> asked;
  // Notes each path it is asked about and refuses only the source folder, so the test can check
  // afterwards in which form the path was passed.
  o.private_path = [&](const std::string& p) {
    asked.push_back(p);
    return p.ends_with("/src");
  };
  fs::remove_all(skills());
  // The relative form must be refused too. The message repeats the address as typed, while the
  // callback has to be asked about the absolute path.
  const std::string relative = fs::relative(src).string();
  for (const std::string& url : {src.string(), relative}) {
    auto refused = Run("zip", url, "", &o);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().text(), "zip download: " + url + " holds private files and is not read as a package");
    EXPECT_FALSE(fs::exists(skills()));
    EXPECT_TRUE(fs::is_empty(temp()));
  }
  EXPECT_NE(std::find(asked.begin(), asked.end(), src.string()), asked.end()) << "the absolute form is asked about";
}

}  // namespace
}  // namespace kelvanto::skills
