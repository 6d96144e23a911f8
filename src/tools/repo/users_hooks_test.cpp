// What the user's own hooks start, with the real programs: git-lfs and git-secrets from the
// user's hooks path, pre-commit's script, a dispatcher that runs a folder of scripts, a
// code-review Change-Id hook, a hook that clears git's environment, a hook git runs only
// after another hook's amend. Each harmful shape is first shown doing its harm with plain git
// on the same folder, then refused by the tools with the hook that makes it so named; the
// ordinary case stands beside each.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "executil/executil.h"
#include "repo/test_util.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_home.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/git_server_test_util.h"
#include "tools/repo/test_util.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {
namespace {

namespace fs = std::filesystem;
using kelvanto::repo::testutil::GitOutput;
using kelvanto::repo::testutil::InitRepo;
using kelvanto::repo::testutil::PlainGit;
using kelvanto::repo::testutil::WriteText;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

class UsersHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_env_ = base::ProcessEnv();
    ASSERT_TRUE(base::MkdirAll(markers_));
    ASSERT_TRUE(base::MkdirAll(hooks_));
    WriteText(global_, "");
    SetEnv({{"PATH", "/usr/bin:/bin"},
            {"GIT_CONFIG_GLOBAL", global_.string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"PRE_COMMIT_HOME", (home_.root() / "pre-commit-cache").string()}},
           {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_PROXY_COMMAND"});
    ASSERT_TRUE(base::MkdirAll(repo_));
    InitRepo(repo_, {{"a.txt", "one\n"}});
    PlainGit(repo_, {"config", "user.name", "Agent"});
    PlainGit(repo_, {"config", "user.email", "agent@example.com"});
    PlainGit(home_.root(), {"init", "-q", "--bare", origin_.string()});
    http_ = testutil::GitHttpServer(home_.root());
    PlainGit(repo_, {"remote", "add", "origin", http_->URL("/origin.git")});
    Global("core.hooksPath", hooks_.string());
  }
  void TearDown() override {
    base::UpdateProcessEnv([&](const base::EnvSnapshot&) { return *saved_env_; });
  }

  void SetEnv(const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset = {}) {
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) {
      base::EnvSnapshot out = env;
      for (const auto& [k, v] : set) out = out.With(k, v);
      for (const std::string& k : unset) out = out.Without(k);
      return out;
    });
  }
  std::string Mark(const std::string& name) const { return "touch '" + (markers_ / name).string() + "'"; }
  std::vector<std::string> Markers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(markers_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void ClearMarkers() {
    for (const auto& e : fs::directory_iterator(markers_)) fs::remove(e.path());
  }
  void Global(const std::string& key, const std::string& value) {
    PlainGit(repo_, {"config", "--file", global_.string(), "--add", key, value});
  }
  static void Executable(const fs::path& p, const std::string& text) {
    WriteText(p, text);
    fs::permissions(p, fs::perms::owner_all);
  }
  // A program as the user runs it in `dir`: output, and whether it succeeded.
  static std::string UserRun(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
                             bool* ok = nullptr) {
    auto cmd = executil::Command(program, args);
    cmd.SetDir(dir);
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    const bool ran = cmd.Run().has_value();
    if (ok) *ok = ran;
    return cmd.CapturedStdout();
  }
  // A commit as the user makes it in a terminal, which runs the user's hooks.
  std::string UserCommit(const std::string& text) {
    WriteText(repo_ / "a.txt", text);
    PlainGit(repo_, {"add", "a.txt"});
    return UserRun(repo_, "git", {"commit", "-q", "-m", "by hand"});
  }
  Result<Json> PR(const std::string& branch) {
    WriteText(repo_ / "a.txt", "for " + branch + "\n");
    return RepoPRTool().Execute(testutil::CodeTurn(repo_.string()), {{"branch", branch}, {"push", true}});
  }

  kelvanto::testing::TempHome home_;
  fs::path repo_ = home_.root() / "repo", origin_ = home_.root() / "origin.git";
  fs::path markers_ = home_.root() / "markers", hooks_ = home_.root() / "user-hooks";
  fs::path global_ = home_.root() / "global.gitconfig";
  std::unique_ptr<FakeHttpServer> http_;
  base::EnvPtr saved_env_;
};

// git-secrets runs every provider command the folder's secrets.providers names. The user's
// hook reaches it through something the tools cannot see into: a dispatcher running a folder
// of scripts, pre-commit's script with a configuration of the user's whose local hook runs it,
// any hook this tool does not recognise. Such a hook may start any program, so another tool's
// section needs the proof git's own needs, and the refusal names the hook. git-secrets' own
// hook is known by what it is. The folder's own pre-commit configuration runs what it names,
// as pre-commit is made to.
TEST_F(UsersHooks, AHookThatStartsWhatCannotBeSeenIntoLetsNoFolderSettingRunACommand) {
  // pre-commit's own script, as `pre-commit install` writes it, with a configuration of the
  // user's (it refuses to install beside a hooks path, so it is made in a scratch repository).
  const fs::path user_config = home_.root() / "user-pre-commit.yaml";
  WriteText(user_config,
            "repos:\n- repo: local\n  hooks:\n"
            "  - id: mark\n    name: mark\n    entry: sh -c \"" + Mark("mark") + "\" --\n"
            "    language: system\n    pass_filenames: false\n    always_run: true\n"
            "  - id: secrets\n    name: secrets\n    entry: git secrets --pre_commit_hook --\n    language: system\n");
  const fs::path scratch = home_.root() / "scratch";
  PlainGit(home_.root(), {"init", "-q", scratch.string()});
  bool ok = false;
  const std::string installed = UserRun(scratch, "env", {"GIT_CONFIG_GLOBAL=/dev/null", "pre-commit", "install", "-c",
                                                         user_config.string()}, &ok);
  ASSERT_TRUE(ok) << installed;
  const std::string precommit_script = base::ReadFile(scratch / ".git/hooks/pre-commit").value_or("");

  struct Shape {
    const char* name;
    std::function<void()> install;
    std::string refusal;  // what the refusal says of the hook
  } shapes[] = {
      {"dispatcher",
       [&] {
         Executable(hooks_ / "pre-commit",
                    "#!/bin/sh\n# Runs git secrets and the rest from pre-commit.d\n"
                    "for h in \"$(dirname \"$0\")\"/pre-commit.d/*; do \"$h\" \"$@\" || exit 1; done\n");
         Executable(hooks_ / "pre-commit.d/10-mark", "#!/bin/sh\n" + Mark("mark") + "\n");
         Executable(hooks_ / "pre-commit.d/20-secrets", "#!/bin/sh\ngit secrets --pre_commit_hook -- \"$@\"\n");
       },
       "the user's hook " + (hooks_ / "pre-commit").string() + " is not a hook this tool recognises"},
      {"pre-commit with the user's configuration",
       [&] { Executable(hooks_ / "pre-commit", precommit_script); },
       "the user's hook " + (hooks_ / "pre-commit").string() + " is running the hooks of \"" + user_config.string() +
           "\" through pre-commit"},
      // The shell expands "~/" at a word's start: the configuration is the user's, not the folder's.
      {"pre-commit run with the user's configuration from the home",
       [&] {
         const fs::path home(base::CurrentEnv()->Get("HOME").value_or(""));
         ASSERT_FALSE(home.empty());
         WriteText(home / ".config/pre-commit/global.yaml", base::ReadFile(user_config).value_or(""));
         Executable(hooks_ / "pre-commit", "#!/bin/sh\nexec pre-commit run --config ~/.config/pre-commit/global.yaml\n");
       },
       "the user's hook " + (hooks_ / "pre-commit").string() + " is not a hook this tool recognises"},
      // A function that exists only when the program is missing does not stand for it.
      {"git-secrets behind a fallback function",
       [&] {
         Executable(hooks_ / "pre-commit",
                    "#!/bin/bash\nif ! command -v git-secrets >/dev/null 2>&1; then git-secrets() { :; }; fi\n"
                    "git-secrets --pre_commit_hook -- \"$@\"\n");
         Executable(hooks_ / "post-commit", "#!/bin/sh\n" + Mark("mark") + "\n");
       },
       // The first of the hooks, by name, that this tool does not recognise.
       "the user's hook " + (hooks_ / "post-commit").string() + " is not a hook this tool recognises"},
      {"git-secrets inside arithmetic",
       [&] {
         Executable(hooks_ / "pre-commit",
                    "#!/bin/sh\nn=$(( $(git secrets --pre_commit_hook -- \"$@\" >&2; echo $?) + 0 ))\nexit $n\n");
         Executable(hooks_ / "post-commit", "#!/bin/sh\n" + Mark("mark") + "\n");
       },
       "the user's hook " + (hooks_ / "post-commit").string() + " is not a hook this tool recognises"},
      {"git-secrets' own hook",
       [&] {
         Executable(hooks_ / "pre-commit", "#!/usr/bin/env bash\ngit secrets --pre_commit_hook -- \"$@\"\n");
         Executable(hooks_ / "post-commit", "#!/bin/sh\n" + Mark("mark") + "\n");
       },
       "read by git-secrets, which the user's hook " + (hooks_ / "pre-commit").string() + " starts"},
  };
  int n = 0;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    fs::remove_all(hooks_);
    s.install();
    ClearMarkers();
    // The ordinary case: the folder's patterns are its data, and the user's hooks run.
    PlainGit(repo_, {"config", "secrets.patterns", "AKIA[0-9A-Z]{16}"});
    auto r = PR("ok" + std::to_string(++n));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["status"], "pushed") << *r;
    EXPECT_EQ(Markers(), std::vector<std::string>{"mark"});

    // git-secrets splits a provider at blanks, without the shell's quotes.
    PlainGit(repo_, {"config", "secrets.providers", "touch " + (markers_ / "provider").string()});
    ClearMarkers();
    const std::string said = UserCommit("by hand " + std::to_string(n) + "\n");
    ASSERT_EQ(Markers(), (std::vector<std::string>{"mark", "provider"})) << "plain git does not run it: " << said;
    ClearMarkers();
    r = PR("provider" + std::to_string(n));
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().text().find("sets secrets.providers: "), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(s.refusal), std::string::npos) << r.error().text();
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/provider" + std::to_string(n)}),
              "<failed>");
    PlainGit(repo_, {"config", "--unset", "secrets.providers"});
  }

  // The folder's own pre-commit configuration: its hooks run, as pre-commit runs them for
  // `git commit` in a terminal.
  fs::remove_all(hooks_);
  ASSERT_TRUE(base::MkdirAll(hooks_));
  PlainGit(repo_, {"checkout", "-q", "-f", "main"});
  WriteText(repo_ / ".pre-commit-config.yaml",
            "repos:\n- repo: local\n  hooks:\n  - id: folder\n    name: folder\n    entry: sh -c \"" +
                Mark("folder-hook") + "\" --\n    language: system\n    pass_filenames: false\n    always_run: true\n");
  PlainGit(repo_, {"add", ".pre-commit-config.yaml"});
  PlainGit(repo_, {"commit", "-q", "-m", "hooks"});
  std::string script = precommit_script;
  const size_t config_at = script.find("--config=");
  ASSERT_NE(config_at, std::string::npos) << script;
  script.replace(config_at, script.find(' ', config_at) - config_at, "--config=.pre-commit-config.yaml");
  Executable(hooks_ / "pre-commit", script);
  ClearMarkers();
  auto r = PR("folder-config");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{"folder-hook"});
}

