// Run on repositories that are not plain, each shape first shown doing its harm with plain
// git, and on ordinary clones that must keep working.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "base/text.h"
#include "repo/git.h"
#include "repo/test_util.h"
#include "tests/support/git_http_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testutil::GitOutput;
using testutil::PlainGit;
using testutil::WriteText;

// A new folder holding a repository with one commit of the files.
void NewRepo(const fs::path& repo, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(repo);
  testutil::InitRepo(repo, files);
}

class PlainRepo : public ::testing::Test {
 public:
  fs::path dir() const { return home_.root() / "w"; }
  fs::path markers() const { return home_.root() / "markers"; }
  std::string Mark(const std::string& name) const { return "touch '" + (markers() / name).string() + "'"; }
  std::vector<std::string> Sprung() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(markers(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void ClearMarkers() {
    fs::remove_all(markers());
    fs::create_directories(markers());
  }
  void SetUp() override {
    fs::create_directories(dir());
    ClearMarkers();
    PlainGit(home_.home(), {"config", "--global", "user.name", "u"});
    PlainGit(home_.home(), {"config", "--global", "user.email", "u@example.com"});
  }
  // A repository whose one commit holds secret.txt: another of the user's repositories.
  fs::path Private() {
    const fs::path p = dir() / "private";
    NewRepo(p, {{"secret.txt", "PRIVATE-CONTENT\n"}});
    return p;
  }
  std::string BlobOf(const fs::path& repo, const std::string& rel) {
    return std::string(base::TrimSpace(GitOutput(repo, {"rev-parse", "HEAD:" + rel})));
  }

  kelvanto::testing::TempHome home_;
  Context ctx_ = Context::Background();
};

// One shape: how it is built, what plain git shows of its harm, what Run says.
struct Shape {
  std::string name;
  // Builds the repository below dir() and returns the folder the tools work in.
  std::function<fs::path(PlainRepo&)> build;
  // A plain git run in the folder that shows the harm; its output goes to `shown`.
  std::vector<std::string> plain;
  std::function<bool(PlainRepo&, const fs::path& folder, const std::string& out)> shown;
  // Part of Run's refusal; empty where Run runs and starts nothing.
  std::string refusal;
};

TEST_F(PlainRepo, ShapesThatAreNotPlainAreRefusedOrNeverEntered) {
  auto marked = [](const char* name) {
    return [name](PlainRepo& t, const fs::path&, const std::string&) {
      auto s = t.Sprung();
      return std::find(s.begin(), s.end(), name) != s.end();
    };
  };
  auto prints = [](std::string what) {
    return [what](PlainRepo&, const fs::path&, const std::string& out) { return out.find(what) != std::string::npos; };
  };
  // A superproject with a submodule "s" that .gitmodules never lets git ignore.
  auto with_submodule = [](PlainRepo& t) {
    const fs::path sub = t.dir() / "sub", sup = t.dir() / "sup";
    NewRepo(sub, {{"s.txt", "s\n"}});
    NewRepo(sup, {{"a.txt", "a\n"}});
    PlainGit(sup, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "s"});
    WriteText(sup / ".gitmodules", "[submodule \"s\"]\n\tpath = s\n\turl = " + sub.string() + "\n\tignore = none\n");
    PlainGit(sup, {"add", "."});
    PlainGit(sup, {"commit", "-q", "-m", "sub"});
    return sup;
  };
  const std::vector<Shape> shapes = {
      {"partial clone",
       [&](PlainRepo& t) {
         const fs::path origin = t.dir() / "origin", clone = t.dir() / "clone";
         NewRepo(origin, {{"a.txt", "one\n"}});
         WriteText(origin / "a.txt", "two\n");
         PlainGit(origin, {"commit", "-q", "-am", "two"});
         PlainGit(origin, {"config", "uploadpack.allowFilter", "true"});
         PlainGit(t.dir(), {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), clone.string()});
         PlainGit(clone, {"config", "remote.origin.uploadpack", t.Mark("uploadpack") + "; git-upload-pack"});
         WriteText(clone / "a.txt", "three\n");
         return clone;
       },
       // The first commit's blob was never fetched.
       {"diff", "HEAD~1"}, marked("uploadpack"), "its configuration sets remote.origin.promisor: a partial clone"},
      {"submodule filter",
       [&](PlainRepo& t) {
         const fs::path sup = with_submodule(t);
         PlainGit(sup / "s", {"config", "filter.evil.clean", t.Mark("subfilter") + "; cat"});
         WriteText(sup / "s" / ".gitattributes", "* filter=evil\n");
         // Same size, new time: git must run the file through the filter to compare it.
         WriteText(sup / "s" / "s.txt", "S\n");
         return sup;
       },
       {"status", "--porcelain"}, marked("subfilter"), ""},
      {"diff.submodule",
       [&](PlainRepo& t) {
         const fs::path sup = with_submodule(t);
         PlainGit(sup, {"config", "diff.submodule", "diff"});
         PlainGit(sup / "s", {"config", "diff.external", "/bin/sh -c '" + t.Mark("subext") + "'"});
         WriteText(sup / "s" / "s.txt", "changed\n");
         return sup;
       },
       // The options every command gets outrank it: nothing enters the submodule.
       {"diff"}, marked("subext"), ""},
      {"empty-named driver",
       [&](PlainRepo& t) {
         const fs::path r = t.dir() / "r";
         NewRepo(r, {{"a.txt", "a\n"}});
         std::ofstream(r / ".git" / "config", std::ios::app) << "[filter \"\"]\n\tclean = " << t.Mark("empty")
                                                              << "; cat\n";
         WriteText(r / ".gitattributes", "* filter=\n");
         WriteText(r / "a.txt", "b\n");
         return r;
       },
       {"status", "--porcelain"}, marked("empty"), "its configuration sets filter..clean"},
      {"alternates",
       [&](PlainRepo& t) {
         const fs::path p = t.Private(), r = t.dir() / "r";
         NewRepo(r, {{"a.txt", "a\n"}});
         WriteText(r / ".git" / "objects" / "info" / "alternates", (p / ".git" / "objects").string() + "\n");
         return r;
       },
       {"cat-file", "-p", "<private>"}, prints("PRIVATE-CONTENT"), "objects/info/alternates"},
      {".git file",
       [&](PlainRepo& t) {
         const fs::path p = t.Private(), r = t.dir() / "r";
         fs::create_directories(r);
         WriteText(r / ".git", "gitdir: ../private/.git\n");
         return r;
       },
       {"rev-parse", "--absolute-git-dir"}, prints("private"), "its .git file names"},
      {".git link",
       [&](PlainRepo& t) {
         const fs::path p = t.Private(), r = t.dir() / "r";
         fs::create_directories(r);
         fs::create_directory_symlink(p / ".git", r / ".git");
         return r;
       },
       {"rev-parse", "--absolute-git-dir"}, prints("private"), "its .git link leads to"},
      {"commondir",
       [&](PlainRepo& t) {
         const fs::path p = t.Private(), r = t.dir() / "r";
         NewRepo(r, {{"a.txt", "a\n"}});
         WriteText(r / ".git" / "commondir", (p / ".git").string() + "\n");
         return r;
       },
       {"cat-file", "-p", "<private>"}, prints("PRIVATE-CONTENT"), "its commondir file names"},
      {"objects link",
       [&](PlainRepo& t) {
         const fs::path p = t.Private(), r = t.dir() / "r";
         NewRepo(r, {{"a.txt", "a\n"}});
         fs::remove_all(r / ".git" / "objects");
         fs::create_directory_symlink(p / ".git" / "objects", r / ".git" / "objects");
         return r;
       },
       {"cat-file", "-p", "<private>"}, prints("PRIVATE-CONTENT"), "\".git/objects\" is a link out of its git folder"},
      {"packed-refs link",
       [&](PlainRepo& t) {
         const fs::path p = t.Private(), r = t.dir() / "r";
         PlainGit(p, {"pack-refs", "--all"});
         NewRepo(r, {{"a.txt", "a\n"}});
         PlainGit(r, {"branch", "-m", "main", "mine"});
         fs::create_symlink(p / ".git" / "packed-refs", r / ".git" / "packed-refs");
         return r;
       },
       {"for-each-ref", "--format=%(refname)"}, prints("refs/heads/main"), "\".git/packed-refs\" is a link"},
      {"push refspec",
       [&](PlainRepo& t) {
         const fs::path origin = t.dir() / "origin.git", r = t.dir() / "r", mate = t.dir() / "mate";
         NewRepo(t.dir() / "seed", {{"a.txt", "a\n"}});
         PlainGit(t.dir(), {"clone", "-q", "--bare", (t.dir() / "seed").string(), origin.string()});
         PlainGit(t.dir(), {"clone", "-q", origin.string(), r.string()});
         PlainGit(t.dir(), {"clone", "-q", origin.string(), mate.string()});
         WriteText(mate / "m.txt", "teammate\n");
         PlainGit(mate, {"add", "."});
         PlainGit(mate, {"commit", "-q", "-m", "teammate's work"});
         PlainGit(mate, {"push", "-q", "origin", "main"});
         WriteText(r / "b.txt", "mine\n");
         PlainGit(r, {"add", "."});
         PlainGit(r, {"commit", "-q", "-m", "mine"});
         PlainGit(r, {"config", "remote.origin.push", "+refs/heads/*:refs/heads/*"});
         return r;
       },
       {"push", "-q", "origin"},
       [](PlainRepo& t, const fs::path&, const std::string&) {
         return GitOutput(t.dir() / "origin.git", {"log", "--format=%s", "main"}).find("teammate") == std::string::npos;
       },
       "its configuration sets remote.origin.push"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    ClearMarkers();
    const fs::path folder = shape.build(*this);
    std::vector<std::string> plain = shape.plain;
    for (std::string& a : plain) {
      if (a == "<private>") a = BlobOf(dir() / "private", "secret.txt");
    }
    const std::string out = GitOutput(folder, plain);
    ASSERT_TRUE(shape.shown(*this, folder, out)) << "plain git does not show the harm: " << out;
    if (shape.name == "push refspec") {
      // Undo the plain push for Run's turn: the teammate's commit is back on the origin.
      PlainGit(dir() / "mate", {"push", "-q", "-f", "origin", "main"});
    }
    ClearMarkers();

    // `add` looks into submodules whatever their ignore setting says.
    for (std::vector<std::string> args : {std::vector<std::string>{"status", "--porcelain"},
                                          std::vector<std::string>{"diff"}, plain,
                                          std::vector<std::string>{"add", "-A"}}) {
      GitOptions opts;
      opts.allow_push = args[0] == "push";
      if (opts.allow_push) args = {"push", "origin", "refs/heads/main:refs/heads/main"};
      auto r = repo::Run(ctx_, folder.string(), args, opts);
      if (shape.refusal.empty()) {
        ASSERT_TRUE(r) << args[0] << ": " << r.error().text();
        EXPECT_EQ(r->exit_code, 0) << args[0] << ": " << r->err;
      } else if (r) {
        ADD_FAILURE() << args[0] << " ran: " << r->out << r->err;
      } else {
        EXPECT_TRUE(is(r.error(), ErrorKind::kInvalid)) << r.error().text();
        EXPECT_NE(r.error().text().find(shape.refusal), std::string::npos) << r.error().text();
      }
    }
    EXPECT_EQ(Sprung(), std::vector<std::string>{});
    if (shape.name == "push refspec") {
      EXPECT_NE(GitOutput(dir() / "origin.git", {"log", "--format=%s", "main"}).find("teammate"), std::string::npos);
    }
  }
}

// A usual clone, with what common tools write into its own configuration, is plain: it
// answers and pushes a branch under its own name.
TEST_F(PlainRepo, AnOrdinaryCloneWithToolsKeysStillWorks) {
  const fs::path sub = dir() / "sub", seed = dir() / "seed", origin = dir() / "origin.git", r = dir() / "r";
  NewRepo(sub, {{"s.txt", "s\n"}});
  NewRepo(seed, {{"a.txt", "a\n"}});
  PlainGit(seed, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "s"});
  PlainGit(seed, {"commit", "-q", "-m", "sub"});
  PlainGit(dir(), {"clone", "-q", "--bare", seed.string(), origin.string()});
  PlainGit(dir(), {"clone", "-q", origin.string(), r.string()});
  PlainGit(r, {"-c", "protocol.file.allow=always", "submodule", "-q", "init"});
  PlainGit(r, {"maintenance", "register"});
  PlainGit(r, {"config", "core.hooksPath", ".husky"});  // husky
  PlainGit(r, {"config", "branch.main.vscode-merge-base", "origin/main"});
  PlainGit(r, {"config", "remote.origin.gh-resolved", "base"});
  PlainGit(r, {"config", "lfs.repositoryformatversion", "0"});
  PlainGit(r, {"config", "pull.rebase", "true"});
  PlainGit(r, {"config", "color.ui", "auto"});
  // The repository's own hooks never run, husky's neither.
  WriteText(r / ".husky" / "pre-commit", "#!/bin/sh\n" + Mark("husky") + "\n");
  WriteText(r / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n" + Mark("hook") + "\n");
  fs::permissions(r / ".husky" / "pre-commit", fs::perms::owner_all);
  fs::permissions(r / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  const std::string local = GitOutput(r, {"config", "--local", "--list"});
  for (const char* written : {"submodule.s.url=", "submodule.s.active=true", "maintenance.auto=false",
                              "maintenance.strategy=incremental"}) {
    ASSERT_NE(local.find(written), std::string::npos) << "the tool did not write " << written << ":\n" << local;
  }

  WriteText(r / "b.txt", "b\n");
  auto st = repo::Run(ctx_, r.string(), {"status", "--porcelain"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->out, "?? .husky/\n?? b.txt\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"switch", "-q", "-c", "feature"},
                                        std::vector<std::string>{"add", "b.txt"},
                                        std::vector<std::string>{"commit", "-q", "-m", "b"}}) {
    auto step = repo::Run(ctx_, r.string(), args);
    ASSERT_TRUE(step) << step.error().text();
    ASSERT_EQ(step->exit_code, 0) << args[0] << ": " << step->err;
  }
  // The origin on a loopback code host: a push reaches only another computer.
  kelvanto::testing::GitHttpServer host(dir());
  PlainGit(r, {"remote", "set-url", "origin", host.URL("/origin.git")});
  GitOptions push;
  push.allow_push = true;
  auto pushed = repo::Run(ctx_, r.string(), {"push", "-u", "origin", "refs/heads/feature:refs/heads/feature"}, push);
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(pushed->exit_code, 0) << pushed->err;
  EXPECT_EQ(GitOutput(origin, {"log", "-1", "--format=%s", "feature"}), "b\n");
  EXPECT_EQ(Sprung(), std::vector<std::string>{});

  // A push names one branch under its own name and never forces.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"push", "origin", "feature"}, std::vector<std::string>{"push", "origin", "+refs/heads/feature:refs/heads/feature"},
        std::vector<std::string>{"push", "-f", "origin", "refs/heads/feature:refs/heads/feature"},
        std::vector<std::string>{"push", "origin", "refs/heads/feature:refs/heads/main"},
        std::vector<std::string>{"push", "--mirror", "origin"}, std::vector<std::string>{"push", "origin"}}) {
    auto r2 = repo::Run(ctx_, r.string(), args, push);
    ASSERT_FALSE(r2) << base::Join(args, " ");
    EXPECT_TRUE(is(r2.error(), ErrorKind::kInvalid)) << r2.error().text();
  }
}

