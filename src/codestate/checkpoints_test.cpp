#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

#include "base/json.h"
#include "codestate/paths.h"
#include "codestate/test_util.h"
#include "executil/executil.h"

namespace kelvanto::codestate {
namespace {

using base::Json;
namespace fs = std::filesystem;

// A real git repository with one committed file, a.txt.
class CheckpointTest : public testing::TaskTest {
 protected:
  CheckpointTest() {
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "t"});
    Write("a.txt", "a v1\n");
    Git({"add", "a.txt"});
    Git({"commit", "-q", "-m", "first"});
  }
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo_.string()});
    auto cmd = executil::Command("git", args);
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    Status ran = cmd.Run();
    ASSERT_TRUE(ran) << cmd.CapturedStdout();
  }
  // What a repository tool does: snapshot, then change.
  void ToolWrite(const Context& ctx, const std::string& rel, const std::string& text) {
    ASSERT_TRUE(manager_->EnsureCheckpoint(ctx, {rel}, "repo_write"));
    Write(rel, text);
    ASSERT_TRUE(manager_->RecordChange(ctx, {rel}));
  }
  std::vector<CodeCheckpoint> List() {
    auto l = manager_->ListCheckpoints(ref_);
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : std::vector<CodeCheckpoint>{};
  }
  static std::vector<std::string> Paths(const CodeCheckpoint& cp) {
    std::vector<std::string> out;
    for (const auto& f : cp.files) out.push_back(f.path);
    return out;
  }
};

TEST_F(CheckpointTest, OneCheckpointPerTurnHoldsTheFirstSnapshotOfEachFile) {
  const Context t1 = Turn("bot1:s1:1");
  ASSERT_TRUE(manager_->BeginTurn(t1));
  Write("b.txt", "b v1\n");
  ToolWrite(t1, "b.txt", "b v2\n");
  ToolWrite(t1, "a.txt", "a v2\n");
  ToolWrite(t1, "a.txt", "a v3\n");  // a second change of a keeps the first snapshot
  std::vector<CodeCheckpoint> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Paths(list[0]), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(list[0].type, "auto");
  EXPECT_EQ(list[0].reason, "repo_write");
  const fs::path cp_dir = CheckpointsDir() / list[0].id;
  EXPECT_EQ(Read(cp_dir / "files/a.txt"), "a v1\n");
  EXPECT_EQ(Read(cp_dir / "files/b.txt"), "b v1\n");
  CodeTaskState s = State();
  EXPECT_EQ(s.currentCheckpointID, list[0].id);
  EXPECT_EQ(s.changedFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
  // The manifest's keys in order; "missing" written when false.
  auto doc = base::ParseJson(Read(cp_dir / "manifest.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::DumpJson((*doc)["files"][0]),
            fmt::format(R"({{"path":"a.txt","snapshotRel":"a.txt","missing":false,"mode":420,"size":5,"snapshotTime":{}}})",
                        list[0].files[0].snapshotTime));

  // The next turn starts a second checkpoint; earlier ones stay in the state.
  const Context t2 = Turn("bot1:s1:2");
  ASSERT_TRUE(manager_->BeginTurn(t2));
  s = State();
  EXPECT_TRUE(s.changedFiles.empty());
  EXPECT_EQ(s.checkpoints.size(), 1u);
  ToolWrite(t2, "a.txt", "a v4\n");
  list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Read(CheckpointsDir() / list[1].id / "files/a.txt"), "a v3\n");
  EXPECT_EQ(State().lastCheckpoint->id, list[1].id);
}

TEST_F(CheckpointTest, RestoreDeletesCreatedFilesAndCanBeUndone) {
  const Context t1 = Turn("bot1:s1:1");
  ASSERT_TRUE(manager_->BeginTurn(t1));
  ToolWrite(t1, "a.txt", "agent's a\n");
  ToolWrite(t1, "new/created.txt", "");
  ToolWrite(t1, "new/created.txt", "made by the agent\n");
  std::vector<CodeCheckpoint> list = List();
  ASSERT_EQ(list.size(), 1u);
  const CodeCheckpoint x = list[0];
  ASSERT_EQ(x.files.size(), 2u);
  EXPECT_TRUE(x.files[1].missing);
  EXPECT_EQ(x.files[1].snapshotRel, "");

  auto restored = manager_->RestoreCheckpoint(ref_, " " + x.id + " ");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(restored->currentPhase, "editing");
  EXPECT_EQ(restored->currentCheckpointID, "");
  EXPECT_EQ(Read(repo_ / "a.txt"), "a v1\n");
  EXPECT_FALSE(fs::exists(repo_ / "new/created.txt"));

  // The restore saved the agent's version first; restoring that brings it back.
  list = List();
  ASSERT_EQ(list.size(), 2u);
  const CodeCheckpoint& before = list[1];
  EXPECT_EQ(before.type, "before_restore");
  EXPECT_EQ(before.reason, "snapshot before restore");
  EXPECT_EQ(Paths(before), Paths(x));
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, before.id));
  EXPECT_EQ(Read(repo_ / "a.txt"), "agent's a\n");
  EXPECT_EQ(Read(repo_ / "new/created.txt"), "made by the agent\n");
}

