/*
 * Checks both envelope readers, the unwrap decision, the token replies and the status texts with
 * tables of literal JSON bodies. Where the request core and the client library have to agree, one
 * row drives both; where they differ, a row holds a text for each or a separate test covers the
 * library's functions. Replies are plain strings and the current time is a fixed value handed in,
 * so the results do not depend on a network or a clock.
 */
#include "cloud/envelope.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cloud/client.h"

namespace kelvanto::cloud {
namespace {

using base::Json;

// What both envelope readers share: the payload and the pass-through cases.
TEST(CloudEnvelopeTest, Payloads) {
  // A single want serves both twins, since a success reads the same from either. The row with 4.0,
  // 2.5 and 1e3 pins how floats are written: 4, 2.5 and 1000.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {R"({"code":0,"message":"ok"})", "{}"},
      {R"({"code":200,"data":null})", "null"},
      {R"({"code":"0","data":[1,2]})", "[1,2]"},
      {R"( {"ok":true} )", R"({"ok":true})"},  // no "code": unchanged, trimmed
      {R"({"code":"x","message":"m"})", "{}"},  // a code that is no number reads as 0
      {"plain text", "plain text"},
      {"[1,2]", "[1,2]"},
      {R"({"code":0,"data":{"b":1,"a":{"d":2,"c":3}}})", R"({"a":{"c":3,"d":2},"b":1})"},
      // Identifiers above 2^53 and at the top of the 64-bit range stay exact.
      {R"({"code":0,"data":{"id":9007199254740993,"big":18446744073709551615,"neg":-9223372036854775808}})",
       R"({"big":18446744073709551615,"id":9007199254740993,"neg":-9223372036854775808})"},
      {R"({"code":0,"data":{"n":4.0,"f":2.5,"e":1e3}})", R"({"e":1000,"f":2.5,"n":4})"},
  };
  for (const Case& c : cases) {
    auto core = normalizeCloudResponse(c.body, 200);
    // ASSERT guards the dereference below, as a failed Result holds no string; it also ends the
    // whole test, so later rows do not run.
    ASSERT_TRUE(core) << c.body << ": " << core.error().text();
    EXPECT_EQ(*core, c.want) << c.body;
    auto lib = normalizeAPIResponse(c.body, 200);
    ASSERT_TRUE(lib) << c.body;
    EXPECT_EQ(*lib, c.want) << c.body;
  }
}

// A code given as text counts like a number ("10011" is a token code), an empty message gives way
// to msg, and without either the trimmed body is quoted. An error code fails the reply even under
// HTTP status 200.
TEST(CloudEnvelopeTest, ErrorTexts) {
  struct Case {
    const char* body;
    int status;
    const char* core;
    const char* lib;
    bool token;
  } cases[] = {
      {R"({"code":"10011","msg":"expired"})", 200, "cloud API error code=10011 status=200: expired",
       "API error 200 [10011]: expired", true},
      {R"({"code":10010,"message":"gone"})", 401, "cloud API error code=10010 status=401: gone",
       "API error 401 [10010]: gone", true},
      {R"({"code":500,"message":"","msg":"bad"})", 200, "cloud API error code=500 status=200: bad",
       "API error 200 [500]: bad", false},
      // A server message that reads like a token refusal is still code 5.
      {R"({"code":5,"msg":"cloud API error code=10010 status=200: x"})", 200,
       "cloud API error code=5 status=200: cloud API error code=10010 status=200: x",
       "API error 200 [5]: cloud API error code=10010 status=200: x", false},
      {R"( {"code":7} )", 502, R"(cloud API error code=7 status=502: {"code":7})", R"(API error 502 [7]: {"code":7})",
       false},
  };
  for (const Case& c : cases) {
    auto core = normalizeCloudResponse(c.body, c.status);
    auto lib = normalizeAPIResponse(c.body, c.status);
    ASSERT_FALSE(core) << c.body;
    EXPECT_EQ(core.error().text(), c.core);
    EXPECT_EQ(isCloudAuthTokenError(core.error()), c.token) << c.body;
    EXPECT_EQ(isCloudAuthTokenError(wrap(core.error(), "list schedules")), c.token) << "survives wrapping";
    ASSERT_FALSE(lib) << c.body;
    EXPECT_EQ(lib.error().text(), c.lib);
  }
  // Code 0 does not come out of the normalizers as an error, so the struct is built by hand. The
  // outer parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((CloudAPIError{400, 0, "", ""}.Text()), "cloud API error status=400: cloud API request failed");
}

// Some rows differ from their neighbour in one outer key: with "token" or "id" outside, the data
// stays where it is.
TEST(CloudEnvelopeTest, UnwrapDecision) {
  struct Case {
    const char* outer;
    bool unwrapped;
  } cases[] = {
      {R"({"code":0,"data":{"x":1}})", true},
      {R"({"message":"ok","data":{"x":1}})", true},
      {R"({"code":null,"data":{"x":1}})", false},
      {R"({"data":{"access_token":"A"}})", true},
      {R"({"token":"T","data":{"access_token":"A"}})", false},
      {R"({"data":{"userId":"u"}})", true},
      {R"({"id":"o","data":{"userId":"u"}})", false},
      {R"({"data":{"authUrl":"https://a"}})", true},
      {R"({"ready":true,"data":{"ready":false}})", false},
      {R"({"data":{"ready":false}})", true},
      {R"({"data":{"x":1}})", false},
      {R"({"code":0,"data":[1]})", false},  // only an object is taken out
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the flag alone fails.
    bool unwrapped = !c.unwrapped;
    const Json outer = Json::parse(c.outer);
    const Json got = unwrapCloudMapWithStatus(outer, &unwrapped);
    EXPECT_EQ(unwrapped, c.unwrapped) << c.outer;
    EXPECT_EQ(got, c.unwrapped ? outer["data"] : outer) << c.outer;
  }
  // Preset to true to prove that a non-object resets the flag too.
  bool unwrapped = true;
  EXPECT_EQ(unwrapCloudMapWithStatus(Json("x"), &unwrapped), Json::object());
  EXPECT_FALSE(unwrapped);
}

TEST(CloudEnvelopeTest, TokenReplies) {
  const base::SysTime now = base::SysTime(std::chrono::seconds(1'700'000'000));
  // FB is the fallback refresh token: it shows up in a row exactly when the reply has none of its
  // own. In the third row the access token comes from data, the rest from the outer object.
  struct Case {
    const char* reply;
    const char* access;
    const char* refresh;
    int64_t lifetime;
    const char* user_id;
  } cases[] = {
      {R"({"access_token":"A","refresh_token":"R","expires_in":60,"user":{"id":"u"}})", "A", "R", 60, "u"},
      {R"({"accessToken":"A","expiresIn":"90"})", "A", "FB", 90, ""},
      {R"({"code":0,"data":{"token":"T"},"refresh_token":"OR","expires_in":30,"user":{"id":"o"}})", "T", "OR", 30, "o"},
      {R"({"access_token":"A","expires_in":0})", "A", "FB", 7200, ""},
      {R"({"access_token":"A","expires_in":-5,"expiresIn":99})", "A", "FB", 7200, ""},  // first present key counts
  };
  for (const Case& c : cases) {
    auto got = parseCloudAuthResponse(c.reply, "FB", now);
    ASSERT_TRUE(got) << c.reply << ": " << got.error().text();
    EXPECT_EQ(got->cred.AccessToken, c.access) << c.reply;
    EXPECT_EQ(got->cred.RefreshToken, c.refresh) << c.reply;
    EXPECT_EQ(got->cred.ExpiresAt - now, std::chrono::seconds(c.lifetime)) << c.reply;
    EXPECT_EQ(got->user.value("id", ""), c.user_id) << c.reply;
  }
  // The data object is unwrapped on account of the code, but neither level has an access token; a
  // refresh token alone is not enough.
  auto missing = parseCloudAuthResponse(R"({"code":0,"data":{"refresh_token":"R"}})", "", now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "auth response missing access_token");
  EXPECT_FALSE(parseCloudAuthResponse("[]", "", now));
  EXPECT_FALSE(parseCloudAuthResponse("{", "", now));
}

// The client library reads token replies its own way.
TEST(CloudEnvelopeTest, LibraryTokenReplies) {
  const base::SysTime now = base::SysTime(std::chrono::seconds(1'700'000'000));
  auto a = decodeAuthResult(R"({"data":{"accessToken":"A","refresh_token":"R","expires_in":60}})", "", now);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->cred.AccessToken, "A");
  EXPECT_EQ(a->cred.RefreshToken, "R");
  EXPECT_EQ(a->cred.ExpiresAt - now, std::chrono::seconds(60));

  // With both spellings present the library takes accessToken, whereas parseCloudAuthResponse asks
  // for access_token first. The zero in expiresIn does not displace the 5.
  auto b = decodeAuthResult(R"({"access_token":"S","accessToken":"C","expires_in":5,"expiresIn":0,
                                "user":{"userId":"u","plan":"pro"}})", "KEEP", now);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->cred.AccessToken, "C");  // "accessToken" first
  EXPECT_EQ(b->cred.RefreshToken, "KEEP");
  EXPECT_EQ(b->cred.ExpiresAt - now, std::chrono::seconds(5));
  EXPECT_EQ(b->user.UserID, "u");
  EXPECT_EQ(b->user.Plan, "pro");

  // "data" replaces the record: outer keys are not read.
  auto c = decodeAuthResult(R"({"accessToken":"OUT","data":{"refreshToken":"R"}})", "", now);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "auth response missing access token");
}

// Here the HTTP status alone fails a reply, even with code 0 in its body. The brackets stay when
// there is no code to show, and a plain-text body is not quoted. Status 302 is not treated as a
// failure.
TEST(CloudEnvelopeTest, LibraryStatusErrors) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // nullptr: success with that body
  } cases[] = {
      {500, R"({"code":0,"message":"down"})", "API error 500 []: down"},
      {403, R"({"code":"E_DENIED","message":"no"})", "API error 403 [E_DENIED]: no"},
      {404, "not here", "API error 404 []: "},
      {401, R"({"code":10011,"message":"expired"})", "API error 401 [10011]: expired"},
      {302, R"({"code":0,"data":{"x":1}})", nullptr},
  };
  for (const Case& c : cases) {
    httpclient::Response resp;
    resp.status = c.status;
    resp.body = c.body;
    auto got = parseResponse(resp);
    if (!c.want) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, R"({"x":1})");
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// The known phrase wins over the server's; the last case checks that no blank trails the number.
TEST(CloudEnvelopeTest, StatusLine) {
  EXPECT_EQ(StatusLine(404, "Nope"), "404 Not Found");
  EXPECT_EQ(StatusLine(599, "Odd"), "599 Odd");
  EXPECT_EQ(StatusLine(599, ""), "599");
}

}  // namespace
}  // namespace kelvanto::cloud