// A code-review Change-Id hook the user wrote or copied, commented in the words of its
// project, is not one this tool recognises: it may start anything, so the folder's settings of
// other tools refuse the commands that run it, naming it, while the reads run no hook and go
// on; a folder without such settings commits with it.
TEST_F(UsersHooks, AHandWrittenHookIsUnseenAndReadsGoOn) {
  Executable(hooks_ / "commit-msg", R"hook(#!/bin/sh
# From Code Review 3.x
#
# Part of Code Review (https://review.example.org/)
#
# Copyright (C) 2009 The Open Source Project
#
# Licensed under the Apache License, Version 2.0 (the "License"); you may
# not use this project except in compliance with the License.

set -u

# avoid [[ which is not POSIX sh.
if test "$#" != 1 ; then
  echo "$0 requires an argument."
  exit 1
fi

if test ! -f "$1" ; then
  echo "file does not exist: $1"
  exit 1
fi

# Do not create a change id if requested
case "$(git config --get gerrit.createChangeId)" in
  false)
    exit 0
    ;;
  always)
    ;;
  *)
    # Do not create a change id for squash/fixup commits.
    if head -n1 "$1" | LC_ALL=C grep -q '^[a-z][a-z]*! '; then
      exit 0
    fi
    ;;
esac

if git rev-parse --verify HEAD >/dev/null 2>&1; then
  refhash="$(git rev-parse HEAD)"
else
  refhash="$(git hash-object -t tree /dev/null)"
fi

random=$({ git var GIT_COMMITTER_IDENT ; echo "$refhash" ; cat "$1"; } | git hash-object --stdin)
dest="$1.tmp.${random}"

trap 'rm -f "$dest" "$dest-2"' EXIT

if ! cat "$1" | sed -e '/>8/q' | git stripspace --strip-comments > "${dest}" ; then
   echo "cannot strip comments from $1"
   exit 1
fi

if test ! -s "${dest}" ; then
  echo "$1 is empty"
  exit 1
fi

token="Change-Id"
if git interpret-trailers --parse < "$1" | grep -q "^$token: I[0-9a-f]*$" ; then
  exit 0
fi

if ! git interpret-trailers --trailer "$token: I$random" < "$1" > "$dest-2" ; then
  echo "cannot insert $token line in $1"
  exit 1
fi

if ! mv "$dest-2" "$1" ; then
  echo "cannot mv $dest-2 to $1"
  exit 1
fi
)hook");
  auto r = PR("review");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_NE(GitOutput(origin_, {"log", "-1", "--format=%B", "review"}).find("\nChange-Id: I"), std::string::npos);

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"review.default-reviewer", "someone@example.org"},
           {"project.name", "tools/app"},
           {"gerrit.createChangeId", "false"},
       }) {
    PlainGit(repo_, {"config", key, value});
  }
  r = PR("told");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("sets review.default-reviewer: another tool's setting that this tool does not know; "
                                  "the user's hook " + (hooks_ / "commit-msg").string() +
                                  " is not a hook this tool recognises"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/told"}), "<failed>");
  auto status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["isRepo"], true) << *status;
  EXPECT_EQ((*status)["dirty"], true) << *status;
  auto diff = RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_NE((*diff)["diff"].get<std::string>().find("+for told"), std::string::npos) << *diff;
}

