// Rebuilding the chat store from the files: 2,000 chat sessions of 20 messages each (20 bots
// of 100 sessions), into a fresh database as at the first start with "reindex_on_start".
//
//   chat_reindex_bench 2>/dev/null   (the chat data logs to stderr)
//
// Goal: under 2 s for the whole rebuild.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "chat/chat.h"
#include "chat/layout.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;

// The product of the three sizes is 20 * 100 * 20 = 40,000 messages to rebuild.
constexpr int kBots = 20;
constexpr int kSessionsPerBot = 100;
constexpr int kMessagesPerSession = 20;

// Even i gives a short user message, odd i an assistant reply with token counts and one model
// call; i = 3 yields id "a-1700000000003" at timestamp 1700000000003. Since i restarts at 0 in
// each session, ids and timestamps repeat across sessions, and only the session tells them apart.
chat::ChatMessageRecord Message(int i, const std::string& user, const std::string& bot) {
  chat::ChatMessageRecord r;
  r.id = (i % 2 ? "a-" : "u-") + std::to_string(1'700'000'000'000LL + i);
  r.user_id = user;
  r.bot_id = bot;
  r.timestamp = 1'700'000'000'000LL + i;
  if (i % 2 == 0) {
    r.role = "user";
    r.content = "请帮我整理一下这周的会议纪要。" + std::string(200, 'q');
    return r;
  }
  r.role = "assistant";
  r.content = "好的，以下是整理结果：\n\n1. 产品评审……\n" + std::string(500, 'a');
  r.model = "openai/gpt-a";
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
  return r;
}

struct Tree {
  Tree() {
    log::SetMinLevel(log::Level::kError);
    (void)config::EnsureSetup();
    user = *config::DefaultUserUUID();
    chat::Chat setup({});
    for (int b = 0; b < kBots; ++b) {
      chat::CreateBotParams p;
      p.name = "Bench " + std::to_string(b);
      std::string bot = setup.bots().CreateBot(p)->id;
      for (int s = 0; s < kSessionsPerBot; ++s) {
        std::string session = setup.sessions().CreateChatSession({bot, "bench", ""})->id;
        // Records are gathered and encoded as one file per session, so the setup avoids 40,000
        // separate message saves.
        std::vector<chat::ChatMessageRecord> records;
        for (int i = 0; i < kMessagesPerSession; ++i) records.push_back(Message(i, user, bot));
        (void)base::WriteFile(chat::BotSessionDirForUser(user, bot, session) / "messages.json",
                              chat::EncodeMessagesFile(records));
      }
    }
  }
  // Members are initialised before the constructor body runs, so the temporary home exists by the
  // time EnsureSetup is called.
  testing::TempHome home;
  std::string user;
};

void RemoveDatabase(const std::string& user) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The error_code overload keeps a file that does not exist from throwing.
    std::error_code ec;
    std::filesystem::remove(config::DBPath(user).string() + suffix, ec);
  }
}

void BM_ReindexFreshStore(benchmark::State& state) {
  // Static, so the 2,000 sessions are written once even if the library calls this function again,
  // as with repetitions.
  static Tree tree;
  chat::Chat chat({});
  for (auto _ : state) {
    state.PauseTiming();
    // Closing comes before removal because on POSIX a deleted file stays usable through open
    // handles.
    chat.core().mirror().Close();
    RemoveDatabase(tree.user);
    chat.core().mirror().Open(tree.user);
    if (!chat.core().mirror().Held()) state.SkipWithError("no chat store");
    state.ResumeTiming();
    if (auto s = chat.core().mirror().Reindex(tree.user); !s) state.SkipWithError(s.error().text().c_str());
  }
  chat.core().mirror().Close();
  // Both counters are computed from the constants, not counted in the store.
  state.counters["sessions"] = kBots * kSessionsPerBot;
  state.counters["messages"] = kBots * kSessionsPerBot * kMessagesPerSession;
}
// Wall time includes waits on the disk, which CPU time would miss.
BENCHMARK(BM_ReindexFreshStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
