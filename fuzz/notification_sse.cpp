// The notification stream's body reader: the same events, and the same outcome, however the
// body is cut into reads; the 1 MiB line cap is met with a small cap too.
#include "cloud/notification_stream.h"
#include "fuzz_check.h"

namespace kv_fuzz_notification_sse {

namespace cloud = kelvanto::cloud;
using kelvanto::Status;

namespace {

struct Outcome {
  std::vector<cloud::NotificationParser::Item> items;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome Parse(const std::vector<std::string_view>& pieces, size_t cap) {
  cloud::NotificationParser p(cap);
  Outcome out;
  auto add = [&](const cloud::NotificationParser::Item& i) {
    out.items.push_back(i);
  };
  Status s = kelvanto::Ok();
  for (std::string_view piece : pieces) {
    s = p.Feed(piece, add);
    if (!s) break;
  }
  if (s) s = p.Finish(add);
  if (!s) out.error = s.error().text();
  return out;
}

}  // namespace

KV_FUZZ_TARGET(notification_sse) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  for (size_t cap : {cloud::kNotificationLineMax, size_t{32}}) {
    const Outcome whole = Parse({s}, cap);
    KV_FUZZ_CHECK(Parse(kelvanto::fuzz::Pieces(s), cap) == whole);
    KV_FUZZ_CHECK(Parse(kelvanto::fuzz::Bytes(s), cap) == whole);
    for (const auto& item : whole.items) {
      KV_FUZZ_CHECK(item.type.find('\n') == std::string::npos);
      KV_FUZZ_CHECK(item.data.size() <= s.size());
    }
  }
  return 0;
}

}  // namespace kv_fuzz_notification_sse