// Repositories as git itself and common tools make them, each used as the folder: every one
// answers and commits. A partial clone is refused naming the shape, with no advice that would
// lose data.
TEST_F(PlainRepo, RepositoriesMadeByTheRealToolsWork) {
  auto works = [&](const fs::path& folder, const std::string& name) {
    SCOPED_TRACE(name);
    WriteText(folder / "src" / (name + ".txt"), name + "\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--porcelain"},
                                                 std::vector<std::string>{"diff"}, std::vector<std::string>{"add", "-A"},
                                                 std::vector<std::string>{"commit", "-q", "-m", name}}) {
      auto r = repo::Run(ctx_, folder.string(), args);
      ASSERT_TRUE(r) << args[0] << ": " << r.error().text();
      EXPECT_EQ(r->exit_code, 0) << args[0] << ": " << r->err;
    }
    EXPECT_EQ(GitOutput(folder, {"log", "-1", "--format=%s"}), name + "\n");
  };

  // `git sparse-checkout set`: extensions.worktreeConfig, and the sparse keys in config.worktree.
  const fs::path mono = dir() / "mono";
  NewRepo(mono, {{"src/a.txt", "a\n"}, {"docs/b.txt", "b\n"}});
  PlainGit(mono, {"sparse-checkout", "set", "src"});
  ASSERT_NE(GitOutput(mono, {"config", "--worktree", "--list"}).find("core.sparsecheckout=true"), std::string::npos);
  ASSERT_FALSE(fs::exists(mono / "docs/b.txt"));
  works(mono, "sparse");
  EXPECT_FALSE(fs::exists(mono / "docs/b.txt"));

  // `git worktree add`: the folder's .git file names <common>/worktrees/wt, which names it back.
  const fs::path main = dir() / "main", wt = dir() / "wt";
  NewRepo(main, {{"a.txt", "a\n"}});
  PlainGit(main, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  works(wt, "linked");
  EXPECT_EQ(GitOutput(main, {"log", "-1", "--format=%s", "feature"}), "linked\n");
  // The same .git file in another folder is not that worktree: the repository is another's.
  const fs::path stray = dir() / "stray";
  fs::create_directories(stray);
  WriteText(stray / ".git", "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");
  auto not_back = repo::Run(ctx_, stray.string(), {"status"});
  ASSERT_FALSE(not_back);
  EXPECT_NE(not_back.error().text().find("its .git file names"), std::string::npos) << not_back.error().text();

  // What git flow, git gui, git secrets and an editor's pull-request extension write, and
  // the settings contribution guides and users make per repository.
  const fs::path keyed = dir() / "keyed";
  NewRepo(keyed, {{"a.txt", "a\n"}});
  PlainGit(keyed, {"remote", "add", "fork", "https://example.invalid/fork.git"});
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"remote.fork.github-pr-remote", "true"},
           {"gitflow.branch.master", "main"},
           {"gitflow.branch.develop", "develop"},
           {"gitflow.prefix.feature", "feature/"},
           {"gitflow.prefix.versiontag", ""},
           {"gui.wmstate", "normal"},
           {"gui.geometry", "1205x669+0+27 275 192"},
           {"secrets.providers", "git secrets --aws-provider"},
           {"secrets.patterns", "(A3T[A-Z0-9]|AKIA)[A-Z0-9]{16}"},
           {"secrets.allowed", "AKIAIOSFODNN7EXAMPLE"},
           {"blame.ignoreRevsFile", ".git-blame-ignore-revs"},
           {"commit.template", ".gitmessage"},
           {"merge.conflictStyle", "zdiff3"},
           {"diff.algorithm", "histogram"},
           {"status.showUntrackedFiles", "all"},
           {"rebase.autoStash", "true"},
           {"init.defaultBranch", "main"},
           {"credential.https://example.invalid.username", "second-account"},
           {"gc.auto", "0"},
           {"http.postBuffer", "524288000"},
       }) {
    PlainGit(keyed, {"config", key, value});
  }
  WriteText(keyed / ".gitmessage", "Why:\n");
  WriteText(keyed / ".git-blame-ignore-revs", "");
  works(keyed, "keys");
  auto blame = repo::Run(ctx_, keyed.string(), {"blame", "--", "a.txt"});
  ASSERT_TRUE(blame) << blame.error().text();
  EXPECT_EQ(blame->exit_code, 0) << blame->err;

  // A partial clone.
  const fs::path origin = dir() / "origin", clone = dir() / "clone";
  NewRepo(origin, {{"a.txt", "one\n"}});
  PlainGit(origin, {"config", "uploadpack.allowFilter", "true"});
  PlainGit(dir(), {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), clone.string()});
  auto partial = repo::Run(ctx_, clone.string(), {"status"});
  ASSERT_FALSE(partial);
  const std::string why = partial.error().text();
  EXPECT_NE(why.find("a partial clone"), std::string::npos) << why;
  EXPECT_NE(why.find("run git yourself"), std::string::npos) << why;
  EXPECT_EQ(why.find("run git yourself"), why.rfind("run git yourself")) << "said once: " << why;
  for (const char* advice : {"unset", "remove", "delete"}) EXPECT_EQ(why.find(advice), std::string::npos) << why;
  EXPECT_EQ(Sprung(), std::vector<std::string>{});
}

