/*
 * Checks the message codec on literal JSON: decoded replies, events and errors, the exact text of
 * encoded commands, and the wording of script exceptions. No browser or socket is involved.
 */
#include "browser/cdp_message.h"

#include <gtest/gtest.h>

namespace kelvanto::browser {
namespace {

TEST(BrowserToolCdpMessage, DecodesRepliesAndEventsWithTheirSession) {
  auto reply = DecodeCdpMessage(R"({"id":7,"result":{"x":1},"sessionId":"S1"})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->rpc.id, 7);
  EXPECT_EQ(reply->session_id, "S1");
  EXPECT_EQ((*reply->rpc.result)["x"], 1);

  // Without "sessionId" the decoded session is empty, and without "id" rpc.id has no value, which
  // is how an event is told from a reply.
  auto event = DecodeCdpMessage(R"({"method":"Page.loadEventFired","params":{"timestamp":1.5}})");
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->rpc.id.has_value());
  EXPECT_EQ(event->rpc.method, "Page.loadEventFired");
  EXPECT_EQ(event->session_id, "");

  auto failed = DecodeCdpMessage(R"({"id":3,"error":{"code":-32000,"message":"No dialog is showing"}})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->rpc.error->message, "No dialog is showing");

  // Refused in turn: a numeric session id, an id given as a string, cut-off JSON, and an error
  // that is not an object.
  for (const char* bad : {R"({"id":1,"sessionId":5})", R"({"id":"1"})", "{", R"({"id":1,"error":"x"})"})
    EXPECT_FALSE(DecodeCdpMessage(bad).has_value()) << bad;
}

TEST(BrowserToolCdpMessage, EncodesCommandsForTheirSession) {
  EXPECT_EQ(EncodeCdpCommand(1, "Page.enable", Json::object(), ""), R"({"id":1,"method":"Page.enable","params":{}})");
  EXPECT_EQ(EncodeCdpCommand(2, "Runtime.evaluate", Json{{"expression", "1"}}, "AB"),
            R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"AB"})");
}

TEST(BrowserToolCdpMessage, ExceptionTextQuotesAndPlacesTheError) {
  EXPECT_EQ(ExceptionText(Json{{"text", "Uncaught"},
                               {"lineNumber", 2},
                               {"columnNumber", 9},
                               {"exception", {{"description", "TypeError: x is null"}}}}),
            "exception \"Uncaught\" (2:9): TypeError: x is null");
  // Absent line and column read as 0, and quotes inside the text come out escaped.
  EXPECT_EQ(ExceptionText(Json{{"text", "say \"hi\""}}), "exception \"say \\\"hi\\\"\" (0:0)");
  EXPECT_EQ(ExceptionText(Json("garbage")), "exception \"\" (0:0)");
}

}  // namespace
}  // namespace kelvanto::browser
