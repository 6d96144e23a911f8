// Self-update against loopback servers: the check at the fake cloud, downloads from a fake
// file server, and the real sh script run against stand-in programs in a temporary install
// folder. The launcher is a recorder, so no test quits or starts anything by itself.
#include "cloud/ota.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "executil/executil.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/py_zip.h"
#include "tests/support/temp_home.h"

namespace kelvanto::cloud {
namespace {

using base::Json;
using testing::FakeCloudServer;
using testing::FakeHttpServer;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kProgram = "kelvanto-app";
// The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
// escape. The explicit length takes 4 bytes, and 60 filler bytes make 64. This is enough to pass
// as an ELF file, and no test runs it.
const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(60, '\x02');

// Reads byte for byte. A missing file also gives an empty string, so an empty result does not
// prove that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. A missing path gives
// -1, which equals no mode. The 07777 mask keeps the setuid, setgid and sticky bits, so comparing
// with 0700 also proves that those are clear.
int ModeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Stands in for the real launcher and keeps a copy of each plan and each delay in call order, so a
// test can check both what was asked for and how often.
class RecordingLauncher final : public UpdateLauncher {
 public:
  Status Launch(const UpdatePlan& plan) override {
    // Recorded before the failure check, so a launch that is told to fail still shows up in plans.
    plans.push_back(plan);
    if (!fail.empty()) return std::unexpected(Error(fail));
    return Ok();
  }
  void Quit(std::chrono::milliseconds delay) override { quits.push_back(delay); }
  std::vector<UpdatePlan> plans;
  std::vector<std::chrono::milliseconds> quits;
  // Error text for the following launches; while it is empty, Launch succeeds.
  std::string fail;
};

// Joins one Updater to a fake cloud, a fake file server and a recording launcher. A test calls
// Offer to set what the servers say, then Check so that the updater learns of it, then
// DownloadUpdate. Without the Check in between, the updater still holds the earlier offer, or
// none.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    files_.SetHandler([this](const testing::RecordedRequest& req, testing::ResponseWriter& w) {
      // Each request takes mu_, and so does the address callback below. A test must therefore
      // release mu_ before it starts a check or a download, or the two would block each other.
      std::lock_guard lock(mu_);
      // Redirects are looked up first, so a path listed in both maps redirects instead of serving
      // its archive.
      if (auto r = redirects_.find(req.path); r != redirects_.end()) {
        w.Respond(302, "", {{"Location", r->second}});
        return;
      }
      auto it = served_.find(req.path);
      if (it == served_.end()) {
        w.Respond(404, "not found");
      } else {
        w.Respond(200, it->second, {{"Content-Type", "application/zip"}});
      }
    });
    cloud_.AddRoute("POST", "/api/v1/ota/check", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mu_);
      // Read when the request arrives, so a test can change the answer between two checks of the
      // same updater.
      return reply_;
    });
    fs::create_directories(install_.path() / "bin");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // updater is built. Tests read it back to prove that a download alone leaves the installed
    // program untouched.
    std::ofstream(Exe()) << "old program";
    UpdaterDeps d;
    d.version = "1.2.0";
    // A callback instead of a fixed string lets a test move the cloud address between the check
    // and the download while keeping the same updater and its offer.
    d.address = [this] {
      std::lock_guard lock(mu_);
      return address_.empty() ? cloud_.BaseURL() : address_;
    };
    d.current_exe = Exe();
    // A folder used for nothing else, so whatever TempEntries counts was left there by an update.
    d.temp_dir = temp_.path();
    d.launcher = &launcher_;
    updater_ = std::make_unique<Updater>(d);
  }

  fs::path Exe() const { return install_.path() / "bin" / kProgram; }
  // Serves the archive and makes the next check offer it.
  std::string Offer(const std::string& archive, std::string hash, int64_t size, std::string url = {}) {
    // With a custom url the archive is still stored under /pkg.zip; only the address named in the
    // offer changes.
    if (url.empty()) url = files_.URL("/pkg.zip");
    std::lock_guard lock(mu_);
    served_["/pkg.zip"] = archive;
    // Hash and size are passed on as given and not computed from the archive, so a case can
    // announce wrong ones.
    Json latest = {{"id", "r1"}, {"version", "1.3.0"}, {"platform", "linux"}, {"channel", "stable"},
                   {"download_url", url}, {"file_hash", hash}, {"file_size", size},
                   {"release_notes", "notes"}, {"force_update", false}, {"min_version", "1.0.0"},
                   {"published_at", "2026-12-01"}};
    Json data = {{"has_update", true}, {"latest_version", latest}};
    reply_ = {200, FakeCloudServer::Envelope(0, "ok", &data)};
    return url;
  }
  std::string Zip(testing::PyZip& zip) {
    // Written to zips_ and not temp_, where the file would count as a leftover download. A second
    // call in one test reuses the same path, which is why the bytes are returned instead of the
    // path.
    const fs::path p = zips_.path() / "pkg.zip";
    zip.Write(p);
    return ReadAll(p);
  }
  Json Check() {
    auto r = updater_->CheckUpdate(Context::Background());
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result. The null Json returned on failure then makes the caller's comparison
    // fail as well.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  }
  size_t TempEntries() const {
    // Counts direct children only. Zero means that no download folder remains, and so no archive
    // or extracted file either.
    return static_cast<size_t>(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()));
  }

  // Guards served_, redirects_, address_ and reply_, which the server handlers and the address
  // callback read while a test changes them.
  std::mutex mu_;
  std::map<std::string, std::string> served_;
  std::map<std::string, std::string> redirects_;  // path -> Location
  std::string address_;                           // the cloud address when set
  FakeCloudServer::Reply reply_{200, R"({"code":0,"data":{"has_update":false}})"};
  // The servers are declared after the state their handlers read, so they are destroyed before it.
  // Keep this order when adding members.
  FakeHttpServer files_;
  FakeCloudServer cloud_;
  TempDir install_, temp_, zips_;
  // The updater holds only a raw pointer to this launcher, so it must stay declared before
  // updater_ and outlive it.
  RecordingLauncher launcher_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, TheCheckAsksForThisLinuxBuildAndKeepsTheLatestVersion) {
  // Nothing is downloaded in this test, so the hash needs only the right form: 64 hex digits. Size
  // 3 is the length of "zip" and comes back as file_size below.
  Offer("zip", std::string(64, 'a'), 3);
  const Json r = Check();
  // at(0) throws when no request was recorded, which fails the test instead of reading past the
  // end.
  const auto req = cloud_.Requests("/api/v1/ota/check").at(0);
  // Compared as text and not as parsed JSON, so the order of the keys and the lack of spaces are
  // fixed too.
  EXPECT_EQ(req.body, std::string(R"({"platform":"linux","cpu_type":")") + std::string(OTACpuType()) +
                          R"(","current_version":"1.2.0","channel":"stable"})");
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(r["has_update"], true);
  EXPECT_EQ(r["current_version"], "1.2.0");
  EXPECT_EQ(r["platform"], "linux");
  // What reaches the page: no id, hash, platform, channel or minimum version.
  EXPECT_EQ(r["latest_version"], Json::parse(R"({"version":"1.3.0","download_url":")" + files_.URL("/pkg.zip") +
                                             R"(","release_notes":"notes","force_update":false,"file_size":3,
                                                "published_at":"2026-12-01"})"));
  ASSERT_TRUE(updater_->Latest());
  // The hash is withheld from the page but kept here. DownloadUpdate receives only an address, so
  // the values to verify against come from this kept version.
  EXPECT_EQ(updater_->Latest()->file_hash, std::string(64, 'a'));
}

