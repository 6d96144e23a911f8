// The turn loops' own cost, with a model back-end that answers at once:
//
//   turn_bench
//
// BM_TurnIteration runs whole turns of 30 model calls (29 rounds of one instant tool call,
// then the answer) on a fresh session each and reports the time per model call: request
// building, estimates, the response's bookkeeping, the tool run on a worker and the history
// appends; the model itself costs nothing here. BM_StreamedAnswerEvents streams one answer of
// N small pieces live and reports the events per second the turn sustains (the emitter only
// counts). BM_StreamedThinking streams one answer of N pieces whose first half is reasoning
// (18 bytes a piece: 90 KB at 10,000 pieces), either as the reasoning field of the deltas or
// inline between <think> and </think>, and reports the CPU time per piece. Log records below
// warn are off, so the per-request debug record is not formatted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "base/log.h"
#include "models/manager.h"
#include "models/provider.h"
#include "tools/registry.h"

namespace {

using namespace kelvanto;

constexpr int kCalls = 30;

class InstantTool : public tools::Tool {
 public:
  explicit InstantTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "Reads " + name_ + " in the workspace."; }
  Result<base::Json> Execute(const Context&, const base::Json& args) const override {
    return base::Json{{"ok", true}, {"path", args.value("path", "")}};
  }
  std::string Name() const override { return name_; }
  base::Json Schema() const override {
    return {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}};
  }

 private:
  std::string name_;
};

// Answers from the request alone (no state): a tool call while the request holds fewer than
// `rounds` tool results, then the answer; streamed answers come in `pieces` pieces.
class InstantProvider : public models::Provider {
 public:
  InstantProvider(int rounds, int pieces) : rounds_(rounds), pieces_(pieces) {}

  Result<models::Response> Call(const Context&, const models::Request& req) override { return Next(req); }
  Result<models::Response> CallStream(const Context&, const models::Request& req,
                                      const models::StreamCallback& on_delta) override {
    models::Response r = Next(req);
    if (r.ToolCalls.empty() && pieces_ > 0) {
      r.Content.clear();
      models::StreamDelta d;
      for (int i = 0; i < pieces_; ++i) {
        d.Content = i % 10 == 9 ? "。\n" : "答案的一小段";
        r.Content += d.Content;
        on_delta(d);
      }
    }
    models::StreamDelta done;
    done.ToolCalls = r.ToolCalls;
    done.Done = true;
    on_delta(done);
    return r;
  }
  std::string Name() const override { return "instant"; }

 private:
  models::Response Next(const models::Request& req) const {
    int results = 0;
    for (const models::Message& m : req.Messages) results += m.Role == "tool" ? 1 : 0;
    models::Response r;
    r.InputTokens = 100;
    r.OutputTokens = 10;
    r.TokensUsed = 110;
    if (results < rounds_) {
      models::ToolCall c;
      c.ID = "call-" + std::to_string(results);
      c.Name = "workspace_read";
      c.Params = base::Json{{"path", "notes/" + std::to_string(results) + ".md"}};
      r.ToolCalls.push_back(std::move(c));
    } else {
      r.Content = "全部读完了，结论如下。";
    }
    return r;
  }

  const int rounds_;
  const int pieces_;
};

// Streams one answer whose first half of `pieces` is reasoning: in the deltas' reasoning field,
// or inline in the answer text between <think> and </think>.
class ThinkingProvider : public models::Provider {
 public:
  ThinkingProvider(bool inline_think, int pieces) : inline_(inline_think), pieces_(pieces) {}

  Result<models::Response> Call(const Context&, const models::Request&) override {
    return std::unexpected(Error("streaming only"));
  }
  Result<models::Response> CallStream(const Context&, const models::Request&,
                                      const models::StreamCallback& on_delta) override {
    static constexpr const char* kThoughts[] = {"先读取配置表", "再比较两版本", "找出不同处，", "然后写结论。"};
    models::Response r;
    r.InputTokens = 100;
    r.OutputTokens = 10;
    r.TokensUsed = 110;
    const int thinking = pieces_ / 2;
    for (int i = 0; i < pieces_; ++i) {
      models::StreamDelta d;
      if (i < thinking) {
        std::string thought = kThoughts[i % 4];
        if (!inline_) {
          d.ReasoningContent = std::move(thought);
          r.ReasoningContent += d.ReasoningContent;
        } else {
          d.Content = (i == 0 ? "<think>" : "") + thought + (i == thinking - 1 ? "</think>" : "");
        }
      } else {
        d.Content = i % 10 == 9 ? "。\n" : "答案的一小段";
      }
      r.Content += d.Content;
      on_delta(d);
    }
    models::StreamDelta done;
    done.Done = true;
    on_delta(done);
    return r;
  }
  std::string Name() const override { return "instant"; }