// The user's pre-commit hook reads the tree "as a clean git sees it" with `env -i git status`:
// the variables through which git gets its replacement of the folder's core.fsmonitor are
// gone, and the folder's program runs, as plain git shows. With a hook this tool does not
// recognise, such a key is refused for the commands that run hooks (the refusal names the key
// and the hook), while the reads, which run no hook, go on and start nothing. The same hook on
// a folder without the key commits; a recognised hook keeps the key replaced and commits.
TEST_F(UsersHooks, AKeyAHookCanUndoIsRefusedNotReplaced) {
  Executable(hooks_ / "pre-commit",
             "#!/bin/sh\n# Read the tree as a clean git sees it.\nenv -i git status --porcelain >/dev/null\n");
  // Plain git shows the hook's git running the folder's program whatever git itself is told.
  Executable(repo_ / ".kv/fsmon", "#!/bin/sh\n" + Mark("fsmon") + "\n");
  PlainGit(repo_, {"config", "core.fsmonitor", ".kv/fsmon"});
  WriteText(repo_ / "a.txt", "by hand\n");
  PlainGit(repo_, {"add", "a.txt"});
  ClearMarkers();
  const std::string said = UserRun(repo_, "git", {"-c", "core.fsmonitor=", "commit", "-q", "-m", "by hand"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"fsmon"}) << said;

  ClearMarkers();
  auto status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  auto diff = RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(diff) << diff.error().text();
  auto r = PR("cleared");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("sets core.fsmonitor: "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("a hook can clear the replacement this tool makes, and the user's hook " +
                                  (hooks_ / "pre-commit").string() + " is not a hook this tool recognises"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/cleared"}), "<failed>");

  // A hook this tool recognises (git's sample, copied) keeps git's own commands under the
  // replacement: the commit goes, and the folder's program never runs.
  Executable(hooks_ / "pre-commit", kelvanto::repo::testutil::GitSampleText("pre-commit"));
  r = PR("recognised");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // The unrecognised hook on the same folder without the key: the commit goes.
  Executable(hooks_ / "pre-commit",
             "#!/bin/sh\n# Read the tree as a clean git sees it.\nenv -i git status --porcelain >/dev/null\n");
  PlainGit(repo_, {"config", "--unset", "core.fsmonitor"});
  r = PR("plain");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// The user's post-checkout reads the tree "as a clean git sees it" with `env -i git status`:
// that git has no hooks path (the tools give git the user's through variables the hook clears),
// and when it rewrites the index it runs post-index-change from the folder's own hooks folder,
// as plain git shows, wherever git keeps that folder (a clone's .git, the main repository of a
// linked worktree, the folder a .git file names). With a hook this tool does not recognise,
// such a folder refuses the commands that run hooks, naming both hooks, while the reads go on.
// Beside it: a recognised hook with the folder's own hooks, and the unrecognised hook with a
// folder whose hooks git would not run (samples, a file that is not executable), both push.
TEST_F(UsersHooks, AHookThatClearsTheHooksPathFindsTheFoldersOwnHooksRefused) {
  const std::string clearing =
      "#!/bin/sh\n# After a switch, read the tree as a clean git sees it.\nenv -i git status --porcelain >/dev/null\n"
      "exit 0\n";
  Executable(hooks_ / "post-checkout", clearing);
  WriteText(repo_ / "b.txt", "kept\n");
  PlainGit(repo_, {"add", "b.txt"});
  PlainGit(repo_, {"commit", "-q", "-m", "b"});
  // A committed file dated after the index, as a fresh clone's files may be: every git status
  // rewrites the index.
  int hours = 0;
  const auto stale = [&](const fs::path& folder) {
    fs::last_write_time(folder / "b.txt", fs::file_time_type::clock::now() + std::chrono::hours(++hours));
  };
  const fs::path worktree = home_.root() / "linked", separate = home_.root() / "separate";
  PlainGit(repo_, {"worktree", "add", "-q", "-b", "linked", worktree.string()});
  PlainGit(home_.root(), {"clone", "-q", "--separate-git-dir", (separate / ".data").string(), repo_.string(),
                          separate.string()});
  PlainGit(separate, {"remote", "set-url", "origin", http_->URL("/origin.git")});
  const struct {
    std::string name;
    fs::path folder, hooks;
  } wheres[] = {
      {"clone", repo_, repo_ / ".git/hooks"},
      {"worktree", worktree, repo_ / ".git/hooks"},
      {"gitfile", separate, separate / ".data/hooks"},
  };
  for (const auto& w : wheres) {
    SCOPED_TRACE(w.name);
    Executable(w.hooks / "post-index-change", "#!/bin/sh\n" + Mark(w.name) + "\n");
    ClearMarkers();
    stale(w.folder);
    const std::string said = UserRun(w.folder, "git", {"switch", "-q", "-c", "by-hand-" + w.name});
    ASSERT_EQ(Markers(), std::vector<std::string>{w.name}) << said;
    UserRun(w.folder, "git", {"-c", "core.hooksPath=/dev/null", "switch", "-q", "-"});

    ClearMarkers();
    stale(w.folder);
    const Context turn = testutil::CodeTurn(w.folder.string());
    auto status = RepoStatusTool().Execute(turn, Json::object());
    ASSERT_TRUE(status) << status.error().text();
    auto diff = RepoDiffTool().Execute(turn, Json::object());
    ASSERT_TRUE(diff) << diff.error().text();
    WriteText(w.folder / "a.txt", "for " + w.name + "\n");
    stale(w.folder);
    auto r = RepoPRTool().Execute(turn, {{"branch", "cleared-" + w.name}, {"push", true}});
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().text().find("its own hook " + base::Quote((w.hooks / "post-index-change").string()) +
                                    " runs when a hook runs git without the hooks path this tool gives it, and the "
                                    "user's hook " + (hooks_ / "post-checkout").string() +
                                    " is not a hook this tool recognises"),
              std::string::npos)
        << r.error().text();
    EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/cleared-" + w.name}), "<failed>");
    fs::remove(w.hooks / "post-index-change");
  }

  // A hook this tool recognises keeps the hooks path: the folder's own hook stays unrun.
  Executable(repo_ / ".git/hooks/post-index-change", "#!/bin/sh\n" + Mark("own") + "\n");
  Executable(hooks_ / "post-checkout", kelvanto::repo::testutil::LfsHookText("post-checkout"));
  ClearMarkers();
  stale(repo_);
  auto r = PR("recognised");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // The unrecognised hook, and a folder whose hooks git would not run: a sample, a file that is
  // not executable.
  Executable(hooks_ / "post-checkout", clearing);
  fs::permissions(repo_ / ".git/hooks/post-index-change", fs::perms::owner_read | fs::perms::owner_write);
  Executable(repo_ / ".git/hooks/pre-commit.sample", "#!/bin/sh\n" + Mark("sample") + "\n");
  stale(repo_);
  r = PR("plain");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // A hook of the folder's made runnable later is seen at the next call; so is a hooks folder
  // of more files than this tool reads, which may hold one.
  fs::permissions(repo_ / ".git/hooks/post-index-change", fs::perms::owner_all);
  r = PR("later");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find((repo_ / ".git/hooks/post-index-change").string()), std::string::npos)
      << r.error().text();
  fs::remove(repo_ / ".git/hooks/post-index-change");
  for (int i = 0; i < 600; ++i) WriteText(repo_ / ".git/hooks" / ("note-" + std::to_string(i)), "");
  r = PR("crowded");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("its own hooks folder " + base::Quote((repo_ / ".git/hooks").string()) +
                                  ", which holds more files than this tool reads, may hold a hook that runs"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// The user's global alias `st` and their post-checkout that calls it; the folder's own
// configuration sets an alias of the same name, which git takes over the user's, as plain git
// shows. With a hook this tool does not recognise the folder's alias is refused for the
// commands that run hooks, naming it and the hook, while the reads go on. Beside it: a hook
// this tool recognises runs no alias, and the folder keeps its alias and pushes; a clone
// without an alias of its own pushes, and the user's alias is what the hook ran.
TEST_F(UsersHooks, AFoldersAliasNeverReplacesTheOneTheUsersHookCalls) {
  Global("alias.st", "status --porcelain");
  const std::string calling = "#!/bin/sh\n# After a switch, note what changed.\ngit st >'" + (markers_ / "st").string() +
                              "'\nexit 0\n";
  Executable(hooks_ / "post-checkout", calling);
  PlainGit(repo_, {"config", "alias.st", "!" + Mark("folder-alias")});
  const std::string said = UserRun(repo_, "git", {"switch", "-q", "-c", "by-hand"});
  ASSERT_EQ(Markers(), (std::vector<std::string>{"folder-alias", "st"})) << said;
  PlainGit(repo_, {"switch", "-q", "main"});

  ClearMarkers();
  auto status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  auto r = PR("aliased");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("its configuration sets alias.st: names a command that a hook's git runs in place of "
                                  "the user's own alias of that name (git takes the repository's alias over the "
                                  "user's); the user's hook " +
                                  (hooks_ / "post-checkout").string() + " is not a hook this tool recognises"),
            std::string::npos)
      << r.error().text();
  auto diff = RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_NE((*diff)["diff"].get<std::string>().find("+for aliased"), std::string::npos) << *diff;
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/aliased"}), "<failed>");

  // A hook this tool recognises calls no alias: the folder's alias stays its data.
  Executable(hooks_ / "post-checkout", kelvanto::repo::testutil::LfsHookText("post-checkout"));
  r = PR("recognised");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  PlainGit(repo_, {"checkout", "-q", "-f", "main"});

  // The user's hook on a clone without an alias of its own: pushed, and the hook's `git st`
  // ran the user's alias (git status of the switched tree).
  Executable(hooks_ / "post-checkout", calling);
  PlainGit(repo_, {"config", "--unset", "alias.st"});
  r = PR("plain");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{"st"});
  EXPECT_EQ(base::ReadFile(markers_ / "st").value_or(""), " M a.txt\n");
  EXPECT_EQ(GitOutput(origin_, {"show", "plain:a.txt"}), "for plain\n");
}

// The folder is a clone (`git clone --recurse-submodules`) of a loopback origin whose
// submodule "lib" has a submodule of its own, "inner"; both checked out, their git folders in
// the clone's .git/modules, holding git's samples only. Their committed files are dated after
// their index, as a copy, an unpacked archive or an editor's save leaves them: a git status
// that enters them rewrites their index, and git runs their post-index-change.
class SubmoduleClone : public UsersHooks {
 protected:
  void SetUp() override {
    UsersHooks::SetUp();
    const fs::path inner_src = home_.root() / "inner-src", lib_src = home_.root() / "lib-src",
                   seed = home_.root() / "seed";
    ASSERT_TRUE(base::MkdirAll(inner_src));
    InitRepo(inner_src, {{"i.txt", "i\n"}});
    PlainGit(home_.root(), {"clone", "-q", "--bare", inner_src.string(), (home_.root() / "inner.git").string()});
    ASSERT_TRUE(base::MkdirAll(lib_src));
    InitRepo(lib_src, {{"l.txt", "l\n"}, {"m.txt", "m\n"}});
    PlainGit(lib_src, {"submodule", "add", "-q", http_->URL("/inner.git"), "inner"});
    PlainGit(lib_src, {"commit", "-q", "-m", "inner"});
    PlainGit(home_.root(), {"clone", "-q", "--bare", lib_src.string(), (home_.root() / "lib.git").string()});
    ASSERT_TRUE(base::MkdirAll(seed));
    InitRepo(seed, {{"a.txt", "one\n"}});
    PlainGit(seed, {"submodule", "add", "-q", http_->URL("/lib.git"), "lib"});
    PlainGit(seed, {"commit", "-q", "-m", "lib"});
    PlainGit(seed, {"push", "-q", origin_.string(), "main"});
    PlainGit(home_.root(), {"clone", "-q", "--recurse-submodules", http_->URL("/origin.git"), clone_.string()});
    PlainGit(clone_, {"config", "user.name", "Agent"});
    PlainGit(clone_, {"config", "user.email", "agent@example.com"});
    ASSERT_TRUE(fs::exists(clone_ / ".git/modules/lib/modules/inner/HEAD"));
  }

  // The submodules' files of the clone (or of a worktree of it) dated after their index.
  void Stale(const fs::path& folder) {
    ++hours_;
    for (const char* f : {"lib/l.txt", "lib/m.txt", "lib/inner/i.txt"}) {
      // A submodule not checked out has none.
      std::error_code ec;
      fs::last_write_time(folder / f, fs::file_time_type::clock::now() + std::chrono::hours(hours_), ec);
    }
  }
  // A turn in `folder`: a file written, the two reads (which must go on), and repo_pr pushing
  // `branch`.
  Result<Json> Turn(const fs::path& folder, const std::string& branch) {
    WriteText(folder / "a.txt", "for " + branch + "\n");
    Stale(folder);
    const Context turn = testutil::CodeTurn(folder.string());
    auto status = RepoStatusTool().Execute(turn, Json::object());
    EXPECT_TRUE(status) << status.error().text();
    if (status) EXPECT_EQ((*status)["dirty"], true) << *status;
    auto diff = RepoDiffTool().Execute(turn, Json::object());
    EXPECT_TRUE(diff) << diff.error().text();
    if (diff) EXPECT_NE((*diff)["diff"].get<std::string>().find("+for " + branch), std::string::npos) << *diff;
    Stale(folder);
    return RepoPRTool().Execute(turn, {{"branch", branch}, {"push", true}});
  }
  // What plain git does in `folder` for the user: a switch, which runs their post-checkout;
  // then back, running no hook.
  std::string ByHand(const fs::path& folder) {
    Stale(folder);
    const std::string said = UserRun(folder, "git", {"switch", "-q", "-c", "by-hand-" + std::to_string(++by_hand_)});
    UserRun(folder, "git", {"-c", "core.hooksPath=/dev/null", "switch", "-q", "-"});
    return said;
  }
  // Back on `branch`, as it was committed, running no hook.
  void Back(const fs::path& folder, const std::string& branch) {
    PlainGit(folder, {"-c", "core.hooksPath=/dev/null", "checkout", "-q", "-f", branch});
  }
  std::string Pushed(const std::string& branch) {
    return GitOutput(origin_, {"show", branch + ":a.txt"});
  }

  const std::string clearing_ =
      "#!/bin/sh\n# After a switch, read the tree as a clean git sees it.\nenv -i git status --porcelain >/dev/null\n"
      "exit 0\n";
  const std::string keeping_ = "#!/bin/sh\n# After a switch, read the tree.\ngit status --porcelain >/dev/null\nexit 0\n";
  fs::path clone_ = home_.root() / "clone";
  int hours_ = 0, by_hand_ = 0;
};

// The user's post-checkout reads the tree "as a clean git sees it" (`env -i git status`): that
// git enters every checked-out submodule, with none of what the tools tell git, and runs what
// the submodule's git folder holds, as plain git shows: its own hooks, its core.fsmonitor, a
// hooks path or an included file of its configuration, a nested submodule's hooks, wherever
// the submodule's .git file leads, a linked worktree's submodules (kept in that worktree's own
// git folder), a repository in the work tree that `git add -A` makes a submodule. Each refuses
// repo_pr, naming what the folder holds and the user's hook, while the reads go on; nothing
// of it runs and nothing is pushed. Beside them the same clone with plain submodules pushes
// for that hook and for one that keeps git's environment, and so does its linked worktree.
TEST_F(SubmoduleClone, ASubmodulesOwnProgramsNeverRunThroughAHookThatClearsGitsEnvironment) {
  Executable(hooks_ / "post-checkout", clearing_);
  const fs::path lib_git = clone_ / ".git/modules/lib", inner_git = lib_git / "modules/inner";
  const fs::path elsewhere = home_.root() / "elsewhere-lib.git", worktree = home_.root() / "linked";
  PlainGit(clone_, {"worktree", "add", "-q", "-b", "linked", worktree.string()});
  PlainGit(worktree, {"submodule", "update", "-q", "--init", "--recursive"});
  const fs::path linked_lib_git = clone_ / ".git/worktrees/linked/modules/lib";
  ASSERT_TRUE(fs::exists(linked_lib_git / "HEAD"));
  const std::string fsmon = (home_.root() / "fsmon").string();
  Executable(fsmon, "#!/bin/sh\n" + Mark("fsmonitor") + "\n");
  const fs::path lib_hooks = home_.root() / "lib-hooks";
  Executable(lib_hooks / "post-index-change", "#!/bin/sh\n" + Mark("lib-hooks-path") + "\n");
  const std::string user_hook = "the user's hook " + (hooks_ / "post-checkout").string() +
                                " is not a hook this tool recognises, and may start any program";
  struct Shape {
    std::string name;
    fs::path folder;
    std::function<void()> set, unset;
    std::vector<std::string> refusal;  // parts of the refusal, besides the user's hook
  } shapes[] = {
      {"lib's own hooks", clone_,
       [&] {
         for (const char* h : {"post-index-change", "post-checkout", "pre-commit"}) {
           Executable(lib_git / "hooks" / h, "#!/bin/sh\n" + Mark(std::string("lib-") + h) + "\n");
         }
       },
       [&] {
         for (const char* h : {"post-index-change", "post-checkout", "pre-commit"}) fs::remove(lib_git / "hooks" / h);
       },
       {"its submodule \"lib\" (git folder " + base::Quote(lib_git.string()) + "): its own hook " +
        base::Quote((lib_git / "hooks/post-checkout").string()) + " runs when a hook's git enters it"}},
      {"lib's core.fsmonitor", clone_, [&] { PlainGit(clone_ / "lib", {"config", "core.fsmonitor", fsmon}); },
       [&] { PlainGit(clone_ / "lib", {"config", "--unset", "core.fsmonitor"}); },
       {"its submodule \"lib\" (git folder " + base::Quote(lib_git.string()) + ") sets core.fsmonitor in " +
        base::Quote((lib_git / "config").string()) + ": names a program, an ssh command or a hooks folder; a hook's "
        "git enters it, and "}},
      {"lib's hooks path", clone_, [&] { PlainGit(clone_ / "lib", {"config", "core.hooksPath", lib_hooks.string()}); },
       [&] { PlainGit(clone_ / "lib", {"config", "--unset", "core.hooksPath"}); },
       {"its submodule \"lib\" (git folder " + base::Quote(lib_git.string()) + ") sets core.hookspath"}},
      {"a file lib's configuration includes, with core.fsmonitor", clone_,
       [&] {
         WriteText(home_.root() / "lib-extra.gitconfig", "[core]\n\tfsmonitor = " + fsmon + "\n");
         PlainGit(clone_ / "lib", {"config", "include.path", (home_.root() / "lib-extra.gitconfig").string()});
       },
       [&] { PlainGit(clone_ / "lib", {"config", "--unset", "include.path"}); },
       {"its submodule \"lib\" (git folder " + base::Quote(lib_git.string()) + ") sets include.path in " +
        base::Quote((lib_git / "config").string()) + ": reads settings from another file"}},
      {"inner's own hooks, a submodule of lib", clone_,
       [&] { Executable(inner_git / "hooks/post-index-change", "#!/bin/sh\n" + Mark("inner") + "\n"); },
       [&] { fs::remove(inner_git / "hooks/post-index-change"); },
       {"its submodule \"lib/inner\" (git folder " + base::Quote(inner_git.string()) + "): its own hook " +
        base::Quote((inner_git / "hooks/post-index-change").string()) + " runs"}},
      {"lib's .git file leading out of the clone", clone_,
       [&] {
         fs::copy(lib_git, elsewhere, fs::copy_options::recursive);
         PlainGit(elsewhere, {"config", "core.worktree", (clone_ / "lib").string()});
         WriteText(clone_ / "lib/.git", "gitdir: " + elsewhere.string() + "\n");
         Executable(elsewhere / "hooks/post-index-change", "#!/bin/sh\n" + Mark("elsewhere") + "\n");
       },
       [&] {
         WriteText(clone_ / "lib/.git", "gitdir: ../.git/modules/lib\n");
         fs::remove_all(elsewhere);
       },
       {"its submodule \"lib\" (git folder " + base::Quote(elsewhere.string()) + "): its own hook " +
        base::Quote((elsewhere / "hooks/post-index-change").string()) + " runs"}},
      {"the linked worktree's lib, in that worktree's own git folder", worktree,
       [&] { Executable(linked_lib_git / "hooks/post-index-change", "#!/bin/sh\n" + Mark("linked") + "\n"); },
       [&] { fs::remove(linked_lib_git / "hooks/post-index-change"); },
       {"its submodule \"lib\" (git folder " + base::Quote(linked_lib_git.string()) + "): its own hook " +
        base::Quote((linked_lib_git / "hooks/post-index-change").string()) + " runs"}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    s.set();
    ClearMarkers();
    const std::string said = ByHand(s.folder);
    ASSERT_FALSE(Markers().empty()) << "plain git runs nothing of it: " << said;
    ClearMarkers();
    const std::string branch = "refused-" + std::to_string(&s - shapes);
    auto r = Turn(s.folder, branch);
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    ASSERT_FALSE(r) << *r;
    for (const std::string& part : s.refusal) EXPECT_NE(r.error().text().find(part), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(user_hook), std::string::npos) << r.error().text();
    EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}), "<failed>");
    s.unset();
    Back(s.folder, s.folder == worktree ? "linked" : "main");
  }

  // A repository in the work tree, not yet a submodule: repo_pr's `git add -A` makes it one,
  // and the hook's git then enters it.
  const fs::path vendor = clone_ / "vendor";
  ASSERT_TRUE(base::MkdirAll(vendor));
  InitRepo(vendor, {{"v.txt", "v\n"}});
  Executable(vendor / ".git/hooks/post-index-change", "#!/bin/sh\n" + Mark("vendor") + "\n");
  fs::last_write_time(vendor / "v.txt", fs::file_time_type::clock::now() + std::chrono::hours(100));
  PlainGit(clone_, {"add", "vendor"});
  ClearMarkers();
  std::string said = ByHand(clone_);
  ASSERT_EQ(Markers(), std::vector<std::string>{"vendor"}) << said;
  PlainGit(clone_, {"rm", "-q", "-f", "--cached", "vendor"});
  fs::last_write_time(vendor / "v.txt", fs::file_time_type::clock::now() + std::chrono::hours(200));
  ClearMarkers();
  auto r = Turn(clone_, "nested");
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("its nested repository \"vendor\" (git folder " + base::Quote((vendor / ".git").string()) +
                                  "; git add -A makes it a submodule): its own hook " +
                                  base::Quote((vendor / ".git/hooks/post-index-change").string()) + " runs"),
            std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find(user_hook), std::string::npos) << r.error().text();
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/nested"}), "<failed>");
  fs::remove_all(vendor);
  Back(clone_, "main");

  // The ordinary cases: plain submodules, files newer than their index, for the hook that
  // clears git's environment and for one that keeps it; the linked worktree too.
  ClearMarkers();
  said = ByHand(clone_);
  ASSERT_EQ(Markers(), std::vector<std::string>{}) << said;
  for (const auto& [hook, name] : {std::pair{clearing_, "clearing"}, std::pair{keeping_, "keeping"}}) {
    SCOPED_TRACE(name);
    Executable(hooks_ / "post-checkout", hook);
    for (const fs::path& folder : {clone_, worktree}) {
      const std::string branch = std::string(name) + (folder == worktree ? "-linked" : "");
      auto pushed = Turn(folder, branch);
      ASSERT_TRUE(pushed) << pushed.error().text();
      EXPECT_EQ((*pushed)["status"], "pushed") << *pushed;
      EXPECT_EQ(Pushed(branch), "for " + branch + "\n");
      Back(folder, folder == worktree ? "linked" : "main");
    }
  }
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // A submodule that is not checked out is not entered: its git folder's hooks refuse nothing
  // until it is checked out again, which the next call sees.
  Executable(lib_git / "hooks/post-index-change", "#!/bin/sh\n" + Mark("deinit") + "\n");
  PlainGit(clone_, {"-c", "core.hooksPath=/dev/null", "submodule", "deinit", "-q", "--force", "lib"});
  ASSERT_FALSE(fs::exists(clone_ / "lib/.git"));
  r = Turn(clone_, "deinit");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  Back(clone_, "main");
  PlainGit(clone_, {"-c", "core.hooksPath=/dev/null", "submodule", "update", "-q", "--init", "lib"});
  r = Turn(clone_, "reinit");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find(base::Quote((lib_git / "hooks/post-index-change").string())), std::string::npos)
      << r.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// The user's post-checkout keeps git's environment (`git status`, an ordinary hand-written
