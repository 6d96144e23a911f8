/*
 * Checks the host's socket-free rules by calling them directly with strings, with no server
 * running. The first tests cover target parsing, access checks and the policy text. The HostFrames
 * tests send frames through a small table of bound methods and examine the parsed reply, covering
 * results, errors and the nesting limit. The last one pins the exact text of event frames.
 */
#include "bridge/host_protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "rpc/frames.h"

namespace kelvanto::bridge {
namespace {

using base::Json;

TEST(HostProtocol, ParseTarget) {
  struct Case {
    std::string_view target, path, token;
    bool has_token;
  };
  for (const Case& c : {
           // The first token wins and is decoded, so "a%2Fb+c" reads as "a/b c", while broken
           // escapes such as "%zz%4" stay as written. A token that is present but empty still sets
           // has_token, names that merely contain "token" do not, and a fragment is cut off.
           Case{"/", "/", "", false},
           Case{"/?token=abc", "/", "abc", true},
           Case{"/bridge?x=1&token=a%2Fb+c&token=second", "/bridge", "a/b c", true},
           Case{"/?token=", "/", "", true},
           Case{"/?token", "/", "", true},
           Case{"/?tokens=abc&xtoken=abc", "/", "", false},
           Case{"/?token=abc#frag", "/", "abc", true},
           Case{"/?token=%zz%4", "/", "%zz%4", true},
           Case{"/assets/index.js", "/assets/index.js", "", false},
       }) {
    Target t = ParseTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.token, c.token) << c.target;
    EXPECT_EQ(t.has_token, c.has_token) << c.target;
  }
}

TEST(HostProtocol, AccessPolicyChecksHostOriginAndToken) {
  AccessPolicy p(8123, "0123456789abcdef");
  for (std::string_view host : {"127.0.0.1:8123", "localhost:8123", "LocalHost:8123", "[::1]:8123"})
    EXPECT_TRUE(p.HostAllowed(host)) << host;
  // Near misses: a missing port, ports one digit short or long (812, 81234), and names that only
  // begin or end with an allowed host. A comparison by prefix or suffix would let some of these
  // through.
  for (std::string_view host : {"", "127.0.0.1", "127.0.0.1:812", "127.0.0.1:81234",
                                "evil.example:8123", "localhost.evil.example:8123",
                                "127.0.0.1.nip.io:8123", "[::1]:812", ":8123", "x127.0.0.1:8123"})
    EXPECT_FALSE(p.HostAllowed(host)) << host;

  // The flag decides whether an empty origin passes: accepted with false here, refused with true
  // in the list below.
  EXPECT_TRUE(p.OriginAllowed("", false));
  EXPECT_TRUE(p.OriginAllowed("http://127.0.0.1:8123", true));
  EXPECT_TRUE(p.OriginAllowed("http://localhost:8123", true));
  // An origin must match in scheme, host and port, and even a trailing slash makes it differ.
  for (std::string_view origin : {"", "null", "http://evil.example", "http://127.0.0.1:9999",
                                  "https://127.0.0.1:8123", "http://127.0.0.1:8123/",
                                  "http://evil.example:8123"})
    EXPECT_FALSE(p.OriginAllowed(origin, true)) << origin;

  EXPECT_TRUE(p.TokenMatches("0123456789abcdef"));
  // One wrong letter case, one character short and one too many: only the whole token matches.
  for (std::string_view token : {"", "0123456789abcdeF", "0123456789abcde", "0123456789abcdef0"})
    EXPECT_FALSE(p.TokenMatches(token)) << token;
  // A server without a token admits nobody.
  EXPECT_FALSE(AccessPolicy(1, "").TokenMatches(""));
}

TEST(HostProtocol, ContentSecurityPolicyAllowsOnlyTheHostAndTheLoopbackPreviews) {
  std::string csp = ContentSecurityPolicy(8123);
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:8123 ws://localhost:8123 http://127.0.0.1:*;"),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("; frame-src http://127.0.0.1:*;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  // Catches every 'unsafe-...' source, such as 'unsafe-inline', in whichever directive it might be
  // added.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("https:"), std::string::npos) << csp;
}

// Binds three methods that cover the outcomes of a call: Echo returns its arguments, which shows
// how they were read, Nothing gives a null result, and Fail gives an error text. SetUp fills a
// fresh table for each test.
class HostFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_.Bind("Echo", [](const Context&, const Json& args) -> Result<Json> { return args; });
    bindings_.Bind("Nothing", [](const Context&, const Json&) -> Result<Json> { return Json(); });
    bindings_.Bind("Fail", [](const Context&, const Json&) -> Result<Json> { return Err("save config: disk full"); });
  }
  Json Handle(std::string_view frame) {
    auto reply = base::ParseJson(HandleCallFrame(bindings_, frame));
    // EXPECT rather than ASSERT, because a fatal check cannot be used in a function that returns a
    // value; a reply that does not parse comes back as null.
    EXPECT_TRUE(reply.has_value()) << frame;
    return reply ? *reply : Json();
  }
  rpc::Bindings bindings_;
};

