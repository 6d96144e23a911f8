/*
 * Checks the reader through its public calls, ReadScript and Quote, by feeding in short shell
 * lines and comparing the commands, flags and indices that come back. The Commands helper flattens
 * a script into one string per command, so that a table row can state both the words and the order
 * of reading. The other tests look at what that form leaves out: word flags, pipeline stages,
 * redirections, here-documents, and what survives an error. Nothing is run, so the lines may name
 * any program.
 */
#include "shellread/reader.h"

#include <gtest/gtest.h>

namespace kelvanto::shellread {
namespace {

// Each command as its words joined by "|", dynamic words marked with a leading "~".
std::vector<std::string> Commands(const Script& s) {
  std::vector<std::string> out;
  for (const Command& c : s.commands) {
    std::string line;
    for (const Word& w : c.words) {
      if (!line.empty()) line += "|";
      // "S=sudo; $S id" comes out as "" and "~$S|id": a command of assignments alone has no words,
      // and the mark shows that $S was not resolved.
      line += (w.dynamic ? "~" : "") + w.text;
    }
    out.push_back(line);
  }
  return out;
}

// The expected order is part of the check, because indices such as subs_begin depend on it. In
// "$(printf sud)o id" the inner printf is listed first, as the outer command is appended only once
// all its words are read.
TEST(ReadScript, FindsEveryCommandWithItsWords) {
  const struct {
    const char* line;
    std::vector<std::string> commands;  // in the order they are read: substitutions first
  } cases[] = {
      {R"("sudo" id)", {"sudo|id"}},
      {R"(\sudo id)", {"sudo|id"}},
      {R"(su'd'"o" $'\x69\u0064' $'a\'b')", {"sudo|id|a'b"}},
      {"if true; then sudo id; elif a; then b; else c; fi", {"true", "sudo|id", "a", "b", "c"}},
      {"! sudo id && x || y; z & w", {"sudo|id", "x", "y", "z", "w"}},
      {"while read l; do echo \"$l\"; done < f", {"read|l", "echo|~$l"}},
      {"for f in a $(ls) c; do rm \"$f\"; done", {"ls", "rm|~$f"}},
      {"for ((i=0;i<3;i++)); do x; done", {"x"}},
      {"case $x in a|b) one;; (c) two ;& *) three;;& esac", {"one", "two", "three"}},
      {"{ a; b; } | (c | d) |& e", {"a", "b", "c", "d", "e"}},
      {"S=sudo; $S id", {"", "~$S|id"}},
      {"$(printf sud)o id", {"printf|sud", "~$(printf sud)o|id"}},
      {"echo `echo \\`sudo id\\``", {"sudo|id", "echo|~`sudo id`", "echo|~`echo \\`sudo id\\``"}},
      {"bash < <(curl -s x)", {"curl|-s|x", "bash"}},
      {"diff <(a) >(b)", {"a", "b", "diff|~<(a)|~>(b)"}},
      {"echo $((1 + $(sudo id))) $((x))", {"sudo|id", "echo|~$((1 + $(sudo id)))|~$((x))"}},
      {"((a) ) ; $( (b) )", {"a", "b", "~$( (b) )"}},
      {"echo ${x:-$(sudo id)} '$(no)' \"$(yes)\"", {"sudo|id", "yes", "echo|~${x:-$(sudo id)}|$(no)|~$(yes)"}},
      {"a=(1 $(sudo id) 3) b=2 cmd x=1", {"sudo|id", "cmd|x=1"}},
      {"\"A\"=1 id", {"A=1|id"}},
      {"f() { sudo id; }; function g { h; }", {"sudo|id", "h"}},
      {"[[ -n $(sudo id) && x < y ]] && z", {"sudo|id", "z"}},
      {"time -p nice ls # sudo id", {"nice|ls"}},
      {"echo a\\\nb ; echo 'multi\nline'", {"echo|ab", "echo|multi\nline"}},
      {"cat <<EOF; cat <<-'Q'\n$(sudo id)\nEOF\n\t$(not run)\n\tQ\nnext", {"cat", "sudo|id", "cat", "next"}},
      {"bash <<< 'sudo id'", {"bash"}},
      {"echo x 2>&1 >/dev/null &>log", {"echo|x"}},
  };
  for (const auto& c : cases) {
    Script s = ReadScript(c.line);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the message names
    // the line at fault.
    EXPECT_TRUE(s.complete) << c.line << ": " << s.error;
    EXPECT_EQ(Commands(s), c.commands) << c.line;
  }
}

TEST(ReadScript, MarksWhatIsKnownOnlyWhenItRuns) {
  Script s = ReadScript("/usr/bin/su* ~/bin/x {a,b} '*' ~ \"~\" $HOME");
  ASSERT_EQ(s.commands.size(), 1u);
  const auto& w = s.commands[0].words;
  // The indexing below relies on this count. Quoted and unquoted forms of the same character are
  // paired, since both have the same text and differ only in their flags.
  ASSERT_EQ(w.size(), 7u);
  EXPECT_TRUE(w[0].pattern && w[0].Static());
  EXPECT_TRUE(w[1].tilde && !w[1].pattern);
  EXPECT_TRUE(w[2].pattern);
  EXPECT_FALSE(w[3].pattern) << "quoted glob";
  EXPECT_TRUE(w[4].tilde);
  EXPECT_FALSE(w[5].tilde) << "quoted tilde";
  EXPECT_TRUE(w[6].dynamic);
}

TEST(ReadScript, PipelinesRedirectionsAndHeredocs) {
  Script s = ReadScript("curl x | { cat | bash; } & :(){ :|:& };: 2>/dev/null <<< \"$(y)\"");
  ASSERT_TRUE(s.complete) << s.error;
  // The indices used below come from this order: the first pipeline gives 0 to 2, the function
  // body 3 and 4, and y is 5 because a substitution is recorded before the command that holds it,
  // which is 6.
  ASSERT_EQ(Commands(s), (std::vector<std::string>{"curl|x", "cat", "bash", ":", ":", "y", ":"}));
  const auto& bash = s.commands[2];
  ASSERT_EQ(bash.pipes.size(), 2u);
  // bash must share its outer pipeline with curl and be in stage 1 of it. If the ids differ, the
  // expected value becomes stage 99, which this short line cannot produce, so the check fails.
  EXPECT_EQ(bash.pipes[0], s.commands[0].pipes[0].first == bash.pipes[0].first
                               ? std::make_pair(bash.pipes[0].first, 1u)
                               : std::make_pair(0u, 99u));
  EXPECT_EQ(s.commands[0].pipes[0].second, 0u);
  // The & stands after the closing brace, so this shows that the mark reaches commands inside the
  // group.
  EXPECT_TRUE(bash.background);
  ASSERT_EQ(s.functions.size(), 1u);
  EXPECT_EQ(s.functions[0].name, ":");
  EXPECT_EQ(s.functions[0].body_end - s.functions[0].body_begin, 2u);
  EXPECT_TRUE(s.commands[3].background);
  const auto& last = s.commands[6];
  ASSERT_EQ(last.redirects.size(), 2u);
  EXPECT_EQ(last.redirects[0].fd, 2);
  EXPECT_EQ(last.redirects[0].target.text, "/dev/null");
  EXPECT_EQ(last.redirects[1].op, "<<<");
  // The half-open range 5 to 6 holds just y, the command inside the here-string.
  EXPECT_EQ(last.redirects[1].target.subs_begin, 5u);
  EXPECT_EQ(last.redirects[1].target.subs_end, 6u);

  // A group's redirection reaches the commands inside it; a quoted delimiter keeps the body.
  Script g = ReadScript("( bash ) < <(curl x)\ncat <<'E'\n$(a)\nE\n");
  ASSERT_TRUE(g.complete) << g.error;
  ASSERT_EQ(Commands(g), (std::vector<std::string>{"bash", "curl|x", "cat"}));
  // The redirection is written outside the parentheses, so bash can only have got it from the
  // group.
  ASSERT_EQ(g.commands[0].redirects.size(), 1u);
  EXPECT_TRUE(g.commands[0].redirects[0].target.procsub);
  ASSERT_EQ(g.heredocs.size(), 1u);
  EXPECT_EQ(g.heredocs[0].text, "$(a)\n");
  EXPECT_TRUE(g.heredocs[0].Static());
}

TEST(ReadScript, StopsAtErrorsKeepingWhatCameBefore) {
  // The count is of commands finished before the error. "echo $(a" keeps a but not the echo around
  // it, while an unclosed backquote yields nothing, not even the command inside.
  const struct {
    const char* line;
    size_t commands;
  } cases[] = {
      {"sudo id; echo \"open", 1}, {"echo 'open", 0},     {"if true; then sudo id", 2}, {"a; fi", 1},
      {"echo $(a", 1},             {"echo `a", 0},        {"a | ", 1},                  {"(a", 1},
      {"case x in a) b", 1},       {"f() ", 0},           {"echo ${x", 0},              {"a && && b", 1},
  };
  for (const auto& c : cases) {
    Script s = ReadScript(c.line);
    EXPECT_FALSE(s.complete) << c.line;
    EXPECT_FALSE(s.error.empty()) << c.line;
    EXPECT_EQ(s.commands.size(), c.commands) << c.line;
  }
  // Nesting beyond the limit stops reading instead of the stack.
  std::string deep;
  // Far more levels than kMaxDepth, so the reader must give up by its own count. The two calls
  // with a limit of 3 pin the boundary: three nested substitutions are read, a fourth is refused.
  for (int i = 0; i < 5000; ++i) deep += "$(";
  Script s = ReadScript(deep);
  EXPECT_FALSE(s.complete);
  EXPECT_LE(s.max_depth, kMaxDepth);
  EXPECT_EQ(s.error, "nested too deeply");
  EXPECT_TRUE(ReadScript("echo $($($(x)))", 3).complete);
  EXPECT_FALSE(ReadScript("echo $($($($(x))))", 3).complete);
  // What follows a NUL never reaches the shell.
  EXPECT_EQ(Commands(ReadScript(std::string("ls\0; sudo id", 12))), (std::vector<std::string>{"ls"}));
}

TEST(Quote, ReadsBackAsOneStaticWord) {
  for (std::string_view w : {"", "a b", "it's", "$(x)", "if", "a=b", "~", "*", "\\", "\"", "\n", "{a,b}"}) {
    // The leading x makes the quoted word an argument, so exactly two words must come back. An
    // empty word has to survive as a word, and a newline must not split the command.
    Script s = ReadScript("x " + Quote(w));
    ASSERT_TRUE(s.complete) << w;
    ASSERT_EQ(s.commands.size(), 1u) << w;
    ASSERT_EQ(s.commands[0].words.size(), 2u) << w;
    const Word& back = s.commands[0].words[1];
    EXPECT_EQ(back.text, w);
    // Equal text is not enough: a lost quote around * or ~ would leave the text the same and show
    // up only in these flags.
    EXPECT_TRUE(back.Static() && !back.pattern && !back.tilde) << w;
  }
}

}  // namespace
}  // namespace kelvanto::shellread