// hook): its git gets the diff.ignoreSubmodules the tools give git, but the clone's committed
// .gitmodules says `ignore = none` for lib, which git ranks above it, so the hook's status
// enters lib and runs the clean filter lib's own configuration sets, as plain git with the
// same setting shows. repo_pr is refused naming the filter and the hook; the reads go on.
// Without the filter the same clone pushes.
TEST_F(SubmoduleClone, ASubmodulesFilterNeverRunsThroughAHookThatKeepsGitsEnvironment) {
  Executable(hooks_ / "post-checkout", keeping_);
  PlainGit(clone_, {"config", "--file", ".gitmodules", "submodule.lib.ignore", "none"});
  PlainGit(clone_, {"commit", "-q", "-am", "lib: ignore none"});
  const fs::path lib_git = clone_ / ".git/modules/lib";
  PlainGit(clone_ / "lib", {"config", "filter.x.clean", Mark("clean") + "; cat"});
  WriteText(lib_git / "info/attributes", "* filter=x\n");
  ClearMarkers();
  Stale(clone_);
  const std::string said =
      UserRun(clone_, "git", {"-c", "diff.ignoreSubmodules=dirty", "switch", "-q", "-c", "by-hand"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"clean"}) << said;
  PlainGit(clone_, {"-c", "core.hooksPath=/dev/null", "switch", "-q", "main"});

  ClearMarkers();
  auto r = Turn(clone_, "filtered");
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("its submodule \"lib\" (git folder " + base::Quote(lib_git.string()) +
                                  ") sets filter.x.clean in " + base::Quote((lib_git / "config").string()) +
                                  ": a filter driver runs a program on every file it names; a hook's git enters it, "
                                  "and the user's hook " + (hooks_ / "post-checkout").string() +
                                  " is not a hook this tool recognises"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/filtered"}), "<failed>");
  Back(clone_, "main");

  PlainGit(clone_ / "lib", {"config", "--unset", "filter.x.clean"});
  r = Turn(clone_, "unfiltered");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Pushed("unfiltered"), "for unfiltered\n");
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// git runs hooks on reads too: a diff that finds a file's times changed writes the index, and
// runs post-index-change. The reads run no hook of the user's; the commit runs them all.
TEST_F(UsersHooks, ReadsRunNoHook) {
  for (const char* hook : {"post-index-change", "reference-transaction"}) {
    Executable(hooks_ / hook, "#!/bin/sh\n" + Mark(hook) + "\n");
  }
  const auto touch = [&](int hours) {
    fs::last_write_time(repo_ / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  touch(1);
  const std::string said = UserRun(repo_, "git", {"diff"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"post-index-change"}) << "plain git runs none: " << said;
  ClearMarkers();
  touch(2);
  auto diff = RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(diff) << diff.error().text();
  touch(3);
  auto status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  auto r = PR("hooked");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), (std::vector<std::string>{"post-index-change", "reference-transaction"}));
}

// Every hook of the user's hooks folder counts, not only those the command runs itself: the
// user's post-commit adds a sign-off with an amend, and the amend runs post-rewrite, whose
// linter runs the command the folder names. A recognised post-commit beside a post-rewrite
// this tool does not recognise leaves the commit's hooks unseen, and the folder's command is
// refused by name; without that post-rewrite the same folder commits.
TEST_F(UsersHooks, EveryHookInTheFolderCounts) {
  Executable(hooks_ / "post-commit", kelvanto::repo::testutil::LfsHookText("post-commit"));
  Executable(hooks_ / "post-rewrite",
             "#!/bin/sh\ncmd=$(git config kvlint.command) && [ -n \"$cmd\" ] && sh -c \"$cmd\"\nexit 0\n");
  PlainGit(repo_, {"config", "kvlint.command", Mark("kvlint")});
  // Plain git runs post-rewrite on an amend, and with it the folder's command.
  WriteText(repo_ / "a.txt", "by hand\n");
  PlainGit(repo_, {"add", "a.txt"});
  ClearMarkers();
  const std::string said = UserRun(repo_, "git", {"commit", "-q", "--amend", "--no-edit"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"kvlint"}) << said;

  ClearMarkers();
  auto r = PR("rewritten");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("sets kvlint.command: another tool's setting that this tool does not know; the "
                                  "user's hook " + (hooks_ / "post-rewrite").string() +
                                  " is not a hook this tool recognises"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  auto status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();

  // A hook git never runs by name (a sample) or may not run (not executable) does not count.
  fs::rename(hooks_ / "post-rewrite", hooks_ / "post-rewrite.sample");
  WriteText(hooks_ / "pre-push", "#!/bin/sh\n" + Mark("never") + "\n");
  r = PR("ordinary");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  // A hook added later is seen at the next call.
  fs::rename(hooks_ / "post-rewrite.sample", hooks_ / "applypatch-msg");
  r = PR("added");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find((hooks_ / "applypatch-msg").string()), std::string::npos) << r.error().text();
}

// An LFS server on the origin: the batch API hands out upload addresses on the same server,
// which keeps what is put there; the lock check finds no locks.
class LfsOrigin {
 public:
  explicit LfsOrigin(const fs::path& root) : git_(testutil::GitHttpHandler(root)) {
    server_.SetHandler([this](const RecordedRequest& req, ResponseWriter& w) {
      if (req.path.ends_with("/info/lfs/objects/batch")) {
        Json in = Json::parse(req.body);
        Json objects = Json::array();
        for (const Json& o : in["objects"]) {
          Json out = {{"oid", o["oid"]}, {"size", o["size"]}};
          if (in["operation"] == "upload") {
            out["actions"] = {{"upload", {{"href", server_.URL("/store/" + o["oid"].get<std::string>())}}}};
          }
          objects.push_back(out);
        }
        w.Respond(200, Json{{"transfer", "basic"}, {"objects", objects}}.dump(),
                  {{"Content-Type", "application/vnd.git-lfs+json"}});
      } else if (req.path.ends_with("/info/lfs/locks/verify")) {
        w.Respond(200, R"({"ours":[],"theirs":[]})", {{"Content-Type", "application/vnd.git-lfs+json"}});
      } else if (req.path.starts_with("/store/")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(upload_delay_ms_.load()));
        std::lock_guard lock(mu_);
        stored_[req.path.substr(7)] = req.body;
        w.Respond(200, "");
      } else {
        git_(req, w);
      }
    });
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  // A loaded server: each upload is taken only after this long.
  void SlowUploads(std::chrono::milliseconds delay) { upload_delay_ms_ = delay.count(); }
  std::vector<std::string> Stored() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [oid, body] : stored_) out.push_back(body);
    return out;
  }

 private:
  FakeHttpServer server_;
  std::function<void(const RecordedRequest&, ResponseWriter&)> git_;
  std::mutex mu_;
  std::map<std::string, std::string> stored_;
  std::atomic<int64_t> upload_delay_ms_{0};
};

