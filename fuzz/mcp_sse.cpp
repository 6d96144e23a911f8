// The body of a POST answered as an event stream, and the classic event stream: the same
// events, the same reply, the same error and the same resumption (last event id, pause)
// however the bytes are cut into reads; the id sent back as a header holds no line break.
#include "fuzz_check.h"
#include "mcp/sse_client.h"

namespace kv_fuzz_mcp_sse {

namespace mcp = kelvanto::mcp;
using kelvanto::Status;

namespace {

struct Events {
  std::vector<mcp::EventStreamReader::Event> events;
  std::string outcome;
  std::optional<std::string> last_id;
  std::optional<int64_t> retry_ms;
  bool operator==(const Events&) const = default;
};

Events Read(const std::vector<std::string_view>& pieces, size_t cap, bool flush) {
  mcp::EventStreamReader reader(cap);
  Events out;
  auto on_event = [&](const mcp::EventStreamReader::Event& e) -> Status {
    KV_FUZZ_CHECK(e.name.find_first_of("\r\n") == std::string::npos);
    // Nothing longer than the bound is kept, and only an event over it is marked cut.
    KV_FUZZ_CHECK(e.data.size() <= cap);
    out.events.push_back(e);
    return kelvanto::Ok();
  };
  Status st = kelvanto::Ok();
  for (std::string_view p : pieces) {
    st = reader.Feed(p, on_event);
    if (!st) break;
  }
  if (st) st = reader.Finish(on_event, flush);
  out.outcome = st ? "" : st.error().text();
  out.last_id = reader.last_id();
  if (out.last_id) KV_FUZZ_CHECK(out.last_id->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  if (auto r = reader.retry()) {
    KV_FUZZ_CHECK(r->count() >= 0);
    out.retry_ms = r->count();
  }
  return out;
}

}  // namespace

KV_FUZZ_TARGET(mcp_sse) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const auto pieces = kelvanto::fuzz::Pieces(s);
  const auto bytes = kelvanto::fuzz::Bytes(s);
  for (size_t cap : {size_t{64 * 1024}, size_t{32}}) {
    for (bool flush : {false, true}) {
      const Events whole = Read({s}, cap, flush);
      KV_FUZZ_CHECK(Read(pieces, cap, flush) == whole);
      KV_FUZZ_CHECK(Read(bytes, cap, flush) == whole);
    }
  }
  // The reply looked for in a POST body: found for the id it carries, and never another, nor
  // a request of the server that carries that id.
  for (int64_t id : {1, 2}) {
    auto r = mcp::ParseSSERPCResponse(s, id);
    if (r && r->has_value()) KV_FUZZ_CHECK((*r)->id == id && !(*r)->method);
  }
  return 0;
}

}  // namespace kv_fuzz_mcp_sse
