// The embeddings client against a loopback server speaking the OpenAI embeddings format.
#include "literature/embedding.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::literature {
namespace {

using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

// A 200 reply with two embeddings checks both directions at once: the request as the server
// recorded it, and the vector read back. The second embedding, [9], must not show up, because
// ParseEmbeddingReply reads only the first item of "data".
TEST(OpenAIEmbeddingClient, RequestShapeAndReply) {
  FakeHttpServer server([](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, R"({"data":[{"embedding":[0.5,-1,2e-3]},{"embedding":[9]}]})");
  });
  // The constructor trims blanks before it drops slashes; the other way round, the trailing space
  // would shield the three slashes. Here "/v1/// " becomes "/v1", and Post's "/embeddings" gives
  // the path expected below.
  OpenAIEmbeddingClient client(" " + server.BaseURL() + "/v1/// ", " key ");
  auto v = client.Embed(Context::Background(), "  soil carbon \n", " m1 ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (std::vector<float>{0.5f, -1.0f, 0.002f}));
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/embeddings");
  EXPECT_EQ(req.Header("Authorization"), "Bearer key");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // Compared as parsed JSON, so member order and spacing don't matter. Embed sends "input" as a
  // plain string; only a batch sends a list.
  EXPECT_EQ(base::ParseJson(req.body).value(), (base::Json{{"model", "m1"}, {"input", "soil carbon"}}));

  // A blank text makes no request.
  auto blank = client.Embed(Context::Background(), " \t", "m1");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // Still one request, the first call's: Embed returns on a blank text before it checks settings
  // or posts.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OpenAIEmbeddingClient, SettingsAndReplyErrors) {
  const Context ctx = Context::Background();
  // CheckSettings looks at url, key and model in that order, so each call fills in what is checked
  // before the setting it leaves blank. The text must not be blank, or Embed would succeed with an
  // empty vector. Nothing has to listen on these addresses, since the check comes before the
  // request.
  EXPECT_EQ(OpenAIEmbeddingClient(" ", "k").Embed(ctx, "x", "m").error().text(), "embedding base url is required");
  EXPECT_EQ(OpenAIEmbeddingClient("http://127.0.0.1:1", "").Embed(ctx, "x", "m").error().text(),
            "embedding api key is required");
  EXPECT_EQ(OpenAIEmbeddingClient("http://127.0.0.1:1", "k").Embed(ctx, "x", " ").error().text(),
            "embedding model is required");

  struct Case {
    int status;
    std::string body, want;
  };
  // The third row is a failure under status 200: ReplyData looks for an error message before it
  // looks for "data". The 401 row never reaches the parser; its text comes from StatusError, which
  // trims the body.
  const std::vector<Case> cases = {
      {200, R"({"data":[]})", "embedding response is empty"},
      {200, R"({"data":[{"embedding":[]}]})", "embedding response is empty"},
      {200, R"({"error":{"message":"  quota  "}})", "embedding error: quota"},
      {401, " bad key \n", "embedding status 401 Unauthorized: bad key"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(c.status, c.body); });
    auto v = OpenAIEmbeddingClient(server.BaseURL(), "k").Embed(ctx, "x", "m");
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().text(), c.want);
  }
}

TEST(OpenAIEmbeddingClient, ARefusalQuotesTheStartOfItsBody) {
  // Slightly over 1 MiB, well below the 20 MiB body cap, so Post keeps the page whole and the only
  // cut is the one StatusError makes for its quote.
  const std::string page = "<html>" + std::string(1u << 20, 'x') + "</html>";
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(502, page); });
  auto v = OpenAIEmbeddingClient(server.BaseURL(), "k").Embed(Context::Background(), "x", "m");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("embedding status 502 Bad Gateway: <html>xxx")) << v.error().text().substr(0, 80);
  EXPECT_TRUE(v.error().text().ends_with("… (cut at 2048 bytes)"));
  // Room for 34 bytes of "embedding status 502 Bad Gateway: ", up to 2048 quoted bytes and 23
  // bytes of cut mark (the ellipsis takes three in UTF-8): 2105 at most.
  EXPECT_LT(v.error().text().size(), 2200u);
}

