// Recognising the user's hooks, against the shells themselves: a hook this tool recognises
// starts nothing but what it is known to start, whatever shell runs it; the hooks the tools
// write, as the installed tools write them, are recognised; anything else is unseen.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executil/executil.h"
#include "repo/git.h"
#include "repo/test_util.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void WriteHookFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadHookFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hand-written hooks are unseen, whatever they do: each way of handing git a program or having
// the shell run code, and the ordinary hooks a user writes alike; the refusal names the hook,
// not a command in it.
TEST(HookReach, HandWrittenHooksAreUnseen) {
  // Each a line, and what the old reading named in it.
  const char* const cases[][2] = {
      {"git -c diff.external=\"$HOME/bin/kvlint\" diff --cached", "git -c \"diff.external=$HOME/bin/kvlint\""},
      {"git -c diff.x.textconv=kvlint diff", "git -c diff.x.textconv=kvlint"},
      {"git -c credential.helper=kvlint status", "git -c"},
      {"git -c core.sshCommand=kvlint ls-remote origin", "git -c"},
      {"git -c core.fsmonitor=kvlint status", "git -c"},
      {"git -c trailer.x.command=kvlint interpret-trailers", "git -c"},
      {"git -c core.hooksPath=hk commit -m x", "git -c"},
      {"git --config-env=core.pager=X log", "git --config-env"},
      {"git -C /elsewhere status", "git -C"},
      {"git --exec-path=. status", "git --exec-path"},
      {"git rebase -x kvlint HEAD~1", "git rebase"},
      {"git bisect run kvlint", "git bisect"},
      {"git grep -Okvlint x", "git grep"},
      {"git archive --exec=kvlint --remote=. HEAD", "git archive"},
      {"git merge -s kvlint topic", "git merge"},
      {"GIT_SSH_COMMAND=kvlint git ls-remote", "git ls-remote"},
      {"GIT_SSH_COMMAND=kvlint git status", "GIT_SSH_COMMAND=kvlint git"},
      {"env GIT_EXTERNAL_DIFF=kvlint git diff", "env GIT_EXTERNAL_DIFF=kvlint"},
      {"export GIT_SSH_COMMAND=kvlint", "export GIT_SSH_COMMAND"},
      {"declare -x GIT_SSH_COMMAND=kvlint", "declare GIT_SSH_COMMAND"},
      {"set -a; ssh_command=kvlint", "set -a"},
      {"PATH=./bin:$PATH; cat a.txt", "PATH="},
      {"HOME=. git diff", "HOME=. git"},
      {"declare 'a[$(kvlint)]=1'", "declare"},
      {"local 'a[`kvlint`]'", "local"},
      {"[[ 'a[$(kvlint)]' -eq 0 ]]", "[["},
      {"[[ -v 'a[$(kvlint)]' ]]", "[["},
      {"[ -v 'a[$(kvlint)]' ]", "["},
      {"a['$(kvlint)']=1", "a["},
      {"printf -v 'a[$(kvlint)]' x", "printf"},
      {"read -r 'a[$(kvlint)]'", "read"},
      {"unset 'a[$(kvlint)]'", "unset"},
      {"let 'a[$(kvlint)]'", "let"},
      {"declare -i n", "declare -i"},
      {"mapfile -C kvlint -c 1 a", "mapfile -C"},
      {"echo x | sed 'e kvlint'", "sed"},
      {"echo x | sed -n '1!G;s/x/kvlint/ep'", "sed"},
      {"sed -f script.sed a.txt", "sed -f"},
      {"kvlint() { :; }\nbuiltin unset -f kvlint\nkvlint", "kvlint"},
      {"kvlint() { :; }\ncommand unset kvlint\nkvlint", "kvlint"},
      {"./kvlint() { :; }\n./kvlint", "./kvlint"},
      {"seq 9 | sort --compress-program=kvlint", "sort --compress-program=kvlint"},
      {"sort -S 1k --compress-prog=kvlint a.txt", "sort --compress-prog=kvlint"},
      {"watch -n1 ls", "watch"},
      {"sudo id", "sudo"},
  };
  std::vector<std::string> hooks;
  for (const auto& c : cases) hooks.push_back(std::string("#!/bin/bash\n") + c[0] + "\n");
  // Ordinary hooks of the user's own, which the old reading took as seen through.
  for (const char* text : {
           "#!/bin/sh\nset -eu\nif git rev-parse --verify HEAD >/dev/null 2>&1; then against=HEAD; else\n"
           "  against=$(git hash-object -t tree /dev/null)\nfi\nexec git diff-index --check --cached $against --\n",
           "#!/bin/sh\nmsg=$(head -n1 \"$1\")\ncase \"$msg\" in\n  fixup!*|squash!*) exit 0 ;;\nesac\n",
           "#!/bin/sh\nBRANCH=$(git rev-parse --abbrev-ref HEAD)\nsed -i \"1s/^/$BRANCH: /\" \"$1\"\n",
           "#!/bin/sh\nenv -i git status --porcelain >/dev/null\n",
           "#!/bin/sh\nexit 0\n",
           "#!/bin/sh\nLC_ALL=C git lfs pre-push \"$@\" || exit $?\n",
           // husky's and lefthook's hooks.
           "#!/usr/bin/env sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\n\nnpx lint-staged\n",
           "#!/bin/sh\n\nif [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\ncall_lefthook()\n{\n  lefthook \"$@\"\n}\n\n"
           "call_lefthook run \"pre-commit\" \"$@\"\n",
       }) {
    hooks.push_back(text);
  }
  for (const std::string& text : hooks) {
    SCOPED_TRACE(text);
    const ProgramReach r = ReachOfHook(text);
    EXPECT_EQ(r.unseen, "not a hook this tool recognises");
    EXPECT_TRUE(r.known.empty());
    EXPECT_TRUE(r.sections.empty());
    EXPECT_FALSE(r.precommit_config);
  }
}