TEST_F(UpdaterTest, AnyCheckFailureLooksLikeNoUpdate) {
  // In order: an error code inside an HTTP 200, a good body under HTTP 503, a body that is not
  // JSON, has_update as a string, and latest_version as an array instead of an object.
  const FakeCloudServer::Reply replies[] = {
      {200, R"({"code":500,"message":"boom"})"},
      {503, R"({"code":0,"data":{"has_update":true}})"},
      {200, "not json"},
      {200, R"({"code":0,"data":{"has_update":"yes"}})"},
      {200, R"({"code":0,"data":{"has_update":true,"latest_version":[1]}})"},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body);
    {
      std::lock_guard lock(mu_);
      reply_ = reply;
    }
    // The whole object is compared, so a failed check must not carry current_version or platform,
    // unlike a successful one.
    EXPECT_EQ(Check(), Json::parse(R"({"has_update":false})"));
  }
  // No launcher or version is set, because a check that finds no server needs neither.
  UpdaterDeps unreachable;
  unreachable.address = [] { return std::string("http://127.0.0.1:9"); };
  auto r = Updater(unreachable).CheckUpdate(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(R"({"has_update":false})"));

  // An update without its details carries no "latest_version".
  {
    std::lock_guard lock(mu_);
    reply_ = {200, R"({"code":0,"data":{"has_update":true}})"};
  }
  // A missing latest_version is accepted and has_update stays true, while the wrongly typed one
  // above turned the whole reply into no update.
  const Json bare = Check();
  EXPECT_EQ(bare["has_update"], true);
  EXPECT_FALSE(bare.contains("latest_version"));
}

