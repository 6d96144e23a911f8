/*
 * Tests the DSML functions and UnescapeHTML, mostly through tables of input and expected output.
 * Small builders put together tags, parameters and invocations, so a case shows just the part that
 * differs, such as the bars or the closing word. Calls are compared by name and by compact JSON of
 * their arguments; their IDs have a test of their own, which passes in a stepping clock to make
 * the time part predictable.
 */
#include "models/markup.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/regex.h"
#include "models/markup_html.h"

namespace kelvanto::models {
namespace {

using base::DumpJson;

// Tag builders; `bars` is written on both sides of "DSML" unless given separately.
std::string Open(std::string_view name = "function_calls", std::string_view l = "|", std::string_view r = "|") {
  return fmt::format("<{}DSML{}{}>", l, r, name);
}
std::string Close(std::string_view name = "function_calls", std::string_view l = "|", std::string_view r = "|") {
  return fmt::format("</{}DSML{}{}>", l, r, name);
}
// The extra text goes in directly after the quoted name, so it brings its own leading blank, as in
// " string=\"false\"". Nothing is escaped here: a case that wants character references writes them
// itself.
std::string Param(std::string_view name, std::string_view value, std::string_view extra = "") {
  return fmt::format("<|DSML|parameter name=\"{}\"{}>{}</|DSML|parameter>", name, extra, value);
}
std::string Invoke(std::string_view name, std::string_view body) {
  return fmt::format("<|DSML|invoke name=\"{}\">{}</|DSML|invoke>", name, body);
}

// A clock that moves on by one nanosecond every time it is read.
class SteppingClock : public base::Clock {
 public:
  explicit SteppingClock(int64_t start_ns) : next_(start_ns) {}
  base::SysTime Now() const override {
    // The post-increment makes the first reading equal to start_ns. The identifier test expects
    // readings one nanosecond apart, so it relies on base::SysTime keeping single nanoseconds
    // through this cast.
    return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(next_++)));
  }

 private:
  // Mutable because Now() is const in the interface, yet every reading has to move the clock on.
  mutable int64_t next_;
};

// Arguments are compared as text, so the order of keys counts: {"path":"a.txt","limit":"10"} also
// checks that parameters stay in the order in which they were written.
struct WantCall {
  std::string name;
  std::string params;  // compact JSON
};

void ExpectCalls(const std::vector<ToolCall>& got, const std::vector<WantCall>& want, const std::string& label) {
  // A failed ASSERT returns from this helper only and the calling test goes on. It has to come
  // before the loop, which indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << label << " call " << i;
    EXPECT_EQ(DumpJson(got[i].Params), want[i].params) << label << " call " << i;
  }
}

TEST(DsmlMarkupTest, TextWithoutTheMarkerComesBackUnchanged) {
  // The blanks at the ends matter: text without the marker skips trimming too. The third text
  // holds a tag in lower case, which the case-sensitive search for "DSML" does not count as the
  // marker.
  const std::string texts[] = {"", "  plain answer \n", "  <|dsml|function_calls> lower case \t",
                               " 中文回答，没有工具调用 "};
  for (const std::string& text : texts) {
    EXPECT_FALSE(ContainsDsmlMarkup(text)) << text;
    EXPECT_EQ(stripDsmlBlocks(text), text);
    DsmlCalls parsed = parseDeepSeekCalls(text);
    EXPECT_EQ(parsed.text, text);
    EXPECT_TRUE(parsed.calls.empty());
  }
}