TEST(OpenAIEmbeddingClient, LongRepliesAreCutAtTheCap) {
  // 25 MiB of a valid reply: cut at 20 MiB, it no longer decodes.
  std::string body = R"({"data":[{"embedding":[1]}],"pad":")" + std::string(25 * 1024 * 1024, 'x') + "\"}";
  // The handler holds the body by reference, so assigning a shorter one further down changes what
  // this same server sends.
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, body); });
  auto v = OpenAIEmbeddingClient(server.BaseURL(), "k").Embed(Context::Background(), "x", "m");
  // The cut falls inside the "pad" string, after a complete "data" list. The call still fails,
  // because the whole body must parse before any member is read.
  ASSERT_FALSE(v);
  // The decoder stops one byte behind the cap: the body was cut there, not refused.
  EXPECT_NE(v.error().text().find("column 20971521:"), std::string::npos) << v.error().text().substr(0, 80);
  // The same reply under the cap decodes.
  body = R"({"data":[{"embedding":[1]}],"pad":")" + std::string(1024, 'x') + "\"}";
  EXPECT_TRUE(OpenAIEmbeddingClient(server.BaseURL(), "k").Embed(Context::Background(), "x", "m"));
}

// An embeddings service that takes a list of inputs: each input's vector is [its length,
// its position], answered in reverse order with their indexes.
void ListAnswer(const RecordedRequest& req, ResponseWriter& w) {
  const base::Json in = base::ParseJson(req.body).value()["input"];
  base::Json data = base::Json::array();
  // A lone string is wrapped as a list of one, so a single-text request would be answered in the
  // same shape.
  const base::Json list = in.is_array() ? in : base::Json::array({in});
  // Counts down from size-1 to 0. The test comes before the decrement because i is unsigned: a
  // condition of i >= 0 would hold forever.
  for (size_t i = list.size(); i-- > 0;) {
    data.push_back({{"index", i}, {"embedding", {list[i].get<std::string>().size(), i}}});
  }
  w.Respond(200, base::DumpJson(base::Json{{"data", data}}));
}

// 149 texts are sent as 64, 64 and 21. At no more than 7 bytes each, a batch stays far below the
// byte limit, so only the count splits them. The blank at 3 shifts list positions against text
// positions: the first batch holds texts 0 to 2 and 4 to 64, so text 64 travels at index 63.
TEST(OpenAIEmbeddingClient, ABatchGoesAsListsInTheTextsOrder) {
  FakeHttpServer server(ListAnswer);
  OpenAIEmbeddingClient client(server.BaseURL(), "k");
  std::vector<std::string> texts;
  for (size_t i = 0; i < 150; ++i) texts.push_back(std::string(i % 7 + 1, 'a'));
  texts[3] = "  ";  // a blank text gets an empty vector and is not sent
  auto got = client.EmbedBatch(Context::Background(), texts, "m");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), texts.size());
  EXPECT_TRUE((*got)[3].empty());
  // Every vector is its own text's, though the service answered in another order.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i == 3) continue;
    ASSERT_EQ((*got)[i].size(), 2u) << i;
    // Only the length is compared. The second value is the position within one request's list,
    // which starts again at 0 with each batch: text 65 gets 0.
    EXPECT_EQ((*got)[i][0], static_cast<float>(texts[i].size())) << i;
  }
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u) << "149 texts in batches of 64";
  size_t sent = 0;
  for (const RecordedRequest& r : requests) {
    const base::Json body = base::ParseJson(r.body).value();
    // A list each time also shows that no batch fell back to single texts, which would arrive as
    // plain strings.
    ASSERT_TRUE(body["input"].is_array());
    EXPECT_LE(body["input"].size(), kEmbeddingBatchTexts);
    sent += body["input"].size();
  }
  EXPECT_EQ(sent, 149u);
}