TEST_F(UpdaterTest, ADownloadThatFailsAnyCheckIsRefusedAndLeavesNothing) {
  testing::PyZip zip;
  zip.File(std::string("app/") + kProgram, kElf, 0755);
  const std::string archive = Zip(zip);
  const std::string hash = base::Sha256Hex(archive);
  const int64_t size = static_cast<int64_t>(archive.size());
  struct Case {
    std::string name;
    std::string hash;
    int64_t size;
    std::string path;  // what is downloaded; "" for the offered address
    std::string error;
    bool fetched;  // whether the refusal needed the download
  };
  // The first four cases are refused before any request; the last three need the bytes. A SHA-1
  // digest has 40 hex digits instead of 64 and counts as missing, not as a mismatch. For an
  // archive of 500 bytes, announcing 501 gives "got 500 bytes, want 501", and announcing 499 gives
  // "larger than its announced size of 499 bytes". Both size cases carry the right hash, so only
  // the size can refuse them.
  const Case cases[] = {
      {"empty address", hash, size, "-", "download URL is empty", false},
      {"address no check named", hash, size, "/other.zip", "download URL was not offered by an update check", false},
      {"no hash", "", size, "", "update hash missing", false},
      {"hash of another form", base::Sha1Hex(archive), size, "", "update hash missing", false},
      {"wrong hash", base::Sha256Hex("x"), size, "", "update hash mismatch", true},
      {"shorter than announced", hash, size + 1, "",
       fmt::format("update size mismatch: got {} bytes, want {}", size, size + 1), true},
      {"longer than announced", hash, size - 1, "",
       fmt::format("update larger than its announced size of {} bytes", size - 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string offered = Offer(archive, c.hash, c.size);
    // Replaces the offer kept from the previous case; without it the download would be judged by
    // the old hash and size.
    Check();
    // Recorded requests add up over the loop, so each case compares against its own starting
    // count.
    const size_t downloads = files_.requests().size();
    // "-" becomes the empty address, because an empty path already means the offered one; any
    // other path, such as "/other.zip", is put on the file server.
    const std::string url = c.path == "-" ? "" : c.path.empty() ? offered : files_.URL(c.path);
    const Json r = updater_->DownloadUpdate(Context::Background(), url);
    EXPECT_EQ(r, Json({{"success", false}, {"error", c.error}}));
    EXPECT_EQ(TempEntries(), 0u);
    EXPECT_EQ(files_.requests().size(), downloads + (c.fetched ? 1 : 0));
  }
  // A server's refusal.
  Offer(archive, hash, size);
  Check();
  {
    std::lock_guard lock(mu_);
    // The updater still holds a valid offer; only the file disappears, so the server answers 404.
    served_.clear();
  }
  EXPECT_EQ(updater_->DownloadUpdate(Context::Background(), files_.URL("/pkg.zip")),
            Json({{"success", false}, {"error", "HTTP 404"}}));
  EXPECT_EQ(TempEntries(), 0u);
  EXPECT_TRUE(launcher_.plans.empty());
  EXPECT_EQ(ReadAll(Exe()), "old program");
}

// The bytes must come over https from the host the check named: plain http (but from a
// loopback stand-in while the cloud address is one too) and a redirect to another host are
// refused before anything is written; a redirect on the same host is followed.
TEST_F(UpdaterTest, PlainHttpAndRedirectsToAnotherHostAreRefused) {
  testing::PyZip zip;
  zip.File(kProgram, kElf, 0755);
  const std::string archive = Zip(zip);
  const std::string hash = base::Sha256Hex(archive);
  const auto size = static_cast<int64_t>(archive.size());
  // Serves the correct archive, so hash and size would pass if the redirect were followed. Only
  // the host rule can refuse it.
  FakeHttpServer elsewhere([&](const testing::RecordedRequest&, testing::ResponseWriter& w) { w.Respond(200, archive); });
  const std::string other_host = "http://localhost:" + std::to_string(elsewhere.port()) + "/pkg.zip";
  {
    std::lock_guard lock(mu_);
    served_["/pkg.zip"] = archive;
    redirects_["/away.zip"] = other_host;
    // A relative Location, which stays on the same host and port.
    redirects_["/here.zip"] = "/pkg.zip";
  }
  struct Case {
    std::string name, url, cloud, error;
  } cases[] = {
      {"plain http to a remote host", "http://updates.example.invalid/pkg.zip", "",
       "update download refused: only https addresses are allowed (http://updates.example.invalid/pkg.zip)"},
      {"loopback http while the cloud is https", files_.URL("/pkg.zip"), "https://cloud.example.invalid",
       "update download refused: only https addresses are allowed (" + files_.URL("/pkg.zip") + ")"},
      {"redirect to another host", files_.URL("/away.zip"), "",
       "update download refused: redirected to another host (" + other_host + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(archive, hash, size, c.url);
    // The check must run before address_ changes, because the https cloud address in the second
    // case leads to no server and the offer would never arrive.
    Check();
    {
      std::lock_guard lock(mu_);
      address_ = c.cloud;
    }
    EXPECT_EQ(updater_->DownloadUpdate(Context::Background(), c.url), Json({{"success", false}, {"error", c.error}}));
    {
      std::lock_guard lock(mu_);
      // Back to the fake cloud, or the next round's check would go to the wrong address.
      address_.clear();
    }
    EXPECT_EQ(TempEntries(), 0u);
  }
  // No request arrived at all, so the redirect was refused before the other host was contacted.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(launcher_.plans.empty());

  // The counterpart to the refusals: the offer names /here.zip, which redirects to /pkg.zip, and
  // the update goes through to the launcher.
  const std::string here = files_.URL("/here.zip");
  Offer(archive, hash, size, here);
  Check();
  const Json r = updater_->DownloadUpdate(Context::Background(), here);
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(launcher_.plans.size(), 1u);
}

TEST_F(UpdaterTest, AVerifiedArchiveIsUnpackedAndItsProgramHandedToTheScript) {
  // Two entries bear the program's name. a/ comes first in lexical order but is a shell script, so
  // the search must pass over it and take the ELF file in b/.
  testing::PyZip zip;
  zip.File(std::string("a/") + kProgram, "#!/bin/sh\n", 0755)  // named right, but no ELF file
      .File(std::string("b/") + kProgram, kElf, 0755)
      .File("b/readme.txt", "hello");
  const std::string archive = Zip(zip);
  std::string upper = base::Sha256Hex(archive);
  // An announced hash in capitals must still match, so the comparison has to ignore case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string url = Offer(archive, upper, static_cast<int64_t>(archive.size()));
  Check();
  const Json r = updater_->DownloadUpdate(Context::Background(), url);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["action"], "relaunching");
  EXPECT_EQ(r["message"], "正在安装并重启...");
  ASSERT_EQ(launcher_.plans.size(), 1u);
  // A reference into the vector, valid only as long as no further launch is recorded in this test.
  const UpdatePlan& plan = launcher_.plans[0];
  EXPECT_EQ(plan.new_exe, plan.download_dir / "extracted" / "b" / kProgram);
  EXPECT_EQ(plan.current_exe, Exe());
  // The process to wait for is the one running the updater, here the test itself. The recorder
  // never runs the script, so nothing waits for it.
  EXPECT_EQ(plan.old_pid, ::getpid());
  EXPECT_FALSE(plan.elevated);
  EXPECT_EQ(plan.download_dir.parent_path(), temp_.path());
  EXPECT_EQ(r["logPath"], plan.log_path.string());
  EXPECT_EQ(plan.log_path.parent_path(), plan.download_dir);
  EXPECT_EQ(plan.script_path.parent_path(), plan.download_dir);
  EXPECT_EQ(ModeOf(plan.download_dir), 0700);
  EXPECT_EQ(ModeOf(plan.script_path), 0700);
  // The log already exists when the script is handed over, readable and writable by its owner
  // only.
  EXPECT_EQ(ModeOf(plan.log_path), 0600);
  EXPECT_TRUE(ReadAll(plan.script_path).starts_with("#!/bin/sh\n# Kelvanto OTA update script\n"));
  // Exactly one quit, with the set delay.
  EXPECT_EQ(launcher_.quits, std::vector<std::chrono::milliseconds>{kQuitForUpdateDelay});
  EXPECT_EQ(ReadAll(Exe()), "old program");  // only the script replaces it
}

TEST_F(UpdaterTest, WithoutTheProgramOrWithAFailedLaunchNothingQuits) {
  testing::PyZip zip;
  // Both files have ELF content, so only their names can rule them out: the name must match in
  // full, and kelvanto-app.sh does not count.
  zip.File("other-name", kElf, 0755).File(std::string(kProgram) + ".sh", kElf);
  std::string archive = Zip(zip);
  std::string url = Offer(archive, base::Sha256Hex(archive), static_cast<int64_t>(archive.size()));
  Check();
  EXPECT_EQ(updater_->DownloadUpdate(Context::Background(), url),
            Json({{"success", false}, {"error", std::string("zip 中未找到 ") + kProgram + " 文件"}}));
  EXPECT_TRUE(launcher_.plans.empty());
  EXPECT_EQ(TempEntries(), 0u);  // the refused download's folder is gone too

  testing::PyZip good;
  good.File(kProgram, kElf, 0755);
  archive = Zip(good);
  url = Offer(archive, base::Sha256Hex(archive), static_cast<int64_t>(archive.size()));
  Check();
  // The launcher's text reaches the page behind a fixed prefix. Unlike the refusals before
  // unpacking, this reply also carries an action.
  launcher_.fail = "fork/exec /bin/sh: no such file";
  const Json r = updater_->DownloadUpdate(Context::Background(), url);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["action"], "failed");
  EXPECT_EQ(r["error"], "启动更新程序失败: fork/exec /bin/sh: no such file");
  // Quitting must depend on a successful launch; otherwise the application would close with no
  // script left to start it again.
  EXPECT_TRUE(launcher_.quits.empty());
}

TEST_F(UpdaterTest, AProgramFolderThatCannotBeWrittenAsksForPermission) {
  testing::PyZip zip;
  zip.File(kProgram, kElf, 0755);
  const std::string archive = Zip(zip);
  UpdaterDeps d;
  d.version = "1.2.0";
  d.address = [this] { return cloud_.BaseURL(); };
  // Creating a file in a missing folder fails even for root, whom a read-only mode alone would not
  // stop, so the test gives the same result under either user.
  d.current_exe = install_.path() / "missing-folder" / kProgram;  // no file can be made there
  d.temp_dir = temp_.path();
  d.launcher = &launcher_;
  Updater up(d);
  const std::string url = Offer(archive, base::Sha256Hex(archive), static_cast<int64_t>(archive.size()));
  // Called on this updater and not through Check(), because each Updater keeps its own latest
  // version.
  ASSERT_TRUE(up.CheckUpdate(Context::Background()));
  const Json r = up.DownloadUpdate(Context::Background(), url);
  EXPECT_EQ(r["action"], "permission_required");
  EXPECT_EQ(r["message"], "请在系统权限弹窗中允许更新，随后将自动重启...");
  ASSERT_EQ(launcher_.plans.size(), 1u);
  EXPECT_TRUE(launcher_.plans[0].elevated);
  EXPECT_TRUE(canWriteDir(install_.path()));
  // An empty path counts as not writable.
  EXPECT_FALSE(canWriteDir(""));
}

// ---- the script itself ----

// Reads what a stand-in program writes into the FIFO; empty after a generous guard.
std::string ReadFifo(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  pollfd p{fd, POLLIN, 0};
  // The 60 s limit applies to each poll, not to the whole loop. On a timeout, whatever was read so
  // far is returned.
  while (out.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    // No data and no POLLIN means that the writer has closed its end. Without this exit, poll
    // would keep returning at once and the loop would spin.
    if (n == 0 && !(p.revents & POLLIN)) break;
  }
  ::close(fd);
  return out;
}

// Lays out by hand what the updater leaves behind: an installed program, a download folder with
// archive and extraction folder, and a plan naming them. old_pid stays 0 here, so each test that
// runs the script sets it first.
class UpdateScriptTest : public ::testing::Test {
 protected:
  UpdateScriptTest() {
    fs::create_directories(install_.path());
    ::mkfifo(Fifo().c_str(), 0600);
    WriteProgram(install_.path() / kProgram, "old");
    download_ = work_.path() / "kelvanto-update-test";
    fs::create_directories(download_ / "extracted");
    fs::permissions(download_, fs::perms::owner_all);
    WriteProgram(download_ / "extracted" / kProgram, "new");
    std::ofstream(download_ / "kelvanto-update.zip") << "zip";
    plan_.new_exe = download_ / "extracted" / kProgram;
    plan_.current_exe = install_.path() / kProgram;
    plan_.download_dir = download_;
    plan_.log_path = download_ / "kelvanto-update.log";
    plan_.script_path = download_ / "kelvanto-update.sh";
  }
  fs::path Fifo() const { return work_.path() / "started.fifo"; }
  // A stand-in program that reports, once started, which one it is.
  void WriteProgram(const fs::path& p, const std::string& name) {
    std::ofstream(p) << "#!/bin/sh\necho " << name << " > '" << Fifo().string() << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Runs the script to its end; its exit status.
  int Run() {
    // The script path must still be free, as an existing file is refused. A second Run in one test
    // works only if the first script deleted itself.
    EXPECT_TRUE(WriteNewPrivateFile(plan_.script_path, buildLinuxUpdateScript(plan_), 0700));
    auto cmd = executil::Command("/bin/sh", {plan_.script_path.string()});
    (void)cmd.Run();
    return cmd.ExitCode();
  }
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    std::ifstream in(plan_.log_path);
    // "[yyyy-MM-dd HH:mm:ss] message"
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    for (std::string l; std::getline(in, l);) {
      // In the shape, d stands for one digit and every other character for itself. The prefix is
      // 22 characters long, so "[2026-12-01 08:00:00] starting update" yields "starting update". A
      // line with nothing after the prefix fails.
      bool ok = l.size() > shape.size();
      for (size_t i = 0; ok && i < shape.size(); ++i) {
        ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(l[i])) != 0 : l[i] == shape[i];
      }
      EXPECT_TRUE(ok) << l;
      // A malformed line is kept whole, so the comparison in the test shows it.
      out.push_back(ok ? l.substr(shape.size()) : l);
    }
    return out;
  }
  std::vector<std::string> InstallEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir work_, install_;
  fs::path download_;
  UpdatePlan plan_;
};

