// The cost of building one model request from a long session: copying the history, collapsing
// earlier tool work, cutting tool output, trimming to the budget and sanitising, plus the system
// prompt and tool list. A turn does this before every model call.
//
//   context_bench
//
// The session holds 5,000 messages: turns of a question, three tool-call rounds (two calls,
// results of 6,000 and 3,000 bytes) and an answer. Logging stays at info level, as in the
// application, so the debug record of each request is not formatted.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "models/manager.h"
#include "tools/registry.h"

namespace {

using namespace kelvanto;

class BenchTool : public tools::Tool {
 public:
  explicit BenchTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "Reads or writes " + name_ + " in the workspace."; }
  Result<base::Json> Execute(const Context&, const base::Json&) const override { return base::Json("ok"); }
  std::string Name() const override { return name_; }
  base::Json Schema() const override {
    return {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}, {"description", "file path"}}}}},
            {"required", {"path"}}};
  }

 private:
  std::string name_;
};

models::Message Msg(std::string role, std::string content) {
  models::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

std::vector<models::Message> LongHistory() {
  std::vector<models::Message> out;
  int call = 0;
  while (out.size() < 5000) {
    out.push_back(Msg("user", "question " + std::to_string(out.size()) + " " + std::string(200, 'q')));
    for (int round = 0; round < 3; ++round) {
      models::Message calls = Msg("assistant", "");
      std::vector<std::string> ids;
      for (int k = 0; k < 2; ++k) {
        models::ToolCall c;
        c.ID = "call-" + std::to_string(call++);
        c.Name = "workspace_read";
        c.Params = base::Json{{"path", "notes/" + c.ID + ".md"}};
        ids.push_back(c.ID);
        calls.ToolCalls.push_back(std::move(c));
      }
      out.push_back(std::move(calls));
      for (size_t k = 0; k < ids.size(); ++k) {
        models::Message result = Msg("tool", std::string(k == 0 ? 6000 : 3000, 'r'));
        result.ToolCallID = ids[k];
        out.push_back(std::move(result));
      }
    }
    out.push_back(Msg("assistant", "answer " + std::string(800, 'a')));
  }
  out.resize(4999);
  out.push_back(Msg("user", "the newest question"));
  return out;
}

struct Fixture {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<agent::Session> session;
};

Fixture Make(const std::string& model) {
  log::SetMinLevel(log::Level::kInfo);
  auto registry = tools::NewRegistry();
  for (const char* name : {"workspace_read", "workspace_write", "system_run", "artifact_write", "skill_list"}) {
    registry->Register(std::make_shared<BenchTool>(name));
  }
  agent::AgentConfig cfg;
  cfg.ID = "default";
  cfg.Model.Primary = model;
  cfg.Session = agent::DefaultSessionSettings();
  Fixture f;
  f.agent = agent::New(std::move(cfg), registry, models::NewModelManager(model, {}));
  f.session = f.agent->GetOrCreateSessionWithContext("bench", model, nullptr, LongHistory());
  return f;
}

void BM_BuildRequest(benchmark::State& state, const std::string& model, int iteration) {
  Fixture f = Make(model);
  size_t sent = 0;
  for (auto _ : state) {
    models::Request req = f.session->buildRequestWithOpts(false, iteration, 4000, "the newest question", false);
    sent = req.Messages.size();
    benchmark::DoNotOptimize(req);
  }
  state.counters["history"] = static_cast<double>(f.session->MessageCount());
  state.counters["sent"] = static_cast<double>(sent);
}

void BM_EffectiveContextTokens(benchmark::State& state, const std::string& model) {
  Fixture f = Make(model);
  for (auto _ : state) benchmark::DoNotOptimize(f.session->EffectiveContextTokens());
}

BENCHMARK_CAPTURE(BM_BuildRequest, gpt4o_first_call, std::string("gpt-4o"), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildRequest, gpt4o_later_call, std::string("gpt-4o"), 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildRequest, deepseek_first_call, std::string("deepseek/deepseek-chat"), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectiveContextTokens, gpt4o, std::string("gpt-4o"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
