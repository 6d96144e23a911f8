// Server-sent events and the line splitter under them: the same events and lines come out,
// and the same error, however the bytes are cut into reads.
#include "fuzz_check.h"
#include "httpclient/sse.h"

namespace kv_fuzz_sse {

namespace http = kelvanto::httpclient;
using kelvanto::Status;

namespace {

// Error text, or empty for success.
std::string Outcome(const Status& s) { return s ? std::string() : "error: " + s.error().text(); }

struct Events {
  std::vector<http::SseEvent> events;
  std::string outcome;
  bool operator==(const Events&) const = default;
};

Events ParseEvents(const std::vector<std::string_view>& pieces, size_t cap) {
  http::SseParser parser(cap);
  Events out;
  auto on_event = [&](const http::SseEvent& e) -> Status {
    out.events.push_back(e);
    return kelvanto::Ok();
  };
  Status s = kelvanto::Ok();
  for (std::string_view p : pieces) {
    s = parser.Feed(p, on_event);
    if (!s) break;
  }
  if (s) s = parser.Finish(on_event);
  out.outcome = Outcome(s);
  return out;
}

struct Lines {
  std::vector<std::string> lines;
  std::string outcome;
  bool operator==(const Lines&) const = default;
};

Lines SplitLines(const std::vector<std::string_view>& pieces, size_t cap) {
  http::LineSplitter splitter(cap);
  Lines out;
  auto on_line = [&](std::string_view line) -> Status {
    KV_FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    KV_FUZZ_CHECK(line.size() <= cap);
    out.lines.emplace_back(line);
    return kelvanto::Ok();
  };
  Status s = kelvanto::Ok();
  for (std::string_view p : pieces) {
    s = splitter.Feed(p, on_line);
    if (!s) break;
  }
  if (s) s = splitter.Finish(on_line);
  out.outcome = Outcome(s);
  return out;
}

}  // namespace

KV_FUZZ_TARGET(sse) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const auto pieces = kelvanto::fuzz::Pieces(s);
  const auto bytes = kelvanto::fuzz::Bytes(s);
  // The default cap, and a small one so that over-long lines and events are met too.
  for (size_t cap : {http::kDefaultMaxLineBytes, size_t{24}}) {
    const Events whole = ParseEvents({s}, cap);
    KV_FUZZ_CHECK(ParseEvents(pieces, cap) == whole);
    KV_FUZZ_CHECK(ParseEvents(bytes, cap) == whole);
    for (const http::SseEvent& e : whole.events) {
      KV_FUZZ_CHECK(!e.type.empty());
      KV_FUZZ_CHECK(e.id.find('\0') == std::string::npos);
    }

    const Lines lines = SplitLines({s}, cap);
    KV_FUZZ_CHECK(SplitLines(pieces, cap) == lines);
    KV_FUZZ_CHECK(SplitLines(bytes, cap) == lines);
  }
  return 0;
}

}  // namespace kv_fuzz_sse