TEST_F(UpdateScriptTest, WaitsForTheOldProcessReplacesTheProgramAndStartsIt) {
  // `sleep` stands for the application that is still shutting down.
  auto old = executil::Command("sleep", {"300"});
  ASSERT_TRUE(old.Start());
  plan_.old_pid = old.Pid();
  // Read before the script starts, because its clean-up deletes the extraction folder with this
  // file in it.
  const std::string new_program = ReadAll(plan_.new_exe);
  auto script = executil::Command("/bin/sh", {plan_.script_path.string()});
  ASSERT_TRUE(WriteNewPrivateFile(plan_.script_path, buildLinuxUpdateScript(plan_), 0700));
  ASSERT_TRUE(script.Start());
  // Killed only after the script has started. A killed child keeps its pid until it is waited for,
  // so the old process is reaped before the script is awaited; the other order could hold the
  // script up until its time limit.
  ASSERT_TRUE(old.Kill());
  (void)old.Wait();
  (void)script.Wait();
  EXPECT_EQ(script.ExitCode(), 0);
  EXPECT_EQ(ReadFifo(Fifo()), "new\n");
  EXPECT_EQ(ReadAll(plan_.current_exe), new_program);
  // The extracted file had mode 0700, so 0755 must come from the script and not from the copy.
  EXPECT_EQ(ModeOf(plan_.current_exe), 0755);
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{kProgram});  // no temporary file left
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"starting update", "copying executable", "starting updated app", "update complete"}));
  // The download is gone but for the log.
  EXPECT_FALSE(fs::exists(download_ / "extracted"));
  EXPECT_FALSE(fs::exists(download_ / "kelvanto-update.zip"));
  EXPECT_FALSE(fs::exists(plan_.script_path));
  EXPECT_TRUE(fs::exists(plan_.log_path));
}

