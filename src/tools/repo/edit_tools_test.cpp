// The file-changing repository tools on a real repository, with the real code-task state
// taking their checkpoints, git applying patches and Debian's gofmt formatting Go.
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "codestate/manager.h"
#include "repo/test_util.h"
#include "tests/support/temp_home.h"
#include "tools/code_task_port.h"
#include "tools/repo/edit_tools.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::repo {
namespace {

namespace fs = std::filesystem;
using kelvanto::repo::testutil::InitRepo;
using kelvanto::repo::testutil::WriteText;

// The mask can only be read by setting it, so it is set to 0 and put back at once. In between, a
// file made by another thread would get unmasked permissions. With a mask of 027 the write test
// then expects 0755 & ~027 = 0750 for folders and 0644 & ~027 = 0640 for files.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Gives each test a temporary home holding a repository, a folder outside it and a code-task
// session. The tools are run through their Execute method with a context that carries the same
// manager the helpers query, so a test can compare three things: the tool's reply, the files on
// disk and the recorded state.
class EditToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = home_.root() / "repo";
    ASSERT_TRUE(base::MkdirAll(repo_));
    InitRepo(repo_, {{"a.txt", "one\ntwo\nthree\nfour\n"}, {"notes.txt", "first\nsecond\n"}});
    // The outside folder and the link "out" to it are the bait for the escape tests:
    // "out/victim.txt" looks like a path inside the repository but resolves to a file beyond it.
    // The content "outside\n" must survive every test.
    ASSERT_TRUE(base::MkdirAll(outside_));
    WriteText(outside_ / "victim.txt", "outside\n");
    fs::create_symlink(outside_, repo_ / "out");
    ref_ = codestate::SessionRef{"bot1", "s1", (home_.root() / "bot").string(),
                                 (home_.root() / "bot/sessions/s1").string(), repo_.string(), "bot1:s1:1"};
  }
  // Built anew for each call from the current repo_ and ref_, so a test that points repo_ at
  // another folder redirects all later tool calls. The first two values mark the turn as a code
  // turn and name its folder; the session and recorder are what checkpoints and file lists are
  // kept under.
  Context Turn() const {
    Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kCodeModeKey, true);
    ctx = workspace::WithCtxValue(ctx, workspace::kRepoPathKey, repo_.string());
    return WithCodeTaskSession(WithCodeTaskRecorder(ctx, manager_), ref_);
  }
  Result<Json> Run(const Tool& tool, const Json& args) const { return tool.Execute(Turn(), args); }
  // A failed call is reported without ending the test and gives back a null Json, so the caller's
  // own comparison fails as well. The error text is streamed only when the check fails, which is
  // why r.error() may stand there unguarded.
  Json Ok(const Tool& tool, const Json& args) const {
    auto r = Run(tool, args);
    EXPECT_TRUE(r) << tool.Name() << " " << args << ": " << r.error().text();
    return r ? *r : Json();
  }
  // The mirror of Ok: an unexpected success is reported with the tool's reply and yields an empty
  // string, which matches none of the messages the tests expect.
  std::string Error(const Tool& tool, const Json& args) const {
    auto r = Run(tool, args);
    EXPECT_FALSE(r) << tool.Name() << " " << args << ": " << (r ? r->dump() : "");
    return r ? "" : r.error().text();
  }
  // A file that can't be read comes back as its error text in angle brackets, so a failed
  // comparison shows the reason instead of an empty string.
  std::string Read(const std::string& rel) const {
    auto t = base::ReadFile(repo_ / rel);
    return t ? *t : "<" + t.error().text() + ">";
  }
  // Asks the manager again on each call and returns a copy, so a test sees the effect of the
  // latest tool call and may delete checkpoints while it walks the list.
  codestate::CodeTaskState State() const {
    auto s = manager_->GetState(ref_);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : codestate::CodeTaskState{};
  }
  // The files of the turn's one checkpoint as "path" or "path (missing)".
  std::vector<std::string> CheckpointFiles() const {
    std::vector<std::string> out;
    auto s = State();
    // All edits made with one ref_ share a single checkpoint: the first edit creates it and later
    // ones add their files to it. Having no checkpoint is allowed too, and gives an empty list,
    // which is how tests show that a refused edit saved nothing.
    EXPECT_LE(s.checkpoints.size(), 1u);
    for (const auto& cp : s.checkpoints) {
      // "(missing)" marks a path that did not exist when it was recorded; restoring removes such a
      // file instead of writing content back. The expected lists are in name order, not in the
      // order of the edits.
      for (const auto& f : cp.files) out.push_back(f.path + (f.missing ? " (missing)" : ""));
    }
    return out;
  }

  kelvanto::testing::TempHome home_;
  // The initialiser of outside_ calls home_.root(), so home_ must stay declared above it. repo_ is
  // left empty here and set in SetUp.
  fs::path repo_, outside_ = home_.root() / "outside";
  codestate::SessionRef ref_;
  std::shared_ptr<codestate::Manager> manager_ = std::make_shared<codestate::Manager>();
  const RepoReadTool read_;
  const RepoWriteTool write_;
  const RepoReplaceTool replace_;
  const RepoPatchTool patch_;
};