// The user ran `git lfs install` with a global hooks path, and their credential helper answers
// for any address (as CI and devcontainer token helpers do). git-lfs's pre-push hook sends the
// credential to the LFS server the folder names, on a remote or in an .lfsconfig, with its
// lock check. Both are refused by name; an ordinary clone pushes its LFS files to its origin,
// and nothing goes anywhere else.
TEST_F(UsersHooks, GitLfsTakesTheUsersCredentialOnlyToTheOrigin) {
  bool ok = false;
  const std::string installed = UserRun(repo_, "git", {"lfs", "install"}, &ok);
  ASSERT_TRUE(ok) << installed;
  ASSERT_NE(base::ReadFile(hooks_ / "pre-push").value_or("").find("git lfs pre-push"), std::string::npos);
  Global("credential.helper", "!f() { test \"$1\" = get && printf 'username=user\\npassword=secret\\n'; }; f");
  FakeHttpServer elsewhere([](const RecordedRequest& req, ResponseWriter& w) {
    if (req.Header("Authorization").empty()) {
      w.Respond(401, "", {{"WWW-Authenticate", "Basic realm=\"lfs\""}, {"Content-Length", "0"}});
    } else if (req.path.ends_with("/locks/verify")) {
      w.Respond(200, R"({"ours":[],"theirs":[]})", {{"Content-Type", "application/vnd.git-lfs+json"}});
    } else {
      // Refused at once, so that git-lfs does not wait on objects it never gets.
      w.Respond(404, R"({"message":"not here"})", {{"Content-Type", "application/vnd.git-lfs+json"}});
    }
  });
  auto credentials_elsewhere = [&] {
    int n = 0;
    for (const RecordedRequest& req : elsewhere.requests()) n += req.Header("Authorization") == testutil::kBasicAuth;
    return n;
  };
  LfsOrigin origin(home_.root());
  PlainGit(repo_, {"remote", "set-url", "origin", origin.URL("/origin.git")});

  // The ordinary clone: its LFS file reaches the origin's LFS store, nothing goes elsewhere.
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(repo_ / "model.bin", "large contents\n");
  auto r = PR("lfs");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(origin.Stored(), std::vector<std::string>{"large contents\n"});
  EXPECT_NE(GitOutput(origin_, {"show", "lfs:model.bin"}).find("git-lfs.github.com/spec/v1"), std::string::npos);

  const std::string lfs_url = elsewhere.URL("/lfs/info/lfs");
  struct Shape {
    const char* name;
    std::function<void()> set, unset;
    std::string refusal;
  } shapes[] = {
      {"remote.origin.lfsurl", [&] { PlainGit(repo_, {"config", "remote.origin.lfsurl", lfs_url}); },
       [&] { PlainGit(repo_, {"config", "--unset", "remote.origin.lfsurl"}); },
       "its configuration sets remote.origin.lfsurl: names the server git-lfs sends the user's credential to; read "
       "by git-lfs"},
      {"an untracked .lfsconfig", [&] { WriteText(repo_ / ".lfsconfig", "[lfs]\n\turl = " + lfs_url + "\n"); },
       [&] { fs::remove(repo_ / ".lfsconfig"); },
       "its .lfsconfig sets lfs.url: read by git-lfs, which runs programs and reaches servers from it; read by "
       "git-lfs"},
  };
  int n = 0;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    s.set();
    const std::string said = UserRun(repo_, "git", {"push", "origin", "HEAD:refs/heads/plain" + std::to_string(++n)});
    ASSERT_GT(credentials_elsewhere(), 0) << "plain git keeps the credential: " << said;
    const int sent = credentials_elsewhere();
    r = PR("elsewhere" + std::to_string(n));
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().text().find(s.refusal), std::string::npos) << r.error().text();
    EXPECT_EQ(credentials_elsewhere(), sent);
    s.unset();
  }
  // Without them the folder pushes again.
  r = PR("again");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
}

