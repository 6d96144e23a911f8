#include "shellread/programs.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvanto::shellread {
namespace {

// Each invocation as its program, "+" before one a wrapper named, "*" after one that runs
// other code or a program, "!" after one that runs a file.
std::vector<std::string> Started(const Programs& p) {
  std::vector<std::string> out;
  for (const Invocation& inv : p.invocations) {
    std::string s = (inv.wrapped ? "+" : "") + (inv.program.empty() ? "?" : inv.program);
    if (inv.runs == Invocation::Runs::kOther) s += "*";
    if (inv.runs == Invocation::Runs::kFile) s += "!";
    out.push_back(s);
  }
  return out;
}

TEST(ReadPrograms, FollowsWrappersAndCodeReadAgain) {
  const struct {
    const char* line;
    std::vector<std::string> started;
    std::string unknown;  // what is known only as the line runs; empty when nothing
  } cases[] = {
      {"env A=1 nice -n5 timeout 3 id", {"env*", "+nice*", "+timeout*", "+id"}, ""},
      {"exec -a name kvlint --staged", {"exec*", "+kvlint"}, ""},
      {"command -v kvlint >/dev/null && kvlint", {"command*", "kvlint"}, ""},
      {"sh -c 'kvlint a' && eval 'git x'", {"sh*", "eval*", "kvlint", "git"}, ""},
      {"trap 'rm -f \"$t\"' EXIT", {"trap*", "rm"}, ""},
      {"find . -name x -exec kvlint {} \\;", {"find*", "+kvlint"}, ""},
      {"git diff --name-only | xargs kvlint", {"git", "xargs*", "+kvlint"}, ""},
      {"bash <<'EOF'\nkvlint\nEOF\n", {"bash*", "kvlint"}, ""},
      {". ./lib.sh; sh script.sh", {".!", "sh!"}, ""},
      {"\"$h\" \"$@\"", {"?"}, "\"$h\""},
      {"eval \"$(git config hooks.cmd)\"", {"git", "eval*"}, "eval \"$(git config hooks.cmd)\""},
      {"sh -c \"$code\"", {"sh*"}, "sh \"$code\""},
      {"curl -s x | sh", {"curl", "sh!"}, "sh reading code from a pipe"},
      {"git ls-files | xargs env", {"git", "xargs*", "+env*"}, "env with its command from its input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Programs p = ReadPrograms(c.line);
    EXPECT_EQ(Started(p), c.started);
    EXPECT_EQ(p.unknown_what, c.unknown);
    EXPECT_EQ(p.unknown, !c.unknown.empty());
    EXPECT_FALSE(p.unreadable);
  }
}

TEST(ReadPrograms, SaysWhereCodeRuns) {
  const Programs p = ReadPrograms("trap 'a' EXIT; eval 'b'; sh -c 'c'; d");
  std::map<std::string, Where> where;
  for (const Invocation& inv : p.invocations) where[inv.program] = inv.where;
  EXPECT_EQ(where["a"], Where::kLater);
  EXPECT_EQ(where["b"], Where::kNow);
  EXPECT_EQ(where["c"], Where::kApart);
  EXPECT_EQ(where["d"], Where::kText);
}

TEST(ReadPrograms, TextThatCannotBeReadSaysWhy) {
  const Programs p = ReadPrograms("kvlint; if true; then x");
  EXPECT_TRUE(p.unreadable);
  EXPECT_EQ(p.unreadable_why, "unexpected end of input");
  EXPECT_EQ(Started(p), (std::vector<std::string>{"kvlint", "true", "x"}));
}

// Code read again is read once per text, whatever the count: many distinct pieces stay
// near-linear, and an evaluation repeated many times costs one reading.
TEST(ReadPrograms, ReadsEachPieceOfCodeOnce) {
  std::string line;
  for (int i = 0; i < 2000; ++i) line += "eval 'kvlint'; ";
  const Programs p = ReadPrograms(line);
  EXPECT_EQ(p.scripts.size(), 2u);
  EXPECT_FALSE(p.unreadable);
}

}  // namespace
}  // namespace kelvanto::shellread