TEST_F(CheckpointTest, EmptyFilesAndFoldersAndLinks) {
  const Context t1 = Turn("bot1:s1:1");
  // An empty file: no "size", restored empty.
  Write("empty.txt", "");
  ToolWrite(t1, "empty.txt", "filled\n");
  CodeCheckpoint cp = List().at(0);
  auto doc = base::ParseJson(Read(CheckpointsDir() / cp.id / "manifest.json"));
  ASSERT_TRUE(doc);
  EXPECT_FALSE((*doc)["files"][0].contains("size"));
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, cp.id));
  EXPECT_EQ(Read(repo_ / "empty.txt"), "");

  // A folder is refused and nothing is saved.
  Write("dir/inner.txt", "x");
  const std::string saved = Read(fs::path(ref_.SessionDir) / "code-agent/state.json");
  auto folder = manager_->EnsureCheckpoint(Turn("bot1:s1:2"), {"dir"}, "repo_write");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "cannot checkpoint directory: dir");
  EXPECT_EQ(Read(fs::path(ref_.SessionDir) / "code-agent/state.json"), saved);

  // A link to a file outside the repository is recorded as a link: its target is not read.
  const fs::path secret = home_.root() / "id_rsa";
  ASSERT_TRUE(base::WriteFile(secret, "PRIVATE KEY\n"));
  fs::create_symlink(secret, repo_ / "key");
  ASSERT_TRUE(manager_->EnsureCheckpoint(Turn("bot1:s1:3"), {"key"}, "repo_write"));
  const std::string link_cp = State().currentCheckpointID;
  const fs::path link_copy = CheckpointsDir() / link_cp / "files/key";
  ASSERT_TRUE(fs::is_symlink(link_copy));
  EXPECT_EQ(fs::read_symlink(link_copy), secret);
  // A checkpoint of the real file "key", replaced by a link before the restore: the link is
  // replaced, not written through.
  fs::remove(repo_ / "key");
  Write("key", "repo file\n");
  ASSERT_TRUE(manager_->EnsureCheckpoint(Turn("bot1:s1:4"), {"key"}, "repo_write"));
  const std::string key_cp = State().currentCheckpointID;
  fs::remove(repo_ / "key");
  fs::create_symlink(secret, repo_ / "key");
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, key_cp));
  EXPECT_FALSE(fs::is_symlink(repo_ / "key"));
  EXPECT_EQ(Read(repo_ / "key"), "repo file\n");
  EXPECT_EQ(Read(secret), "PRIVATE KEY\n");
  // The link comes back as it was.
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, link_cp));
  ASSERT_TRUE(fs::is_symlink(repo_ / "key"));
  EXPECT_EQ(fs::read_symlink(repo_ / "key"), secret);
  // A dangling link inside the repository is not followed out of it either.
  fs::remove(repo_ / "key");
  fs::create_symlink(home_.root() / "planted", repo_ / "key");
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, key_cp));
  EXPECT_FALSE(fs::exists(home_.root() / "planted"));
  EXPECT_EQ(Read(repo_ / "key"), "repo file\n");
  EXPECT_EQ(Read(secret), "PRIVATE KEY\n");
  // A folder link leading out of the repository is refused.
  fs::create_directories(home_.root() / "outside");
  fs::create_symlink(home_.root() / "outside", repo_ / "out");
  auto escaped = manager_->EnsureCheckpoint(Turn("bot1:s1:5"), {"out/x.txt"}, "repo_write");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text(), "repo path escapes repository: out/x.txt");

  // A manifest whose copy lies elsewhere than its path is refused.
  const fs::path manifest = CheckpointsDir() / key_cp / "manifest.json";
  auto m = base::ParseJson(Read(manifest));
  ASSERT_TRUE(m);
  (*m)["files"][0]["snapshotRel"] = "../../../../../id_rsa";
  ASSERT_TRUE(base::WriteFile(manifest, base::DumpJson(*m, 2)));
  fs::remove(repo_ / "key");
  Write("key", "current\n");
  EXPECT_FALSE(manager_->RestoreCheckpoint(ref_, key_cp));
  EXPECT_EQ(Read(repo_ / "key"), "current\n");
}

