// Frames as bytes: key order, the three states of "ok", and what the gateway answers to each
// frame, without a connection.
#include "gateway/frame.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "gateway/local_gateway.h"

namespace kelvanto::gateway {
namespace {

TEST(FrameTest, EncodesInFieldOrderAndLeavesOutEmptyFields) {
  WSFrame f;
  f.Type = "res";
  f.ID = "7";
  f.OK = false;
  // Keys deliberately out of alphabetical order: the expected text shows that payload keys keep
  // their insertion order.
  f.Payload = base::Json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(EncodeFrame(f), R"({"type":"res","id":"7","ok":false,"payload":{"b":1,"a":2}})");

  WSFrame all{.Type = "event", .ID = "i", .Method = "m", .Params = base::Json::array(), .OK = true,
              .Payload = base::Json(0), .Event = "e", .Error = "x", .Seq = 3};
  EXPECT_EQ(EncodeFrame(all),
            R"({"type":"event","id":"i","method":"m","params":[],"ok":true,"payload":0,"event":"e","error":"x","seq":3})");
  EXPECT_EQ(EncodeFrame(WSFrame{.Type = "req"}), R"({"type":"req"})");  // seq 0, ok absent
}

// Compares bytes after decoding and encoding, so an absent "ok" that turned into false, or a false
// that was dropped, would show up as different text.
TEST(FrameTest, OkKeepsItsThreeStatesThroughARoundTrip) {
  for (const char* text : {R"({"type":"res"})", R"({"type":"res","ok":true})", R"({"type":"res","ok":false})"}) {
    auto f = DecodeFrame(text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(EncodeFrame(*f), text);
  }
  // An explicit null decodes without error and counts as absent.
  EXPECT_FALSE(DecodeFrame(R"({"type":"res","ok":null})")->OK.has_value());
}

// Covers both kinds of failure: text that is no JSON object, and an object with one bad field. A
// number in quotes is not converted, and 1.5 is not rounded to fit the integer "seq".
TEST(FrameTest, FieldsOfTheWrongTypeAreNoFrame) {
  for (const char* text : {R"({"type":"res","ok":"true"})", R"({"type":5})", R"({"type":"event","seq":"1"})",
                           R"([1])", "not json", R"({"type":"req","seq":1.5})"}) {
    EXPECT_FALSE(DecodeFrame(text)) << text;
  }
}

// Constant values in place of a running gateway, so the replies can be compared as whole strings.
GatewayStatus FixedStatus() { return {.Port = 1234, .ConnectedPeers = 1, .Uptime = "1s", .Version = "v2026.3.11"}; }

struct Step {
  const char* in;
  const char* reply;  // nullptr: no reply
};

// One client's conversation, in order.
void Converse(ClientView& client, std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    // The same client goes through every step, so a connect in one step decides how later requests
    // are answered.
    FrameOutcome out = HandleFrame(client, s.in, FixedStatus);
    if (!s.reply) {
      // The dereference in the message is evaluated only when the check fails, which is when a
      // reply exists.
      EXPECT_FALSE(out.reply) << s.in << " -> " << *out.reply;
    } else {
      // A fatal failure returns from Converse, so the missing reply is not dereferenced and the
      // remaining steps are skipped.
      ASSERT_TRUE(out.reply) << s.in;
      EXPECT_EQ(*out.reply, s.reply) << s.in;
    }
  }
}

TEST(HandleFrameTest, RequestsNeedAConnectAndAreAnsweredByMethod) {
  ClientView c{.ID = "c-1"};
  // The order matters: the first "health" is refused because nothing has connected yet, the two
  // silent frames leave that state alone, and the same request succeeds after "connect". The
  // "config.get" request has no id, so its reply has none either.
  Converse(c, {
      {R"({"type":"req","id":"1","method":"health"})",
       R"({"type":"res","id":"1","ok":false,"error":"not connected: send connect frame first"})"},
      {R"({"type":"res","ok":"yes"})", nullptr},   // invalid frame
      {R"({"type":"hello","id":"2"})", nullptr},   // unknown type
      {R"({"type":"connect","id":"3"})", R"({"type":"res","id":"3","ok":true,"payload":{"version":"v2026.3.11","clientId":"c-1"}})"},
      {R"({"type":"req","id":"4","method":"health"})",
       R"({"type":"res","id":"4","ok":true,"payload":{"port":1234,"connectedPeers":1,"uptime":"1s","version":"v2026.3.11"}})"},
      {R"({"type":"req","method":"config.get"})",
       R"({"type":"res","ok":true,"payload":{"message":"config.get not yet implemented"}})"},
      {R"({"type":"req","id":"5","method":"nope"})", R"({"type":"res","id":"5","ok":false,"error":"unknown method: nope"})"},
  });
}

TEST(HandleFrameTest, ConnectSetsOnlyTextFieldsAndAnnouncesPresence) {
  ClientView c{.ID = "c-2"};
  // Each parameter is checked on its own: the numeric deviceId is ignored while role is still
  // taken, and the client connects all the same.
  FrameOutcome out = HandleFrame(c, R"({"type":"connect","params":{"deviceId":7,"role":"ui"}})", FixedStatus);
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->Type, "presence");
  EXPECT_EQ(base::DumpJson(out.event->Payload), R"({"clientId":"c-2","deviceId":"","action":"connected"})");
  EXPECT_EQ(c.Role, "ui");
  EXPECT_TRUE(c.Connected);

  // No role this time: the earlier one must survive, as a missing field does not clear what is
  // stored.
  out = HandleFrame(c, R"({"type":"connect","params":{"deviceId":"d-9"}})", FixedStatus);
  ASSERT_TRUE(out.event);  // a repeated connect announces again
  EXPECT_EQ(base::DumpJson(out.event->Payload), R"({"clientId":"c-2","deviceId":"d-9","action":"connected"})");
  EXPECT_EQ(c.Role, "ui");
}

}  // namespace
}  // namespace kelvanto::gateway
