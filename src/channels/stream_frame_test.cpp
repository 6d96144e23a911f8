/*
 * Checks the wire records of the stream by value. Built JSON is parsed again before it is
 * compared, so spacing does not count, while the connection address and a frame's kept data are
 * compared as exact text. Malformed inputs run in loops that print the text that failed. The last
 * test is about another unit, the connector's parsing of a comma-separated user list.
 */
#include "channels/stream_frame.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "channels/connector_manager.h"
#include "channels/dingtalk_connector.h"

namespace kelvanto::channels {
namespace {

using base::Json;

TEST(StreamFrameTest, OpenConnectionAsksForTheBotTopicAndBothSystemTopics) {
  // The quote inside the secret shows that credentials are escaped as JSON strings: pasted in raw,
  // it would end the string early and the body would not parse.
  Json body = *base::ParseJson(OpenConnectionBody("id", "se\"cret", "ua/1"));
  EXPECT_EQ(body["clientId"], "id");
  EXPECT_EQ(body["clientSecret"], "se\"cret");
  EXPECT_EQ(body["ua"], "ua/1");
  EXPECT_EQ(body["subscriptions"], Json::parse(R"([{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},
                                                  {"type":"SYSTEM","topic":"ping"},
                                                  {"type":"SYSTEM","topic":"disconnect"}])"));
}

TEST(StreamFrameTest, OpenReplyNeedsEndpointAndTicketAndTheTicketIsEncoded) {
  auto r = DecodeOpenConnectionReply(R"({"endpoint":"wss://h/connect","ticket":"a+b/c=&d"})");
  ASSERT_TRUE(r) << r.error().text();
  // Each reserved byte becomes its two hex digits: + is 2B, / is 2F, = is 3D and & is 26.
  EXPECT_EQ(StreamURL(*r), "wss://h/connect?ticket=a%2Bb%2Fc%3D%26d");
  EXPECT_EQ(StreamURL({"ws://h/c?x=1", "t"}), "ws://h/c?x=1&ticket=t");
  // The numeric endpoint reads as empty text and so fails like an absent one; "[]" parses but is
  // not an object.
  for (const char* bad : {R"({"endpoint":"wss://h"})", R"({"ticket":"t"})", R"({"endpoint":1,"ticket":"t"})", "[]",
                          "not json"}) {
    EXPECT_FALSE(DecodeOpenConnectionReply(bad)) << bad;
  }
}

TEST(StreamFrameTest, PingIsAcknowledgedWithItsDataEchoed) {
  auto f = DecodeStreamFrame(
      R"({"specVersion":"1.0","type":"SYSTEM","headers":{"topic":"ping","messageId":"m1","contentType":"application/json","time":"1"},"data":"{\"opaque\":\"x\"}"})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->topic, "ping");
  Json ack = *base::ParseJson(BuildAck(*f));
  EXPECT_EQ(ack, Json::parse(R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},
                                 "message":"OK","data":"{\"opaque\":\"x\"}"})"));
}

TEST(StreamFrameTest, CallbackIsAcknowledgedWithItsMessageIdAndAnEmptyResponse) {
  auto f = DecodeStreamFrame(R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m2"},
                                 "data":{"text":{"content":"hi"}}})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->data, R"({"text":{"content":"hi"}})");  // an object "data" is kept as its text
  Json ack = *base::ParseJson(BuildAck(*f));
  EXPECT_EQ(ack["headers"]["messageId"], "m2");
  EXPECT_EQ(ack["data"], R"({"response":null})");
}

TEST(StreamFrameTest, FramesWithoutATypeAreRefused) {
  // The last entry lacks its closing brace, so the parser refuses it although its type is there;
  // "[1]" parses and fails the object check.
  for (const char* bad : {"{}", R"({"type":1})", "[1]", "", R"({"type":"SYSTEM")"}) {
    EXPECT_FALSE(DecodeStreamFrame(bad)) << bad;
  }
}

TEST(StreamFrameTest, BotMessageFieldsAndSenderChoice) {
  auto m = DecodeBotMessage(R"({"text":{"content":" hello "},"conversationType":"2","senderStaffId":"",
      "senderId":"$:LWCP","senderNick":"Ann","conversationId":"c","sessionWebhook":"http://w"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->text, " hello ");
  EXPECT_TRUE(m->Group());
  EXPECT_EQ(m->Sender(), "$:LWCP");  // no staff id: the platform-wide id
  m->senderStaffId = "staff";
  EXPECT_EQ(m->Sender(), "staff");

  // With no "text" object the message still decodes, and its text stays empty.
  auto picture = DecodeBotMessage(R"({"msgtype":"picture","content":{"downloadCode":"x"},"conversationType":"1"})");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->text, "");
  EXPECT_FALSE(picture->Group());
  EXPECT_FALSE(DecodeBotMessage("\"text\""));
}

TEST(StreamFrameTest, ReplyBodyIsATextMessage) {
  EXPECT_EQ(*base::ParseJson(TextReplyBody("好\n的")), Json::parse(R"({"msgtype":"text","text":{"content":"好\n的"}})"));
}

TEST(ConnectorTextTest, AllowedUsersAreTrimmedCommaSeparatedIds) {
  // The commas cut this into five pieces; the three that are blank after trimming are dropped.
  EXPECT_EQ(ParseAllowedUsers(" u1, ,u2 ,,"), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(ParseAllowedUsers("  ").empty());
}

}  // namespace
}  // namespace kelvanto::channels
