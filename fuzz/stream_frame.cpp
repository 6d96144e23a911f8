// Frames of the messaging platform's stream connection: whatever decodes gets an
// acknowledgement that is valid JSON naming the frame's message, and a bot message inside a
// frame decodes without fault and chooses its sender as the connector does.
#include <string>

#include "base/json.h"
#include "channels/stream_frame.h"
#include "fuzz_check.h"

namespace kv_fuzz_stream_frame {

namespace ch = kelvanto::channels;
namespace base = kelvanto::base;

KV_FUZZ_TARGET(stream_frame) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  if (auto frame = ch::DecodeStreamFrame(s)) {
    KV_FUZZ_CHECK(!frame->type.empty());
    auto ack = base::ParseJson(ch::BuildAck(*frame));
    KV_FUZZ_CHECK(ack.has_value());
    KV_FUZZ_CHECK((*ack)["code"] == 200);
    // Decoded strings are valid UTF-8, so the acknowledgement carries the id unchanged.
    KV_FUZZ_CHECK((*ack)["headers"]["messageId"] == frame->messageId);
    if (auto m = ch::DecodeBotMessage(frame->data)) {
      KV_FUZZ_CHECK(&m->Sender() == (m->senderStaffId.empty() ? &m->senderId : &m->senderStaffId));
      KV_FUZZ_CHECK(base::ParseJson(ch::TextReplyBody(m->text)).has_value());
    }
  }
  // The input as a bot message's data and as an open-connection reply.
  if (auto m = ch::DecodeBotMessage(s)) KV_FUZZ_CHECK(m->Group() == (m->conversationType == "2"));
  if (auto r = ch::DecodeOpenConnectionReply(s)) {
    KV_FUZZ_CHECK(!r->endpoint.empty() && !r->ticket.empty());
    KV_FUZZ_CHECK(ch::StreamURL(*r).find("ticket=") != std::string::npos);
  }
  return 0;
}

}  // namespace kv_fuzz_stream_frame