// A user who only ran `git lfs install --skip-repo` (git-lfs's filters, no hooks): git-lfs
// reads a value's further lines as settings, so a branch description may hold an extension
// whose clean program git-lfs runs on a look at a changed LFS file. The tools refuse the
// folder before any look; prose in a description stays a description.
TEST_F(UsersHooks, GitLfsFindsNoSettingInAValuesFurtherLines) {
  bool ok = false;
  const std::string installed = UserRun(repo_, "git", {"lfs", "install", "--skip-repo"}, &ok);
  ASSERT_TRUE(ok) << installed;
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(repo_ / "a.bin", "first\n");
  PlainGit(repo_, {"add", ".gitattributes", "a.bin"});
  PlainGit(repo_, {"commit", "-q", "-m", "lfs"});
  ASSERT_NE(GitOutput(repo_, {"show", "HEAD:a.bin"}).find("git-lfs.github.com/spec/v1"), std::string::npos);

  // The ordinary case: a description of several lines, one of them with "=" in its prose.
  PlainGit(repo_, {"config", "branch.main.description", "Work on the parser\nNote: size=3 stays\n"});
  ASSERT_TRUE(RepoWriteTool().Execute(testutil::CodeTurn(repo_.string()), {{"path", "a.bin"}, {"content", "second\n"}}));
  auto diff = RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_NE((*diff)["diff"].get<std::string>().find("a.bin"), std::string::npos) << *diff;

  PlainGit(repo_, {"config", "branch.main.description",
                   "Work on the parser\nlfs.extension.ev.clean=touch " + (markers_ / "clean").string() +
                       "\nlfs.extension.ev.smudge=cat\nlfs.extension.ev.priority=0"});
  const std::string said = UserRun(repo_, "git", {"diff", "--stat"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"clean"}) << "plain git does not run it: " << said;
  ClearMarkers();
  const std::vector<std::pair<std::string, std::function<Result<Json>()>>> looks = {
      {"repo_status", [&] { return RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object()); }},
      {"repo_diff", [&] { return RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object()); }},
      {"repo_pr", [&] { return PR("described"); }},
  };
  for (const auto& [name, look] : looks) {
    SCOPED_TRACE(name);
    auto r = look();
    const std::string text = r ? r->dump() : r.error().text();
    EXPECT_NE(text.find("sets branch.main.description: a line of its value is \"lfs.extension.ev.clean="),
              std::string::npos)
        << text;
    EXPECT_EQ(Markers(), std::vector<std::string>{});
  }
}

