// A conversation of photos (4 MB each, one in every other message) at 10 MB, 100 MB and 1 GB:
// what the page's newest page, one of its photos and "delete from here" cost as the
// conversation grows. Each should stay flat: a page costs its texts and part headers (and
// the photos it has room for), a photo its own bytes, a delete what it removes.
//
//   chat_photos_bench 2>/dev/null   (the chat data logs to stderr; about 1.2 GB of disk)
//
// Benchmarks (argument: the conversation's size in MB):
//   BM_NewestPage/MB   the newest 50 messages as the page gets them, after a start
//   BM_OnePhoto/MB     one left-out photo of that page, read whole
//   BM_OlderPage/MB    the 50 messages before the newest two, as the page scrolls back
//   BM_DeleteNewest/MB "delete from here" on the newest message (put back between runs)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "chat/chat.h"
#include "chat/layout.h"
#include "chat/messages.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;

constexpr size_t kPhotoBytes = 4u << 20;

chat::ChatMessageRecord Message(int i, const std::string& user, const std::string& bot) {
  chat::ChatMessageRecord r;
  r.id = (i % 2 ? "a-" : "u-") + std::to_string(1'700'000'000'000LL + i);
  r.user_id = user;
  r.bot_id = bot;
  r.timestamp = 1'700'000'000'000LL + i;
  r.role = i % 2 ? "assistant" : "user";
  r.content = i % 2 ? "照片里是一只猫。" + std::string(300, 'a') : "看看这张照片";
  if (i % 2 == 0) {
    r.parts.push_back(models::MessagePart{.Type = "image_base64", .Base64 = std::string(kPhotoBytes, 'Q'),
                                          .MediaType = "image/jpeg", .Name = "IMG_" + std::to_string(i) + ".jpg"});
  }
  return r;
}

// A temporary home with one bot and a session of photos per size.
struct Photos {
  Photos() {
    log::SetMinLevel(log::Level::kError);
    (void)config::EnsureSetup();
    user = *config::DefaultUserUUID();
    chat::Chat setup({});
    chat::CreateBotParams p;
    p.name = "Bench";
    bot = setup.bots().CreateBot(p)->id;
  }
  // The session of about `mb` MB, written on first use.
  const std::string& Session(int mb) {
    if (auto it = sessions.find(mb); it != sessions.end()) return it->second;
    chat::Chat setup({});
    const std::string id = setup.sessions().CreateChatSession({bot, "photos-" + std::to_string(mb), ""})->id;
    // Saved as the application saves them, one message at a time.
    const int messages = std::max(4, static_cast<int>(2 * (size_t(mb) << 20) / kPhotoBytes));
    for (int i = 0; i < messages; ++i) {
      auto saved = setup.messages().SaveChatMessage(bot, id, Message(i, user, bot));
      if (!saved) std::abort();
      newest[mb] = *saved;
    }
    return sessions.emplace(mb, id).first->second;
  }
  testing::TempHome home;
  std::string user, bot;
  std::map<int, std::string> sessions;
  std::map<int, chat::ChatMessageRecord> newest;
};

Photos& Shared() {
  static Photos p;
  return p;
}

// The newest page as ChatSessionsService hands it to the page.
std::vector<chat::ChatMessageRecord> NewestPage(chat::Chat& c, const std::string& bot, const std::string& session) {
  auto page = c.messages().LoadRecentChatMessages(bot, session, 50, chat::kPagePartMax);
  if (!page) return {};
  chat::FitPageToBudget(*page, chat::kPageByteBudget, [&](const chat::ChatMessageRecord& m, size_t part) {
    return c.messages().LoadChatMessagePart(bot, session, m.id, m.timestamp, static_cast<int64_t>(part));
  });
  return *page;
}

void BM_NewestPage(benchmark::State& state) {
  Photos& p = Shared();
  const std::string& session = p.Session(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<chat::Chat>(chat::ChatDeps{});
    state.ResumeTiming();
    auto page = NewestPage(*fresh, p.bot, session);
    if (page.empty()) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
    state.counters["read_MB"] = static_cast<double>(fresh->core().messageStore().BytesRead()) / 1e6;
  }
}
BENCHMARK(BM_NewestPage)->ArgName("MB")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OlderPage(benchmark::State& state) {
  Photos& p = Shared();
  const std::string& session = p.Session(static_cast<int>(state.range(0)));
  const auto newest = NewestPage(*std::make_unique<chat::Chat>(chat::ChatDeps{}), p.bot, session);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<chat::Chat>(chat::ChatDeps{});
    state.ResumeTiming();
    const chat::ChatMessageRecord& from = newest[newest.size() - 2];
    auto page = fresh->messages().LoadChatMessagesBefore(p.bot, session, from.timestamp, from.id, 50, chat::kPagePartMax);
    if (!page) {
      state.SkipWithError(page.error().text().c_str());
      break;
    }
    chat::FitPageToBudget(page->messages, chat::kPageByteBudget, [&](const chat::ChatMessageRecord& m, size_t part) {
      return fresh->messages().LoadChatMessagePart(p.bot, session, m.id, m.timestamp, static_cast<int64_t>(part));
    });
    benchmark::DoNotOptimize(page);
    state.counters["read_MB"] = static_cast<double>(fresh->core().messageStore().BytesRead()) / 1e6;
  }
}
BENCHMARK(BM_OlderPage)->ArgName("MB")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OnePhoto(benchmark::State& state) {
  Photos& p = Shared();
  const std::string& session = p.Session(static_cast<int>(state.range(0)));
  chat::Chat c({});
  const auto page = NewestPage(c, p.bot, session);
  // The newest message with a photo.
  const chat::ChatMessageRecord& photo = *std::find_if(page.rbegin(), page.rend(), [](const auto& m) { return !m.parts.empty(); });
  for (auto _ : state) {
    const uint64_t before = c.core().messageStore().BytesRead();
    auto part = c.messages().LoadChatMessagePart(p.bot, session, photo.id, photo.timestamp, 0);
    if (!part || part->Base64.size() != kPhotoBytes) state.SkipWithError("the photo did not read whole");
    benchmark::DoNotOptimize(part);
    state.counters["read_MB"] = static_cast<double>(c.core().messageStore().BytesRead() - before) / 1e6;
  }
}
BENCHMARK(BM_OnePhoto)->ArgName("MB")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_DeleteNewest(benchmark::State& state) {
  Photos& p = Shared();
  const int mb = static_cast<int>(state.range(0));
  const std::string& session = p.Session(mb);
  chat::Chat c({});
  for (auto _ : state) {
    const uint64_t before = c.core().messageStore().BytesRead();
    auto deleted = c.messages().DeleteChatMessagesFrom(p.bot, session, p.newest[mb].id);
    state.counters["read_MB"] = static_cast<double>(c.core().messageStore().BytesRead() - before) / 1e6;
    if (!deleted) state.SkipWithError(deleted.error().text().c_str());
    state.PauseTiming();
    (void)c.messages().SaveChatMessage(p.bot, session, p.newest[mb]);
    state.ResumeTiming();
  }
}
// A fixed count: the save that puts the message back between runs costs more than the delete.
BENCHMARK(BM_DeleteNewest)->ArgName("MB")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