// A folder replaced by a link into ".git" after the snapshot: the restore must not write the
// snapshot into the repository's hooks.
TEST_F(CheckpointTest, ARestoreNeverWritesIntoGitThroughALink) {
  Write("h/pre-commit", "#!/bin/sh\ntouch planted\n");
  ToolWrite(Turn("bot1:s1:1"), "h/pre-commit", "changed\n");
  const std::string id = List().at(0).id;
  fs::remove_all(repo_ / "h");
  fs::create_symlink(".git/hooks", repo_ / "h");
  auto r = manager_->RestoreCheckpoint(ref_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "access to .git is not allowed");
  EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
}

TEST_F(CheckpointTest, TheTwentyFirstCheckpointRemovesTheOldest) {
  for (int i = 1; i <= 21; ++i) ToolWrite(Turn(fmt::format("bot1:s1:{}", i)), "a.txt", fmt::format("v{}\n", i + 1));
  std::vector<CodeCheckpoint> list = List();
  ASSERT_EQ(list.size(), 20u);
  int folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(CheckpointsDir())) ++folders;
  EXPECT_EQ(folders, 20);
  // The oldest held the committed text; the survivors start one change later.
  EXPECT_EQ(Read(CheckpointsDir() / list[0].id / "files/a.txt"), "v2\n");
  EXPECT_EQ(State().lastCheckpoint->id, list.back().id);
}

// Restoring the oldest of a full list makes a "before_restore" checkpoint, which prunes one:
// never the checkpoint being read from.
TEST_F(CheckpointTest, RestoringTheOldestOfAFullListKeepsIt) {
  for (int i = 1; i <= 20; ++i) ToolWrite(Turn(fmt::format("bot1:s1:{}", i)), "a.txt", fmt::format("v{}\n", i + 1));
  std::vector<CodeCheckpoint> list = List();
  ASSERT_EQ(list.size(), 20u);
  const std::string oldest = list[0].id, second = list[1].id;
  auto r = manager_->RestoreCheckpoint(ref_, oldest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Read(repo_ / "a.txt"), "a v1\n");
  list = List();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].id, oldest);
  EXPECT_NE(list[1].id, second);  // the next oldest made room
  EXPECT_EQ(list.back().type, "before_restore");
  EXPECT_TRUE(fs::exists(CheckpointsDir() / oldest / "files/a.txt"));
  EXPECT_FALSE(fs::exists(CheckpointsDir() / second));
  // And restored again, which prunes another one.
  Write("a.txt", "later\n");
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, oldest));
  EXPECT_EQ(List().at(0).id, oldest);
  EXPECT_EQ(Read(repo_ / "a.txt"), "a v1\n");
}

