// One gateway message: decoded and handled as the local gateway does, for a client before and
// after "connect". A frame that decodes survives a round trip with "ok" in the same state
// (absent, true or false), and every reply is a "res" frame that decodes again.
#include "base/json.h"
#include "fuzz_check.h"
#include "gateway/frame.h"
#include "gateway/local_gateway.h"

namespace kv_fuzz_gateway_frame {

namespace gw = kelvanto::gateway;

KV_FUZZ_TARGET(gateway_frame) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  if (auto f = gw::DecodeFrame(s)) {
    const std::string once = gw::EncodeFrame(*f);
    auto again = gw::DecodeFrame(once);
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(again->OK == f->OK);
    KV_FUZZ_CHECK(again->Type == f->Type && again->ID == f->ID && again->Seq == f->Seq);
    KV_FUZZ_CHECK(gw::EncodeFrame(*again) == once);
  }
  auto status = [] { return gw::GatewayStatus{.Port = 1, .ConnectedPeers = 1, .Uptime = "1s", .Version = "v"}; };
  for (bool connected : {false, true}) {
    gw::ClientView client{.ID = "c", .DeviceID = "", .Role = "", .Connected = connected};
    gw::FrameOutcome out = gw::HandleFrame(client, s, status);
    if (out.reply) {
      auto res = gw::DecodeFrame(*out.reply);
      KV_FUZZ_CHECK(res.has_value());
      KV_FUZZ_CHECK(res->Type == "res");
      KV_FUZZ_CHECK(res->OK.has_value());
    }
    if (out.event) KV_FUZZ_CHECK(client.Connected);
  }
  return 0;
}

}  // namespace kv_fuzz_gateway_frame