TEST(DsmlMarkupTest, ContainsDsmlMarkupNeedsAnOpeningTag) {
  struct Case {
    std::string text;
    bool want;
  };
  // The rejected cases all contain "DSML" in capitals, so they get past the quick search and it is
  // the pattern that turns them down. This is why the lower-case tag has the word "DSML" in front
  // of it.
  const Case cases[] = {
      {"  DSML is a markup  ", false},
      {"x " + Open(), true},
      {"x " + Open("tool_calls"), true},
      {"unfinished <|DSML|function_calls", true},   // a word boundary at the end of the text
      {"<|DSML|tool_calls name=\"x\">", true},      // a blank may follow the tag name
      {"<|DSML|function_callsX>", false},           // no word boundary
      {"<|||DSML|function_calls>", false},          // three bars
      {"<DSML|function_calls>", false},             // no bar
      {"DSML <|dsml|function_calls>", false},       // matching is case-sensitive
      {"</|DSML|function_calls>", false},           // a closing tag does not open
      {Open("function_calls", "｜", "｜｜"), true},  // full-width bars
      {Open("function_calls", "|｜", "｜"), true},
      {"<|DSML|invoke name=\"x\">", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsDsmlMarkup(c.text), c.want) << c.text;
}

TEST(DsmlMarkupTest, StripRemovesBlocksAndCutsADanglingOpening) {
  const std::string block = Open() + Invoke("f", Param("a", "1")) + Close();
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Only the ends of the result are trimmed, so a block between two blanks leaves both behind. In
  // the case with two closing tags, the block ends at the first one; "2", the second closing tag
  // and "y" stay, because a closing tag alone does not count as a dangling opening.
  const Case cases[] = {
      {"marker without a tag is trimmed", "  about DSML \n", "about DSML"},
      {"complete block", "前文 " + block + " 后文 ", "前文  后文"},
      {"two blocks", block + "a" + block + "b", "ab"},
      {"dangling opening tag drops the rest", "  答案 \n" + Open() + Invoke("f", ""), "答案"},
      {"complete block then a dangling one", "a" + block + "b " + Open("tool_calls") + " c", "ab"},
      {"mixed closing word closes", "x" + Open("function_calls") + Close("tool_calls") + "y", "xy"},
      {"first closing tag ends the block", "x" + Open() + "1" + Close() + "2" + Close() + "y", "x2" + Close() + "y"},
      {"mixed bars", "x" + Open("tool_calls", "|", "｜｜") + "body" + Close("tool_calls", "｜｜", "|") + "y", "xy"},
      {"line breaks inside the block", "x" + Open() + "\n\n" + Close() + "\ny", "x\ny"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripDsmlBlocks(c.text), c.want) << c.name;
}

TEST(DsmlMarkupTest, ParseTakesCallsOutOfCompleteBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_text;
    std::vector<WantCall> calls;
  };
  // The dangling case shows the difference from stripping: parsing keeps the unfinished block and
  // trims just the ends, where stripDsmlBlocks would return "text". An empty name is skipped
  // because the invoke pattern wants at least one character between the quotes; the search then
  // goes on and still finds "g".
  const Case cases[] = {
      {"two invocations, the second without parameters",
       "Answer: " + Open() + "\n" + Invoke("read_file", Param("path", "a.txt") + "\n" + Param("limit", "10")) + "\n" +
           Invoke("list", "") + "\n" + Close() + " done",
       "Answer:  done",
       {{"read_file", R"({"path":"a.txt","limit":"10"})"}, {"list", "{}"}}},
      {"mixed bars and closing word",
       Open("function_calls", "|", "｜｜") + Invoke("f", Param("k", "v")) + Close("tool_calls", "｜", "｜"),
       "",
       {{"f", R"({"k":"v"})"}}},
      {"full-width bars inside the block",
       Open() + "<｜DSML｜invoke name=\"f\"><｜｜DSML｜parameter name=\"k\">v</｜DSML｜parameter></｜DSML｜invoke>" +
           Close(),
       "",
       {{"f", R"({"k":"v"})"}}},
      {"parameter with a further attribute", Open() + Invoke("f", Param("n", "3", " string=\"false\"")) + Close(),
       "",
       {{"f", R"({"n":"3"})"}}},
      {"character references decoded in names and values, not in keys",
       Open() + Invoke(" a&amp;b ", Param(" x&amp;y ", "  &lt;b&gt;  ")) + Close(),
       "",
       {{"a&b", R"({" x&amp;y ":"<b>"})"}}},
      {"values stay texts and are trimmed",
       Open() + Invoke("f", Param("n", " 42 ") + Param("flag", "true") + Param("obj", "\n{\"a\": 1}\n")) + Close(),
       "",
       {{"f", R"({"n":"42","flag":"true","obj":"{\"a\": 1}"})"}}},
      {"a repeated parameter keeps the last value",
       Open() + Invoke("f", Param("p", "first") + Param("p", "second")) + Close(),
       "",
       {{"f", R"({"p":"second"})"}}},
      {"two blocks in document order", "甲" + Open() + Invoke("one", "") + Close() + "乙" + Open("tool_calls") +
                                           Invoke("two", "") + Invoke("three", "") + Close("tool_calls") + "丙",
       "甲乙丙",
       {{"one", "{}"}, {"two", "{}"}, {"three", "{}"}}},
      {"block without invocations is removed", "a " + Open() + "no calls here" + Close() + " b", "a  b", {}},
      {"dangling opening tag stays", "  text " + Open() + Invoke("f", Param("k", "v")) + "  ",
       "text " + Open() + Invoke("f", Param("k", "v")),
       {}},
      {"invocation outside a block is not a call", Invoke("f", "") + " DSML", Invoke("f", "") + " DSML", {}},
      {"invocation without a name is skipped",
       Open() + "<|DSML|invoke name=\"\"></|DSML|invoke>" + Invoke("g", "") + Close(),
       "",
       {{"g", "{}"}}},
  };
  for (const Case& c : cases) {
    // This overload reads the system clock, so the IDs differ from run to run and the table leaves
    // them out.
    DsmlCalls got = parseDeepSeekCalls(c.text);
    EXPECT_EQ(got.text, c.want_text) << c.name;
    ExpectCalls(got.calls, c.calls, c.name);
  }
}

TEST(DsmlMarkupTest, CallIdentifiersCarryTimeAndOrdinal) {
  // Written in hexadecimal because the ID prints the time that way: the three readings end in 00,
  // 01 and 02.
  SteppingClock clock(0x1a2b3c4d5e6f00);
  std::string text = Open() + Invoke("a", "") + Invoke("b", "") + Close() + Open() + Invoke("c", "") + Close();
  DsmlCalls got = parseDeepSeekCalls(text, clock);
  ASSERT_EQ(got.calls.size(), 3u);
  // The clock is read anew for every call; the ordinal runs across blocks.
  EXPECT_EQ(got.calls[0].ID, "dsml-1a2b3c4d5e6f00-1");
  EXPECT_EQ(got.calls[1].ID, "dsml-1a2b3c4d5e6f01-2");
  EXPECT_EQ(got.calls[2].ID, "dsml-1a2b3c4d5e6f02-3");

  // The real clock gives the same shape.
  DsmlCalls real = parseDeepSeekCalls(text);
  ASSERT_EQ(real.calls.size(), 3u);
  // With the real clock only the form of the time part can be checked, while the ordinal of the
  // last of three calls is known to be 3.
  base::Regex shape = base::Regex::MustCompile("^dsml-[0-9a-f]+-3$");
  EXPECT_TRUE(shape.Match(real.calls[2].ID)) << real.calls[2].ID;
}

TEST(UnescapeHTMLTest, DecodesCharacterReferences) {
  struct Case {
    std::string in;
    std::string want;
  };
  // For "&notit;" the lookup of "notit;" fails, then shorter beginnings are tried: "notit", "noti"
  // and "not", which hits, so "it;" stays as plain text. "&copy2024" starts at six characters and
  // gets from "copy20" down to "copy". A "&" that starts no reference is copied alone and reading
  // goes on right behind it, which is how "&&lt;&" becomes "&<&". The number with fourteen nines
  // stops growing at 0x110000 and so ends as U+FFFD instead of wrapping round to some other
  // character.
  const Case cases[] = {
      {"no references 中文", "no references 中文"},
      {"&lt;b&gt;", "<b>"},
      {"a&amp;b &quot;q&quot; &apos;s&#39;", "a&b \"q\" 's'"},
      {"&#60;&#x3C;&#X3c;&#x3c", "<<<<"},
      {"&#20013;&#x6587;", "中文"},
      {"&amp &lt3", "& <3"},             // legacy names without ";"
      {"&notit; &copy2024", "¬it; ©2024"},  // the longest legacy name that starts the text
      {"&unknown; & &; &# &#x; &#;", "&unknown; & &; &# &#x; &#;"},
      {"&&lt;&", "&<&"},
      {"&#128;&#x9F;", "\u20AC\u0178"},  // Windows-1252 range
      {"&#0;&#xD800;&#x110000;&#99999999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&nbsp;", "\u00A0"},
      {"&AMP;&Amp;", "&&Amp;"},  // names are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvanto::models