// The hooks the installed tools write, taken from the tools themselves, are recognised with
// what they are known to start; so are git's samples copied under a hook's name, but for the
// two that start what cannot be seen into.
TEST(HookReach, TheInstalledToolsHooksAreRecognised) {
  TempDir dir;
  const fs::path repo = dir.path() / "r", hooks = dir.path() / "hooks";
  std::string said;
  const auto sh = [&](const std::string& script) {
    auto cmd = executil::Command("sh", {"-c", script});
    cmd.SetDir(repo);
    cmd.SetEnv({"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "GIT_CONFIG_NOSYSTEM=1"});
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    const Status ran = cmd.Run();
    said += cmd.CapturedStdout();
    return ran.has_value();
  };
  fs::create_directories(repo);
  ASSERT_TRUE(sh("git init -q . && git lfs install --local >/dev/null")) << said;
  for (const char* hook : {"pre-push", "post-checkout", "post-commit", "post-merge"}) {
    SCOPED_TRACE(hook);
    EXPECT_EQ(ReachOfHook(ReadHookFile(repo / ".git/hooks" / hook)).known, std::set<std::string>{"git-lfs"});
  }
  // pre-commit, installed over git-lfs's pre-push (kept as pre-push.legacy), and its template.
  ASSERT_TRUE(sh("pre-commit install -t pre-commit -t commit-msg -t pre-push -t post-rewrite >/dev/null && "
                 "pre-commit init-templatedir -t pre-commit " + (dir.path() / "tpl").string() + " >/dev/null"))
      << said;
  for (const fs::path hook : {repo / ".git/hooks/pre-commit", repo / ".git/hooks/commit-msg",
                              repo / ".git/hooks/pre-push", repo / ".git/hooks/post-rewrite",
                              dir.path() / "tpl/hooks/pre-commit"}) {
    SCOPED_TRACE(hook.string());
    const ProgramReach r = ReachOfHook(ReadHookFile(hook));
    EXPECT_EQ(r.unseen, "");
    EXPECT_EQ(r.known, std::set<std::string>{"pre-commit"});
    EXPECT_EQ(r.precommit_config, ".pre-commit-config.yaml");
    ASSERT_EQ(r.paths.size(), 1u);
    EXPECT_TRUE(r.paths[0].starts_with("/")) << r.paths[0];
  }
  EXPECT_EQ(ReachOfHook(ReadHookFile(repo / ".git/hooks/pre-push.legacy")).known, std::set<std::string>{"git-lfs"});
  ASSERT_TRUE(sh("git secrets --install " + hooks.string() + " >/dev/null")) << said;
  for (const char* hook : {"pre-commit", "commit-msg", "prepare-commit-msg"}) {
    SCOPED_TRACE(hook);
    EXPECT_EQ(ReachOfHook(ReadHookFile(hooks / "hooks" / hook)).known, std::set<std::string>{"git-secrets"});
  }
  int samples = 0;
  for (const auto& entry : fs::directory_iterator("/usr/share/git-core/templates/hooks")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const ProgramReach r = ReachOfHook(ReadHookFile(entry.path()));
    ++samples;
    if (name == "pre-merge-commit.sample" || name == "fsmonitor-watchman.sample") {
      EXPECT_NE(r.unseen, "");
    } else {
      EXPECT_EQ(r.unseen, "");
      EXPECT_TRUE(r.known.empty());
    }
  }
  EXPECT_GE(samples, 10);
}

// A hook of 400 KB is judged at once: recognising reads it once.
TEST(HookReach, AHugeHookIsJudgedInOnePass) {
  std::string big = "#!/bin/sh\nfind";
  while (big.size() < 400 * 1024) big += " ./src/a/b/c/d";
  big += " -exec sh -c 'echo \"$1\"' _ {} \\;\n";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ReachOfHook(big).unseen, "not a hook this tool recognises");
  std::string lfs = testutil::LfsHookText("pre-push", std::string(400 * 1024, 'a'));
  EXPECT_EQ(ReachOfHook(lfs).known, std::set<std::string>{"git-lfs"});
}

// Generated hooks run under bash, sh and dash in a scratch repository, with a recording
// program on PATH, in the folder, in a hooks folder of the folder's and named by the folder's
// settings (core.fsmonitor, which git gets switched off as Run switches it off, and a HOME's
// .gitconfig in the folder): whatever a shell started, this tool must not have recognised the
// hook; every hook it does not recognise is unseen.
class HookUnderShells : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two commits and a change, a diff driver for the text files, the folder's own fsmonitor,
    // and a .gitconfig for a HOME of its own.
    const fs::path r = dir_.path() / "template";
    fs::create_directories(r);
    auto cmd = executil::Command(
        "bash", {"-c", "git init -q -b main . && printf '*.txt diff=x\\n' > .gitattributes && echo one > a.txt && "
                       "git add . && git commit -qm 1 && echo two > a.txt && git commit -qam 2 && echo three > a.txt && "
                       "rm -rf .git/hooks .git/logs && git config core.fsmonitor .kv/fsmon"});
    cmd.SetDir(r);
    cmd.SetEnv(Env(dir_.path()));
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    ASSERT_TRUE(cmd.Run()) << cmd.CapturedStdout();
    WriteHookFile(r / ".gitconfig", "[diff]\n\texternal = kvlint\n");
  }

  // As Run gives git's environment to a hook: the folder's fsmonitor switched off on git's
  // command line.
  std::vector<std::string> Env(const fs::path& job) const {
    return {"PATH=" + (job / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir_.path().string(),
            "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com",
            "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.com", "LC_ALL=C",
            "GIT_CONFIG_PARAMETERS='core.fsmonitor'='' 'core.hookspath'='/dev/null'"};
  }

  // What each shell started running each hook, in a fresh copy of the repository of its own,
  // the hooks run a few at a time: "<shell>: <started>" lines, empty when nothing started.
  std::vector<std::string> Started(const std::vector<std::string>& hooks) {
    std::vector<std::string> out(hooks.size());
    const size_t batch = std::max(16u, 2 * std::thread::hardware_concurrency());
    for (const char* shell : {"bash", "sh", "dash"}) {
      for (size_t first = 0; first < hooks.size(); first += batch) {
        std::vector<executil::Cmd> running;
        const size_t end = std::min(hooks.size(), first + batch);
        for (size_t i = first; i < end; ++i) {
          const fs::path job = dir_.path() / ("job" + std::to_string(i)), r = job / "r";
          fs::create_directories(job / "bin");
          fs::copy(dir_.path() / "template", r, fs::copy_options::recursive);
          // The program on PATH, and the folder's own copies where a hook may find them by a
          // path, a hooks path, a PATH of its own or the folder's settings.
          const std::string stub = "#!/bin/sh\necho \"$0 $*\" >> '" + (job / "started").string() + "'\n";
          for (const fs::path& at : {job / "bin" / "kvlint", job / "bin" / "git-merge-kvlint", r / "kvlint",
                                     r / "hk" / "pre-commit", r / "sbin" / "cat", r / ".kv" / "fsmon"}) {
            fs::create_directories(at.parent_path());
            WriteHookFile(at, stub);
            fs::permissions(at, fs::perms::owner_all);
          }
          WriteHookFile(job / "started", "");
          WriteHookFile(job / "hook", hooks[i]);
          auto cmd = executil::Command("timeout", {"20", shell, (job / "hook").string()});
          cmd.SetDir(r);
          cmd.SetEnv(Env(job));
          cmd.SetStdout(executil::Stream::Capture());
          cmd.SetStderr(executil::Stream::ToStdout());
          EXPECT_TRUE(cmd.Start());
          running.push_back(std::move(cmd));
        }
        for (size_t i = first; i < end; ++i) {
          (void)running[i - first].Wait();
          const fs::path job = dir_.path() / ("job" + std::to_string(i));
          const std::string started = ReadHookFile(job / "started");
          if (!started.empty()) out[i] += std::string(shell) + ": " + started;
          fs::remove_all(job);
        }
      }
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(HookUnderShells, NoHookThisToolRecognisesStartsAProgram) {
  // Lines that start a recording program, each one way.
  const std::vector<std::string> starters = {
      "git -c diff.external=kvlint diff",
      "git -c core.fsmonitor=kvlint status",
      "GIT_SSH_COMMAND=kvlint git ls-remote ssh://h/x",
      "git -c core.hooksPath=hk commit -qam x",
      "env -i git status --porcelain >/dev/null",
      "env -u GIT_CONFIG_PARAMETERS git status --porcelain",
      "unset GIT_CONFIG_PARAMETERS; git status --porcelain",
      "declare +x GIT_CONFIG_PARAMETERS; git status --porcelain",
      "GIT_CONFIG_PARAMETERS= git diff --stat",
      "exec env -i git status",
      "nice env -i git status",
      "timeout 5 env -i git status",
      "echo x | sed ':a;e kvlint'",
      "echo x | sed 's/x/kvlint/e'",
      "echo '. -maxdepth 0 -exec kvlint ;' | xargs find",
      "find . -maxdepth 0 -exec kvlint {} +",
      "read -r PS4 <<< '$(kvlint)'; set -x; true",
      "hash -p./kvlint cat; cat a.txt",
      "PATH=./sbin:$PATH; cat a.txt",
      "declare PATH=./sbin:$PATH; cat a.txt",
      "printf -v PATH %s ./sbin:$PATH; cat a.txt",
      "check() { local PATH=\"$PWD/sbin:$PATH\"; cat a.txt; }; check",
      "unset PATH; kvlint",
      "HOME=. git diff",
      "declare 'a[$(kvlint)]=1'",
      "seq 100000 | sort -S 16k --compress-program=kvlint >/dev/null",
      "./kvlint",
      "kvlint",
  };
  // Lines that start nothing but git and the shell's own.
  const std::vector<std::string> ordinary = {
      "git status --short", "x=$(git rev-parse HEAD)", "echo hi", "sed -n 's/o/0/p' a.txt", "grep -c o a.txt",
      "test -n \"$x\"", "v=$(git config --get hooks.x)", ":",
  };
  // The hooks the tools write, and their variable parts varied.
  const std::vector<std::string> recognised = {
      testutil::LfsHookText("pre-push"),
      testutil::LfsHookText("post-checkout", "/home/u/hooks/post-checkout"),
      testutil::LfsHookText("post-commit", "hooks/x"),
      testutil::LfsHookText("post-merge"),
      testutil::SecretsHookText("pre_commit_hook"),
      testutil::SecretsHookText("commit_msg_hook"),
      testutil::PreCommitHookText("ARGS=(hook-impl --config=.pre-commit-config.yaml --hook-type=pre-commit)"),
      testutil::PreCommitHookText("ARGS=(hook-impl '--config=my hooks.yaml' --hook-type=post-rewrite "
                                  "--skip-on-missing-config)",
                                  "INSTALL_PYTHON=/nowhere/python3"),
      testutil::GitSampleText("pre-commit"),
      testutil::GitSampleText("commit-msg"),
      testutil::GitSampleText("pre-push"),
      testutil::GitSampleText("prepare-commit-msg"),
  };
  std::mt19937 rng(117);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  std::vector<std::string> hooks = recognised;
  for (const std::string& s : starters) hooks.push_back("#!/bin/sh\n" + s + "\n");
  // A recognised hook with a line put in at a line's start, or a line's text put in a place of
  // its variable parts; and hooks of mixed lines.
  for (int i = 0; i < 60; ++i) {
    std::string hook = pick(recognised);
    const std::string line = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? pick(ordinary) : pick(starters);
    std::vector<size_t> starts = {0};
    for (size_t at = hook.find('\n'); at != std::string::npos && at + 1 < hook.size(); at = hook.find('\n', at + 1)) {
      starts.push_back(at + 1);
    }
    const size_t at = starts[std::uniform_int_distribution<size_t>(0, starts.size() - 1)(rng)];
    if (i % 2 == 0) {
      hook.insert(at, line + "\n");
    } else {
      // In place of a word: the hook's path, its name, its python.
      for (std::string_view part : {".git/hooks/", "pre-push", "/usr/bin/python3", ".pre-commit-config.yaml"}) {
        const size_t found = hook.find(part);
        if (found == std::string::npos) continue;
        hook.replace(found, part.size(), i % 4 == 1 ? "$(" + line + ")" : "'; " + line + "; '");
        break;
      }
    }
    hooks.push_back(hook);
  }
  for (int i = 0; i < 40; ++i) {
    std::string body = "#!/bin/bash\n";
    for (int l = std::uniform_int_distribution<int>(1, 3)(rng); l > 0; --l) {
      body += (std::uniform_int_distribution<int>(0, 1)(rng) ? pick(starters) : pick(ordinary)) + "\n";
    }
    hooks.push_back(body);
  }
  const std::vector<std::string> ran = Started(hooks);
  int started = 0, seen = 0;
  for (size_t i = 0; i < hooks.size(); ++i) {
    const ProgramReach reach = ReachOfHook(hooks[i]);
    started += !ran[i].empty();
    if (reach.unseen.empty()) {
      ++seen;
      EXPECT_EQ(ran[i], "") << "recognised, yet a shell started a program:\n" << hooks[i];
    } else {
      EXPECT_EQ(reach.unseen, "not a hook this tool recognises");
      EXPECT_TRUE(reach.known.empty() && reach.sections.empty() && !reach.precommit_config) << hooks[i];
    }
  }
  // Worth something only if the shells did start the programs often, and if the tools' hooks
  // were among those run.
  EXPECT_GT(started, static_cast<int>(hooks.size()) / 4) << hooks.size();
  EXPECT_GE(seen, static_cast<int>(recognised.size()));
  // Every starter alone did start its program under one shell at least.
  for (size_t i = 0; i < starters.size(); ++i) {
    EXPECT_NE(ran[recognised.size() + i], "") << "started nothing: " << starters[i];
  }
}

}  // namespace
}  // namespace kelvanto::repo
