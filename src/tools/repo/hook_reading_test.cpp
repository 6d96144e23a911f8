// The reader of the user's hooks and the strict command check read shell with one reader:
// given the same texts, they find the same programs started. Ordinary hook idioms, each
// starting a program of the user's, are read as starting it; texts that only name it start
// nothing.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "repo/git.h"
#include "tools/system/posix_command_check.h"

namespace kelvanto::tools::repo {
namespace {

using kelvanto::repo::ProgramReach;
using kelvanto::repo::ReachOfHook;

std::string With(std::string text, const std::string& program) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + program.size())) {
    text.replace(at, 1, program);
  }
  return text;
}

// "@" stands for the program: kvlint for the hook reader (a program of the user's, which may
// read any setting), shutdown for the command check (which it refuses wherever it runs).
struct Idiom {
  const char* name;
  const char* text;
};

const Idiom kStarts[] = {
    {"plain", "@ --staged"},
    {"exec", "exec @ --staged"},
    {"exec with a name", "exec -a lint @ --staged"},
    {"a function only where the program is missing",
     "if ! command -v @ >/dev/null 2>&1; then @() { :; }; fi\n@ --staged"},
    {"a function defined after the call", "@ --staged\n@() { :; }"},
    {"a function after &&", "test -n \"$CI\" && @() { :; }\n@ --staged"},
    {"a function in a pipeline", "@() { :; } | cat\n@ --staged"},
    {"a function the hook unsets", "@() { :; }\nunset -f @\n@ --staged"},
    {"a function that calls the program", "@() { command @ \"$@\"; }\n@ --staged"},
    {"arithmetic", "n=$(( $(@ --staged) + 0 ))"},
    {"a substitution", "out=$(@ --staged) || exit 1"},
    {"backquotes", "out=`@ --staged`"},
    {"if", "if @ --staged; then :; else exit 1; fi"},
    {"until", "until @ --check; do sleep 1; done"},
    {"or a group", "@ --staged || { echo 'lint failed' >&2; exit 1; }"},
    {"negated", "! @ --staged"},
    {"timed", "time @ --staged"},
    {"xargs", "git diff --cached --name-only | xargs @"},
    {"xargs -0 -r", "git diff --cached --name-only -z | xargs -0 -r @ --"},
    {"env", "env LINT=1 @ --staged"},
    {"an assignment before it", "LINT=1 @ --staged"},
    {"command", "command @ --staged"},
    {"nice", "nice -n 10 @ --staged"},
    {"timeout", "timeout 60 @ --staged"},
    {"sh -c", "sh -c '@ --staged'"},
    {"bash -c", "bash -c \"@ --staged\""},
    {"eval", "eval '@ --staged'"},
    {"trap", "trap '@ --cleanup' EXIT"},
    {"a function called later", "run_lint() { @ --staged; }\nrun_lint"},
    {"main", "main() {\n  @ --staged \"$@\"\n}\nmain \"$@\""},
    {"function keyword", "function lint {\n  @ --staged\n}\nlint"},
    {"for over a substitution", "for f in $(git diff --cached --name-only); do @ \"$f\"; done"},
    {"while over a process substitution", "while read -r f; do @ \"$f\"; done < <(git diff --cached --name-only)"},
    {"a piped loop", "git diff --cached --name-only | while read -r f; do @ \"$f\" || exit 1; done"},
    {"case", "case \"$1\" in\n  *) @ --staged ;;\nesac"},
    {"a subshell", "( cd sub && @ --staged )"},
    {"a group into a pipe", "{ @ --staged; } 2>&1 | tee /tmp/log"},
    {"background", "@ --staged &\nwait $!"},
    {"a test first", "[ -x \"$(command -v @)\" ] && @ --staged"},
    {"[[ ]]", "if [[ -n \"$(@ --staged)\" ]]; then exit 1; fi"},
    {"a default value", ": \"${LINT_CONFIG:=$(@ --print-config)}\""},
    {"an array", "files=( $(@ --list) )"},
    {"find -exec", "find . -name '*.kv' -exec @ {} +"},
    {"a here-document's substitution", "cat <<EOF\n$(@ --staged)\nEOF"},
    {"in a string", "echo \"result: $(@ --staged)\""},
    {"a here-document run by a shell", "sh <<'EOF'\n@ --staged\nEOF"},
    {"source of a here-document", ". /dev/stdin <<'EOF'\n@ --staged\nEOF"},
    {"coproc", "coproc @ --staged"},
    {"line continuation", "@ \\\n  --staged"},
};

// Texts that name the program without starting it.
const Idiom kNamesOnly[] = {
    {"a comment", "# @ --staged\nexit 0"},
    {"an argument", "echo \"@ --staged\"; grep -q @ /dev/null"},
    {"a lookup", "command -v @ >/dev/null 2>&1 || exit 0"},
    {"a quoted here-document", "cat <<'EOF'\n@ --staged\nEOF"},
    {"a substitution in single quotes", "printf '%s\\n' '$(@ --staged)'"},
};

