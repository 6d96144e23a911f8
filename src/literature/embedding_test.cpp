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

TEST(OpenAIEmbeddingClient, RequestShapeAndReply) {
  FakeHttpServer server([](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, R"({"data":[{"embedding":[0.5,-1,2e-3]},{"embedding":[9]}]})");
  });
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
  EXPECT_EQ(base::ParseJson(req.body).value(), (base::Json{{"model", "m1"}, {"input", "soil carbon"}}));

  // A blank text makes no request.
  auto blank = client.Embed(Context::Background(), " \t", "m1");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OpenAIEmbeddingClient, SettingsAndReplyErrors) {
  const Context ctx = Context::Background();
  EXPECT_EQ(OpenAIEmbeddingClient(" ", "k").Embed(ctx, "x", "m").error().text(), "embedding base url is required");
  EXPECT_EQ(OpenAIEmbeddingClient("http://127.0.0.1:1", "").Embed(ctx, "x", "m").error().text(),
            "embedding api key is required");
  EXPECT_EQ(OpenAIEmbeddingClient("http://127.0.0.1:1", "k").Embed(ctx, "x", " ").error().text(),
            "embedding model is required");

  struct Case {
    int status;
    std::string body, want;
  };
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

TEST(OpenAIEmbeddingClient, LongRepliesAreCutAtTheCap) {
  // 25 MiB of a valid reply: cut at 20 MiB, it no longer decodes.
  std::string body = R"({"data":[{"embedding":[1]}],"pad":")" + std::string(25 * 1024 * 1024, 'x') + "\"}";
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, body); });
  auto v = OpenAIEmbeddingClient(server.BaseURL(), "k").Embed(Context::Background(), "x", "m");
  ASSERT_FALSE(v);
  // The decoder stops one byte behind the cap: the body was cut there, not refused.
  EXPECT_NE(v.error().text().find("column 20971521:"), std::string::npos) << v.error().text().substr(0, 80);
  // The same reply under the cap decodes.
  body = R"({"data":[{"embedding":[1]}],"pad":")" + std::string(1024, 'x') + "\"}";
  EXPECT_TRUE(OpenAIEmbeddingClient(server.BaseURL(), "k").Embed(Context::Background(), "x", "m"));
}

}  // namespace
}  // namespace kelvanto::literature
