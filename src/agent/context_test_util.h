#pragma once
// Helpers for the tests of request building, compaction, token accounting and summaries:
// message builders for tool-call groups, a recorder of log records, and an agent whose model
// manager answers from a script.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_fixture.h"
#include "base/json.h"
#include "base/log.h"
#include "tests/support/scripted_provider.h"

namespace kelvanto::agent::testing {

using kelvanto::testing::ScriptedManager;
using kelvanto::testing::ScriptedProvider;

inline models::Message User(std::string content) { return Msg("user", std::move(content)); }
inline models::Message Assistant(std::string content) { return Msg("assistant", std::move(content)); }

// An assistant message calling each id (tool name "t_<id>", arguments {"q": id}).
inline models::Message Calls(std::vector<std::string> ids, std::string content = "") {
  models::Message m = Msg("assistant", std::move(content));
  for (std::string& id : ids) {
    models::ToolCall c;
    c.Name = "t_" + id;
    c.Params = base::Json{{"q", id}};
    c.ID = std::move(id);
    m.ToolCalls.push_back(std::move(c));
  }
  return m;
}

inline models::Message ToolResult(std::string id, std::string content = "ok") {
  models::Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

// "role:content" per message, "assistant(calls)" for a tool-call message, "tool[id]:content"
// for a result: enough to compare shaped histories at a glance.
inline std::vector<std::string> Shape(const std::vector<models::Message>& messages) {
  std::vector<std::string> out;
  for (const models::Message& m : messages) {
    if (!m.ToolCalls.empty()) {
      std::string ids;
      for (const auto& c : m.ToolCalls) ids += (ids.empty() ? "" : ",") + c.ID;
      out.push_back("assistant(" + ids + ")" + (m.Content.empty() ? "" : ":" + m.Content));
    } else if (m.Role == "tool") {
      out.push_back("tool[" + m.ToolCallID + "]:" + m.Content);
    } else {
      out.push_back(m.Role + ":" + m.Content);
    }
  }
  return out;
}

// Collects every log record as parsed JSON while alive (debug level on).
class LogRecorder {
 public:
  LogRecorder() {
    log::Reset();
    log::Install(sink_);
    log::SetMinLevel(log::Level::kDebug);
  }
  ~LogRecorder() { log::Reset(); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<base::Json> Records(std::string_view message) const {
    std::vector<base::Json> out;
    for (const std::string& line : sink_->Lines()) {
      Result<base::Json> j = base::ParseJson(line);
      if (j && (*j)["message"] == message) out.push_back(*j);
    }
    return out;
  }
  std::string All() const {
    std::string out;
    for (const std::string& line : sink_->Lines()) out += line + "\n";
    return out;
  }

 private:
  class Sink : public log::Sink {
   public:
    Status Write(std::string_view line) override {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return Ok();
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// An agent on the fixed test clock whose models answer from `provider` ("prov/model").
inline std::shared_ptr<Agent> ScriptedAgent(const base::Clock& clock, std::shared_ptr<ScriptedProvider> provider,
                                            AgentConfig cfg = TestConfig(),
                                            std::shared_ptr<tools::Registry> registry = tools::NewRegistry()) {
  cfg.Model.Primary = "prov/model";
  auto agent = New(std::move(cfg), std::move(registry), ScriptedManager(std::move(provider), "prov/model"));
  agent->SetTimeSource(clock, FixedTimeZone("CST", kZoneHours * 3600));
  return agent;
}

}  // namespace kelvanto::agent::testing