TEST(HookReading, TheHookReaderAndTheCommandCheckFindTheSameProgramsStarted) {
  for (const Idiom& i : kStarts) {
    SCOPED_TRACE(i.name);
    const ProgramReach r = ReachOfHook("#!/bin/sh\n" + With(i.text, "kvlint") + "\n");
    EXPECT_EQ(r.unseen, "kvlint");
    const auto risk = system::AssessPOSIXCommandRisk(With(i.text, "shutdown"), false);
    EXPECT_EQ(risk.Reason, "system shutdown/reboot");
  }
  for (const Idiom& i : kNamesOnly) {
    SCOPED_TRACE(i.name);
    const ProgramReach r = ReachOfHook("#!/bin/sh\n" + With(i.text, "kvlint") + "\n");
    EXPECT_EQ(r.unseen, "");
    EXPECT_FALSE(system::AssessPOSIXCommandRisk(With(i.text, "shutdown"), true).Dangerous);
  }
}

// A function the hook surely defines before the call is what runs, not the program: the
// ordinary hook with helpers of its own is seen through.
TEST(HookReading, AFunctionSurelyDefinedIsWhatACallRuns) {
  const char* cases[] = {
      "kvlint() { git diff --cached --check; }\nkvlint --staged",
      "main() { kvlint; }\nkvlint() { git diff --check; }\nmain \"$@\"",
      "cleanup() { rm -f \"$tmp\"; }\ntrap cleanup EXIT\ntmp=$(mktemp)",
      "set -e\nlog() { printf '%s\\n' \"$*\" >&2; }\nlog start\ngit secrets --pre_commit_hook -- \"$@\"",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReachOfHook(std::string("#!/bin/sh\n") + text + "\n").unseen, "");
  }
  // Called before its definition from a function that runs first: the program runs.
  EXPECT_EQ(ReachOfHook("#!/bin/sh\nmain() { kvlint; }\nmain\nkvlint() { :; }\n").unseen, "kvlint");
}

// What a refusal says the hook starts is what it starts: the program, never a keyword, an
// option or a reading error of another tokenizer.
TEST(HookReading, TheRefusalNamesWhatTheHookStarts) {
  const struct {
    std::string text;
    std::string unseen;
  } cases[] = {
      {"#!/bin/sh\nfunction check {\n  kvlint --staged\n}\ncheck\n", "kvlint"},
      {"#!/usr/bin/env python3\nimport subprocess\nsubprocess.run(['kvlint'])\n", "python3"},
      {"#!/usr/bin/perl -w\nsystem('kvlint');\n", "/usr/bin/perl"},
      {std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "a compiled program"},
      {"#!/bin/sh\nexec -a lint kvlint\n", "kvlint"},
      {"#!/bin/sh\necho '`kvlint` not found' >&2\nrun-it\n", "run-it"},
      {"#!/bin/sh\nx=\"$(kvlint\n", "commands this tool cannot read (unexpected end of input)"},
      {"#!/bin/sh\nfor h in \"$(dirname \"$0\")\"/pre-commit.d/*; do \"$h\" \"$@\"; done\n", "\"$h\""},
      {"#!/bin/sh\n. \"$(dirname \"$0\")/lib.sh\"\n", ". \"$(dirname \\\"$0\\\")/lib.sh\""},
      {"#!/bin/sh\neval \"$(git config hooks.cmd)\"\n", "eval \"$(git config hooks.cmd)\""},
      {"#!/bin/bash\nsh -c \"$LINT\"\n", "sh \"$LINT\""},
      {"#!/bin/sh\ngit diff --name-only | xargs git config\n", "xargs git config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReachOfHook(c.text).unseen, c.unseen);
  }
}

// pre-commit's configuration is the path the shell hands it: "~/", "~user/" and "$HOME/" at a
// word's start are the home; a quoted "~" or one after "=" stays as written (and is then a
// path in the folder); a home the hook may set itself is known only as it runs.
TEST(HookReading, PreCommitsConfigurationIsThePathTheShellHandsOver) {
  const std::string home = base::CurrentEnv()->Get("HOME").value_or("");
  ASSERT_FALSE(home.empty());
  const struct {
    std::string line;
    std::optional<std::string> config;
    std::string unseen;
  } cases[] = {
      {"exec pre-commit run --config ~/.config/pre-commit/global.yaml", home + "/.config/pre-commit/global.yaml", ""},
      {"pre-commit run -c \"$HOME/hooks.yaml\"", home + "/hooks.yaml", ""},
      {"pre-commit run -c ${HOME}/hooks.yaml", home + "/hooks.yaml", ""},
      {"pre-commit run -c ~root/hooks.yaml", "/root/hooks.yaml", ""},
      {"pre-commit run -c ~no-such-user-here/h.yaml", "~no-such-user-here/h.yaml", ""},
      {"pre-commit run -c '~/hooks.yaml'", "~/hooks.yaml", ""},
      {"pre-commit run --config=~/hooks.yaml", "~/hooks.yaml", ""},
      {"pre-commit run", ".pre-commit-config.yaml", ""},
      {"HOME=/srv/x\npre-commit run -c \"$HOME/hooks.yaml\"", std::nullopt, "pre-commit -c \"$HOME/hooks.yaml\""},
      {"pre-commit run -c \"$CFG\"", std::nullopt, "pre-commit -c \"$CFG\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramReach r = ReachOfHook("#!/bin/sh\n" + c.line + "\n");
    EXPECT_EQ(r.unseen, c.unseen);
    if (c.unseen.empty()) {
      EXPECT_EQ(r.precommit_config, c.config);
    }
  }
}

}  // namespace
}  // namespace kelvanto::tools::repo
