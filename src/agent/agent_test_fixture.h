#pragma once
// Builds agents for the tests of this module: a fixed clock and zone, an empty registry and a
// model manager that is never called.
#include <chrono>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/time.h"
#include "models/manager.h"
#include "tools/registry.h"

namespace kelvanto::agent::testing {

// Civil time in a zone east of UTC by `offset_hours`, as an instant.
inline base::SysTime LocalTime(int y, unsigned mo, unsigned d, int h, int mi, int s, int offset_hours) {
  using namespace std::chrono;
  sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  return time_point_cast<base::SysTime::duration>(day + hours{h - offset_hours} + minutes{mi} + seconds{s});
}

inline AgentConfig TestConfig(SessionSettings settings = DefaultSessionSettings()) {
  AgentConfig cfg;
  cfg.ID = "default";
  cfg.Model.Primary = "prov/primary";
  cfg.Session = std::move(settings);
  return cfg;
}

// Zone "CST", UTC+8, like the users the texts are written for.
inline constexpr int kZoneHours = 8;

inline std::shared_ptr<Agent> TestAgent(const base::Clock& clock, AgentConfig cfg = TestConfig(),
                                        std::shared_ptr<tools::Registry> registry = tools::NewRegistry()) {
  auto agent = New(std::move(cfg), std::move(registry), models::NewModelManager("prov/primary", {}));
  agent->SetTimeSource(clock, FixedTimeZone("CST", kZoneHours * 3600));
  return agent;
}

inline models::Message Msg(std::string role, std::string content) {
  models::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

}  // namespace kelvanto::agent::testing