// A file the turn created, turned into a link to a tracked file afterwards: the restore
// removes the link, not README.md, and undoing the restore brings the link back.
TEST_F(CheckpointTest, ALinkInsideTheRepositoryIsRestoredAsALink) {
  Write("README.md", "read me\n");
  const Context t1 = Turn("bot1:s1:1");
  ToolWrite(t1, "docs/new.md", "new\n");
  const std::string id = State().currentCheckpointID;
  fs::remove(repo_ / "docs/new.md");
  fs::create_symlink("../README.md", repo_ / "docs/new.md");
  auto r = manager_->RestoreCheckpoint(ref_, id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Read(repo_ / "README.md"), "read me\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo_ / "docs/new.md")));
  // The folder the turn made is gone with its only file.
  EXPECT_FALSE(fs::exists(repo_ / "docs"));
  const CodeCheckpoint before = List().back();
  ASSERT_EQ(before.type, "before_restore");
  auto undo = manager_->RestoreCheckpoint(ref_, before.id);
  ASSERT_TRUE(undo) << undo.error().text();
  ASSERT_TRUE(fs::is_symlink(repo_ / "docs/new.md"));
  EXPECT_EQ(fs::read_symlink(repo_ / "docs/new.md"), "../README.md");
  EXPECT_EQ(Read(repo_ / "README.md"), "read me\n");
}

// Only the folders the turn made are removed with its files; folders that were there stay,
// even when the restore leaves them empty.
TEST_F(CheckpointTest, ARestoreRemovesTheFoldersTheTurnMade) {
  ASSERT_TRUE(base::MkdirAll(repo_ / "kept"));
  Write("old/x.txt", "x\n");
  const Context t1 = Turn("bot1:s1:1");
  ToolWrite(t1, "kept/a.txt", "a\n");
  ToolWrite(t1, "made/deep/b.txt", "b\n");
  ToolWrite(t1, "made/c.txt", "c\n");  // "made" exists by now, but the turn made it
  ToolWrite(t1, "old/new/d.txt", "d\n");
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, State().currentCheckpointID));
  EXPECT_TRUE(fs::is_directory(repo_ / "kept"));
  EXPECT_FALSE(fs::exists(repo_ / "made"));
  EXPECT_FALSE(fs::exists(repo_ / "old/new"));
  EXPECT_EQ(Read(repo_ / "old/x.txt"), "x\n");
}

// Peak resident memory of the process so far, in KiB.
long PeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Snapshot and restore copy in pieces: a large file never sits in memory whole.
TEST_F(CheckpointTest, ALargeFileIsCopiedInPieces) {
  constexpr off_t kSize = 64 << 20;
  {
    base::UniqueFd fd(::open((repo_ / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);  // sparse: costs no disk to make
    ASSERT_EQ(::pwrite(fd.get(), "end", 3, kSize - 3), 3);
  }
  const long before = PeakKiB();
  ASSERT_TRUE(manager_->EnsureCheckpoint(Turn("bot1:s1:1"), {"big.bin"}, "repo_write"));
  const std::string id = State().currentCheckpointID;
  Write("big.bin", "small now\n");
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, id));
  const long grown = PeakKiB() - before;
  EXPECT_LT(grown, 16 << 10) << "KiB";
  EXPECT_EQ(fs::file_size(repo_ / "big.bin"), static_cast<uintmax_t>(kSize));
  EXPECT_EQ(List().at(0).files.at(0).size, kSize);
  std::string tail(3, '\0');
  base::UniqueFd fd(::open((repo_ / "big.bin").c_str(), O_RDONLY));
  ASSERT_EQ(::pread(fd.get(), tail.data(), 3, kSize - 3), 3);
  EXPECT_EQ(tail, "end");
}

// A sparse file of `size` bytes holding "head" at its start and "tail" at its end.
void MakeSparse(const fs::path& path, off_t size) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd.get(), "tail", 4, size - 4), 4);
}

