/*
 * Builds the method, path and body of each schedule request and hands them to the injected caller.
 * Filters pass through QueryFromMap and buildListQuery into a query string, and identifiers are
 * checked and escaped before they join the path. Every operation ends in Service::call, the one
 * place that tests for a caller. An error on the way is returned at once, so a bad identifier
 * never reaches the caller.
 */
#include "schedule/service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "cloud/values.h"

namespace kelvanto::schedule {

namespace {

// The explicit ASCII ranges don't depend on the locale, and bytes from 0x80 up fall outside them,
// so UTF-8 text is escaped byte by byte.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The byte must be unsigned: a negative char would index outside kHex. For 0xE5 the halves are 14
// and 5, giving "%E5".
void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Form encoding of a query component: a blank as "+", every other reserved byte as %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A literal "+" lands here and goes as "%2B", which keeps it distinct from a blank.
      AppendHex(out, c);
    }
  }
  return out;
}

// A null reads as empty: printing it would send a made-up value to the cloud.
std::string TextOf(const Json& m, std::string_view key) {
  return cloud::stringFromAny(cloud::Member(m, key));
}

}  // namespace

int64_t parseIntAny(const Json& v) {
  // The type test comes first so that booleans, nulls, arrays and objects give 0 whatever
  // intFromAny would make of them.
  if (v.is_string() || v.is_number()) return cloud::intFromAny(&v);
  return 0;
}

ListQuery QueryFromMap(const Json& m) {
  ListQuery q;
  if (!m.is_object() || m.empty()) return q;
  if (const Json* page = cloud::Member(m, "page")) q.Page = parseIntAny(*page);
  if (const Json* size = cloud::Member(m, "page_size")) q.PageSize = parseIntAny(*size);
  q.Status = TextOf(m, "status");
  q.StartDate = TextOf(m, "start_date");
  q.EndDate = TextOf(m, "end_date");
  q.Category = TextOf(m, "category");
  return q;
}

std::string buildListQuery(const ListQuery& q) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Zero and negative numbers both count as not given: page 0 with size -3 adds no pair.
  if (q.Page > 0) pairs.emplace_back("page", std::to_string(q.Page));
  if (q.PageSize > 0) pairs.emplace_back("page_size", std::to_string(q.PageSize));
  // Trims here as well, since a ListQuery may be filled directly and not through QueryFromMap.
  auto text = [&](const char* key, const std::string& v) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) pairs.emplace_back(key, std::string(t));
  };
  text("status", q.Status);
  text("start_date", q.StartDate);
  text("end_date", q.EndDate);
  text("category", q.Category);
  if (pairs.empty()) return "";
  // The keys are distinct, so the order is fully determined and equal filters give equal strings.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "?";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    out += QueryEscape(pairs[i].first);
    out += '=';
    out += QueryEscape(pairs[i].second);
  }
  return out;
}

namespace {

// The schedule's own path, or the error when the trimmed identifier is empty.
Result<std::string> ItemPath(std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return Err("schedule id is required");
  // PathSegment can refuse the text too, as it does for "." and ".."; KV_TRY then returns its
  // error from here.
  return std::string(kSchedulesPath) + "/" + KV_TRY(cloud::PathSegment("schedule id", trimmed));
}

}  // namespace

Result<Json> Service::call(const Context& ctx, std::string_view method, const std::string& path,
                           const Json* body) const {
  if (!caller_) return Err("schedule service is not initialized");
  return caller_(ctx, method, path, body);
}

Result<Json> Service::Create(const Context& ctx, const Json& payload) const {
  // The payload's address is passed even when it holds a JSON null, so that goes out as a null
  // body and not as no body.
  return call(ctx, "POST", std::string(kSchedulesPath), &payload);
}

Result<Json> Service::List(const Context& ctx, const ListQuery& q) const {
  return call(ctx, "GET", std::string(kSchedulesPath) + buildListQuery(q), nullptr);
}

Result<Json> Service::Get(const Context& ctx, std::string_view id) const {
  // The path is worked out before call runs, so a blank identifier gives its own error even on a
  // service without a caller.
  return call(ctx, "GET", KV_TRY(ItemPath(id)), nullptr);
}

Result<Json> Service::Update(const Context& ctx, std::string_view id, const Json& payload) const {
  return call(ctx, "PUT", KV_TRY(ItemPath(id)), &payload);
}

Result<Json> Service::Delete(const Context& ctx, std::string_view id) const {
  return call(ctx, "DELETE", KV_TRY(ItemPath(id)), nullptr);
}

Result<Json> Service::Complete(const Context& ctx, std::string_view id) const {
  // A named object because call takes a pointer; it lives until the request returns.
  const Json empty = Json::object();
  return call(ctx, "PUT", KV_TRY(ItemPath(id)) + "/complete", &empty);
}

Result<Json> Service::Reopen(const Context& ctx, std::string_view id) const {
  const Json empty = Json::object();
  return call(ctx, "PUT", KV_TRY(ItemPath(id)) + "/reopen", &empty);
}

Result<Json> Service::Share(const Context& ctx, std::string_view id, const Json& payload) const {
  return call(ctx, "POST", KV_TRY(ItemPath(id)) + "/share", &payload);
}

Result<Json> Service::Unshare(const Context& ctx, std::string_view id, std::string_view user_id) const {
  std::string_view sid = base::TrimSpace(id);
  std::string_view uid = base::TrimSpace(user_id);
  // Both are tested together, before any escaping, so a blank in either gives the same message.
  if (sid.empty() || uid.empty()) return Err("schedule id and user id are required");
  const std::string path = std::string(kSchedulesPath) + "/" + KV_TRY(cloud::PathSegment("schedule id", sid)) +
                           "/share/" + KV_TRY(cloud::PathSegment("user id", uid));
  return call(ctx, "DELETE", path, nullptr);
}

Result<Json> Service::SharedList(const Context& ctx, const ListQuery& q) const {
  return call(ctx, "GET", std::string(kSchedulesPath) + "/shared" + buildListQuery(q), nullptr);
}

Result<Json> Service::Reminders(const Context& ctx) const {
  return call(ctx, "GET", std::string(kSchedulesPath) + "/reminders", nullptr);
}

}  // namespace kelvanto::schedule
