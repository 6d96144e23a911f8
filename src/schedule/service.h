#pragma once
// The user's cloud schedules: a thin client of the cloud schedule REST API. Each operation
// names a method, a path under "/api/v1/schedules" and an optional JSON body, and hands them
// to one caller function that performs the authenticated request and decodes the reply; the
// application keeps no schedule of its own.
//
//   schedule::Service svc([&core](const Context& c, std::string_view m, std::string_view p,
//                                 const Json* body) { return core.cloudJSON(c, m, p, body); });
//   Result<Json> page = svc.List(ctx, schedule::QueryFromMap(query_object));
//
// Identifiers are trimmed and escaped as one path segment ("a/b" goes as "a%2Fb"); a blank
// one is refused before anything is sent. The caller's errors pass through unchanged: the
// service neither retries nor rewrites them.
//
// Thread safety: a Service is immutable after construction; every operation may run on any
// thread as long as the caller function may.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::schedule {

using base::Json;

// (context, method, path, body or null for none) -> the decoded reply.
using CallerFunc =
    std::function<Result<Json>(const Context& ctx, std::string_view method, std::string_view path, const Json* body)>;

inline constexpr std::string_view kSchedulesPath = "/api/v1/schedules";

// The list filter; zero and empty mean "not given".
struct ListQuery {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Status;
  std::string StartDate;
  std::string EndDate;
  std::string Category;
};

// "page" and "page_size" through parseIntAny; "status", "start_date", "end_date" and
// "category" as text (other values in their printed form), trimmed. No object: empty query.
ListQuery QueryFromMap(const Json& m);
// "?" and the given pairs sorted by key, query-escaped (a blank as "+"); "" when none.
// Values are not bounded here.
std::string buildListQuery(const ListQuery& q);
// An integer unchanged; a floating-point number truncated toward zero; a text trimmed and
// read as a decimal integer (0 when unreadable); anything else 0.
int64_t parseIntAny(const Json& v);

class Service {
 public:
  Service() = default;  // not initialized: every operation fails
  explicit Service(CallerFunc caller) : caller_(std::move(caller)) {}
  bool Initialized() const { return static_cast<bool>(caller_); }

  Result<Json> Create(const Context& ctx, const Json& payload) const;
  Result<Json> List(const Context& ctx, const ListQuery& q) const;
  Result<Json> Get(const Context& ctx, std::string_view id) const;
  Result<Json> Update(const Context& ctx, std::string_view id, const Json& payload) const;
  Result<Json> Delete(const Context& ctx, std::string_view id) const;
  Result<Json> Complete(const Context& ctx, std::string_view id) const;
  Result<Json> Reopen(const Context& ctx, std::string_view id) const;
  Result<Json> Share(const Context& ctx, std::string_view id, const Json& payload) const;
  Result<Json> Unshare(const Context& ctx, std::string_view id, std::string_view user_id) const;
  Result<Json> SharedList(const Context& ctx, const ListQuery& q) const;
  Result<Json> Reminders(const Context& ctx) const;

 private:
  Result<Json> call(const Context& ctx, std::string_view method, const std::string& path, const Json* body) const;
  CallerFunc caller_;
};

}  // namespace kelvanto::schedule
