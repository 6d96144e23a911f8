#include "jsonrpc/message.h"

#include <gtest/gtest.h>

namespace kelvanto::jsonrpc {
namespace {

TEST(EncodeRequest, KeysInWireOrderAndNotificationsWithoutId) {
  Json params = Json::object();
  params["name"] = "echo";
  params["arguments"] = Json::object();
  EXPECT_EQ(EncodeRequest(3, "tools/call", &params),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(EncodeRequest(std::nullopt, "notifications/initialized", nullptr),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Json null_params;
  EXPECT_EQ(EncodeRequest(1, "tools/list", &null_params), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}

TEST(DecodeMessage, AcceptsRepliesNotificationsAndUnknownKeys) {
  auto reply = DecodeMessage(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]},"extra":1})");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->jsonrpc, "2.0");
  EXPECT_EQ(reply->id, 7);
  ASSERT_TRUE(reply->result);
  EXPECT_TRUE((*reply->result)["tools"].is_array());
  EXPECT_FALSE(reply->error);

  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":1}})");
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->id);
  EXPECT_EQ(note->method, "notifications/progress");

  // A null id or error counts as absent; a null result is kept (it was sent).
  auto nulls = DecodeMessage(R"({"jsonrpc":"2.0","id":null,"error":null,"result":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->id);
  EXPECT_FALSE(nulls->error);
  ASSERT_TRUE(nulls->result);
  EXPECT_TRUE(nulls->result->is_null());

  auto no_marker = DecodeMessage(R"({"id":2,"result":{}})");
  ASSERT_TRUE(no_marker);
  EXPECT_FALSE(no_marker->jsonrpc);

  auto big = DecodeMessage(R"({"id":9223372036854775807})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->id, INT64_MAX);

  // The same JSON number however it is written.
  for (const char* text : {R"({"id":3.0,"result":{}})", R"({"id":3e0,"result":{}})", R"({"id":30E-1,"result":{}})"}) {
    auto m = DecodeMessage(text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    EXPECT_EQ(m->id, 3) << text;
  }
}

// A number beyond a double's range is read as null, as a reader of doubles gives up on it; the
// reply is read, its text as sent. A number within range, and such digits inside a string,
// are read as they stand.
TEST(DecodeMessage, ANumberBeyondADoubleIsReadAsNullAndTheRestAsSent) {
  const std::string digits = "1" + std::string(399, '7');
  const std::string text = R"({"n": )" + digits + "}";
  const std::string reply = R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":)" +
                            Json(text).dump() + R"(}],"structuredContent":{"n":)" + digits +
                            R"(,"small":12345678901234567890123,"neg":-)" + digits + R"(,"e":1e999,"tiny":1e-999,"ok":true}}})";
  auto m = DecodeMessage(reply);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->result);
  EXPECT_EQ((*m->result)["content"][0]["text"], text);
  const Json& structured = (*m->result)["structuredContent"];
  EXPECT_TRUE(structured["n"].is_null());
  EXPECT_TRUE(structured["neg"].is_null());
  EXPECT_TRUE(structured["e"].is_null());
  EXPECT_EQ(structured["tiny"], 0.0);
  EXPECT_EQ(structured["small"], 12345678901234567890123.0);
  EXPECT_EQ(structured["ok"], true);
  // Valid JSON again when written out.
  EXPECT_TRUE(Json::parse(m->result->dump())["structuredContent"]["n"].is_null());

  // The same in a batch; text that is no JSON for another reason is still refused.
  int seen = 0;
  ASSERT_TRUE(DecodeBatch("[" + reply + "]", [&](Result<Message> one, std::optional<int64_t> id) {
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(id, 4);
    EXPECT_EQ((*one->result)["content"][0]["text"], text);
    ++seen;
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(DecodeMessage(R"({"id":1,"result":{"n":)" + digits + ",}}"));
}

TEST(DecodeMessage, RefusesWhatCannotBeRouted) {
  for (const char* text : {
           R"({"jsonrpc":"2.0","id":1.5,"result":{}})",
           R"({"jsonrpc":"2.0","id":1e300,"result":{}})",
           R"({"jsonrpc":"2.0","id":"1","result":{}})",
           R"({"jsonrpc":"2.0","id":9223372036854775808,"result":{}})",
           R"({"jsonrpc":"2.0","id":1,"error":"bad"})",
           R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
           R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":5}})",
           R"({"jsonrpc":2,"id":1})",
           R"([1,2])",
           R"("text")",
           R"({"id":1} trailing)",
           "Server listening on stdio",
           "",
       }) {
    EXPECT_FALSE(DecodeMessage(text)) << text;
  }
}

TEST(PeekId, FindsTheTopLevelIdPastWhatTheDecoderRefuses) {
  const std::string deep = R"({"jsonrpc":"2.0","result":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"id":7})";
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {deep, 7},
      {R"( { "id" : -3 , "error" : "bad" } )", -3},
      {R"({"result":{"id":5,"s":"}\"{"},"id":6})", 6},  // nested ids and braces in strings are passed over
      {R"({"result":{"id":5}})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":3.0,"error":"bad"})", 3},
      {R"({"id":-2e0})", -2},
      {R"({"id":1e300})", std::nullopt},
      {R"({"id":inf})", std::nullopt},
      {R"({"id":99999999999999999999})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"<html>id</html>", std::nullopt},
      {R"({"id")", std::nullopt},
      {"", std::nullopt},
      // A peer's own request carries an id that answers nothing, wherever its method stands.
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + std::string(1000, '['), std::nullopt},
      {R"({"method":"ping","id":7})", std::nullopt},
      {R"({"id":7,"method":null,"result":1})", 7},
      // Cut at a size bound: the id read before the end still names the call.
      {R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"zzzz)", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(PeekId(c.text), c.want) << c.text.substr(0, 60);
}

TEST(PeerRequests, TheMethodTellsARequestFromAReplyAndTheAnswerEchoesItsId) {
  struct Case {
    const char* text;
    bool request, reply;
    const char* answer;  // EncodeError's, for requests
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", true, false,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"no"}})"},
      {R"({"jsonrpc":"2.0","id":"q-1","method":"elicitation/create","params":{}})", true, false,
       R"({"jsonrpc":"2.0","id":"q-1","error":{"code":-32601,"message":"no"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", false, false, ""},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", false, true, ""},
  };
  for (const Case& c : cases) {
    auto m = DecodeMessage(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(IsRequest(*m), c.request) << c.text;
    EXPECT_EQ(IsReply(*m), c.reply) << c.text;
    if (c.request) {
      EXPECT_EQ(EncodeError(*m, kMethodNotFound, "no"), c.answer);
    }
  }
  auto ping = DecodeMessage(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(EncodeResult(*ping, Json::object()), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // A text id is a request's only: a reply to our calls carries our integer.
  EXPECT_FALSE(DecodeMessage(R"({"jsonrpc":"2.0","id":"3","result":{}})"));
}

TEST(ReplyResult, ErrorObjectBecomesErrorText) {
  auto failed = DecodeMessage(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{}}})");
  ASSERT_TRUE(failed);
  auto r = ReplyResult(std::move(*failed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "JSON-RPC error -32601: Method not found");

  auto empty = DecodeMessage(R"({"jsonrpc":"2.0","id":1})");
  ASSERT_TRUE(empty);
  auto v = ReplyResult(std::move(*empty));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_null());
}

// What each member of a text reads as: "id N" for a reply or a member that names an integer id
// without decoding, "request" for a peer's request, "skip" for anything that answers no call.
std::vector<std::string> Members(std::string_view text) {
  std::vector<std::string> out;
  Status st = DecodeBatch(text, [&](Result<Message> m, std::optional<int64_t> id) {
    if (m && IsRequest(*m)) out.push_back("request");
    else if (id) out.push_back((m ? "id " : "unreadable id ") + std::to_string(*id));
    else out.push_back("skip");
  });
  if (!st) out.push_back("error");
  return out;
}

TEST(DecodeBatch, EachMemberOnceWithTheIdItCouldAnswer) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":2,"result":{}})", {"id 2"}},
      {R"([{"jsonrpc":"2.0","id":5,"method":"ping"},{"jsonrpc":"2.0","id":2,"result":{}},{"jsonrpc":"2.0","method":"n"}])",
       {"request", "id 2", "skip"}},
      // Ids no call of ours can have: passed over, never an error of the whole text.
      {R"({"jsonrpc":"2.0","id":18446744073709551621,"result":{}})", {"skip"}},
      {R"({"jsonrpc":"2.0","id":1e300,"result":{}})", {"skip"}},
      {R"({"jsonrpc":"2.0","id":"3","result":{}})", {"skip"}},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})", {"id -9223372036854775808"}},
      // A member that does not decode still names the call it answers.
      {R"([{"jsonrpc":"2.0","id":7,"error":"denied"},{"jsonrpc":"2.0","id":8,"method":"x","error":1}])",
       {"unreadable id 7", "skip"}},
      {"[]", {}},
      {"null", {"skip"}},
      {R"("text")", {"error"}},
      {"not json", {"error"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Members(tc.text), tc.want) << tc.text;
}

}  // namespace
}  // namespace kelvanto::jsonrpc
