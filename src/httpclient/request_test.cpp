#include "httpclient/request.h"

#include <gtest/gtest.h>

#include "httpclient/client.h"

namespace kelvanto::httpclient {
namespace {

TEST(RequestTest, SetHeaderReplacesEveryCaseVariantInPlace) {
  Request r = NewRequest("POST", "http://h/x");
  r.AddHeader("X-A", "1").AddHeader("content-type", "text/plain").AddHeader("X-B", "2").AddHeader("Content-Type",
                                                                                                 "again");
  r.SetHeader("Content-Type", "application/json");
  EXPECT_EQ(r.headers, (Headers{{"X-A", "1"}, {"content-type", "application/json"}, {"X-B", "2"}}));
  r.SetHeader("X-C", "3");
  EXPECT_EQ(r.headers.back(), (Header{"X-C", "3"}));
  EXPECT_EQ(FindHeader(r.headers, "x-b"), "2");
  EXPECT_FALSE(FindHeader(r.headers, "X-Missing").has_value());
}

TEST(RequestTest, ErrorTextsNameTheMethodAndHideURLSecrets) {
  EXPECT_EQ(MethodForError("POST"), "Post");
  EXPECT_EQ(MethodForError("get"), "Get");
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@h.example/p?q=1", "https://xxxxx@h.example/p?xxxxx"},
      {"http://token@h.example/p", "http://xxxxx@h.example/p"},
      {"http://h.example/p@q:r", "http://h.example/p@q:r"},
      {"http://a:b:c@h/", "http://xxxxx@h/"},
      {"not a url", "not a url"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactURL(tc.in), tc.want) << tc.in;
}

TEST(RequestTest, RetryAfterReadsSecondsAndDatesFromNow) {
  // Sun, 06 Nov 1994 08:49:37 GMT, the date the HTTP documents use.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  struct Case {
    std::optional<std::string> header;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"2", 2},
      {" 120 ", 120},
      {"0", 0},
      {"99999999999999999999", 365LL * 24 * 3600},  // held, never overflowing
      {"Sun, 06 Nov 1994 08:49:40 GMT", 3},           // IMF-fixdate
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60},         // RFC 850
      {"Sun Nov  6 08:49:47 1994", 10},               // asctime
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},           // already past: no wait
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    Response reply;
    reply.status = 429;
    if (tc.header) reply.headers.push_back({"retry-after", *tc.header});
    auto got = RetryAfter(reply, now);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.header.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->count(), *tc.want) << *tc.header;
    }
  }
}

}  // namespace
}  // namespace kelvanto::httpclient