 private:
  const bool inline_;
  const int pieces_;
};

std::shared_ptr<agent::Agent> MakeAgent(int rounds, int pieces,
                                        std::shared_ptr<models::Provider> provider = nullptr) {
  log::SetMinLevel(log::Level::kWarn);
  auto registry = tools::NewRegistry();
  for (const char* name : {"workspace_read", "workspace_write", "system_run", "artifact_write", "skill_list"}) {
    registry->Register(std::make_shared<InstantTool>(name));
  }
  auto manager = models::NewModelManager("instant/m", {});
  manager->RegisterProvider(provider ? std::move(provider) : std::make_shared<InstantProvider>(rounds, pieces));
  agent::AgentConfig cfg;
  cfg.ID = "default";
  cfg.Model.Primary = "instant/m";
  cfg.Session = agent::DefaultSessionSettings();
  cfg.Session.MaxIterations = kCalls;
  return agent::New(std::move(cfg), registry, manager);
}

void BM_TurnIteration(benchmark::State& state, bool streaming) {
  auto agent = MakeAgent(kCalls - 1, 0);
  int64_t turns = 0;
  agent::StreamEmitter emit = [](const models::TurnEvent&) {};
  for (auto _ : state) {
    agent->ResetSession("bench");
    auto session = agent->GetOrCreateSessionWithContext("bench", "", nullptr, {});
    if (streaming) {
      if (Status st = session->RunStream(Context::Background(), "把笔记都读一遍", emit); !st) {
        state.SkipWithError(st.error().text().c_str());
        break;
      }
    } else if (Result<agent::Response> r = session->Run(Context::Background(), "把笔记都读一遍"); !r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    ++turns;
  }
  state.counters["per_model_call"] =
      benchmark::Counter(static_cast<double>(turns * kCalls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StreamedAnswerEvents(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  auto agent = MakeAgent(0, pieces);
  std::atomic<int64_t> events{0};
  agent::StreamEmitter emit = [&events](const models::TurnEvent&) { ++events; };
  for (auto _ : state) {
    agent->ResetSession("bench");
    auto session = agent->GetOrCreateSessionWithContext("bench", "", nullptr, {});
    if (Status st = session->RunStream(Context::Background(), "写一段长回答", emit); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events.load()), benchmark::Counter::kIsRate);
}

void BM_StreamedThinking(benchmark::State& state, bool inline_think) {
  const int pieces = static_cast<int>(state.range(0));
  auto agent = MakeAgent(0, 0, std::make_shared<ThinkingProvider>(inline_think, pieces));
  int64_t steps = 0;
  int64_t step_bytes = 0;
  agent::StreamEmitter emit = [&](const models::TurnEvent& event) {
    const auto* step = std::get_if<models::MessageStep>(&event);
    if (step == nullptr) return;
    ++steps;
    step_bytes += static_cast<int64_t>(step->content.size());
  };
  int64_t turns = 0;
  for (auto _ : state) {
    agent->ResetSession("bench");
    auto session = agent->GetOrCreateSessionWithContext("bench", "", nullptr, {});
    if (Status st = session->RunStream(Context::Background(), "比较两个版本的配置", emit); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    ++turns;
  }
  state.counters["per_piece"] =
      benchmark::Counter(static_cast<double>(turns * pieces), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["step_bytes_per_turn"] = turns > 0 ? static_cast<double>(step_bytes / turns) : 0.0;
  state.counters["steps_per_turn"] = turns > 0 ? static_cast<double>(steps / turns) : 0.0;
}

BENCHMARK_CAPTURE(BM_TurnIteration, blocking, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TurnIteration, streaming, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedAnswerEvents)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamedThinking, reasoning_content, false)
    ->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamedThinking, inline_think, true)
    ->Arg(200)->Arg(2000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
