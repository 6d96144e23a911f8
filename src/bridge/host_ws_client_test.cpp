// The network module's WebSocket client speaking to the headless host's bridge.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/host_protocol.h"
#include "bridge/host_server.h"
#include "net/ws_client.h"

namespace kelvanto::bridge {
namespace {

using base::Json;

// Each test gets its own bridge server inside the test process. Members are destroyed in reverse
// order, so server_ goes before the bindings and hub it was started with; keep it declared last.
class HostWsClientTest : public ::testing::Test {
 protected:
  void Start(HostOptions options) {
    // Echo returns its whole argument array, so a call with args ["hi"] is answered by ["hi"], not
    // "hi".
    bindings_.Bind("Echo", [](const Context&, const Json& args) -> Result<Json> { return args; });
    // Port 0 lets the system pick a free port, so Url() works only once Start has filled server_.
    auto server = HostServer::Start(bindings_, hub_, 0, options);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
  }
  std::string Url() const { return fmt::format("ws://127.0.0.1:{}/bridge?token={}", server_->port(), server_->token()); }

  rpc::Bindings bindings_;
  rpc::EventHub hub_;
  std::unique_ptr<HostServer> server_;
};

TEST_F(HostWsClientTest, CallsAndEventsTextAndBinaryFramesAndClose) {
  Start({});
  const Context ctx = Context::Background();
  auto ws = net::WsClient::Connect(ctx, Url());
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->Send(ctx, R"({"id":7,"method":"Echo","args":["hi"]})"));
  auto reply = (*ws)->Read(ctx);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(reply->text);
  EXPECT_EQ(*base::ParseJson(reply->data), Json({{"id", 7}, {"result", Json::array({"hi"})}}));

  // The false sends a binary frame. The host answers with NonTextFrameReply() and keeps the
  // connection open, which the event read next relies on.
  ASSERT_TRUE((*ws)->Send(ctx, "\x01\x02", false));
  auto refused = (*ws)->Read(ctx);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->data, NonTextFrameReply());

  hub_.Emit("chat:delta", Json("piece"));
  auto event = (*ws)->Read(ctx);
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ((*base::ParseJson(event->data))["event"], "chat:delta");

  ASSERT_TRUE((*ws)->Close(ctx, 1000));
  EXPECT_EQ((*ws)->CloseCode(), 1000);
}

TEST_F(HostWsClientTest, AFrameOverTheHostsCapGetsCode1009) {
  Start({.max_frame_bytes = 1024});
  const Context ctx = Context::Background();
  auto ws = net::WsClient::Connect(ctx, Url());
  ASSERT_TRUE(ws) << ws.error().text();
  // 2000 bytes exceed the cap of 1024, yet Send itself succeeds: the refusal shows only at the
  // next Read, which fails and leaves the close code to check.
  ASSERT_TRUE((*ws)->Send(ctx, std::string(2000, 'x')));
  auto end = (*ws)->Read(ctx);
  ASSERT_FALSE(end);
  EXPECT_EQ((*ws)->CloseCode(), 1009) << end.error().text();
}

TEST_F(HostWsClientTest, AWrongTokenIsRefusedAtTheHandshake) {
  Start({});
  auto ws = net::WsClient::Connect(Context::Background(),
                                   fmt::format("ws://127.0.0.1:{}/bridge?token=wrong", server_->port()));
  EXPECT_FALSE(ws);
}

}  // namespace
}  // namespace kelvanto::bridge
