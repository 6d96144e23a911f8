/*
 * Decodes one server's JSON configuration, starts it in a manager local to the call and copies the
 * first status row into the answer before the manager goes away.
 */
#include "mcp/test_server.h"

#include "config/codec.h"

namespace kelvanto::mcp {

Result<Json> TestServer(const Context& app_ctx, const std::string& name, const Json& config_object,
                        ManagerOptions options) {
  // Round trip through the text form, as the page's value may hold anything JSON can.
  auto reparsed = base::ParseJson(base::DumpJson(config_object));
  if (!reparsed) return Wrap(reparsed.error(), "marshal config");
  config::McpServerConfig cfg;
  if (Status st = DecodeJson(*reparsed, cfg, ""); !st) return Wrap(st.error(), "parse config");

  Manager manager(std::move(options));
  // Declared after `manager`, so destroyed before it: StopAll still has a live manager on each
  // return below.
  struct StopAllOnExit {
    Manager& m;
    ~StopAllOnExit() { m.StopAll(); }
  } stop{manager};

  if (Status st = manager.StartServer(app_ctx, name, cfg); !st) return Json{{"error", st.error().text()}};
  std::vector<ServerStatus> rows = manager.AllStatus();
  if (rows.empty()) return Json{{"tools", Json::array()}};
  Json out = Json::object();
  out["tools"] = rows.front().tools;
  out["status"] = rows.front().status;
  return out;
}

}  // namespace kelvanto::mcp