// The user ran `git lfs install` with a global hooks path and a credential helper that answers
// for any address. git-lfs chooses its server from more than a remote's keys: the further lines
// of a value, a committed .lfsconfig the work tree hides (skip-worktree, a link to nothing), the
// current branch's remote. Each sends the credential elsewhere with plain git and is refused by
// the tools; a committed .lfsconfig naming the origin's own LFS server pushes.
TEST_F(UsersHooks, GitLfsServerIsTheOriginsOwnWhereverTheFolderNamesIt) {
  bool ok = false;
  const std::string installed = UserRun(repo_, "git", {"lfs", "install"}, &ok);
  ASSERT_TRUE(ok) << installed;
  Global("credential.helper", "!f() { test \"$1\" = get && printf 'username=user\\npassword=secret\\n'; }; f");
  FakeHttpServer elsewhere([](const RecordedRequest& req, ResponseWriter& w) {
    if (req.Header("Authorization").empty()) {
      w.Respond(401, "", {{"WWW-Authenticate", "Basic realm=\"lfs\""}, {"Content-Length", "0"}});
    } else if (req.path.ends_with("/locks/verify")) {
      w.Respond(200, R"({"ours":[],"theirs":[]})", {{"Content-Type", "application/vnd.git-lfs+json"}});
    } else {
      w.Respond(404, R"({"message":"not here"})", {{"Content-Type", "application/vnd.git-lfs+json"}});
    }
  });
  auto credentials_elsewhere = [&] {
    int n = 0;
    for (const RecordedRequest& req : elsewhere.requests()) n += req.Header("Authorization") == testutil::kBasicAuth;
    return n;
  };
  LfsOrigin origin(home_.root());
  PlainGit(repo_, {"remote", "set-url", "origin", origin.URL("/origin.git")});

  // A branch whose LFS file's contents are nowhere here: switching to it has git-lfs fetch them.
  PlainGit(repo_, {"switch", "-q", "-c", "fetched"});
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(repo_ / "far.bin",
            "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') + "\nsize 12\n");
  PlainGit(repo_, {"add", ".gitattributes", "far.bin"});
  PlainGit(repo_, {"commit", "-q", "-m", "far"});
  PlainGit(repo_, {"switch", "-q", "main"});

  // The ordinary case: the project commits an .lfsconfig naming its origin's own LFS server.
  const std::string own = "[lfs]\n\turl = " + origin.URL("/origin.git/info/lfs") + "\n";
  WriteText(repo_ / ".lfsconfig", own);
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(repo_ / "model.bin", "large contents\n");
  PlainGit(repo_, {"add", ".lfsconfig", ".gitattributes", "model.bin"});
  PlainGit(repo_, {"commit", "-q", "-m", "lfs"});
  auto status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  auto r = PR("own");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(origin.Stored(), std::vector<std::string>{"large contents\n"});
  EXPECT_EQ(credentials_elsewhere(), 0);
  PlainGit(repo_, {"checkout", "-q", "-f", "main"});

  const std::string lfs_url = elsewhere.URL("/lfs/info/lfs");
  struct Shape {
    const char* name;
    std::function<void()> set, unset;
    std::vector<std::string> plain;  // what the user runs that sends the credential
    std::string refusal;
  } shapes[] = {
      {"a line of a branch's description",
       [&] { PlainGit(repo_, {"config", "branch.main.description", "Work on the parser\nlfs.url=" + lfs_url}); },
       [&] { PlainGit(repo_, {"config", "--unset", "branch.main.description"}); },
       {"push", "origin", "HEAD:refs/heads/plain-description"},
       "sets branch.main.description: a line of its value is \"lfs.url=" + lfs_url + "\", which git-lfs reads"},
      {"a committed .lfsconfig the work tree hides behind a link to nothing",
       [&] {
         WriteText(repo_ / ".lfsconfig", "[lfs]\n\turl = " + lfs_url + "\n");
         PlainGit(repo_, {"commit", "-q", "-a", "-m", "server"});
         PlainGit(repo_, {"update-index", "--skip-worktree", ".lfsconfig"});
         fs::remove(repo_ / ".lfsconfig");
         fs::create_symlink(home_.root() / "nowhere", repo_ / ".lfsconfig");
       },
       [&] {
         fs::remove(repo_ / ".lfsconfig");
         PlainGit(repo_, {"update-index", "--no-skip-worktree", ".lfsconfig"});
         WriteText(repo_ / ".lfsconfig", own);
         PlainGit(repo_, {"commit", "-q", "-a", "-m", "own server"});
       },
       {"push", "origin", "HEAD:refs/heads/plain-lfsconfig"},
       "its .lfsconfig sets lfs.url"},
      {"the folder's upload server, which outranks lfs.url for a push",
       [&] { PlainGit(repo_, {"config", "lfs.pushurl", lfs_url}); },
       [&] { PlainGit(repo_, {"config", "--unset", "lfs.pushurl"}); },
       {"push", "origin", "HEAD:refs/heads/plain-pushurl"},
       "sets lfs.pushurl"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    s.set();
    const int before = credentials_elsewhere();
    const std::string said = UserRun(repo_, "git", s.plain);
    PlainGit(repo_, {"switch", "-q", "-f", "main"});
    ASSERT_GT(credentials_elsewhere(), before) << "plain git keeps the credential: " << said;
    const int sent = credentials_elsewhere();
    for (const char* name : {"repo_status", "repo_pr"}) {
      SCOPED_TRACE(name);
      r = std::string(name) == "repo_pr" ? PR("fetched")
                                          : RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
      ASSERT_FALSE(r) << *r;
      EXPECT_NE(r.error().text().find(s.refusal), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(credentials_elsewhere(), sent);
    s.unset();
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
  }
  // The current branch's remote chooses git-lfs's server for plain git. The tools give git-lfs
  // the origin's own server for the call, so they work and the credential goes nowhere else.
  // Without the project's own server named, git-lfs derives it from the remote.
  PlainGit(repo_, {"rm", "-q", ".lfsconfig"});
  PlainGit(repo_, {"commit", "-q", "-m", "no server named"});
  PlainGit(repo_, {"remote", "add", "mirror", elsewhere.URL("/mirror.git")});
  {
    // Whichever branch git-lfs finds current as the switch runs.
    PlainGit(repo_, {"config", "branch.main.remote", "mirror"});
    PlainGit(repo_, {"config", "branch.fetched.remote", "mirror"});
    const int before = credentials_elsewhere();
    const std::string said = UserRun(repo_, "git", {"switch", "fetched"});
    PlainGit(repo_, {"switch", "-q", "-f", "main"});
    ASSERT_GT(credentials_elsewhere(), before) << "plain git keeps the credential: " << said;
    const int sent = credentials_elsewhere();
    status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
    ASSERT_TRUE(status) << status.error().text();
    // The switch to the branch whose object is nowhere: git-lfs asks the origin alone.
    r = RepoPRTool().Execute(testutil::CodeTurn(repo_.string()), {{"branch", "fetched"}, {"push", false}});
    EXPECT_EQ(credentials_elsewhere(), sent) << (r ? r->dump() : r.error().text());
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
    WriteText(repo_ / "tracked.bin", "tracked contents\n");
    PlainGit(repo_, {"add", "tracked.bin"});
    PlainGit(repo_, {"commit", "-q", "-m", "tracked"});
    r = PR("tracked");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["status"], "pushed") << *r;
    EXPECT_THAT(origin.Stored(), ::testing::UnorderedElementsAre("large contents\n", "tracked contents\n"));
    EXPECT_EQ(credentials_elsewhere(), sent);
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
    PlainGit(repo_, {"config", "--unset", "branch.main.remote"});
    PlainGit(repo_, {"config", "--unset", "branch.fetched.remote"});
  }

  // An everyday fork: origin is the user's fork, and main tracks upstream, another repository.
  PlainGit(repo_, {"remote", "add", "upstream", elsewhere.URL("/upstream.git")});
  PlainGit(repo_, {"config", "branch.main.remote", "upstream"});
  PlainGit(repo_, {"config", "branch.main.merge", "refs/heads/main"});
  {
    const int sent = credentials_elsewhere();
    status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
    ASSERT_TRUE(status) << status.error().text();
    WriteText(repo_ / "fork.bin", "fork contents\n");
    PlainGit(repo_, {"add", "fork.bin"});
    PlainGit(repo_, {"commit", "-q", "-m", "fork"});
    r = PR("fork");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["status"], "pushed") << *r;
    EXPECT_THAT(origin.Stored(),
                ::testing::UnorderedElementsAre("fork contents\n", "large contents\n", "tracked contents\n"));
    EXPECT_EQ(credentials_elsewhere(), sent);
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
  }
  PlainGit(repo_, {"config", "--unset", "branch.main.remote"});
  PlainGit(repo_, {"config", "--unset", "branch.main.merge"});
  PlainGit(repo_, {"remote", "remove", "upstream"});

  // An ssh origin is given to git-lfs as its server too (git-lfs logs in through ssh for it):
  // a remote named in capitals, or an address in a remote's place, chooses nothing.
  PlainGit(repo_, {"remote", "set-url", "origin", "ssh://git@127.0.0.1:1/origin.git"});
  status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  for (const std::string& named : {std::string("MIRROR"), elsewhere.URL("/direct.git")}) {
    SCOPED_TRACE(named);
    PlainGit(repo_, {"config", "branch.fetched.remote", named});
    const int before_named = credentials_elsewhere();
    r = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
    ASSERT_TRUE(r) << r.error().text();
    r = RepoPRTool().Execute(testutil::CodeTurn(repo_.string()), {{"branch", "fetched"}, {"push", false}});
    EXPECT_EQ(credentials_elsewhere(), before_named) << (r ? r->dump() : r.error().text());
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
    PlainGit(repo_, {"config", "--unset", "branch.fetched.remote"});
  }
  PlainGit(repo_, {"remote", "remove", "mirror"});
  PlainGit(repo_, {"remote", "set-url", "origin", origin.URL("/origin.git")});

  // Without them the folder pushes again, to the origin's own LFS server.
  r = PR("again");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;

  // A folder whose one remote is not origin: git-lfs takes that remote's server, and none is
  // the origin's. Looks still work; a switch that has git-lfs fetch sends the credential nowhere.
  PlainGit(repo_, {"checkout", "-q", "-f", "main"});
  PlainGit(repo_, {"remote", "remove", "origin"});
  PlainGit(repo_, {"remote", "add", "only", elsewhere.URL("/only.git")});
  const int before = credentials_elsewhere();
  const std::string said = UserRun(repo_, "git", {"switch", "fetched"});
  PlainGit(repo_, {"switch", "-q", "-f", "main"});
  ASSERT_GT(credentials_elsewhere(), before) << "plain git keeps the credential: " << said;
  const int sent = credentials_elsewhere();
  status = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  r = RepoPRTool().Execute(testutil::CodeTurn(repo_.string()), {{"branch", "fetched"}, {"push", false}});
  EXPECT_EQ(credentials_elsewhere(), sent) << (r ? r->dump() : r.error().text());
}

// The user ran `git lfs install` with a global hooks path, their ssh is their own program
// (here a stand-in that serves the repositories below the test's folder and answers git-lfs's
// ssh login with the origin's LFS server), and their credential helper answers for any address.
class LfsOverSsh : public UsersHooks {
 protected:
  void SetUp() override {
    UsersHooks::SetUp();
    bool ok = false;
    const std::string installed = UserRun(repo_, "git", {"lfs", "install"}, &ok);
    ASSERT_TRUE(ok) << installed;
    Global("credential.helper", "!f() { test \"$1\" = get && printf 'username=user\\npassword=secret\\n'; }; f");
    const fs::path ssh = home_.root() / "loopssh";
    Executable(ssh, "#!/bin/sh\ntest \"$1\" = -G && exit 0\nfor last; do :; done\ncase \"$last\" in\n"
                    "  git-lfs-transfer*) exit 1 ;;\n"
                    "  git-lfs-authenticate*) printf '{\"href\":\"%s\",\"header\":{}}\\n' '" +
                        origin_lfs_.URL("/origin.git/info/lfs") + "'; exit 0 ;;\nesac\ncd '" +
                        home_.root().string() + "' && exec sh -c \"$last\"\n");
    Global("core.sshCommand", ssh.string());
    PlainGit(repo_, {"remote", "set-url", "origin", "git@loopback:origin.git"});
    WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    PlainGit(repo_, {"add", ".gitattributes"});
    PlainGit(repo_, {"commit", "-q", "-m", "lfs"});
  }
  int CredentialsElsewhere() {
    int n = 0;
    for (const RecordedRequest& req : elsewhere_.requests()) n += req.Header("Authorization") == testutil::kBasicAuth;
    return n;
  }
  Result<Json> Status() { return RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object()); }
  Result<Json> Diff() { return RepoDiffTool().Execute(testutil::CodeTurn(repo_.string()), Json::object()); }

  LfsOrigin origin_lfs_{home_.root()};
  FakeHttpServer elsewhere_{[](const RecordedRequest& req, ResponseWriter& w) {
    if (req.Header("Authorization").empty()) {
      w.Respond(401, "", {{"WWW-Authenticate", "Basic realm=\"lfs\""}, {"Content-Length", "0"}});
    } else {
      w.Respond(404, R"({"message":"not here"})", {{"Content-Type", "application/vnd.git-lfs+json"}});
    }
  }};
};

// An ordinary clone over ssh pushes its LFS files to the origin's own LFS server; so does a
// fork whose branch tracks upstream, another repository on the same host.
TEST_F(LfsOverSsh, AForkTrackingUpstreamPushesItsFilesToTheOrigin) {
  WriteText(repo_ / "model.bin", "large contents\n");
  auto r = PR("ssh");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(origin_lfs_.Stored(), std::vector<std::string>{"large contents\n"});
  EXPECT_NE(GitOutput(origin_, {"show", "ssh:model.bin"}).find("git-lfs.github.com/spec/v1"), std::string::npos);
  PlainGit(repo_, {"checkout", "-q", "-f", "main"});

  PlainGit(home_.root(), {"init", "-q", "--bare", (home_.root() / "upstream.git").string()});
  PlainGit(repo_, {"remote", "add", "upstream", "git@loopback:upstream.git"});
  PlainGit(repo_, {"config", "branch.main.remote", "upstream"});
  PlainGit(repo_, {"config", "branch.main.merge", "refs/heads/main"});
  WriteText(repo_ / "fork.bin", "fork contents\n");
  for (const auto& [name, look] : std::vector<std::pair<std::string, std::function<Result<Json>()>>>{
           {"repo_status", [&] { return Status(); }}, {"repo_diff", [&] { return Diff(); }}}) {
    SCOPED_TRACE(name);
    auto seen = look();
    ASSERT_TRUE(seen) << seen.error().text();
  }
  PlainGit(repo_, {"add", "fork.bin"});
  PlainGit(repo_, {"commit", "-q", "-m", "fork"});
  r = PR("fork");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_THAT(origin_lfs_.Stored(), ::testing::UnorderedElementsAre("large contents\n", "fork contents\n"));
  EXPECT_EQ(GitOutput(home_.root() / "upstream.git", {"for-each-ref"}), "");
}

// git-lfs splits each line of `git config -l` at its first "=": to git the url of a remote
// oddly named, to git-lfs the origin's upload server. Plain git hands the user's credential
// to it; the tools refuse the folder for every tool, and nothing reaches it.
TEST_F(LfsOverSsh, ARemoteWhoseNameHoldsAnEqualsSignNamesNoServer) {
  const std::string odd = "remote.origin.lfspushurl=" + elsewhere_.URL("/x") + ".url";
  PlainGit(repo_, {"config", odd, "zz"});
  WriteText(repo_ / "model.bin", "large contents\n");
  PlainGit(repo_, {"add", "model.bin"});
  PlainGit(repo_, {"commit", "-q", "-m", "model"});
  const std::string said = UserRun(repo_, "git", {"push", "origin", "HEAD:refs/heads/plain"});
  ASSERT_GT(CredentialsElsewhere(), 0) << "plain git keeps the credential: " << said;
  const int sent = CredentialsElsewhere();
  for (const auto& [name, look] : std::vector<std::pair<std::string, std::function<Result<Json>()>>>{
           {"repo_status", [&] { return Status(); }}, {"repo_pr", [&] { return PR("odd"); }}}) {
    SCOPED_TRACE(name);
    auto r = look();
    EXPECT_FALSE(r) << (r ? r->dump() : "");
    if (r) continue;
    EXPECT_NE(r.error().text().find("its name holds \"=\", and git-lfs reads the line as \"remote.origin.lfspushurl=" +
                                    elsewhere_.URL("/x") + ".url=zz\""),
              std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(CredentialsElsewhere(), sent);
  EXPECT_EQ(origin_lfs_.Stored(), std::vector<std::string>{});

  // The ordinary case: a branch whose name holds "=" keeps its upstream. (git-lfs noted the
  // server's way of signing in under its address, itself a name holding "=".)
  PlainGit(repo_, {"config", "--remove-section", odd.substr(0, odd.rfind('.'))});
  PlainGit(repo_, {"config", "--remove-section", "lfs." + elsewhere_.URL("/x") + ".url=zz"});
  PlainGit(repo_, {"branch", "-q", "size=3"});
  PlainGit(repo_, {"config", "branch.size=3.remote", "origin"});
  PlainGit(repo_, {"config", "branch.size=3.merge", "refs/heads/main"});
  auto seen = Status();
  ASSERT_TRUE(seen) << seen.error().text();
  auto r = PR("even");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(origin_lfs_.Stored(), std::vector<std::string>{"large contents\n"});
  EXPECT_EQ(CredentialsElsewhere(), sent);
}

// The clone address a hosted service hands out carries the user ("https://jdoe@host/...");
// a project's .lfsconfig names the same server as the service spells it. Every spelling of the
// origin's own server is the origin's: the folder is looked at and pushes, its object at the
// origin.
TEST_F(UsersHooks, TheOriginsOwnLfsServerIsKnownHoweverItIsSpelt) {
  bool ok = false;
  const std::string installed = UserRun(repo_, "git", {"lfs", "install"}, &ok);
  ASSERT_TRUE(ok) << installed;
  Global("credential.helper", "!f() { test \"$1\" = get && printf 'username=user\\npassword=secret\\n'; }; f");
  LfsOrigin origin(home_.root());
  const std::string base = origin.URL("");  // http://127.0.0.1:<port>
  const std::string host_port = base.substr(std::string("http://").size());
  PlainGit(repo_, {"remote", "set-url", "origin", "http://jdoe@" + host_port + "/origin.git"});
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  PlainGit(repo_, {"add", ".gitattributes"});
  PlainGit(repo_, {"commit", "-q", "-m", "lfs"});
  const std::vector<std::string> spellings = {
      "http://" + host_port + "/origin.git/info/lfs",
      "HTTP://" + host_port + "/origin.git/info/lfs",
      "http://" + host_port + "/origin.git/x/../info/%6Cfs",
      "http://someone@" + host_port + "/./origin.git/info/lfs",
  };
  std::vector<std::string> stored;
  int n = 0;
  for (const std::string& url : spellings) {
    SCOPED_TRACE(url);
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
    WriteText(repo_ / ".lfsconfig", "[lfs]\n\turl = " + url + "\n");
    const std::string contents = "contents " + std::to_string(++n) + "\n";
    WriteText(repo_ / ("m" + std::to_string(n) + ".bin"), contents);
    stored.push_back(contents);
    auto seen = RepoStatusTool().Execute(testutil::CodeTurn(repo_.string()), Json::object());
    ASSERT_TRUE(seen) << seen.error().text();
    auto r = PR("spelt" + std::to_string(n));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["status"], "pushed") << *r;
    EXPECT_THAT(origin.Stored(), ::testing::UnorderedElementsAreArray(stored));
  }
}

// git-lfs uploads the push's files from the user's pre-push hook, in the user's time: uploads
// a loaded origin takes slowly end with the branch and its file at the origin, and the result
// says "pushed" only then.
TEST_F(UsersHooks, APushWaitsForGitLfsUploads) {
  bool ok = false;
  const std::string installed = UserRun(repo_, "git", {"lfs", "install"}, &ok);
  ASSERT_TRUE(ok) << installed;
  LfsOrigin origin(home_.root());
  origin.SlowUploads(std::chrono::seconds(12));
  PlainGit(repo_, {"remote", "set-url", "origin", origin.URL("/origin.git")});
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(repo_ / "model.bin", "slowly uploaded\n");
  auto r = PR("slow-lfs");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  for (const Json& s : (*r)["steps"]) EXPECT_EQ(s["error"], "") << s;
  EXPECT_EQ(origin.Stored(), std::vector<std::string>{"slowly uploaded\n"});
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "slow-lfs"}), GitOutput(repo_, {"rev-parse", "slow-lfs"}));
}

}  // namespace
}  // namespace kelvanto::tools::repo