TEST(OpenAIEmbeddingClient, AServiceThatTakesNoListIsAskedOneTextAtATime) {
  // A service of one input per request: it refuses a list with a status, answers its first
  // text only, or answers its vectors in another order without their indexes.
  enum Mode { kRefuses400, kRefuses500, kFirstOnly, kReorderedWithoutIndex };
  // Each mode makes the list request fail at a different point: the status, the vector count, or
  // the missing index. All must end in the same three vectors.
  for (const Mode mode : {kRefuses400, kRefuses500, kFirstOnly, kReorderedWithoutIndex}) {
    FakeHttpServer server([mode](const RecordedRequest& req, ResponseWriter& w) {
      const base::Json in = base::ParseJson(req.body).value()["input"];
      if (in.is_array() && (mode == kRefuses400 || mode == kRefuses500)) {
        w.Respond(mode == kRefuses400 ? 400 : 500, R"({"error":{"message":"input must be a string"}})");
        return;
      }
      base::Json data = base::Json::array();
      if (in.is_array() && mode == kReorderedWithoutIndex) {
        // Three vectors for three texts pass the count check, so only the missing index gives the
        // reply away. Placed by order, "a" would get the 3 that belongs to "ccc".
        for (size_t i = in.size(); i-- > 0;) data.push_back({{"embedding", {in[i].get<std::string>().size()}}});
      } else {
        // For a list this answers one vector where three are due, which fails the count check. The
        // single-text requests that follow come through here in every mode.
        const std::string text = in.is_array() ? in[0].get<std::string>() : in.get<std::string>();
        data.push_back({{"embedding", {text.size()}}});
      }
      w.Respond(200, base::DumpJson(base::Json{{"data", data}}));
    });
    auto got = OpenAIEmbeddingClient(server.BaseURL(), "k").EmbedBatch(Context::Background(), {"a", "bb", "ccc"}, "m");
    ASSERT_TRUE(got) << mode << ": " << got.error().text();
    EXPECT_EQ(*got, (std::vector<std::vector<float>>{{1}, {2}, {3}})) << mode;
    EXPECT_EQ(server.requests().size(), 4u) << mode << ": the list, then each text";
  }
  // Other refusals are the service's answer, not a reason to ask three more times.
  FakeHttpServer denied([](const RecordedRequest&, ResponseWriter& w) { w.Respond(401, "bad key"); });
  auto got = OpenAIEmbeddingClient(denied.BaseURL(), "k").EmbedBatch(Context::Background(), {"a", "bb", "ccc"}, "m");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "embedding status 401 Unauthorized: bad key");
  // One request only: EmbedBatch returns a 401 at once, as it does 403 and 429, since asking text
  // by text would meet the same refusal.
  EXPECT_EQ(denied.requests().size(), 1u);
}

TEST(ParseEmbeddingBatchReply, IndexesPlaceTheVectors) {
  struct Case {
    std::string body, want;  // want: the vectors' first values joined, or the error
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"index":1,"embedding":[2]},{"index":0,"embedding":[1]}]})", "1,2"},
      // Without indexes the order is no promise for two texts.
      {R"({"data":[{"embedding":[1]},{"embedding":[2]}]})",
       "decode embedding response: a vector without its index among 2 texts"},
      {R"({"data":[{"index":1,"embedding":[2]},{"embedding":[1]}]})",
       "decode embedding response: a vector without its index among 2 texts"},
      {R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "decode embedding response: index 0 answered twice"},
      {R"({"data":[{"index":2,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "decode embedding response: index 2 is not one of the 2 texts"},
      {R"({"data":[{"index":-1,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "decode embedding response: index -1 is not one of the 2 texts"},
      {R"({"data":[{"index":"1","embedding":[1]},{"index":0,"embedding":[2]}]})",
       "decode embedding response: index \"1\" is not one of the 2 texts"},
      {R"({"data":[{"embedding":[1]}]})", "embedding response holds 1 vectors for 2 texts"},
  };
  for (const Case& c : cases) {
    // The count is 2 for every row, so valid indexes are 0 and 1. In the first row the vector [2]
    // comes first but carries index 1, hence "1,2".
    auto got = ParseEmbeddingBatchReply(c.body, 2);
    std::string text;
    if (got) {
      // at(0) has a value to read, because ParseVector turns a missing or empty embedding into an
      // error.
      for (const auto& v : *got) text += (text.empty() ? "" : ",") + fmt::format("{}", v.at(0));
    } else {
      text = got.error().text();
    }
    EXPECT_EQ(text, c.want) << c.body;
  }
  // One text: its vector is the one answered, index or not.
  for (const char* body : {R"({"data":[{"embedding":[7]}]})", R"({"data":[{"index":0,"embedding":[7]}]})"}) {
    // With a count of 1 an item without an index keeps its list position, 0, the only place there
    // is.
    auto one = ParseEmbeddingBatchReply(body, 1);
    ASSERT_TRUE(one) << body << ": " << one.error().text();
    EXPECT_EQ(*one, (std::vector<std::vector<float>>{{7}})) << body;
  }
}

}  // namespace
}  // namespace kelvanto::literature
