/*
 * Exercises SseParser and LineSplitter with hand-written tables, random bytes and streams cut at
 * chosen points. Most parser tests go through Parse, which feeds the pieces in order, calls Finish
 * and returns the dispatched events with the final status. The property checked throughout is that
 * piece boundaries do not change the result, so the same stream is run under many splits and
 * compared. Tests that need to go on after an error drive a parser directly, since Parse stops at
 * the first one.
 */
#include "httpclient/sse.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kelvanto::httpclient {
namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

// On failure, events still holds what was dispatched before the error, so a test can check both.
struct Collected {
  std::vector<SseEvent> events;
  Status status = Ok();
};

// Feeds the pieces in order, then ends the stream.
Collected Parse(const std::vector<std::string_view>& pieces, size_t max_line = kDefaultMaxLineBytes) {
  // A fresh parser for each call: no id, retry time or failure carries over from one stream to the
  // next.
  SseParser parser(max_line);
  Collected out;
  auto on_event = [&](const SseEvent& e) -> Status {
    out.events.push_back(e);
    return Ok();
  };
  for (auto piece : pieces) {
    out.status = parser.Feed(piece, on_event);
    // Later pieces are not fed and Finish is not called, so status keeps the first error.
    if (!out.status) return out;
  }
  out.status = parser.Finish(on_event);
  return out;
}

Collected ParseWhole(std::string_view s, size_t max_line = kDefaultMaxLineBytes) { return Parse({s}, max_line); }

// The defaults, an empty id and no retry, are what an event carries before its stream has set
// either.
SseEvent Ev(std::string type, std::string data, std::string id = {}, std::optional<milliseconds> retry = {}) {
  return SseEvent{std::move(type), std::move(data), std::move(id), retry};
}

