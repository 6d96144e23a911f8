// The strict command check reads shell, and finds a program wherever a line starts it; texts
// that only name it start nothing. The user's hooks are never read as shell: the same texts,
// as hooks, are unseen, whether they start the program or only name it.
#include <string>

#include <gtest/gtest.h>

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

// "@" stands for the program: kvlint in a hook (a program of the user's, which may read any
// setting), shutdown for the command check (which it refuses wherever it runs).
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

TEST(HookReading, TheCommandCheckFindsTheProgramAndTheSameTextsAsHooksAreUnseen) {
  for (const Idiom& i : kStarts) {
    SCOPED_TRACE(i.name);
    const ProgramReach r = ReachOfHook("#!/bin/sh\n" + With(i.text, "kvlint") + "\n");
    EXPECT_EQ(r.unseen, "not a hook this tool recognises");
    const auto risk = system::AssessPOSIXCommandRisk(With(i.text, "shutdown"), false);
    EXPECT_EQ(risk.Reason, "system shutdown/reboot");
  }
  for (const Idiom& i : kNamesOnly) {
    SCOPED_TRACE(i.name);
    const ProgramReach r = ReachOfHook("#!/bin/sh\n" + With(i.text, "kvlint") + "\n");
    EXPECT_EQ(r.unseen, "not a hook this tool recognises");
    EXPECT_FALSE(system::AssessPOSIXCommandRisk(With(i.text, "shutdown"), true).Dangerous);
  }
  // Whatever the language, and whether or not a shell could read it.
  for (const std::string text : {
           std::string("#!/usr/bin/env python3\nimport subprocess\nsubprocess.run(['kvlint'])\n"),
           std::string("#!/usr/bin/perl -w\nsystem('kvlint');\n"),
           std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10),
           std::string("#!/bin/sh\nx=\"$(kvlint\n"),
       }) {
    EXPECT_EQ(ReachOfHook(text).unseen, "not a hook this tool recognises");
  }
}

}  // namespace
}  // namespace kelvanto::tools::repo