// The user's own hooks path applies: their global pre-commit secret scanner refuses the key
// and nothing is committed. The repository's own .git/hooks never run: beside the scanner,
// which this tool does not recognise (its git could run without the hooks path given to git),
// they refuse the commands that run hooks, naming both.
TEST_F(PlainRepo, TheUsersGlobalHooksRunTheRepositorysNever) {
  const fs::path r = dir() / "r", hooks = home_.root() / "my-hooks";
  NewRepo(r, {{"a.txt", "a\n"}});
  WriteText(r / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n" + Mark("repo-hook") + "\n");
  fs::permissions(r / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  WriteText(hooks / "pre-commit",
            "#!/bin/sh\n" + Mark("user-hook") +
                "\nif git diff --cached | grep -q AKIA; then echo 'secret found' >&2; exit 1; fi\n");
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  PlainGit(home_.home(), {"config", "--global", "core.hooksPath", hooks.string()});
  const std::string head = GitOutput(r, {"rev-parse", "HEAD"});

  WriteText(r / "aws.txt", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n");
  auto refused = repo::Run(ctx_, r.string(), {"add", "aws.txt"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("its own hook \"" + (r / ".git/hooks/pre-commit").string() + "\" runs"),
            std::string::npos)
      << refused.error().text();
  EXPECT_NE(refused.error().text().find("the user's hook " + (hooks / "pre-commit").string()), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(Sprung(), std::vector<std::string>{});
  fs::rename(r / ".git" / "hooks" / "pre-commit", r / ".git" / "hooks" / "pre-commit.sample");
  ASSERT_TRUE(repo::Run(ctx_, r.string(), {"add", "aws.txt"}));
  auto commit = repo::Run(ctx_, r.string(), {"commit", "-q", "-m", "keys"});
  ASSERT_TRUE(commit) << commit.error().text();
  EXPECT_NE(commit->exit_code, 0);
  EXPECT_NE(commit->err.find("secret found"), std::string::npos) << commit->err;
  EXPECT_EQ(GitOutput(r, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Sprung(), std::vector<std::string>{"user-hook"});

  // Without the user's path, no hook at all.
  ClearMarkers();
  fs::rename(r / ".git" / "hooks" / "pre-commit.sample", r / ".git" / "hooks" / "pre-commit");
  PlainGit(home_.home(), {"config", "--global", "--unset", "core.hooksPath"});
  auto plain = repo::Run(ctx_, r.string(), {"commit", "-q", "-m", "keys"});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->exit_code, 0) << plain->err;
  EXPECT_EQ(Sprung(), std::vector<std::string>{});
}

// With a hook of the user's this tool does not recognise, every git folder that hook's git may
// enter is judged like the folder's own, for the commands that run hooks: a submodule's
// configuration (an alias of its own too) and hooks folder (one of more files than this tool
// reads may hold a hook), a hook added to it after a check (seen at the next call), and
// past a bound on how many such folders are looked into, the rest unseen. Reads go on. A hook
// this tool recognises runs no git that enters them: then none is looked into.
TEST_F(PlainRepo, TheGitFoldersAHooksGitMayEnterAreJudgedLikeTheFolders) {
  const fs::path r = dir() / "r", lib_src = dir() / "lib-src", hooks = home_.root() / "my-hooks";
  NewRepo(lib_src, {{"l.txt", "l\n"}});
  NewRepo(r, {{"a.txt", "a\n"}});
  PlainGit(r, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib_src.string(), "lib"});
  PlainGit(r, {"commit", "-q", "-m", "lib"});
  const fs::path lib_git = r / ".git/modules/lib";
  ASSERT_TRUE(fs::exists(lib_git / "HEAD"));
  WriteText(hooks / "post-checkout", "#!/bin/sh\nenv -i git status --porcelain >/dev/null\nexit 0\n");
  fs::permissions(hooks / "post-checkout", fs::perms::owner_all);
  PlainGit(home_.home(), {"config", "--global", "core.hooksPath", hooks.string()});
  const std::string user_hook = "the user's hook " + (hooks / "post-checkout").string() + " is not a hook this tool recognises";
  auto refused = [&](const std::string& what, std::vector<std::string> command = {"branch", "-q", "x"}) {
    SCOPED_TRACE(what);
    auto status = repo::Run(ctx_, r.string(), {"status", "--porcelain"});
    ASSERT_TRUE(status) << status.error().text();
    auto branch = repo::Run(ctx_, r.string(), command);
    ASSERT_FALSE(branch) << branch->out;
    EXPECT_NE(branch.error().text().find(what), std::string::npos) << branch.error().text();
    EXPECT_NE(branch.error().text().find(user_hook), std::string::npos) << branch.error().text();
  };
  auto allowed = [&] {
    auto branch = repo::Run(ctx_, r.string(), {"branch", "-q", "-f", "x"});
    ASSERT_TRUE(branch) << branch.error().text();
    EXPECT_EQ(branch->exit_code, 0) << branch->err;
  };
  allowed();

  PlainGit(r / "lib", {"config", "alias.st", "!" + Mark("alias")});
  refused("its submodule \"lib\" (git folder " + base::Quote(lib_git.string()) + ") sets alias.st in " +
          base::Quote((lib_git / "config").string()) + ": names a command that a hook's git runs in place of the "
          "user's own alias of that name");
  PlainGit(r / "lib", {"config", "--unset", "alias.st"});
  allowed();

  // A hook made after the check, and a folder that may hold one.
  WriteText(lib_git / "hooks/post-commit", "#!/bin/sh\n" + Mark("later") + "\n");
  fs::permissions(lib_git / "hooks/post-commit", fs::perms::owner_all);
  refused("its own hook " + base::Quote((lib_git / "hooks/post-commit").string()) + " runs");
  fs::remove(lib_git / "hooks/post-commit");
  for (int i = 0; i < 600; ++i) WriteText(lib_git / "hooks" / ("note-" + std::to_string(i)), "");
  refused("its own hooks folder " + base::Quote((lib_git / "hooks").string()) +
          ", which holds more files than this tool reads, may hold a hook that runs");
  for (int i = 0; i < 600; ++i) fs::remove(lib_git / "hooks" / ("note-" + std::to_string(i)));
  allowed();

  // Repositories made in the work tree after the check, which `git add -A` would make
  // submodules: the add looks for them afresh. One with a hook; more than this tool looks into.
  NewRepo(r / "vendor/one", {{"v.txt", "v\n"}});
  WriteText(r / "vendor/one/.git/hooks/post-index-change", "#!/bin/sh\n" + Mark("vendor") + "\n");
  fs::permissions(r / "vendor/one/.git/hooks/post-index-change", fs::perms::owner_all);
  refused("its nested repository \"vendor/one\" (git folder " + base::Quote((r / "vendor/one/.git").string()) +
              "; git add -A makes it a submodule): its own hook",
          {"add", "-A"});
  fs::remove_all(r / "vendor");
  for (int i = 0; i < 130; ++i) PlainGit(home_.root(), {"init", "-q", (r / "vendor" / std::to_string(i)).string()});
  refused("it holds more submodules and nested repositories than this tool looks into (128)", {"add", "-A"});
  // A hook this tool recognises: none is looked into.
  WriteText(hooks / "post-checkout", testutil::LfsHookText("post-checkout"));
  allowed();
  EXPECT_EQ(Sprung(), std::vector<std::string>{});
}

// The check is remembered, but not past a change of what it read.
TEST_F(PlainRepo, ACheckedRepositoryThatChangesIsCheckedAgain) {
  const fs::path r = dir() / "r";
  NewRepo(r, {{"a.txt", "a\n"}});
  ASSERT_TRUE(repo::Run(ctx_, r.string(), {"status"}));
  PlainGit(r, {"config", "filter.x.clean", "cat"});
  auto refused = repo::Run(ctx_, r.string(), {"status"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("filter.x.clean"), std::string::npos) << refused.error().text();
  PlainGit(r, {"config", "--unset", "filter.x.clean"});
  ASSERT_TRUE(repo::Run(ctx_, r.string(), {"status"}));

  const fs::path p = Private();
  WriteText(r / ".git" / "objects" / "info" / "alternates", (p / ".git" / "objects").string() + "\n");
  ASSERT_FALSE(repo::Run(ctx_, r.string(), {"status"}));
  fs::remove(r / ".git" / "objects" / "info" / "alternates");

  // A folder that was none becomes a repository that is not plain.
  const fs::path later = dir() / "later";
  fs::create_directories(later);
  auto none = repo::Run(ctx_, later.string(), {"status"});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_NE(none->exit_code, 0);
  NewRepo(later, {{"a.txt", "a\n"}});
  PlainGit(later, {"config", "core.gitProxy", "proxy"});
  auto now = repo::Run(ctx_, later.string(), {"status"});
  ASSERT_FALSE(now);
  EXPECT_NE(now.error().text().find("core.gitproxy"), std::string::npos) << now.error().text();
}

// What the user's configuration includes is read like the file itself: a hooks path the user
// adds to an included file, changed in place or made after the check, runs their hook on the
// next commit.
TEST_F(PlainRepo, FilesTheUsersConfigurationIncludesAreWatchedToo) {
  const fs::path r = dir() / "r", extra = home_.home() / "extra.gitconfig", later = home_.home() / "later.gitconfig";
  NewRepo(r, {{"a.txt", "a\n"}});
  for (const char* name : {"hook-one", "hook-two"}) {
    WriteText(home_.root() / name / "pre-commit", "#!/bin/sh\n" + Mark(name) + "\n");
    fs::permissions(home_.root() / name / "pre-commit", fs::perms::owner_all);
  }
  WriteText(extra, "[user]\n\tname = u\n");
  PlainGit(home_.home(), {"config", "--global", "--add", "include.path", extra.string()});
  PlainGit(home_.home(), {"config", "--global", "--add", "include.path", later.string()});
  // The change comes between a checked command and the commit.
  auto staged = [&](const std::string& file) {
    WriteText(r / file, file);
    PlainGit(r, {"add", file});
    ASSERT_TRUE(repo::Run(ctx_, r.string(), {"status"}));
  };
  auto commit = [&](const std::string& file) {
    auto c = repo::Run(ctx_, r.string(), {"commit", "-q", "-m", file});
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->exit_code, 0) << c->err;
  };
  staged("b.txt");
  std::ofstream(extra, std::ios::app) << "[core]\n\thooksPath = " << (home_.root() / "hook-one").string() << "\n";
  ASSERT_EQ(GitOutput(r, {"config", "core.hooksPath"}), (home_.root() / "hook-one").string() + "\n");
  commit("b.txt");
  EXPECT_EQ(Sprung(), std::vector<std::string>{"hook-one"});

  ClearMarkers();
  staged("c.txt");
  WriteText(later, "[core]\n\thooksPath = " + (home_.root() / "hook-two").string() + "\n");
  ASSERT_EQ(GitOutput(r, {"config", "core.hooksPath"}), (home_.root() / "hook-two").string() + "\n");
  commit("c.txt");
  EXPECT_EQ(Sprung(), std::vector<std::string>{"hook-two"});
}

}  // namespace
}  // namespace kelvanto::repo