// Works byte by byte, which is sound for UTF-8: '\n' is never part of a multi-byte character. With
// "\r\n", "a\n\n" becomes "a\r\n\r\n".
std::string WithLineEnds(std::string_view s, std::string_view eol) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(SseParserTest, SameEventsWhereverTheStreamIsSplit) {
  const std::string base =
      ": keep-alive\n"
      "event: delta\n"
      "data: 你好，世界\n"
      "data:第二行🙂\n"
      "id: 7\n"
      "\n"
      "retry: 1500\n"
      "data: {\"text\":\"中文\"}\n"
      "\n"
      "data: [DONE]\n"
      "\n";
  // The two data lines of the first event are joined by '\n'. The id 7 and the 1500 ms retry stay
  // in force for later events, while the type goes back to "message" after each dispatch.
  const std::vector<SseEvent> want = {
      Ev("delta", "你好，世界\n第二行🙂", "7"),
      Ev("message", "{\"text\":\"中文\"}", "7", milliseconds(1500)),
      Ev("message", "[DONE]", "7", milliseconds(1500)),
  };
  struct Variant {
    std::string name;
    std::string stream;
  };
  const std::vector<Variant> variants = {
      {"LF", base},
      {"CRLF", WithLineEnds(base, "\r\n")},
      {"CR", WithLineEnds(base, "\r")},
      {"BOM and CRLF", "\xEF\xBB\xBF" + WithLineEnds(base, "\r\n")},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string_view s = v.stream;
    // Every way of cutting the stream into three pieces, empty pieces included: covers a
    // character, a "\r\n" and the byte-order mark split anywhere, also twice.
    for (size_t i = 0; i <= s.size(); ++i) {
      // Starting at i lets the middle piece be empty. A stream of n bytes gives (n+1)(n+2)/2
      // splits, 6 for n = 2, and each is parsed in full, so the cost grows with the cube of the
      // length: keep the base stream short.
      for (size_t j = i; j <= s.size(); ++j) {
        Collected got = Parse({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
        // ASSERT leaves the test at the first bad split instead of reporting thousands of them.
        ASSERT_TRUE(got.status) << got.status.error().text();
        ASSERT_EQ(got.events, want) << "split at " << i << " and " << j;
      }
    }
    // Three pieces give at most two cuts; here even the four bytes of the emoji arrive separately.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(Parse(bytes).events, want) << "byte by byte";
  }
}

TEST(SseParserTest, FieldRules) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<SseEvent> want;
  };
  // Streams holding NUL need the s suffix, as a plain literal would be taken only up to the first
  // NUL. The byte-order mark case closes its literal before "data" because a hex escape would
  // swallow the 'd' and 'a' as further digits. There the second mark becomes part of the field
  // name, so that line is an unknown field and its event has no data.
  const std::vector<Case> cases = {
      {"no space after colon", "data:x\n\n", {Ev("message", "x")}},
      {"only one space removed", "data:  x \n\n", {Ev("message", " x ")}},
      {"field without colon is empty data", "data\n\n", {Ev("message", "")}},
      {"two empty data lines", "data\ndata\n\n", {Ev("message", "\n")}},
      {"event without data is not dispatched and its type is forgotten",
       "event: e\n\ndata: y\n\n",
       {Ev("message", "y")}},
      {"comment and unknown field ignored", ": hi\nfoo: bar\ndata: y\n\n", {Ev("message", "y")}},
      {"field names are case-sensitive", "DATA: y\n\n", {}},
      {"colon inside the value is kept", "data: a:b: c\n\n", {Ev("message", "a:b: c")}},
      {"id carries over and an empty id clears it",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {Ev("message", "a", "1"), Ev("message", "b", "1"), Ev("message", "c", "")}},
      {"id holding NUL is ignored",
       "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {Ev("message", "a", "1"), Ev("message", "b", "1")}},
      {"retry needs digits only",
       "retry: 10x\ndata: a\n\nretry: 20\ndata: b\n\nretry: -5\ndata: c\n\n",
       {Ev("message", "a"), Ev("message", "b", "", milliseconds(20)), Ev("message", "c", "", milliseconds(20))}},
      {"retry too large to hold is ignored", "retry: 99999999999999999999999\ndata: a\n\n", {Ev("message", "a")}},
      {"byte-order mark only at the very start",
       "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\ndata: b\n\n",
       {Ev("message", "b")}},
      {"lone CR ends lines", "data:a\r\rdata:b\r\r", {Ev("message", "a"), Ev("message", "b")}},
      {"blank lines alone dispatch nothing", "\n\n\r\n\r\r", {}},
      {"event cut off at the end is dropped", "data: a\n\ndata: b\n", {Ev("message", "a")}},
      {"unterminated last line is dropped", "data: a\n\ndata: b", {Ev("message", "a")}},
      {"invalid UTF-8 and NUL pass through unchanged",
       "data: \xff\0\xfe\n\n"s,
       {Ev("message", "\xff\0\xfe"s)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Collected got = ParseWhole(tc.stream);
    // Malformed or unknown fields are skipped, not reported: every case in the table must end with
    // a good status.
    ASSERT_TRUE(got.status) << got.status.error().text();
    EXPECT_EQ(got.events, tc.want);
  }
}

TEST(SseParserTest, RandomBytesNeverCrashAndDoNotDependOnPieceSizes) {
  // The fixed seed repeats the same rounds on each run with a given standard library.
  std::mt19937 rng(20240611);
  // Bytes are drawn one at a time, and repeated entries are weights: 5 of the 32 are CR or LF,
  // which makes line ends and blank lines frequent. The suffix keeps the final NUL in the
  // alphabet.
  const std::string alphabet = "data:event:id:retry: \r\n\r\n\n:\xe4\xbd\xa0\xff\0"s;
  for (int round = 0; round < 200; ++round) {
    std::string s(std::uniform_int_distribution<size_t>(0, 400)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    std::vector<std::string_view> pieces;
    // Each piece is 1 to 7 bytes, capped by what is left, so the loop advances every time. The
    // views point into s, which must stay unchanged until both parses are done.
    for (size_t i = 0; i < s.size();) {
      size_t n = std::min(s.size() - i, std::uniform_int_distribution<size_t>(1, 7)(rng));
      pieces.push_back(std::string_view(s).substr(i, n));
      i += n;
    }
    Collected whole = ParseWhole(s, 64);
    Collected split = Parse(pieces, 64);
    ASSERT_EQ(whole.status.has_value(), split.status.has_value()) << "round " << round;
    // When both runs fail, only that agreement is checked, not the events dispatched before the
    // error.
    if (whole.status) {
      EXPECT_EQ(whole.events, split.events) << "round " << round;
    }
  }
}

TEST(SseParserTest, LongLinesAndEventsFailWithoutUnboundedBuffering) {
  // Exactly at the cap is fine.
  Collected at_cap = ParseWhole("data: 0123456789\n\n", 16);
  ASSERT_TRUE(at_cap.status);
  EXPECT_EQ(at_cap.events, std::vector<SseEvent>{Ev("message", "0123456789")});

  // One byte over fails, whether the line comes at once or byte by byte.
  const std::string over = "data: 0123456789A\n\n";
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < over.size(); ++i) bytes.push_back(std::string_view(over).substr(i, 1));
  for (const Collected& got : {ParseWhole(over, 16), Parse(bytes, 16)}) {
    ASSERT_FALSE(got.status);
    EXPECT_TRUE(is(got.status.error(), ErrorKind::kTooLarge));
    EXPECT_EQ(got.status.error().text(), "event stream line exceeds 16 bytes");
    EXPECT_TRUE(got.events.empty());
  }

  // Short data lines that add up past the cap without a blank line.
  Collected many = ParseWhole("data: 01234\ndata: 56789\ndata: abcde\n\n", 16);
  // Each line is 11 bytes, under the cap, so only the event's total can fail: 5 + 1 + 5 + 1 + 5 =
  // 17 bytes with the joining newlines.
  ASSERT_FALSE(many.status);
  EXPECT_EQ(many.status.error().text(), "event stream event exceeds 16 bytes");

  // A failed parser stays failed.
  SseParser parser(16);
  int events = 0;
  auto count = [&](const SseEvent&) -> Status {
    ++events;
    return Ok();
  };
  ASSERT_FALSE(parser.Feed(over, count));
  // A well-formed event is refused too, with the text of the first error.
  Status again = parser.Feed("data: ok\n\n", count);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "event stream line exceeds 16 bytes");
  EXPECT_FALSE(parser.Finish(count));
  EXPECT_EQ(events, 0);
}

TEST(SseParserTest, CallbackErrorStopsTheStream) {
  SseParser parser;
  std::vector<std::string> seen;
  auto stop_at_b = [&](const SseEvent& e) -> Status {
    // Recorded before the error is returned, so "b" is in seen although the callback rejects it;
    // "c", in the same piece, is never delivered.
    seen.push_back(e.data);
    if (e.data == "b") return Err("consumer stopped");
    return Ok();
  };
  Status st = parser.Feed("data: a\n\ndata: b\n\ndata: c\n\n", stop_at_b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "consumer stopped");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The failure outlasts the call: a later Feed fails without reaching the callback, as the
  // unchanged size shows.
  EXPECT_FALSE(parser.Feed("data: d\n\n", stop_at_b));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LineSplitterTest, LineEndsAcrossPiecesAndTheLastUnterminatedLine) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // "\n\r" is two line ends, "\r\n" one, so "a\n\rb" has an empty line in the middle. Unlike the
  // parser, which drops an unterminated last line, the splitter hands it over; a final line end
  // adds no empty line.
  const std::vector<Case> cases = {
      {"a\nb", {"a", "b"}},
      {"a\r\n\r\nb\r", {"a", "", "b"}},
      {"\r\n\n\r", {"", "", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    // Prints CR and LF as escapes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(tc.input));
    // A cut between '\r' and '\n' must still count as one line end.
    for (size_t cut = 0; cut <= tc.input.size(); ++cut) {
      LineSplitter lines(16);
      std::vector<std::string> got;
      auto collect = [&](std::string_view l) -> Status {
        got.emplace_back(l);
        return Ok();
      };
      ASSERT_TRUE(lines.Feed(std::string_view(tc.input).substr(0, cut), collect));
      ASSERT_TRUE(lines.Feed(std::string_view(tc.input).substr(cut), collect));
      ASSERT_TRUE(lines.Finish(collect));
      EXPECT_EQ(got, tc.want) << "cut at " << cut;
    }
  }
}

TEST(LineSplitterTest, CutModeHandsOverTheStartOfAnOverlongLineAndGoesOn) {
  // The first line is exactly 8 bytes and must come whole with the flag unset; the last has 17 and
  // no line end, and keeps its first 8, "LONGER-T".
  const std::string input = "abcdefgh\r\nxy\nLONGER-THAN-EIGHT";
  for (size_t split = 0; split <= input.size(); ++split) {
    LineSplitter lines(8, LineSplitter::Overlong::kCut);
    std::vector<std::pair<std::string, bool>> got;
    auto collect = [&](std::string_view l) -> Status {
      // cut() is read inside the callback, where it tells about the line being handed over.
      got.emplace_back(std::string(l), lines.cut());
      return Ok();
    };
    ASSERT_TRUE(lines.Feed(std::string_view(input).substr(0, split), collect));
    ASSERT_TRUE(lines.Feed(std::string_view(input).substr(split), collect));
    ASSERT_TRUE(lines.Finish(collect));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"abcdefgh", false}, {"xy", false}, {"LONGER-T", true}}))
        << "split at " << split;
  }
}

}  // namespace
}  // namespace kelvanto::httpclient
