// Opening a chat session (the newest 50 messages) and saving one message, in a session whose
// "messages.json" holds 10,000 messages (about 9 MB, tool steps included).
//
//   chat_history_bench 2>/dev/null   (the chat data logs to stderr)
//
// Benchmarks:
//   BM_OpenRecent50/cold   a fresh chat data object, as after a start: the page is read from
//                          the file's end
//   BM_OpenRecent50/warm   the session's history already kept parsed (a save or a turn read it)
//   BM_OpenRecent50ByLength/N  the cold open of a session of N messages (up to about 130 MB):
//                          flat as N grows
//   BM_SaveOneMessage      one more message, on disk (synced) when the call returns, plus the
//                          session's change time in "session.json"
//   BM_FirstSaveAfterStart a fresh object saving at once: the file's last message is read,
//                          then the new one appended
//   BM_SaveMirrored/N      one more message with the chat store mirroring the writes
//                          ("dual_write"), in a session of N messages
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "chat/chat.h"
#include "chat/layout.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;

constexpr int kMessages = 10'000;

chat::ChatMessageRecord Message(int i, const std::string& user, const std::string& bot) {
  chat::ChatMessageRecord r;
  r.id = (i % 2 ? "a-" : "u-") + std::to_string(1'700'000'000'000LL + i);
  r.user_id = user;
  r.bot_id = bot;
  r.timestamp = 1'700'000'000'000LL + i;
  if (i % 2 == 0) {
    r.role = "user";
    r.content = "请帮我整理一下这周的会议纪要，并列出需要跟进的事项。" + std::string(220, 'q');
    return r;
  }
  r.role = "assistant";
  r.content = "好的，以下是本周会议纪要的整理结果：\n\n1. 产品评审……\n2. 技术方案……\n" + std::string(600, 'a');
  r.model = "openai/gpt-a";
  r.startedAt = r.timestamp - 4000;
  r.completedAt = r.timestamp;
  r.durationMs = 4000;
  r.tokensUsed = 1500;
  r.inputTokens = 1200;
  r.outputTokens = 300;
  models::ModelCall call;
  call.Provider = "openai";
  call.Model = "gpt-a";
  call.Ref = "openai/gpt-a";
  call.Success = true;
  call.TokensUsed = 1500;
  r.modelCalls = {call};
  chat::ChatMessageStep step;
  step.type = "tool_call";
  step.toolName = "workspace_read";
  step.toolParams = R"({"file":"memory"})";
  step.toolCallId = "call_" + std::to_string(i);
  step.meta = base::Json{{"durationMs", 12}};
  r.steps = {step, step};
  r.steps[1].type = "tool_result";
  r.steps[1].content = "ok";
  return r;
}

// A temporary home with one bot, one session and its 10,000 messages.
struct History {
  History() {
    log::SetMinLevel(log::Level::kError);
    (void)config::EnsureSetup();
    user = *config::DefaultUserUUID();
    chat::Chat setup({});
    chat::CreateBotParams p;
    p.name = "Bench";
    bot = setup.bots().CreateBot(p)->id;
    session = setup.sessions().CreateChatSession({bot, "bench", ""})->id;
    std::vector<chat::ChatMessageRecord> records;
    for (int i = 0; i < kMessages; ++i) records.push_back(Message(i, user, bot));
    file = chat::BotSessionDirForUser(user, bot, session) / "messages.json";
    text = chat::EncodeMessagesFile(records);
    Reset();
  }
  // Back to exactly 10,000 messages (the save benchmarks make the history grow).
  void Reset() const { (void)base::WriteFileAtomic(file, text); }
  testing::TempHome home;
  std::string user, bot, session;
  std::filesystem::path file;
  std::string text;
};

History& Shared() {
  static History h;
  return h;
}

