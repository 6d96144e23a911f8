#pragma once
// Helpers for the turn-loop tests: tools that answer through a function, model answers with
// tool calls, stream deltas, and a recorder of the events a streaming turn sends.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/context_test_util.h"
#include "base/json.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace kelvanto::agent::testing {

// A tool whose Execute calls a function of the context and the arguments.
class FakeTool : public tools::Tool {
 public:
  using Fn = std::function<Result<Json>(const Context&, const Json&)>;
  FakeTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Description() const override { return "test tool " + name_; }
  Result<Json> Execute(const Context& ctx, const Json& args) const override { return fn_(ctx, args); }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }

 private:
  std::string name_;
  Fn fn_;
};

// A tool of an MCP service, offered only when the service is enabled for the turn.
class FakeMcpTool : public tools::McpTool {
 public:
  FakeMcpTool(std::string name, std::string service) : name_(std::move(name)), service_(std::move(service)) {}
  std::string Description() const override { return "mcp tool " + name_; }
  Result<Json> Execute(const Context&, const Json&) const override { return Json("ok"); }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }
  std::string McpServerName() const override { return service_; }

 private:
  std::string name_;
  std::string service_;
};

// "echo": returns {"echoed": <arguments>}.
inline std::shared_ptr<tools::Tool> EchoTool(std::string name = "echo") {
  return std::make_shared<FakeTool>(std::move(name),
                                    [](const Context&, const Json& args) -> Result<Json> { return Json{{"echoed", args}}; });
}

inline std::shared_ptr<tools::Registry> RegistryWith(std::vector<std::shared_ptr<tools::Tool>> tools) {
  auto registry = tools::NewRegistry();
  registry->RegisterAll(tools);
  return registry;
}

inline models::ToolCall Call(std::string id, std::string name, Json args = Json::object()) {
  models::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Params = std::move(args);
  return c;
}

// A model answer calling tools, with optional text and reasoning.
inline models::Response ToolAnswer(std::vector<models::ToolCall> calls, std::string content = "",
                                   std::string reasoning = "") {
  models::Response r;
  r.ToolCalls = std::move(calls);
  r.Content = std::move(content);
  r.ReasoningContent = std::move(reasoning);
  r.InputTokens = 10;
  r.OutputTokens = 2;
  r.TokensUsed = 12;
  return r;
}

inline models::StreamDelta ContentDelta(std::string text) {
  models::StreamDelta d;
  d.Content = std::move(text);
  return d;
}
inline models::StreamDelta ReasoningDelta(std::string text) {
  models::StreamDelta d;
  d.ReasoningContent = std::move(text);
  return d;
}
inline models::StreamDelta StartedDelta() {
  models::StreamDelta d;
  d.ToolCallStarted = true;
  return d;
}
inline models::StreamDelta DoneDelta(std::vector<models::ToolCall> calls = {}) {
  models::StreamDelta d;
  d.ToolCalls = std::move(calls);
  d.Done = true;
  return d;
}

// The events of a streaming turn, each as "event payload-json".
class EventLog {
 public:
  StreamEmitter Emitter() {
    // Each event as the page gets it.
    return [this](const models::TurnEvent& event) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(models::TurnEventName(event)), models::TurnEventJson(event));
    };
  }
  std::vector<std::pair<std::string, Json>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : Events()) out.push_back(event + " " + base::DumpJson(payload));
    return out;
  }
  // The payloads of one event kind, and of "chat:step" events of one type.
  std::vector<Json> Of(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& [e, payload] : Events()) {
      if (e == event) out.push_back(payload);
    }
    return out;
  }
  std::vector<Json> Steps(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& p : Of("chat:step")) {
      if (p.value("type", "") == type) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The control-message tags ("hallucination_fix", ...) of a request's messages, in order.
inline std::vector<std::string> ControlTags(const models::Request& req) {
  std::vector<std::string> tags;
  for (const models::Message& m : req.Messages) {
    if (!isInternalControlMessage(m)) continue;
    const size_t open = m.Content.find("[system:");
    const size_t close = m.Content.find(']', open);
    tags.push_back(m.Content.substr(open + 8, close - open - 8));
  }
  return tags;
}

// The names of the tools a request offers.
inline std::vector<std::string> OfferedTools(const models::Request& req) {
  std::vector<std::string> names;
  for (const Json& t : req.Tools) names.push_back(t["function"]["name"].get<std::string>());
  return names;
}

}  // namespace kelvanto::agent::testing