TEST_F(EditToolsTest, ReadSlicesLinesOfTheBoundedTextAndRecordsTheFile) {
  struct Case {
    Json args;
    std::string content;
    int start, end;
    bool truncated;
  } cases[] = {
      {{{"path", "a.txt"}}, "one\ntwo\nthree\nfour\n", 0, 0, false},
      // The final line break ends in one more, empty line.
      {{{"path", "a.txt"}, {"startLine", 3}}, "three\nfour\n", 3, 5, false},
      {{{"path", "a.txt"}, {"startLine", 2.9}, {"endLine", 2}}, "two", 2, 2, false},
      {{{"path", "a.txt"}, {"startLine", 4}, {"endLine", 2}}, "", 4, 2, false},
      {{{"path", "./a.txt"}, {"maxBytes", 6}}, "one\ntw", 0, 0, true},
      {{{"path", "a.txt"}, {"maxBytes", 6}, {"startLine", 2}}, "tw", 2, 2, true},
      {{{"path", "a.txt"}, {"maxBytes", 0}, {"startLine", "3"}}, "one\ntwo\nthree\nfour\n", 0, 0, false},
      {{{"path", "a.txt"}, {"maxBytes", -4}, {"endLine", 1}}, "one", 1, 1, false},
  };
  for (const Case& c : cases) {
    Json got = Ok(read_, c.args);
    // The whole reply is compared, so an extra or missing key fails too. "./a.txt" must come back
    // in its cleaned form "a.txt".
    EXPECT_EQ(got, (Json{{"path", "a.txt"}, {"content", c.content}, {"startLine", c.start}, {"endLine", c.end},
                         {"truncated", c.truncated}}))
        << c.args;
  }
  // Eight successful reads of one file, one of them spelled "./a.txt", leave a single entry.
  EXPECT_EQ(State().readFiles, std::vector<std::string>{"a.txt"});

  EXPECT_EQ(Error(read_, {{"path", "."}}), ". is a directory");
  EXPECT_EQ(Error(read_, {{"path", "nope.txt"}}),
            "read nope.txt: stat " + (repo_ / "nope.txt").string() + ": no such file or directory");
  EXPECT_EQ(Error(read_, {{"path", "out/victim.txt"}}), "repo path escapes repository: out/victim.txt");
  // The three refused reads above added nothing: a path is listed only once its content was handed
  // out.
  EXPECT_EQ(State().readFiles, std::vector<std::string>{"a.txt"});
  // Outside a code turn nothing is read at all.
  auto plain = read_.Execute(Context::Background(), Json{{"path", "a.txt"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "repo tools are only available for Code Agent runtime");
}

// A huge "maxBytes" on a small file allocates by the file, not by the limit.
TEST_F(EditToolsTest, ReadAllocatesByWhatTheFileHolds) {
  WriteText(repo_ / "tiny.txt", "8 bytes\n");
  // ru_maxrss is the peak memory of the process in KiB and never falls, so the difference between
  // two readings is the growth the reads caused.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const long before = ru.ru_maxrss;
  // A buffer filled up to the first limit would take some 950 MiB; one of the second size could
  // not be allocated at all.
  for (double limit : {1e9, 1e18}) {
    Json r = Ok(read_, {{"path", "tiny.txt"}, {"maxBytes", limit}});
    EXPECT_EQ(r["content"], "8 bytes\n") << limit;
    EXPECT_EQ(r["truncated"], false) << limit;
  }
  ::getrusage(RUSAGE_SELF, &ru);
  // 16 << 10 KiB is 16 MiB: room for ordinary noise, yet far below what a buffer sized by the
  // limit would need.
  EXPECT_LT(ru.ru_maxrss - before, 16 << 10) << "KiB";
}

TEST_F(EditToolsTest, WriteModesFoldersAndTheCheckpointBeforeAFailedWrite) {
  // Appending to a file that does not exist creates it. "bytes" counts the content passed in, not
  // the size of the file: the second append also reports 2 although log.txt then holds 4 bytes.
  EXPECT_EQ(Ok(write_, {{"path", "log.txt"}, {"content", "a\n"}, {"mode", "append"}}),
            (Json{{"status", "ok"}, {"path", "log.txt"}, {"bytes", 2}, {"mode", "append"}}));
  EXPECT_EQ(Ok(write_, {{"path", "log.txt"}, {"content", "b\n"}, {"mode", "append"}})["bytes"], 2);
  EXPECT_EQ(Read("log.txt"), "a\nb\n");
  // A mode that is not a string counts as not given and falls back to overwriting. A string must
  // match exactly, so "Append" with a capital is an error and leaves a.txt as it was.
  EXPECT_EQ(Ok(write_, {{"path", "a.txt"}, {"content", "new"}, {"mode", 7}})["mode"], "overwrite");
  EXPECT_EQ(Read("a.txt"), "new");
  EXPECT_EQ(Error(write_, {{"path", "a.txt"}, {"content", "x"}, {"mode", "Append"}}),
            "unsupported write mode \"Append\"");

  // Without "createDirs" a missing parent folder is an error. The call still matters below: its
  // path must appear in the checkpoint and among the changed files.
  EXPECT_EQ(Error(write_, {{"path", "deep/new.txt"}, {"content", "x"}}),
            "open deep/new.txt: open " + (repo_ / "deep/new.txt").string() + ": no such file or directory");
  EXPECT_EQ(CheckpointFiles(), (std::vector<std::string>{"a.txt", "deep/new.txt (missing)", "log.txt (missing)"}));
  // Recorded before the write, as a write a crash cuts off must be: a failed one is listed too.
  EXPECT_EQ(State().changedFiles, (std::vector<std::string>{"a.txt", "deep/new.txt", "log.txt"}));

  // The same turn goes on, so this file joins the existing checkpoint, and the single restore
  // further down has to remove it as well.
  Ok(write_, {{"path", "deep/er/new.txt"}, {"content", "x"}, {"createDirs", true}});
  struct stat st {};
  ASSERT_EQ(::stat((repo_ / "deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
  ASSERT_EQ(::stat((repo_ / "deep/er/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~CurrentUmask());

  // Restoring the turn's checkpoint undoes all of it.
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, State().checkpoints.at(0).id));
  EXPECT_EQ(Read("a.txt"), "one\ntwo\nthree\nfour\n");
  // Both files were recorded as missing, so the restore deletes them. a.txt had content at its
  // first edit and gets that content back.
  EXPECT_FALSE(fs::exists(repo_ / "log.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "deep/er/new.txt"));
}

// A file too large to keep a copy of is not changed: the write is refused by name before the
// checkpoint copies anything, and the session's data does not grow.
TEST_F(EditToolsTest, AFileTooLargeToCheckpointIsRefused) {
  // 2 GiB, the 2048 MiB of the message. The cast comes before the shift because 2 << 30 does not
  // fit in an int.
  constexpr off_t kSize = off_t{2} << 30;
  {
    base::UniqueFd fd(::open((repo_ / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);  // sparse: nothing on disk
  }
  for (const char* mode : {"append", "overwrite"}) {
    const std::string err = Error(write_, {{"path", "disk.img"}, {"content", "x"}, {"mode", mode}});
    // A result of 0 from find means that the message begins with this text; what follows it is
    // left open.
    EXPECT_EQ(err.find("cannot edit disk.img: the file is 2048 MiB, above the 256 MiB"), 0u) << err;
  }
  EXPECT_EQ(fs::file_size(repo_ / "disk.img"), static_cast<uintmax_t>(kSize)) << "left as it was";
  // Adds up the disk blocks in use below the bot's folder, in units of 512 bytes, so a copy of the
  // image would show even if the call that made it failed. lstat counts a link itself and not its
  // target, and the error code ends the loop quietly if the folder was never created.
  int64_t data = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home_.root() / "bot", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) data += static_cast<int64_t>(st.st_blocks) * 512;
  }
  EXPECT_LT(data, 64 << 20);
  // This refusal comes before the file is recorded, unlike the failed open in the previous test,
  // which is listed as changed.
  EXPECT_TRUE(State().changedFiles.empty());
}

TEST_F(EditToolsTest, ReplaceTakesTheFirstOccurrenceUnlessAskedForAll) {
  WriteText(repo_ / "r.txt", "x-x-x");
  EXPECT_EQ(Ok(replace_, {{"path", "r.txt"}, {"old", "x"}, {"new", "Y"}}),
            (Json{{"status", "ok"}, {"path", "r.txt"}, {"replacements", 1}}));
  EXPECT_EQ(Read("r.txt"), "Y-x-x");
  // "Y-x-x" holds two matches and becomes "Y-xx-xx". Inserted text is not searched again;
  // otherwise replacing "x" by "xx" would never come to an end.
  EXPECT_EQ(Ok(replace_, {{"path", "r.txt"}, {"old", "x"}, {"new", "xx"}, {"replaceAll", true}})["replacements"], 2);
  EXPECT_EQ(Read("r.txt"), "Y-xx-xx");

  EXPECT_EQ(Error(replace_, {{"path", "a.txt"}, {"old", "ONE"}, {"new", "1"}}), "old text not found in a.txt");
  EXPECT_EQ(Error(replace_, {{"path", "a.txt"}, {"old", ""}, {"new", "1"}}), "old text must not be empty");
  EXPECT_EQ(Error(replace_, {{"path", "."}, {"old", "a"}, {"new", "1"}}),
            "read .: " + repo_.string() + " is not a regular file");
  // Only the file that changed was snapshotted, with its content from before the first change.
  EXPECT_EQ(CheckpointFiles(), std::vector<std::string>{"r.txt"});
  // Reads the saved copy straight from the session's folder. After two replacements it must still
  // be "x-x-x": the second edit may not overwrite the snapshot with "Y-x-x", or a restore would
  // bring back a half-edited file.
  EXPECT_EQ(*base::ReadFile(fs::path(ref_.SessionDir) / "code-agent/checkpoints" / State().checkpoints[0].id /
                            "files/r.txt"),
            "x-x-x");
}

TEST_F(EditToolsTest, WritesThroughLinksOutOfTheRepositoryAreRefused) {
  const RepoASTEditTool ast;
  const std::string escape = "repo path escapes repository: ";
  EXPECT_EQ(Error(write_, {{"path", "out/x"}, {"content", "x"}}), escape + "out/x");
  // With "createDirs" the check must come before any folder is made, or "new" would appear outside
  // although the write itself is refused. The count of entries in outside_ below catches that.
  EXPECT_EQ(Error(write_, {{"path", "out/new/x"}, {"content", "x"}, {"createDirs", true}}), escape + "out/new/x");
  EXPECT_EQ(Error(write_, {{"path", "../x"}, {"content", "x"}}), escape + "../x");
  EXPECT_EQ(Error(replace_, {{"path", "out/victim.txt"}, {"old", "outside"}, {"new", "mine"}}),
            escape + "out/victim.txt");
  EXPECT_EQ(Error(ast, {{"path", "out/victim.txt"}, {"operation", "append"}, {"content", "x"}}),
            escape + "out/victim.txt");
  EXPECT_EQ(Error(write_, {{"path", ".git/config"}, {"content", "x"}}), "access to .git is not allowed");
  EXPECT_EQ(*base::ReadFile(outside_ / "victim.txt"), "outside\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  // The place where "../x" would have landed, one level above the repository.
  EXPECT_FALSE(fs::exists(home_.root() / "x"));
  EXPECT_TRUE(State().checkpoints.empty());
}

TEST_F(EditToolsTest, PatchChecksPathsDryRunsAndReportsRefusalsAsResults) {
  // The header names only notes.txt; git takes the created file from "rename to".
  const std::string rename =
      "diff --git a/notes.txt b/notes.txt\nsimilarity index 100%\nrename from notes.txt\nrename to renamed.txt\n";
  // A plain content change that is joined to the rename, so that one patch covers an edited, a
  // removed and a created file.
  const std::string edit =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n";
  // The dry run comes first, on the untouched repository, and the same patch is applied for real
  // further down. It must list all three files, sorted and not in patch order, yet leave no
  // checkpoint, no changed file and no rename behind.
  Json dry = Ok(patch_, {{"patch", rename + edit}, {"dryRun", true}});
  EXPECT_EQ(dry["status"], "ok") << dry;
  EXPECT_EQ(dry["applied"], false);
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["files"], Json::array({"a.txt", "notes.txt", "renamed.txt"}));
  EXPECT_TRUE(State().checkpoints.empty());
  EXPECT_TRUE(State().changedFiles.empty());
  EXPECT_TRUE(fs::exists(repo_ / "notes.txt"));

  // Each of these is stopped while the patch's paths are checked, so the call itself fails. One
  // leading component such as "b/" is stripped before the check, leaving "../escape.txt". The
  // names after "rename from" and "rename to" carry no such prefix and are checked as they stand.
  struct Bad {
    std::string patch, error;
  } bad[] = {
      {"--- /dev/null\n+++ b/../escape.txt\n@@ -0,0 +1 @@\n+x\n",
       "invalid patch path \"b/../escape.txt\": repo path escapes repository: ../escape.txt"},
      {"--- a/.git/config\n+++ b/.git/config\n@@ -1 +1 @@\n-a\n+b\n",
       "invalid patch path \"a/.git/config\": access to .git is not allowed"},
      {"diff --git a/x b/x\nrename from x\nrename to out/x\n",
       "invalid patch path \"out/x\": repo path escapes repository: out/x"},
      {"just words\n", "patch does not contain any repository file paths"},
      {"  \n", "patch is required"},
  };
  for (const Bad& b : bad) EXPECT_EQ(Error(patch_, {{"patch", b.patch}}), b.error);
  EXPECT_EQ(Error(patch_, {{"patch", edit}, {"maxBytes", 10}}), fmt::format("patch exceeds maxBytes ({}/10)", edit.size()));

  const std::string stale = "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\n-zwei\n+TWO\n three\n";
  // The context line "zwei" does not match the file, so git declines the patch. That is an answer
  // and not a failed call: the reply carries git's exit status and stderr, from which the model
  // can correct its patch. No checkpoint may be left for it.
  Json refused = Ok(patch_, {{"patch", stale}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["applied"], false);
  EXPECT_EQ(refused["error"], "exit status 1");
  EXPECT_NE(refused["stderr"].get<std::string>().find("patch does not apply"), std::string::npos) << refused;
  EXPECT_TRUE(State().checkpoints.empty());

  Json applied = Ok(patch_, {{"patch", rename + edit}});
  EXPECT_EQ(applied["status"], "ok");
  EXPECT_EQ(applied["applied"], true);
  // The size of the patch text, not of the files it changed.
  EXPECT_EQ(applied["bytes"], rename.size() + edit.size());
  EXPECT_FALSE(applied.contains("error"));
  EXPECT_EQ(Read("renamed.txt"), "first\nsecond\n");
  EXPECT_EQ(Read("a.txt"), "one\nTWO\nthree\nfour\n");
  EXPECT_EQ(CheckpointFiles(), (std::vector<std::string>{"a.txt", "notes.txt", "renamed.txt (missing)"}));
  EXPECT_EQ(State().changedFiles, (std::vector<std::string>{"a.txt", "notes.txt", "renamed.txt"}));

  // Undoing a rename takes two steps: renamed.txt was recorded as missing and is deleted, and
  // notes.txt is written back from its saved content.
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, State().checkpoints.at(0).id));
  EXPECT_FALSE(fs::exists(repo_ / "renamed.txt"));
  EXPECT_EQ(Read("notes.txt"), "first\nsecond\n");
  EXPECT_EQ(Read("a.txt"), "one\ntwo\nthree\nfour\n");
}

// Which files a patch touches is what git reads from it: names with blanks, other side
// prefixes and quoted, escaped names all land in the checkpoint, so a restore undoes them.
TEST_F(EditToolsTest, PatchFilesAreTheOnesGitReads) {
  WriteText(repo_ / "my file.txt", "old\n");
  WriteText(repo_ / "p.txt", "old\n");
  WriteText(repo_ / "\xe4\xb8\xad.txt", "old\n");
  const std::string hunk = "@@ -1 +1 @@\n-old\n+new\n";
  // Three headers that a simple split would misread. Cutting at blanks turns "my file.txt" into
  // "my"; expecting only "a/" and "b/" misses "orig/" and "new/"; and git writes non-ASCII bytes
  // as octal escapes inside quotes, so \344\270\255 stands for the bytes e4 b8 ad of the name made
  // above.
  struct Case {
    std::string patch;
    std::string file;
  } cases[] = {
      {"diff --git a/my file.txt b/my file.txt\n--- a/my file.txt\n+++ b/my file.txt\n" + hunk, "my file.txt"},
      {"diff --git orig/p.txt new/p.txt\n--- orig/p.txt\n+++ new/p.txt\n" + hunk, "p.txt"},
      {"diff --git \"a/\\344\\270\\255.txt\" \"b/\\344\\270\\255.txt\"\n--- \"a/\\344\\270\\255.txt\"\n"
       "+++ \"b/\\344\\270\\255.txt\"\n" + hunk,
       "\xe4\xb8\xad.txt"},
  };
  for (const Case& c : cases) {
    Json r = Ok(patch_, {{"patch", c.patch}});
    EXPECT_EQ(r["applied"], true) << r;
    EXPECT_EQ(r["files"], Json::array({c.file})) << c.patch;
    EXPECT_EQ(Read(c.file), "new\n");
  }
  // The three patches belong to one turn, so one checkpoint holds all files and one restore brings
  // back "old\n" in each.
  EXPECT_EQ(CheckpointFiles(), (std::vector<std::string>{"my file.txt", "p.txt", "\xe4\xb8\xad.txt"}));
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, State().checkpoints.at(0).id));
  for (const Case& c : cases) EXPECT_EQ(Read(c.file), "old\n") << c.file;
  EXPECT_FALSE(fs::exists(repo_ / "my"));
}

// The edits write a new file and rename it into place: a file hard-linked into the
// repository from elsewhere (a package manager's store) keeps its content.
TEST_F(EditToolsTest, EditsNeverChangeAFileHardLinkedFromOutside) {
  WriteText(outside_ / "store.js", "shared\n");
  ::chmod((outside_ / "store.js").c_str(), 0755);
  // All three names are linked to the same store file. Each link is made just before its edit, so
  // an edit that wrote in place would also spoil the starting content "shared\n" of the cases
  // after it.
  struct Case {
    const Tool& tool;
    Json args;
    std::string want;
  } cases[] = {
      {write_, {{"path", "w.js"}, {"content", "mine\n"}}, "mine\n"},
      {write_, {{"path", "a.js"}, {"content", "more\n"}, {"mode", "append"}}, "shared\nmore\n"},
      {replace_, {{"path", "r.js"}, {"old", "shared"}, {"new", "replaced"}}, "replaced\n"},
  };
  for (const Case& c : cases) {
    const std::string rel = c.args["path"];
    fs::create_hard_link(outside_ / "store.js", repo_ / rel);
    Ok(c.tool, c.args);
    EXPECT_EQ(Read(rel), c.want) << rel;
    // A count of 1 shows that the name now has a file of its own; a write in place would leave it
    // joined to the store's file.
    EXPECT_EQ(fs::hard_link_count(repo_ / rel), 1u) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((repo_ / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << rel;  // the file keeps its permission bits
  }
  EXPECT_EQ(*base::ReadFile(outside_ / "store.js"), "shared\n");
  // No temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(repo_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact listing of the folder: a leftover temporary file would appear here under whatever
  // name it was given.
  EXPECT_EQ(names, (std::vector<std::string>{".git", "a.js", "a.txt", "notes.txt", "out", "r.js", "w.js"}));
}

// Edits and their checkpoint open only regular files, and never follow a final link: a FIFO
// or a link under the name is refused at once, and the code-task lock stays free for other
// sessions meanwhile.
TEST_F(EditToolsTest, AFifoOrALinkIsRefusedAtOnce) {
  const fs::path fifo = repo_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("a.txt", repo_ / "link.txt");
  // Opening a FIFO for reading waits until a writer comes, so the calls run on a thread of their
  // own where the test can time them. The checkpoint is also called directly, because the write
  // tool refuses the FIFO by itself and would hide what the manager does. link.txt points to an
  // ordinary file inside the repository and is refused all the same.
  auto calls = std::async(std::launch::async, [&] {
    std::vector<std::string> errors;
    auto cp = manager_->EnsureCheckpoint(Turn(), {"pipe.txt"}, "repo_write");
    errors.push_back(cp ? "" : cp.error().text());
    for (const Json& args : {Json{{"path", "pipe.txt"}, {"content", "x"}}, Json{{"path", "link.txt"}, {"content", "x"}}}) {
      auto r = Run(write_, args);
      errors.push_back(r ? "" : r.error().text());
    }
    auto r = Run(replace_, {{"path", "pipe.txt"}, {"old", "a"}, {"new", "b"}});
    errors.push_back(r ? "" : r.error().text());
    return errors;
  });
  // Another session on the same repository and the same manager: its GetState can only finish if
  // the calls above don't hold the manager's lock while they wait.
  codestate::SessionRef other = ref_;
  other.SessionID = "s2";
  other.SessionDir = (home_.root() / "bot/sessions/s2").string();
  auto other_state = std::async(std::launch::async, [&] { return manager_->GetState(other); });
  // Generous bounds only so that a hang ends the test instead of the run.
  const bool other_read = other_state.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool returned = calls.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) {
    // Release a reader stuck on the FIFO so that the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing succeeds only while a reader has the FIFO open; closing it
    // again then gives that reader end of file. This has to happen before the assertion below
    // leaves the test, since the destructor of a std::async future waits for its thread.
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(other_read);
  ASSERT_TRUE(returned) << "an edit of a FIFO blocked";
  // The wording shows which step refused: the checkpoint, the open of the write tool twice, and
  // the read of the replace tool.
  EXPECT_EQ(calls.get(), (std::vector<std::string>{
                             "cannot checkpoint pipe.txt: not a regular file",
                             "open pipe.txt: " + fifo.string() + " is not a regular file",
                             "open link.txt: " + (repo_ / "link.txt").string() + " is not a regular file",
                             "read pipe.txt: " + fifo.string() + " is not a regular file",
                         }));
  EXPECT_EQ(Read("a.txt"), "one\ntwo\nthree\nfour\n");
  EXPECT_TRUE(fs::is_symlink(repo_ / "link.txt"));
  ASSERT_TRUE(other_state.get());
}

TEST_F(EditToolsTest, StructuredEditsWriteWhatGofmtMakesOfThem) {
  const RepoASTEditTool ast;
  const std::string body = "\nfunc main() { f.Println(os.Args) }\n";
  // Import paths are trimmed of blanks and quotes, so " \"bytes\" " is the same as bytes. A
  // present import and a rename without a match must leave the file byte for byte alone, even if
  // gofmt would lay it out differently. Renaming matches whole words, comments included: "count"
  // changes while "account" and "counter" stay.
  struct Case {
    std::string name, path, before;
    Json args;
    std::string after;  // equal to before: "changed" false
  } cases[] = {
      {"aliased single import becomes a block", "single.go", "package main\n\nimport f \"fmt\"\n" + body,
       {{"operation", "go_add_import"}, {"importPath", "os"}},
       "package main\n\nimport (\n\tf \"fmt\"\n\t\"os\"\n)\n" + body},
      {"block gets the import, sorted", "block.go", "package main\n\nimport (\n\t\"os\"\n\tf \"fmt\"\n)\n" + body,
       {{"operation", "go_add_import"}, {"importPath", " \"bytes\" "}},
       "package main\n\nimport (\n\t\"bytes\"\n\tf \"fmt\"\n\t\"os\"\n)\n" + body},
      {"no imports: below the package line", "none.go", "package main\nfunc main() {}\n",
       {{"operation", "go_add_import"}, {"importPath", "\"strings\""}},
       "package main\n\nimport \"strings\"\n\nfunc main() {}\n"},
      {"present import left alone", "has.go", "package main\n\nimport \"os\"   // unformatted\n",
       {{"operation", "go_add_import"}, {"importPath", "os"}}, "package main\n\nimport \"os\"   // unformatted\n"},
      {"rename is textual over whole words", "count.go",
       "package main\n\n// count things\nfunc count(account, counter int) int { return count(1, 2) }\n",
       {{"operation", "rename_symbol"}, {"oldName", "count"}, {"newName", "total"}},
       "package main\n\n// total things\nfunc total(account, counter int) int { return total(1, 2) }\n"},
      {"rename writes a $ name exactly", "x.js", "const foo = bar + foo;\n",
       {{"operation", "rename_symbol"}, {"oldName", "foo"}, {"newName", "$foo"}}, "const $foo = bar + $foo;\n"},
      {"rename without a match", "y.js", "let a = 1;\n",
       {{"operation", "rename_symbol"}, {"oldName", "b"}, {"newName", "c"}}, "let a = 1;\n"},
      {"append adds the missing line breaks", "plain.txt", "abc", {{"operation", "append"}, {"content", "d"}},
       "abc\nd\n"},
      {"append to Go is formatted", "app.go", "package main\n",
       {{"operation", "append"}, {"content", "func  f( ) {\n}"}}, "package main\n\nfunc f() {\n}\n"},
  };
  for (const Case& c : cases) {
    WriteText(repo_ / c.path, c.before);
    Json args = c.args;
    args["path"] = c.path;
    Json got = Ok(ast, args);
    EXPECT_EQ(Read(c.path), c.after) << c.name;
    Json want{{"status", "ok"}, {"path", c.path}, {"operation", c.args["operation"]}, {"changed", c.before != c.after}};
    // "bytes" is the size of the whole file after the edit, 6 for "abc\nd\n", and is left out when
    // nothing changed. repo_write differs: its append reports only the added content.
    if (c.before != c.after) want["bytes"] = c.after.size();
    EXPECT_EQ(got, want) << c.name;
  }
  // Only the files that changed were snapshotted and recorded.
  const std::vector<std::string> changed = {"app.go", "block.go", "count.go", "none.go", "plain.txt", "single.go",
                                            "x.js"};
  // Seven of the nine files; has.go and y.js came out unchanged, so they must appear neither here
  // nor in the checkpoint.
  EXPECT_EQ(State().changedFiles, changed);
  EXPECT_EQ(CheckpointFiles(), changed);
}

TEST_F(EditToolsTest, StructuredEditRefusalsLeaveTheFileAlone) {
  const RepoASTEditTool ast;
  const std::string go = "package main\n\nfunc main() {}\n";
  WriteText(repo_ / "m.go", go);
  WriteText(repo_ / "web/app.ts", "export {}\n");
  WriteText(repo_ / "node_modules/x/index.js", "x\n");
  WriteText(repo_ / "one.go", "package main");
  WriteText(repo_ / "block.go", "package main\n\nimport (\n\t\"os\"");
  // One byte above 8 MiB, the smallest size that is refused.
  WriteText(repo_ / "big.txt", std::string((8 << 20) + 1, 'x'));
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"path", "m.go"}, {"operation", "Append"}, {"content", "x"}}, "unsupported ast edit operation \"Append\""},
      {{{"path", "m.go"}, {"operation", "append"}, {"content", " \n"}}, "content is required"},
      {{{"path", "m.go"}, {"operation", "append"}, {"content", "func ("}}, "4:8: expected ')', found 'EOF'"},
      {{{"path", "m.go"}, {"operation", "rename_symbol"}, {"oldName", "a-b"}, {"newName", "c"}},
       "rename_symbol requires identifier-like names"},
      {{{"path", "m.go"}, {"operation", "rename_symbol"}, {"oldName", "main"}}, "oldName and newName are required"},
      {{{"path", "m.go"}, {"operation", "go_add_import"}, {"importPath", "\"\""}}, "importPath is required"},
      {{{"path", "web/app.ts"}, {"operation", "go_add_import"}, {"importPath", "os"}},
       "go_add_import only supports .go files"},
      {{{"path", "node_modules/x/index.js"}, {"operation", "append"}, {"content", "y"}},
       "repo_ast_edit skips ignored generated directory path: node_modules/x/index.js"},
      {{{"path", "one.go"}, {"operation", "go_add_import"}, {"importPath", "os"}}, "go file missing package line"},
      {{{"path", "block.go"}, {"operation", "go_add_import"}, {"importPath", "io"}},
       "parse go file: 4:6: expected ')', found EOF"},
      {{{"path", "web"}, {"operation", "append"}, {"content", "y"}}, "web is a directory"},
      {{{"path", "gone.go"}, {"operation", "append"}, {"content", "y"}},
       "inspect gone.go: stat " + (repo_ / "gone.go").string() + ": no such file or directory"},
      {{{"path", "big.txt"}, {"operation", "append"}, {"content", "y"}}, "big.txt is too large for repo_ast_edit"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(ast, c.args), c.error) << c.args;
  EXPECT_EQ(Read("m.go"), go);
  EXPECT_EQ(Read("one.go"), "package main");
  EXPECT_TRUE(State().checkpoints.empty());

  // Without gofmt a Go edit writes nothing; other files are still edited.
  const base::EnvPtr before = base::ProcessEnv();
  const fs::path bin = home_.root() / "bin-without-gofmt";
  ASSERT_TRUE(base::MkdirAll(bin));
  // PATH names only an empty folder, so gofmt can't be found. The two results are merely stored
  // while this holds: a fatal assertion would return from the test early and leave the changed
  // PATH to the tests that follow.
  base::UpdateProcessEnv([&](const base::EnvSnapshot& env) { return env.With("PATH", bin.string()); });
  auto no_gofmt = Run(ast, {{"path", "m.go"}, {"operation", "go_add_import"}, {"importPath", "os"}});
  auto text = Run(ast, {{"path", "web/app.ts"}, {"operation", "append"}, {"content", "x"}});
  base::UpdateProcessEnv([&](const base::EnvSnapshot&) { return *before; });
  ASSERT_FALSE(no_gofmt);
  EXPECT_EQ(no_gofmt.error().text(), "gofmt is required to edit Go files");
  EXPECT_EQ(Read("m.go"), go);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(Read("web/app.ts"), "export {}\nx\n");
}

// A link into the repository's store (its ".git", or the folder a ".git" file names) would let
// the tools read its configuration and plant hooks that run on the user's next commit.
TEST_F(EditToolsTest, NoPathReachesTheRepositorysStoreThroughALink) {
  fs::create_symlink(".git", repo_ / "g");
  kelvanto::repo::testutil::PlainGit(repo_, {"add", "g"});
  kelvanto::repo::testutil::PlainGit(repo_, {"commit", "-q", "-m", "link"});
  // Nor may a patch make one; a link elsewhere in the tree is fine.
  auto link_patch = [](const std::string& name, const std::string& target) {
    // Mode 120000 is git's mark for a symbolic link, whose content is the path it points to. The
    // "No newline" line is needed because a line break would otherwise become part of that path.
    return "diff --git a/" + name + " b/" + name + "\nnew file mode 120000\n--- /dev/null\n+++ b/" + name +
           "\n@@ -0,0 +1 @@\n+" + target + "\n\\ No newline at end of file\n";
  };
  EXPECT_EQ(Error(patch_, {{"patch", link_patch("h", ".git")}}), "invalid patch path \"h\": access to .git is not allowed");
  // A link's target is taken from the folder the link lies in: "../.git/hooks" seen from "d" is
  // the store's hooks folder. The next case names the store by its absolute path.
  EXPECT_EQ(Error(patch_, {{"patch", link_patch("d/x", "../.git/hooks")}}),
            "invalid patch path \"d/x\": access to .git is not allowed");
  EXPECT_EQ(Error(patch_, {{"patch", link_patch("y", (repo_ / ".git").string())}}),
            "invalid patch path \"y\": access to .git is not allowed");
  // symlink_status looks at the link itself, so a link would be noticed here even if its target
  // did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo_ / "h")));
  EXPECT_EQ(Ok(patch_, {{"patch", link_patch("ok", "a.txt")}})["applied"], true);
  EXPECT_TRUE(fs::is_symlink(repo_ / "ok"));
  // The patch that would have made "h" was refused, so it is made by hand. The loop then covers a
  // committed link, "g", and an untracked one.
  fs::create_symlink(".git", repo_ / "h");
  for (const char* link : {"g", "h"}) {
    SCOPED_TRACE(link);
    const std::string dir(link);
    EXPECT_EQ(Error(read_, {{"path", dir + "/config"}}), "access to .git is not allowed");
    EXPECT_EQ(Error(write_, {{"path", dir + "/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}}),
              "access to .git is not allowed");
    EXPECT_EQ(Error(replace_, {{"path", dir + "/config"}, {"old", "bare"}, {"new", "x"}}),
              "access to .git is not allowed");
    const std::string hook_patch = "diff --git a/" + dir + "/hooks/post-commit b/" + dir +
                                   "/hooks/post-commit\nnew file mode 100755\n--- /dev/null\n+++ b/" + dir +
                                   "/hooks/post-commit\n@@ -0,0 +1 @@\n+#!/bin/sh\n";
    EXPECT_NE(Error(patch_, {{"patch", hook_patch}}).find("access to .git is not allowed"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/post-commit"));

  // A ".git" file naming a folder inside the tree: that folder is the store.
  const fs::path other = home_.root() / "other";
  // Leaves "other/.git" as a small file that names "other/store". A check for the name ".git"
  // alone would miss this folder, so it must be refused both through the link "s" and by its own
  // name.
  kelvanto::repo::testutil::PlainGit(home_.root(), {"init", "-q", "--separate-git-dir", (other / "store").string(),
                                                     other.string()});
  fs::create_symlink("store", other / "s");
  repo_ = other;
  EXPECT_EQ(Error(read_, {{"path", "s/config"}}), "access to .git is not allowed");
  EXPECT_EQ(Error(read_, {{"path", "store/HEAD"}}), "access to .git is not allowed");
}

// The bot's folder "mono/sub" inside the repository "mono": git names files from the top
// level, the tools from the folder. A patch is applied, checkpointed and restored on the files
// git changes, and one that names files git would skip is refused.
TEST_F(EditToolsTest, PatchInAFolderBelowTheTopLevel) {
  const fs::path mono = home_.root() / "mono";
  ASSERT_TRUE(base::MkdirAll(mono));
  InitRepo(mono, {{"a.txt", "top\n"}, {"sub/a.txt", "sub a\n"}, {"sub/b.txt", "sub b\n"}});
  repo_ = mono / "sub";
  // The session must name the same folder as the tools: files are recorded relative to it, and the
  // restore writes them back there.
  ref_.RepoPath = repo_.string();
  auto patch = [](const std::string& name, const std::string& from, const std::string& to, bool git_header) {
    std::string p = git_header ? "diff --git a/" + name + " b/" + name + "\n" : "";
    return p + "--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n-" + from + "\n+" + to + "\n";
  };
  // "a.txt" of a "diff --git" patch is the top level's file: git would skip it.
  const std::string skipped = Error(patch_, {{"patch", patch("a.txt", "sub a", "A", true)}});
  EXPECT_TRUE(skipped.starts_with("invalid patch path")) << skipped;
  EXPECT_EQ(Read("a.txt"), "sub a\n");
  EXPECT_EQ(*base::ReadFile(mono / "a.txt"), "top\n");
  EXPECT_EQ(CheckpointFiles(), std::vector<std::string>{});

  // The same folder named in two ways: with a "diff --git" header names start at the top level, so
  // "sub/b.txt" is reported as "b.txt"; without one they start at the folder, so "a.txt" means
  // "sub/a.txt" and not the file above it.
  struct Case {
    const char* name;
    std::string patch;
    std::string file;  // in the folder
    std::string changed;
  } cases[] = {
      {"as git diff shows it", patch("sub/b.txt", "sub b", "B", true), "b.txt", "B\n"},
      {"plain diff, names from the folder", patch("a.txt", "sub a", "A", false), "a.txt", "A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Read(c.file);
    const Json r = Ok(patch_, {{"patch", c.patch}});
    EXPECT_EQ(r["applied"], true) << r;
    EXPECT_EQ(r["files"], Json::array({c.file})) << r;
    EXPECT_EQ(Read(c.file), c.changed);
    EXPECT_EQ(CheckpointFiles(), std::vector<std::string>{c.file});
    const std::string id = State().checkpoints.at(0).id;
    ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, id));
    EXPECT_EQ(Read(c.file), before);
    // The checkpoint is removed after each case, or the next one would add its file to it and the
    // list would hold two names.
    for (const auto& cp : State().checkpoints) ASSERT_TRUE(manager_->DeleteCheckpoint(ref_, cp.id));
  }
}

}  // namespace
}  // namespace kelvanto::tools::repo