TEST_F(HostFrames, CallsGetResultsOrErrorTexts) {
  struct Case {
    std::string_view frame, want;
  };
  for (const Case& c : {
           // Echo shows that null arguments reach the method as an empty list, while an object is
           // refused under the call's own id.
           Case{R"({"id":1,"method":"Echo","args":["a",2,{"b":null}]})",
                R"({"id":1,"result":["a",2,{"b":null}]})"},
           // The page numbers its calls: an id it could not have sent is refused.
           Case{R"({"id":"x-7","method":"Echo"})", R"({"id":null,"error":"invalid frame: \"id\" must be a positive integer"})"},
           Case{R"({"method":"Echo","args":null,"id":2})", R"({"id":2,"result":[]})"},
           Case{R"({"id":3,"method":"Nothing","args":[]})", R"({"id":3,"result":null})"},
           Case{R"({"id":4,"method":"Fail","args":[]})", R"({"id":4,"error":"save config: disk full"})"},
           Case{R"({"id":5,"method":"Nope"})", R"({"id":5,"error":"unknown method: Nope"})"},
           Case{R"({"id":6,"method":"Echo","args":{"a":1}})",
                R"({"id":6,"error":"arguments must be an array"})"},
       }) {
    // Compared as text, so the order of the reply's keys counts too.
    EXPECT_EQ(base::DumpJson(Handle(c.frame)), c.want) << c.frame;
  }
}

TEST_F(HostFrames, MalformedFramesGetAnErrorReply) {
  struct Case {
    std::string_view frame;
    Json id;
  };
  for (const Case& c : {
           // The truncated frame shows an id of 1 but is not valid JSON, so its reply has a null
           // id. Frames 9 to 11 parse and fail only on the method (absent, empty, not a string),
           // so they keep their ids.
           Case{"", nullptr},
           Case{"not json", nullptr},
           Case{R"({"id":1,"method":"Echo")", nullptr},
           Case{"[1,2]", nullptr},
           Case{R"("text")", nullptr},
           Case{R"({"method":"Echo","args":[]})", nullptr},
           Case{R"({"id":null,"method":"Echo"})", nullptr},
           Case{R"({"id":[1],"method":"Echo"})", nullptr},
           Case{R"({"id":9})", 9},
           Case{R"({"id":10,"method":""})", 10},
           Case{R"({"id":11,"method":42})", 11},
       }) {
    Json reply = Handle(c.frame);
    EXPECT_EQ(reply["id"], c.id) << c.frame;
    // Fatal, because reading a non-string as a string on the next line would throw.
    ASSERT_TRUE(reply["error"].is_string()) << c.frame;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("invalid frame: ")) << reply;
    EXPECT_FALSE(reply.contains("result")) << c.frame;
  }
  Json binary = *base::ParseJson(NonTextFrameReply());
  EXPECT_TRUE(binary["id"].is_null());
  EXPECT_EQ(binary["error"], "invalid frame: frames must be JSON text");
}

TEST_F(HostFrames, NestingIsLimited) {
  // The frame object and the argument list count: the limit leaves the rest to the values.
  auto frame = [](int depth) {
    // Two levels are already used, hence depth - 2: a depth of 4 gives "args":[[[]]], which is the
    // object, the list and two nested lists.
    return R"({"id":1,"method":"Echo","args":[)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "]}";
  };
  Json ok = Handle(frame(base::kMaxInputDepth));
  EXPECT_TRUE(ok.contains("result")) << ok;
  Json deep = Handle(frame(base::kMaxInputDepth + 1));
  // The id of 1 stands before the nested part, yet the frame is refused as a whole, so the reply
  // cannot name it.
  EXPECT_TRUE(deep["id"].is_null());
  EXPECT_EQ(deep["error"], "invalid frame: exceeded max depth");
}

TEST(HostProtocol, EventFrames) {
  EXPECT_EQ(rpc::EventFrame("chat:delta", Json{{"text", "hi"}}),
            R"({"event":"chat:delta","payload":{"text":"hi"}})");
  // An empty payload is written out as null, not left out, so the frame keeps both keys.
  EXPECT_EQ(rpc::EventFrame("ready", Json()), R"({"event":"ready","payload":null})");
  // Invalid UTF-8 from a model stream is replaced, never thrown.
  EXPECT_EQ(rpc::EventFrame("chat:delta", Json("a\xff")), "{\"event\":\"chat:delta\",\"payload\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace kelvanto::bridge
