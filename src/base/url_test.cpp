#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvanto::base {
namespace {

TEST(RedactURL, HidesCredentialsQueryAndFragmentOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"wss://gw.example:443/ws?token=s3cret", "wss://gw.example:443/ws?xxxxx"},
      {"gw.example:8443/ws?token=s3cret", "gw.example:8443/ws?xxxxx"},  // typed without a scheme
      {"gw.example?token=s3cret", "gw.example?xxxxx"},
      {"https://user:pw@h.example/p?q=1#frag", "https://xxxxx@h.example/p?xxxxx#xxxxx"},
      {"https://ghp_token@h.example/o/r.git", "https://xxxxx@h.example/o/r.git"},
      {"user:pw@h.example:1/x", "xxxxx@h.example:1/x"},
      {"http://a:b:c@h/", "http://xxxxx@h/"},
      {"http://h.example/p@q:r", "http://h.example/p@q:r"},  // an "@" in the path is no credential
      {"http://h.example/a?b@c", "http://h.example/a?xxxxx"},
      {"http://h.example/#/route?x=1", "http://h.example/#xxxxx"},
      // Slashes after the scheme that HTTP clients accept all the same, and a colon right
      // after it: the credentials are still found.
      {"https:/user:secret@h.example/x", "https:/xxxxx@h.example/x"},
      {"https:///user:secret@h.example/x", "https:///xxxxx@h.example/x"},
      {"https:\\\\user:secret@h.example\\x?k=v", "xxxxx@h.example\\x?xxxxx"},
      {"https:user:secret@h.example/x", "xxxxx@h.example/x"},
      {" https://user:secret@h.example/x", " https://xxxxx@h.example/x"},
      {"https://h.example/plain/path", "https://h.example/plain/path"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(URLSecrets, WhatTheRedactionHides) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@h.example/p?a=1&token=t%2Bk&flag#frag", {"user:pw", "user", "pw", "1", "t%2Bk", "t+k", "flag"}},
      {"https:/u:p@h.example/x", {"u:p", "u", "p"}},
      {"h.example:8080/ws?k=v", {"v"}},
      {"https://h.example/p@q?", {}},
      {"not a url", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(URLSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvanto::base
