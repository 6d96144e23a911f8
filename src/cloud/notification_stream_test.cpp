// The notification stream's line rules and its retry schedule, without a server.
#include "cloud/notification_stream.h"

#include <gtest/gtest.h>

namespace kelvanto::cloud {
namespace {

using Item = NotificationParser::Item;

// Runs a body through one parser and collects its events. A cut of 0 feeds it whole; otherwise it
// goes in pieces of that many bytes, the last one possibly shorter, so that a cut of 1 splits at
// each possible place.
std::vector<Item> Parse(std::string_view body, size_t cut = 0) {
  NotificationParser p;
  std::vector<Item> out;
  auto add = [&](const Item& i) { out.push_back(i); };
  if (cut == 0) {
    EXPECT_TRUE(p.Feed(body, add));
  } else {
    for (size_t i = 0; i < body.size(); i += cut) EXPECT_TRUE(p.Feed(body.substr(i, cut), add));
  }
  EXPECT_TRUE(p.Finish(add));
  return out;
}

// Both ways of feeding must give the same events, which shows that no rule depends on where a read
// happens to end, not even between "\r" and "\n".
TEST(NotificationParserTest, LineRules) {
  struct Case {
    const char* name;
    std::string_view body;
    std::vector<Item> want;
  };
  const Case cases[] = {
      {"no event line gives message", "data: x\n\n", {{"message", "x"}}},
      {"two data lines joined", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"type survives an empty event", "event: x\n\ndata: y\n\n", {{"x", "y"}}},
      {"values trimmed", "event:  up \ndata:   {\"k\":1}  \n\n", {{"up", "{\"k\":1}"}}},
      {"last event without blank line", "data: tail", {{"message", "tail"}}},
      {"CRLF", "event: e\r\ndata: a\r\n\r\n", {{"e", "a"}}},
      {"comments and other fields ignored", ": hi\nid: 3\nretry: 5\ndata: z\n\n", {{"message", "z"}}},
      {"an empty data line counts", "data:\n\n", {{"message", ""}}},
      {"type resets after an event", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"field names only at the start", " data: x\n\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.body), c.want) << c.name;
    EXPECT_EQ(Parse(c.body, 1), c.want) << c.name << " (byte by byte)";
  }
}

// The line has no "\n", so the limit must hold for an unfinished line too; otherwise a body
// without line ends could grow the buffer without bound.
TEST(NotificationParserTest, ALineOverOneMebibyteFails) {
  NotificationParser p;
  std::string line = "data: " + std::string(2u << 20, 'x');
  Status s = p.Feed(line, [](const Item&) { ADD_FAILURE(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kTooLarge);
}

TEST(NotificationRetryDelayTest, ZeroTenTwentyThenThirty) {
  const int want[] = {0, 10, 20, 30, 30, 30};
  // The last two values show that the delay stays at 30 s.
  for (int n = 0; n < 6; ++n) EXPECT_EQ(NotificationRetryDelay(n).count(), want[n]) << n;
}

}  // namespace
}  // namespace kelvanto::cloud
