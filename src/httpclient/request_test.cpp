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

}  // namespace
}  // namespace kelvanto::httpclient