void BM_OpenRecent50(benchmark::State& state) {
  History& h = Shared();
  h.Reset();
  const bool cold = state.range(0) == 0;
  auto warm_chat = std::make_unique<chat::Chat>(chat::ChatDeps{});
  (void)warm_chat->messages().LoadChatMessages(h.bot, h.session);
  for (auto _ : state) {
    std::unique_ptr<chat::Chat> fresh;
    if (cold) {
      state.PauseTiming();
      fresh = std::make_unique<chat::Chat>(chat::ChatDeps{});
      state.ResumeTiming();
    }
    chat::Chat& c = cold ? *fresh : *warm_chat;
    auto page = c.messages().LoadRecentChatMessages(h.bot, h.session, 50);
    if (!page || page->size() != 50) state.SkipWithError("the page is not 50 messages");
    benchmark::DoNotOptimize(page);
  }
  state.counters["file_MB"] = static_cast<double>(h.text.size()) / 1e6;
}
BENCHMARK(BM_OpenRecent50)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A session of its own per length, beside the shared one.
const std::string& SessionOfLength(int n) {
  static std::map<int, std::string> made;
  History& h = Shared();
  if (auto it = made.find(n); it != made.end()) return it->second;
  chat::Chat setup({});
  const std::string id = setup.sessions().CreateChatSession({h.bot, "bench-" + std::to_string(n), ""})->id;
  std::vector<chat::ChatMessageRecord> records;
  for (int i = 0; i < n; ++i) records.push_back(Message(i, h.user, h.bot));
  (void)base::WriteFileAtomic(chat::BotSessionDirForUser(h.user, h.bot, id) / "messages.json",
                              chat::EncodeMessagesFile(records));
  return made.emplace(n, id).first->second;
}

void BM_OpenRecent50ByLength(benchmark::State& state) {
  History& h = Shared();
  const std::string& session = SessionOfLength(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<chat::Chat>(chat::ChatDeps{});
    state.ResumeTiming();
    auto page = fresh->messages().LoadRecentChatMessages(h.bot, session, 50);
    if (!page || page->size() != 50) state.SkipWithError("the page is not 50 messages");
    benchmark::DoNotOptimize(page);
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(
                                  chat::BotSessionDirForUser(h.user, h.bot, session) / "messages.json")) / 1e6;
}
BENCHMARK(BM_OpenRecent50ByLength)
    ->ArgName("messages")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(150'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_SaveOneMessage(benchmark::State& state) {
  History& h = Shared();
  h.Reset();
  chat::Chat c({});
  (void)c.messages().LoadChatMessages(h.bot, h.session);  // the session's history is kept parsed
  int i = kMessages;
  for (auto _ : state) {
    auto saved = c.messages().SaveChatMessage(h.bot, h.session, Message(i++, h.user, h.bot));
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
}
BENCHMARK(BM_SaveOneMessage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FirstSaveAfterStart(benchmark::State& state) {
  History& h = Shared();
  int i = kMessages;
  for (auto _ : state) {
    state.PauseTiming();
    h.Reset();
    auto c = std::make_unique<chat::Chat>(chat::ChatDeps{});
    state.ResumeTiming();
    auto saved = c->messages().SaveChatMessage(h.bot, h.session, Message(i++, h.user, h.bot));
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
}
BENCHMARK(BM_FirstSaveAfterStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SaveMirrored(benchmark::State& state) {
  History& h = Shared();
  const int n = static_cast<int>(state.range(0));
  std::vector<chat::ChatMessageRecord> records;
  for (int i = 0; i < n; ++i) records.push_back(Message(i, h.user, h.bot));
  (void)base::WriteFileAtomic(h.file, chat::EncodeMessagesFile(records));
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->storage.chat = {.mode = "dual_write", .read_preference = "file", .reindex_on_start = false};
  chat::Chat c(chat::ChatDeps{.config = [cfg] { return cfg; }});
  c.core().mirror().Open(h.user);
  c.core().mirror().SyncMessages(h.bot, h.session, records);  // the index in step with the file
  (void)c.messages().LoadChatMessages(h.bot, h.session);
  int i = n;
  for (auto _ : state) {
    auto saved = c.messages().SaveChatMessage(h.bot, h.session, Message(i++, h.user, h.bot));
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
  c.core().mirror().Close();
  h.Reset();
}
BENCHMARK(BM_SaveMirrored)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