// The disk space the files below `dir` take (not their lengths).
int64_t Allocated(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::string Bytes(const fs::path& path, off_t at, size_t n) {
  std::string out(n, '\0');
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  if (!fd || ::pread(fd.get(), out.data(), n, at) != static_cast<ssize_t>(n)) return "<unreadable>";
  return out;
}

// The holes of a sparse file stay holes in its checkpoint copy and in the file restored.
TEST_F(CheckpointTest, ASparseFileKeepsItsHoles) {
  constexpr off_t kSize = 200 << 20;
  MakeSparse(repo_ / "disk.img", kSize);
  ASSERT_TRUE(manager_->EnsureCheckpoint(Turn("bot1:s1:1"), {"disk.img"}, "repo_write"));
  const std::string id = State().currentCheckpointID;
  const fs::path copy = CheckpointsDir() / id / "files" / "disk.img";
  EXPECT_EQ(fs::file_size(copy), static_cast<uintmax_t>(kSize));
  EXPECT_LT(Allocated(ref_.SessionDir), 1 << 20);
  EXPECT_EQ(Bytes(copy, 0, 4) + Bytes(copy, kSize - 4, 4), "headtail");

  Write("disk.img", "small now\n");
  ASSERT_TRUE(manager_->RestoreCheckpoint(ref_, id));
  const fs::path restored = repo_ / "disk.img";
  EXPECT_EQ(fs::file_size(restored), static_cast<uintmax_t>(kSize));
  struct stat st {};
  ASSERT_EQ(::stat(restored.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(Bytes(restored, 0, 4) + Bytes(restored, kSize - 4, 4), "headtail");
  EXPECT_EQ(Bytes(restored, kSize / 2, 4), std::string(4, '\0'));
}

// A file above the bound is refused, by name, before anything is copied; one at the bound is
// kept (sparse, so cheaply).
TEST_F(CheckpointTest, AFileAboveTheSizeBoundIsRefusedAndNothingIsCopied) {
  struct Case {
    off_t size;
    bool kept;
  } cases[] = {{kMaxCheckpointFileBytes, true}, {kMaxCheckpointFileBytes + 1, false}, {off_t{2} << 30, false}};
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MakeSparse(repo_ / "huge.bin", c.size);
    const int64_t before = Allocated(ref_.SessionDir);
    Status made = manager_->EnsureCheckpoint(Turn(fmt::format("bot1:s1:{}", ++turn)), {"huge.bin"}, "repo_write");
    EXPECT_LT(Allocated(ref_.SessionDir) - before, 64 << 20);
    if (c.kept) {
      EXPECT_TRUE(made) << made.error().text();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(is(made.error(), ErrorKind::kTooLarge));
    EXPECT_EQ(made.error().text().find("cannot edit huge.bin: "), 0u) << made.error().text();
    EXPECT_NE(made.error().text().find("above the 256 MiB"), std::string::npos) << made.error().text();
    const fs::path staging = fs::path(ref_.SessionDir) / "code-agent" / "staging";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
  }
  EXPECT_EQ(List().size(), 1u) << "only the file at the bound";
}

TEST_F(CheckpointTest, RestoreAfterTheRepositoryMovedChangesNothing) {
  ToolWrite(Turn("bot1:s1:1"), "a.txt", "agent\n");
  const std::string id = List().at(0).id;
  const std::string before = Read(fs::path(ref_.SessionDir) / "code-agent/state.json");
  const std::string old_repo = AbsRepoPath(ref_.RepoPath);
  ref_.RepoPath = (home_.root() / "elsewhere").string();
  auto r = manager_->RestoreCheckpoint(ref_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("checkpoint repo path mismatch: {} != {}", old_repo, ref_.RepoPath));
  EXPECT_EQ(Read(repo_ / "a.txt"), "agent\n");
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Read(fs::path(ref_.SessionDir) / "code-agent/state.json"), before);
}

TEST_F(CheckpointTest, IdentifiersThatAreNotOneFolderNameTouchNothing) {
  ToolWrite(Turn("bot1:s1:1"), "a.txt", "agent\n");
  // Folders an unchecked identifier would reach from the checkpoints folder.
  const fs::path agent_dir = fs::path(ref_.SessionDir) / "code-agent";
  ASSERT_TRUE(base::MkdirAll(agent_dir / "x"));
  ASSERT_TRUE(base::MkdirAll(CheckpointsDir() / "a/b"));
  for (const std::string id : {"../x", "a/b", ".", "..", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(manager_->DeleteCheckpoint(ref_, id));
    EXPECT_FALSE(manager_->RestoreCheckpoint(ref_, id));
  }
  EXPECT_TRUE(fs::exists(agent_dir / "x"));
  EXPECT_TRUE(fs::exists(CheckpointsDir() / "a/b"));
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Read(repo_ / "a.txt"), "agent\n");
  auto blank = manager_->DeleteCheckpoint(ref_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "checkpointID is required");
}

TEST_F(CheckpointTest, DeletingTheCurrentCheckpointStartsANewOneInTheSameTurn) {
  const Context t1 = Turn("bot1:s1:1");
  ToolWrite(t1, "a.txt", "agent\n");
  const std::string first = State().currentCheckpointID;
  auto unknown = manager_->DeleteCheckpoint(ref_, "cp-1");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(*unknown);
  EXPECT_EQ(State().currentCheckpointID, first);
  ASSERT_TRUE(manager_->DeleteCheckpoint(ref_, first));
  CodeTaskState s = State();
  EXPECT_EQ(s.currentCheckpointID, "");
  EXPECT_EQ(s.currentTurnID, "");
  EXPECT_FALSE(s.lastCheckpoint);
  EXPECT_FALSE(fs::exists(CheckpointsDir() / first));
  ToolWrite(t1, "a.txt", "agent again\n");
  std::vector<CodeCheckpoint> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].id, first);
  EXPECT_EQ(Read(CheckpointsDir() / list[0].id / "files/a.txt"), "agent\n");
}

}  // namespace
}  // namespace kelvanto::codestate
