/*
 * Exercises path resolution, the write tool, the folder switch and the per-turn updater against a
 * real temporary directory tree. The fixture builds a work folder with a session output folder
 * three levels below it and a sibling folder outside both. Its context and its output-path state
 * are linked, so a folder set through the state or by a switch decides where the next relative
 * write lands. Refusal tests check the error text and then the disk, since an error alone does not
 * show that nothing was created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "tests/support/temp_home.h"
#include "tools/artifact/artifact_output_dir.h"
#include "tools/artifact/artifact_paths.h"
#include "tools/artifact/artifact_write.h"
#include "tools/artifact/output_dir_updater.h"
#include "workspace/bot_context.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::artifact {
namespace {

namespace ws = ::kelvanto::workspace;
using base::Json;

// A failed read yields "<missing>", so a comparison with expected content fails readably instead
// of stopping the test.
std::string Slurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

// Both functions work on the text alone: none of these paths is created first. A parent is checked
// only where the path counts as a file, so the parent column of the two false rows is not
// compared.
TEST(ArtifactPaths, FilePathsAndTheirParents) {
  struct Case {
    const char* path;
    bool file;
    const char* parent;
  } cases[] = {
      {"/tmp/out/report.MD", true, "/tmp/out"},
      {"C:\\Users\\me\\site\\index.html", true, "C:/Users/me/site"},
      {"out/data.json/", true, "out/data.json"},
      {"summary.md", true, ""},
      {"./summary.md", true, ""},
      {"/summary.md", true, ""},
      {"/tmp/out/", false, "/tmp"},
      {"/tmp/archive.zip", false, "/tmp"},
      {"notes.yml", true, ""},
  };
  // The trailing slash in "out/data.json/" shows the two rules side by side: the last element
  // still ends in ".json", yet the parent is everything before the final slash, "out/data.json".
  for (const Case& c : cases) {
    EXPECT_EQ(looksLikeArtifactFilePath(c.path), c.file) << c.path;
    if (c.file) {
      EXPECT_EQ(parentDirForArtifactPath(c.path), c.parent) << c.path;
    }
  }
}

// Builds a directory link, a relative link inside its target and a dangling file link, then checks
// that each is followed while missing elements stay as written.
TEST(ArtifactPaths, ResolvesLinksOfExistingElementsOnly) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir.path() / "link");
  // A relative target counts from the folder that holds the link, so "../real/sub" read from
  // "real" comes back to "real/sub".
  fs::create_directory_symlink("../real/sub", dir.path() / "real" / "up");  // relative target
  fs::create_symlink(dir.path() / "elsewhere" / "new.md", real / "dangling.md");

  // The wanted paths are written below the unresolved temporary folder and moved onto its resolved
  // form in the loop.
  struct Case {
    fs::path in;
    fs::path want;
  } cases[] = {
      {dir.path() / "link" / "sub" / "a.md", real / "sub" / "a.md"},
      {dir.path() / "link" / "up" / "b" / "c.md", real / "sub" / "b" / "c.md"},
      {dir.path() / "link" / "missing" / "x" / "y.md", real / "missing" / "x" / "y.md"},
      {dir.path() / "link" / "dangling.md", dir.path() / "elsewhere" / "new.md"},
      {dir.path() / "link", real},
  };
  // The temporary folder itself may sit behind a link (/tmp on some systems).
  auto base_dir = resolveExistingPath(dir.path());
  // Each expectation below is built on this value, so the test stops here if the base cannot be
  // resolved.
  ASSERT_TRUE(base_dir);
  for (const Case& c : cases) {
    auto got = resolveExistingPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    // Takes the wanted path relative to the temporary folder and appends it to the resolved base:
    // "<tmp>/real/sub/a.md" becomes "real/sub/a.md", then "<base>/real/sub/a.md".
    EXPECT_EQ(*got, *base_dir / c.want.lexically_relative(dir.path())) << c.in;
  }

  // A link that points to itself has no end to reach, so resolving it must give an error rather
  // than run on or return a partly resolved path.
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  auto loop = resolveExistingPath(dir.path() / "loop" / "x");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("too many levels of symbolic links"), std::string::npos);
}

// A stand-in for the chat layer's updater: records the folder, may answer another one.
class FakeUpdater : public ArtifactOutputDirUpdater {
 public:
  // The call is recorded before the failure check, so refused calls also show up in "seen". A set
  // "fail" wins over "answer", and an empty "answer" echoes the requested folder.
  Result<std::string> SetArtifactOutputDir(const Context&, const std::string& dir) override {
    seen.push_back(dir);
    if (!fail.empty()) return Err("{}", fail);
    return answer.empty() ? dir : answer;
  }
  std::vector<std::string> seen;
  std::string answer;
  std::string fail;
};

// Common tree: root/bot is the work folder, root/bot/sessions/s1/out the output folder, and
// root/outside lies in neither. Both tools run on one context unless a test passes another.
class ArtifactToolsTest : public ::testing::Test {
 protected:
  ArtifactToolsTest() {
    // Expected paths are compared as strings with what the tools report, so the root is taken in
    // resolved form; otherwise a linked temporary folder would make equal locations look
    // different.
    auto real = resolveExistingPath(tmp_.path());
    root_ = real ? *real : tmp_.path();
    work_ = root_ / "bot";
    out_ = work_ / "sessions" / "s1" / "out";
    fs::create_directories(out_);
    fs::create_directories(root_ / "outside");
    // The same state object goes into the context and stays in the fixture, which lets a test move
    // the output folder, or read where a switch put it, without building a new context.
    state_ = ws::NewOutputPathState(out_.string());
    ctx_ = ws::ContextWithOutputPathState(ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, work_.string()),
                                          state_);
  }

  Result<Json> Write(const Json& args) { return write_.Execute(ctx_, args); }
  // A null context means the fixture's own, which has an output state but no updater.
  Result<Json> SetDir(const Json& args, const Context* ctx = nullptr) { return set_dir_.Execute(ctx ? *ctx : ctx_, args); }

  // Declared before the paths, state and tools, so it is constructed first and destroyed last, and
  // the folder object outlives everything that refers to it.
  testing::TempDir tmp_;
  fs::path root_, work_, out_;
  std::shared_ptr<ws::OutputPathState> state_;
  // Starts as the bare background context and is replaced in the constructor body, once the
  // folders and the state exist.
  Context ctx_ = Context::Background();
  ArtifactWriteTool write_;
  ArtifactSetOutputDirTool set_dir_;
};

// Covers the accepted targets: relative, climbing out of the output folder but not the work
// folder, and absolute. It also checks append, overwrite and the reported fields.
TEST_F(ArtifactToolsTest, WritesUnderTheOutputFolderOrTheWorkFolder) {
  auto site = Write(Json{{"path", "site/index.html"}, {"content", "<h1>你好</h1>"}});
  ASSERT_TRUE(site) << site.error().text();
  // The count is in bytes, not characters: 4 for the opening tag, 6 for two three-byte characters
  // and 5 for the closing tag make 15.
  EXPECT_EQ(*site, (Json{{"status", "ok"},
                         {"path", (out_ / "site" / "index.html").string()},
                         {"relativePath", "site/index.html"},
                         {"bytes", 15},
                         {"mode", "overwrite"},
                         {"encoding", "utf-8"}}));
  EXPECT_EQ(Slurp(out_ / "site" / "index.html"), "<h1>你好</h1>");
  struct stat st {};
  ASSERT_EQ(::stat((out_ / "site" / "index.html").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: owner may read and write, others
  // only read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Three steps up from bot/sessions/s1/out arrive at bot, so the file leaves the output folder
  // but is still inside the work folder.
  auto up = Write(Json{{"path", "../../../notes.md"}, {"content", "w"}});
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ((*up)["relativePath"], "notes.md") << "relative to the work folder that holds it";
  EXPECT_EQ(Slurp(work_ / "notes.md"), "w");

  // Append to a file that does not exist creates it, along with its missing "docs" folder; the
  // second append then adds "yz" after "x".
  auto abs = Write(Json{{"path", (work_ / "docs" / "a.txt").string()}, {"content", "x"}, {"mode", "append"}});
  ASSERT_TRUE(abs) << abs.error().text();
  EXPECT_EQ((*abs)["relativePath"], "docs/a.txt");
  ASSERT_TRUE(Write(Json{{"path", (work_ / "docs" / "a.txt").string()}, {"content", "yz"}, {"mode", "append"}}));
  EXPECT_EQ(Slurp(work_ / "docs" / "a.txt"), "xyz");

  // ".github" only begins like ".git"; the rule compares whole elements, so this write is allowed.
  auto github = Write(Json{{"path", ".github/workflows/ci.yml"}, {"content", 7}});
  ASSERT_TRUE(github) << github.error().text();
  EXPECT_EQ((*github)["bytes"], 0) << "a non-text content writes an empty file";

  // The new text is shorter than the old page, so any tail left from the previous content would
  // show here.
  ASSERT_TRUE(Write(Json{{"path", "site/index.html"}, {"content", "short"}}));
  EXPECT_EQ(Slurp(out_ / "site" / "index.html"), "short");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_ / "site")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"index.html"}) << "the atomic rewrite leaves no temporary file";
}

// Each refused target is tried in both modes, because overwrite and append take different routes
// to the disk. The second half moves the output folder to check which links are accepted.
TEST_F(ArtifactToolsTest, RefusesWritesOutsideBothRootsThroughLinksOrIntoGit) {
  fs::create_directory_symlink(root_ / "outside", out_ / "escape");
  fs::create_symlink(root_ / "outside" / "victim.md", out_ / "victim.md");
  ASSERT_TRUE(base::WriteFile(root_ / "outside" / "victim.md", "keep"));
  // The target does not exist, so a test for existence would take this name as free, while opening
  // it for writing could create a file outside the roots.
  fs::create_symlink(root_ / "outside" / "planted.md", out_ / "planted.md");  // dangling
  fs::create_directories(work_ / "repo" / ".git");
  // A request through "hooks" has no ".git" element as written; it appears only after the link is
  // resolved.
  fs::create_directory_symlink(work_ / "repo" / ".git", out_ / "hooks");

  // The expected messages quote the absolute path as requested, not the resolved one, so
  // "escape/c.md" is reported below the output folder although it leads outside.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"../../../../outside/a.md", "artifact path escapes output directory: " + (root_ / "outside" / "a.md").string()},
      {(root_ / "outside" / "b.md").string(), "artifact path escapes output directory: " + (root_ / "outside" / "b.md").string()},
      {"escape/c.md", "artifact path escapes output directory: " + (out_ / "escape" / "c.md").string()},
      {"victim.md", "artifact path escapes output directory: " + (out_ / "victim.md").string()},
      {"planted.md", "artifact path escapes output directory: " + (out_ / "planted.md").string()},
      {"a/.git/config", "artifact path cannot write inside .git: " + (out_ / "a" / ".git" / "config").string()},
      {(work_ / "repo" / ".git" / "HEAD").string(),
       "artifact path cannot write inside .git: " + (work_ / "repo" / ".git" / "HEAD").string()},
      {"hooks/pre-commit", "artifact path cannot write inside .git: " + (out_ / "hooks" / "pre-commit").string()},
      {"  ", "artifact path is required"},
  };
  // Nine paths in two modes give 18 attempts, each of which must fail with the same text whatever
  // the mode.
  for (const Case& c : cases) {
    for (const char* mode : {"overwrite", "append"}) {
      auto r = Write(Json{{"path", c.path}, {"content", "evil"}, {"mode", mode}});
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Confirms on disk that the link targets were left alone: the existing file keeps its text, and
  // no new file appeared behind the dangling link or the two folder links.
  EXPECT_EQ(Slurp(root_ / "outside" / "victim.md"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "outside" / "planted.md"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "c.md"));
  EXPECT_FALSE(fs::exists(work_ / "repo" / ".git" / "pre-commit"));

  // A link that stays inside the roots is fine; the bytes go where it points.
  fs::create_directories(out_ / "real");
  // Both the link and its target lie in the output folder, so resolving it does not leave the
  // root.
  fs::create_directory_symlink(out_ / "real", out_ / "alias");
  auto inside = Write(Json{{"path", "alias/ok.md"}, {"content", "ok"}});
  ASSERT_TRUE(inside) << inside.error().text();
  // The relative path is taken from the resolved target, hence "real" and not the "alias" that was
  // asked for.
  EXPECT_EQ((*inside)["relativePath"], "real/ok.md");
  EXPECT_EQ(Slurp(out_ / "real" / "ok.md"), "ok");

  // An output folder that is itself a link is followed.
  fs::create_directory_symlink(out_, root_ / "out-link");
  // The tools read the folder from the shared state on each call, so this takes effect for the
  // very next write.
  state_->SetOutputPath((root_ / "out-link").string());
  auto via_root = Write(Json{{"path", "r.md"}, {"content", "r"}});
  ASSERT_TRUE(via_root) << via_root.error().text();
  EXPECT_EQ(Slurp(out_ / "r.md"), "r");

  // An output folder inside ".git" (a stored session setting) writes nothing either.
  state_->SetOutputPath((work_ / "repo" / ".git").string());
  // "x.md" is harmless by itself; the ".git" element comes from the output folder, so the check
  // has to cover the whole absolute path.
  auto stored = Write(Json{{"path", "x.md"}, {"content", "x"}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "artifact path cannot write inside .git: " + (work_ / "repo" / ".git" / "x.md").string());
}

// Covers invalid modes, parent folders that are missing or blocked, and which root is used when
// the context lacks one or both.
TEST_F(ArtifactToolsTest, ModesFoldersAndMissingRoots) {
  // Mode names are matched exactly, so a capital letter is enough for a refusal.
  auto bad = Write(Json{{"path", "a.md"}, {"content", "x"}, {"mode", "Append"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported write mode \"Append\"");

  auto no_parent = Write(Json{{"path", "deep/a.md"}, {"content", "x"}, {"createDirs", false}});
  ASSERT_FALSE(no_parent);
  // The outer "open" carries the relative path and the inner one the full path from the failing
  // file operation.
  EXPECT_EQ(no_parent.error().text(), "open deep/a.md: open " + (out_ / "deep" / "a.md").string() + ": no such file or directory");
  auto no_parent_append = Write(Json{{"path", "deep/a.md"}, {"content", "x"}, {"createDirs", false}, {"mode", "append"}});
  ASSERT_FALSE(no_parent_append);
  EXPECT_TRUE(no_parent_append.error().text().starts_with("open deep/a.md: open ")) << no_parent_append.error().text();
  // The text "no" is not the boolean false, so the missing "deep" folder is created and the write
  // succeeds.
  EXPECT_TRUE(Write(Json{{"path", "deep/a.md"}, {"content", "x"}, {"createDirs", "no"}})) << "only false turns it off";

  // A regular file where a parent folder is needed makes folder creation fail, before any attempt
  // to open the target.
  ASSERT_TRUE(base::WriteFile(out_ / "file", ""));
  auto blocked = Write(Json{{"path", "file/a.md"}, {"content", "x"}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("create parent dirs: mkdir ")) << blocked.error().text();

  // Without an output folder the work folder is the root; without both nothing is written.
  const Context work_only = ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, work_.string());
  auto w = write_.Execute(work_only, Json{{"path", "w.md"}, {"content", "w"}});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(Slurp(work_ / "w.md"), "w");
  // The background context carries neither folder, so there is no root to resolve "w.md" against.
  auto none = write_.Execute(Context::Background(), Json{{"path", "w.md"}, {"content", "w"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "artifact output directory is not set");
}

// Follows one session through successful switches, an answer that differs from the request, a
// failure, and a switch without an updater, checking the turn's state after each.
TEST_F(ArtifactToolsTest, SwitchingTheFolderForTheTurnAndTheSession) {
  auto updater = std::make_shared<FakeUpdater>();
  // Derived from the fixture's context, so it shares the same output state and adds only the
  // updater.
  const Context with_updater = ContextWithArtifactOutputDirUpdater(ctx_, updater);
  const fs::path target = root_ / "reports" / "2026";
  // The path names a file, so its parent "reports/2026" becomes the folder, and the result says so
  // through "inputWasFilePath".
  auto r = SetDir(Json{{"path", (target / "summary.md").string()}}, &with_updater);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Json{{"status", "ok"},
                      {"outputPath", target.string()},
                      {"encoding", "utf-8"},
                      {"nextStep", "Call artifact_write with a relative file path under this output directory."},
                      {"inputWasFilePath", true}}));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(updater->seen, std::vector<std::string>{target.string()});
  EXPECT_EQ(state_->GetOutputPath(), target.string());
  // This write uses the fixture's context, not the one with the updater; it reaches the new folder
  // because both hold the same state.
  ASSERT_TRUE(Write(Json{{"path", "a.md"}, {"content", "a"}}));
  EXPECT_EQ(Slurp(target / "a.md"), "a") << "later writes of the turn go to the new folder";

  // The folder the session settles on wins; a folder path with a trailing "/" is a folder.
  updater->answer = (root_ / "normalised").string();
  auto folder = SetDir(Json{{"path", (root_ / "plain").string() + "/"}}, &with_updater);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->contains("inputWasFilePath"));
  EXPECT_EQ((*folder)["outputPath"], (root_ / "normalised").string());
  EXPECT_EQ(state_->GetOutputPath(), (root_ / "normalised").string());
  // The updater was asked for "plain" without the trailing slash, even though the session answered
  // with another folder.
  EXPECT_EQ(updater->seen.back(), (root_ / "plain").string());

  // The earlier answer is still set, but the fake checks "fail" first.
  updater->fail = "artifact output directory requires an active bot session";
  auto failed = SetDir(Json{{"path", (root_ / "third").string()}}, &with_updater);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "artifact output directory requires an active bot session");
  EXPECT_EQ(state_->GetOutputPath(), (root_ / "normalised").string()) << "a failed switch keeps the turn's folder";

  // Without an updater only the turn's folder changes.
  auto turn_only = SetDir(Json{{"path", (root_ / "turn").string()}});
  ASSERT_TRUE(turn_only);
  EXPECT_EQ(state_->GetOutputPath(), (root_ / "turn").string());
}

// A refused switch must leave neither a new folder on disk nor a changed output path, so the
// checks have to come before any folder is created.
TEST_F(ArtifactToolsTest, SwitchRefusalsCreateNothing) {
  fs::create_directories(work_ / "repo" / ".git");
  fs::create_directory_symlink(work_ / "repo" / ".git", root_ / "gitlink");
  // Has a work folder but no output state, so a switch would have nowhere to record the new
  // folder.
  const Context no_state = ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, work_.string());
  struct Case {
    Json path;
    const Context* ctx;
    std::string error;
    // Where the folder would have appeared, written through the link's real target for "gitlink";
    // an empty path means there is no location to check.
    fs::path not_created;
  } cases[] = {
      {(root_ / "fresh" / "page.html").string(), &no_state,
       "artifact output directory switching requires an active session output state", root_ / "fresh"},
      {"summary.md", nullptr, "artifact output directory must be a directory or a file path with a parent directory: summary.md",
       fs::path()},
      {"", nullptr, "output directory path is required", fs::path()},
      {42, nullptr, "output directory path is required", fs::path()},
      {(work_ / "repo" / ".git" / "hooks").string(), nullptr,
       "artifact output directory cannot be inside .git: " + (work_ / "repo" / ".git" / "hooks").string(),
       work_ / "repo" / ".git" / "hooks"},
      {(root_ / "gitlink" / "objects").string(), nullptr,
       "artifact output directory cannot be inside .git: " + (root_ / "gitlink" / "objects").string(),
       work_ / "repo" / ".git" / "objects"},
  };
  for (const Case& c : cases) {
    // The path is passed as raw JSON so that a number can be tried as well; 42 is answered like an
    // empty string.
    auto r = SetDir(Json{{"path", c.path}}, c.ctx);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
    if (!c.not_created.empty()) {
      EXPECT_FALSE(fs::exists(c.not_created)) << c.not_created;
    }
  }
  // After all the refusals the fixture's state still names the original folder.
  EXPECT_EQ(state_->GetOutputPath(), out_.string());
}

// The family's turn contributor: which turns get the output-folder hook, and what the hook
// does with the session's answer.
TEST(OutputDirUpdaterContributor, GivesOrdinaryBotSessionsAHookThatStoresTheFolder) {
  struct Call {
    std::string bot, session, dir;
    bool code_mode;
  };
  // Filled by the setter below through a reference, so calls made by any updater from this
  // contributor are collected here.
  std::vector<Call> calls;
  // Captured by reference as well: assigning it later changes what the setter returns on its next
  // call. An empty string means that the session reports no folder.
  Result<std::string> answer = std::string();
  auto contributor = OutputDirUpdaterContributor(
      [&](const Context&, const std::string& bot, const std::string& session, const std::string& dir,
          bool code_mode) -> Result<std::string> {
        calls.push_back({bot, session, dir, code_mode});
        return answer;
      });

  ws::BotContext ordinary, code;
  code.AgentType = "code";
  // Builds the facts of one turn. The bot is held by pointer, so later changes to the bot object
  // are visible through the facts, and each turn gets its own output state.
  auto facts = [](const ws::BotContext* bot, std::string bot_id, std::string session_id) {
    TurnFacts f;
    f.bot_id = std::move(bot_id);
    f.session_id = std::move(session_id);
    f.owner = f.bot_id + ":" + f.session_id;
    f.bot = bot;
    f.output = ws::NewOutputPathState("/out/old");
    return f;
  };
  struct Case {
    const char* name;
    TurnFacts turn;
    bool hook;
  } cases[] = {
      {"ordinary bot session", facts(&ordinary, "b1", "s1"), true},
      {"no bot folder", facts(nullptr, "b1", "s1"), false},
      {"code bot", facts(&code, "b1", "s1"), false},
      {"no session", facts(&ordinary, "b1", ""), false},
      {"no bot identifier", facts(&ordinary, "", "s1"), false},
  };
  // Only the presence of the hook is checked; no updater is called here, so the call list stays
  // empty for the count further down.
  for (const Case& c : cases) {
    Context ctx = contributor->Contribute(Context::Background(), c.turn);
    EXPECT_EQ(ArtifactOutputDirUpdaterFromContext(ctx) != nullptr, c.hook) << c.name;
  }

  TurnFacts turn = facts(&ordinary, "b1", "s1");
  // Must be set before Contribute runs, because the updater copies the flag when it is built. The
  // agent type is unchanged, so the bot still counts as ordinary.
  ordinary.CodeMode = true;  // passed on as the session's code-mode flag
  auto updater = ArtifactOutputDirUpdaterFromContext(contributor->Contribute(Context::Background(), turn));
  ASSERT_TRUE(updater);
  answer = std::string("/out/settled");
  EXPECT_EQ(updater->SetArtifactOutputDir(Context::Background(), "/out/asked").value_or("?"), "/out/settled");
  EXPECT_EQ(turn.output->GetOutputPath(), "/out/settled") << "the session's folder wins for the rest of the turn";
  answer = std::string();
  EXPECT_EQ(updater->SetArtifactOutputDir(Context::Background(), "/out/asked").value_or("?"), "/out/asked")
      << "a session that reports no folder keeps the one asked for";
  // The setter now returns an error, which must come back with its text unchanged.
  answer = std::unexpected(Error("session gone"));
  auto failed = updater->SetArtifactOutputDir(Context::Background(), "/out/third");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "session gone");
  EXPECT_EQ(turn.output->GetOutputPath(), "/out/asked") << "a failed store keeps the turn's folder";
  // The failed call counts too, since the setter was reached before it reported the error.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bot + "/" + calls[0].session + " " + calls[0].dir, "b1/s1 /out/asked");
  EXPECT_TRUE(calls[0].code_mode);

  // An empty setter does not keep the hook off the context; the failure appears only when the
  // updater is called.
  auto unset = ArtifactOutputDirUpdaterFromContext(
      OutputDirUpdaterContributor(nullptr)->Contribute(Context::Background(), turn));
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->SetArtifactOutputDir(Context::Background(), "/x").error().text(),
            "artifact output updater is not available");
}

}  // namespace
}  // namespace kelvanto::tools::artifact