TEST_F(UpdateScriptTest, AnOldProcessThatOutlivesTheWaitChangesNothing) {
  auto old = executil::Command("sleep", {"300"});
  ASSERT_TRUE(old.Start());
  plan_.old_pid = old.Pid();
  // Zero rounds makes the script give up on the still living process at once instead of after 120
  // rounds of 500 ms.
  plan_.wait_rounds = 0;
  EXPECT_EQ(Run(), 1);
  ASSERT_TRUE(old.Kill());
  (void)old.Wait();
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"starting update", "old process did not exit before timeout"}));
  EXPECT_NE(ReadAll(plan_.current_exe).find("echo old"), std::string::npos);
  // Giving up also skips the clean-up, so the extracted program stays in place.
  EXPECT_TRUE(fs::exists(plan_.new_exe));
}

TEST_F(UpdateScriptTest, AFailedCopyRestartsTheOldProgramAndSaysWhy) {
  // A process that has already ended and been reaped, so the script gets past the wait and reaches
  // the copy.
  auto gone = executil::Command("true");
  ASSERT_TRUE(gone.Run());
  plan_.old_pid = gone.Pid();
  // The missing source makes the copy fail.
  fs::remove(plan_.new_exe);
  EXPECT_EQ(Run(), 1);
  // The script exits with 1 and yet starts the old program again, so a failed update does not
  // leave the user without the application.
  EXPECT_EQ(ReadFifo(Fifo()), "old\n");
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{kProgram});
  const auto log = LogMessages();
  // Must be an ASSERT, because the next line indexes the third message.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], "update failed: cannot copy the new program");
}

TEST(UpdateScript, QuotesEveryPathForTheShell) {
  UpdatePlan plan;
  // Within single quotes the shell expands nothing, so $(here) stays text. The quote in "it's" has
  // to close the string, add an escaped quote and open it again, giving 'it'\''s'.
  plan.current_exe = "/opt/it's $(here)/kelvanto";
  const std::string script = buildLinuxUpdateScript(plan);
  EXPECT_NE(script.find(R"(current_exe='/opt/it'\''s $(here)/kelvanto')"), std::string::npos);
}

}  // namespace
}  // namespace kelvanto::cloud
