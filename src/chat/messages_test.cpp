#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "chat/message_record.h"
#include "chat/messages.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

class MessagesTest : public ChatTest {
 protected:
  MessagesTest() {
    bot_ = MakeBot();
    session_ = MakeSession(bot_.id);
    file_ = BotSessionDirForUser(user_, bot_.id, session_.id) / "messages.json";
  }
  Messages& messages() { return chat_->messages(); }
  ChatMessageRecord Save(std::string id, int64_t ts, std::string content = "hi") {
    ChatMessageRecord r;
    r.id = std::move(id);
    r.role = "user";
    r.content = std::move(content);
    r.timestamp = ts;
    auto saved = messages().SaveChatMessage(bot_.id, session_.id, r);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? *saved : r;
  }
  std::vector<std::string> Ids(const std::vector<ChatMessageRecord>& rs) {
    std::vector<std::string> ids;
    for (const auto& r : rs) ids.push_back(r.id);
    return ids;
  }
  // The file as a strict JSON reader sees it.
  Json OnDisk() {
    auto j = base::ParseJson(ReadText(file_));
    EXPECT_TRUE(j) << ReadText(file_);
    return j ? *j : Json();
  }

  BotConfig bot_;
  ChatSessionConfig session_;
  fs::path file_;
};

TEST_F(MessagesTest, SaveFillsTheRecordAndKeepsTheFileAPrettyArray) {
  clock_.Advance(std::chrono::seconds(30));
  ChatMessageRecord r;
  r.role = "assistant";
  r.content = "answer";
  r.steps.resize(2);
  r.steps[0].type = "tool_call";
  r.steps[0].meta = Json{{"k", 1}};
  r.steps[0].toolName = "system_run";
  r.steps[1].type = "thinking";
  r.modelCalls.resize(1);
  r.modelCalls[0].Provider = "openai";
  r.modelCalls[0].Model = "gpt-a";
  r.modelCalls[0].Success = true;
  r.modelCalls[0].TokensUsed = 5;
  auto saved = messages().SaveChatMessage(bot_.id, session_.id, r);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(saved->timestamp, base::UnixMilli(clock_.Now()));
  EXPECT_EQ(saved->user_id, user_);
  EXPECT_EQ(saved->bot_id, bot_.id);
  Save("same", 5);
  Save("same", 3);  // identifiers are not unique and the order is the save order
  EXPECT_EQ(ReadText(file_), base::DumpJson(OnDisk(), 2)) << "two-space indent, no final line break";
  EXPECT_EQ(OnDisk().size(), 3u);
  EXPECT_EQ(OnDisk()[0]["steps"][0], (Json{{"type", "tool_call"}, {"meta", {{"k", 1}}}, {"toolName", "system_run"}}));
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto all = messages().LoadChatMessages(bot_.id, session_.id);
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{saved->id, "same", "same"}));
  EXPECT_EQ((*all)[0].steps, r.steps);
  // The session's change time follows its messages.
  auto cfg = base::ParseJson(ReadText(file_.parent_path() / "session.json"));
  EXPECT_EQ((*cfg)["updated_at"], base::FormatRFC3339Local(clock_.Now()));

  EXPECT_EQ(messages().SaveChatMessage(bot_.id, "missing", r).error().text(), "session not found: missing");
  EXPECT_EQ(messages().SaveChatMessage("", session_.id, r).error().text(), "bot_id and session_id are required");
}

TEST_F(MessagesTest, PagesAndLimits) {
  for (int i = 1; i <= 120; ++i) Save("m" + std::to_string(i), 1000 + i);
  auto ids = [&](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  };
  auto page = messages().LoadChatMessagesBefore(bot_.id, session_.id, 0, "m71", 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(page->messages), ids(21, 70));
  EXPECT_TRUE(page->hasMore);
  EXPECT_EQ(page->cursor, "1021:m21");
  page = messages().LoadChatMessagesBefore(bot_.id, session_.id, 0, "m51", 50);
  EXPECT_EQ(Ids(page->messages), ids(1, 50));
  EXPECT_FALSE(page->hasMore);
  // The identifier is looked up trimmed, as it was tested for being blank.
  page = messages().LoadChatMessagesBefore(bot_.id, session_.id, 0, " m51\n", 50);
  EXPECT_EQ(Ids(page->messages), ids(1, 50));
  // An unknown identifier gives the newest page whatever the timestamp; else the timestamp.
  page = messages().LoadChatMessagesBefore(bot_.id, session_.id, 1010, "nope", 0);
  EXPECT_EQ(Ids(page->messages), ids(71, 120));
  page = messages().LoadChatMessagesBefore(bot_.id, session_.id, 1011, "", 5);
  EXPECT_EQ(Ids(page->messages), ids(6, 10));
  page = messages().LoadChatMessagesBefore(bot_.id, session_.id, 1001, "", 5);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_EQ(page->cursor, "");
  EXPECT_EQ(Json(*page).dump(), R"({"messages":[],"hasMore":false,"cursor":""})");

  EXPECT_EQ(messages().LoadRecentChatMessages(bot_.id, session_.id, 0)->size(), 50u);
  EXPECT_EQ(Ids(*messages().LoadRecentChatMessages(bot_.id, session_.id, 3)), ids(118, 120));
  for (int i = 121; i <= 300; ++i) Save("m" + std::to_string(i), 1000 + i);
  EXPECT_EQ(messages().LoadRecentChatMessages(bot_.id, session_.id, 500)->size(), 200u);
  EXPECT_TRUE(messages().LoadRecentChatMessages("", session_.id, 5)->empty());
}

TEST_F(MessagesTest, ConcurrentSavesKeepEveryRecord) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ChatMessageRecord r;
        r.id = "t" + std::to_string(t) + "-" + std::to_string(i);
        r.role = "user";
        r.content = std::string(static_cast<size_t>(i), 'x');
        EXPECT_TRUE(messages().SaveChatMessage(bot_.id, session_.id, r));
      }
    });
  }
  for (auto& th : threads) th.join();
  Json on_disk = OnDisk();
  ASSERT_EQ(on_disk.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const Json& r : on_disk) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  // Each thread's records stand in its own order.
  std::map<std::string, int> next;
  for (const Json& r : on_disk) {
    std::string id = r["id"];
    std::string thread = id.substr(0, id.find('-'));
    EXPECT_EQ(std::stoi(id.substr(id.find('-') + 1)), next[thread]++) << id;
  }
  // A fresh reader (no cache) sees the same.
  Chat fresh(Deps());
  EXPECT_EQ(fresh.messages().LoadChatMessages(bot_.id, session_.id)->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(MessagesTest, DeleteFromTruncatesAndResetsTheAgentsConversation) {
  for (int i = 1; i <= 5; ++i) Save("m" + std::to_string(i), i);
  auto before = base::ParseJson(ReadText(file_.parent_path() / "session.json"));
  ASSERT_TRUE(messages().DeleteChatMessagesFrom(bot_.id, session_.id, "m3"));
  EXPECT_EQ(OnDisk().size(), 2u);
  EXPECT_EQ(Ids(*messages().LoadChatMessages(bot_.id, session_.id)), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(reset_keys_, std::vector<std::string>{"bot-" + bot_.id + "-" + session_.id});
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "sessions:refresh");
  EXPECT_EQ(events.back().second, (Json{{"botID", bot_.id}, {"sessionID", session_.id}}));
  EXPECT_EQ(*base::ParseJson(ReadText(file_.parent_path() / "session.json")), *before) << "session.json untouched";
  // Saving goes on after a truncation.
  Save("m6", 6);
  EXPECT_EQ(Ids(*messages().LoadChatMessages(bot_.id, session_.id)), (std::vector<std::string>{"m1", "m2", "m6"}));

  std::string kept = ReadText(file_);
  EXPECT_EQ(messages().DeleteChatMessagesFrom(bot_.id, session_.id, "zz").error().text(), "message zz not found");
  EXPECT_EQ(ReadText(file_), kept);
  ASSERT_TRUE(messages().DeleteChatMessagesFrom(bot_.id, session_.id, "m1"));
  EXPECT_EQ(ReadText(file_), "[]");
  EXPECT_EQ(messages().DeleteChatMessagesFrom(bot_.id, session_.id, "").error().text(),
            "bot_id, session_id, and message_id are required");
}

// A history that does not read is said to be so by every loader, and nothing rewrites it.
TEST_F(MessagesTest, ADamagedHistoryIsReportedAndNeverOverwritten) {
  Save("m1", 1);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{oops"},
      {"wrong type", R"([{"id": "a", "timestamp": "soon"}])"},
      {"not an array", R"({"id": "a"})"},
      {"damage in the middle", "[\n  {\"id\": \"a\"},\n  {\"id\": \"b\" \"c\"},\n  {\"id\": \"d\"}\n]"},
  };
  for (const Case& c : cases) {
    WriteText(file_, c.text);
    auto all = messages().LoadChatMessages(bot_.id, session_.id);
    ASSERT_FALSE(all) << c.name << ": read as " << all->size() << " messages";
    EXPECT_TRUE(all.error().text().starts_with("parse messages: ")) << all.error().text();
    EXPECT_FALSE(messages().LoadRecentChatMessages(bot_.id, session_.id, 50)) << c.name;
    // The scroll-back page holds what reads and says what did not.
    auto before = messages().LoadChatMessagesBefore(bot_.id, session_.id, 0, "", 50);
    if (before) {
      EXPECT_NE(before->damaged, "") << c.name;
    }
    EXPECT_FALSE(messages().LoadChatMessagePart(bot_.id, session_.id, "a", 0, 0)) << c.name;
    ChatMessageRecord r;
    r.id = "new";
    r.role = "user";
    auto saved = messages().SaveChatMessage(bot_.id, session_.id, r);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().text().starts_with("write messages.json: parse messages: ")) << saved.error().text();
    EXPECT_FALSE(messages().DeleteChatMessagesFrom(bot_.id, session_.id, "a")) << c.name;
    EXPECT_EQ(ReadText(file_), c.text) << c.name;
  }
  // The file changed behind the cache's back is read again.
  WriteText(file_, R"([{"id": "outside", "role": "user", "content": "x", "timestamp": 9}])");
  EXPECT_EQ(Ids(*messages().LoadChatMessages(bot_.id, session_.id)), std::vector<std::string>{"outside"});
  Save("after", 10);
  EXPECT_EQ(Ids(*messages().LoadChatMessages(bot_.id, session_.id)), (std::vector<std::string>{"outside", "after"}));
  EXPECT_EQ(ReadText(file_), base::DumpJson(OnDisk(), 2)) << "a file in another layout is rewritten whole";
}

// A conversation of 300 messages damaged in its middle, then a start with its rebuild: the
// file is not cut back, the newest page opens, scrolling back gives every message that reads
// once and in order with a note of what did not, and reading it whole says it cannot. Beside
// it an undamaged copy scrolls back to its start without a note.
TEST_F(MessagesTest, DamageInTheMiddleHidesNoReadableMessage) {
  for (int i = 0; i < 300; ++i) Save("m" + std::to_string(i), 1000 + i, "text " + std::to_string(i) + " \"quoted\" \\ {}");
  const std::string whole = ReadText(file_);
  auto opening = [&](int i) { return whole.find("{\n    \"id\": \"m" + std::to_string(i) + "\""); };
  const size_t content_end = whole.find("\",\n", whole.find("\"content\"", opening(150)));
  std::string zeroed = whole;
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(opening(150)) - 2048, 4096, '\0');
  std::set<std::string> zeroed_lost;
  for (int i = 0; i < 300; ++i) {
    const size_t from = opening(i), to = whole.find("\n  }", from);
    if (to >= opening(150) - 2048 && from < opening(150) + 2048) zeroed_lost.insert("m" + std::to_string(i));
  }
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> lost;
  } cases[] = {
      {"undamaged", whole, {}},
      {"a text's last character made a backslash",
       whole.substr(0, content_end - 1) + "\\" + whole.substr(content_end), {"m150"}},
      {"a text's closing quote removed", whole.substr(0, content_end) + whole.substr(content_end + 1), {"m150"}},
      {"the comma between two records removed",
       whole.substr(0, opening(150) - 4) + whole.substr(opening(150) - 3), {}},
      {"a record's closing brace removed", whole.substr(0, opening(150) - 5) + whole.substr(opening(150) - 4), {"m149"}},
      {"a 4 KB block zeroed", zeroed, zeroed_lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(file_, c.text);
    chat_ = std::make_unique<Chat>(Deps());  // a start, with the rebuild that reads every conversation
    chat_->core().mirror().Open(user_);
    ASSERT_TRUE(chat_->core().mirror().Reindex(user_));
    EXPECT_EQ(ReadText(file_), c.text) << "the start changed the file";

    auto recent = messages().LoadRecentChatMessages(bot_.id, session_.id, 50);
    ASSERT_TRUE(recent) << recent.error().text();
    ASSERT_EQ(recent->size(), 50u);
    std::vector<std::string> seen = Ids(*recent);
    ChatMessageRecord oldest = recent->front();
    std::string noted;
    for (int pages = 0; pages < 20; ++pages) {
      auto page = messages().LoadChatMessagesBefore(bot_.id, session_.id, oldest.timestamp, oldest.id, 50);
      ASSERT_TRUE(page) << page.error().text();
      if (!page->damaged.empty()) noted = page->damaged;
      std::vector<std::string> older = Ids(page->messages);
      seen.insert(seen.begin(), older.begin(), older.end());
      if (!page->hasMore) break;
      oldest = page->messages.front();
    }
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
      if (!c.lost.contains("m" + std::to_string(i))) want.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(seen, want);
    auto all = messages().LoadChatMessages(bot_.id, session_.id);
    if (c.text == whole) {
      EXPECT_EQ(noted, "");
      ASSERT_TRUE(all);
      EXPECT_EQ(all->size(), 300u);
    } else {
      EXPECT_NE(noted, "") << "no page said that messages could not be read";
      EXPECT_FALSE(all) << "read whole as " << all->size() << " messages";
    }
    EXPECT_EQ(ReadText(file_), c.text);
  }
}

// A conversation the application grew itself, with photos sent inline, past what is read as
// one text: after a restart it opens with its newest messages, reads whole, and takes the
// next send.
TEST_F(MessagesTest, AConversationGrownPastTheWholeTextBoundOpensAfterARestart) {
  const std::string photo(12'000'000, 'Q');  // a photo of 9 MB as base64
  std::vector<std::string> ids;
  for (int i = 0; ids.size() * photo.size() <= kMessagesMaxBytes; ++i) {
    ChatMessageRecord r;
    r.id = "photo-" + std::to_string(i);
    r.role = "user";
    r.content = "look";
    r.timestamp = 1000 + i;
    r.parts.resize(1);
    r.parts[0].Type = "image_base64";
    r.parts[0].Base64 = photo;
    r.parts[0].MediaType = "image/jpeg";
    auto saved = messages().SaveChatMessage(bot_.id, session_.id, r);
    ASSERT_TRUE(saved) << saved.error().text();
    ids.push_back(r.id);
  }
  ASSERT_GT(fs::file_size(file_), kMessagesMaxBytes);

  chat_ = std::make_unique<Chat>(Deps());  // a restart: nothing kept in memory
  auto recent = messages().LoadRecentChatMessages(bot_.id, session_.id, 5);
  ASSERT_TRUE(recent) << recent.error().text();
  ASSERT_EQ(Ids(*recent), std::vector<std::string>(ids.end() - 5, ids.end()));
  ASSERT_EQ(recent->back().parts.size(), 1u);
  EXPECT_EQ(recent->back().parts[0].Base64.size(), photo.size());

  Save("after-restart", 5000);
  auto all = messages().LoadChatMessages(bot_.id, session_.id);
  ASSERT_TRUE(all) << all.error().text();
  ids.push_back("after-restart");
  EXPECT_EQ(Ids(*all), ids);
}

// One turn with a photo takes a conversation of photos past what is read as one text (the
// bound lowered here): its first save after the start reads the history's end only; after
// the next start the newest page holds the question and the answer, and the whole
// conversation reads back.
TEST_F(MessagesTest, ATurnThatTakesTheHistoryPastTheWholeTextBoundIsReadBackAfterARestart) {
  constexpr size_t kBound = 1u << 20;
  auto start = [&] {
    ChatDeps deps = Deps();
    deps.messages_whole_text_max = kBound;
    chat_ = std::make_unique<Chat>(std::move(deps));
    chat_->core().mirror().Open(user_);
    ASSERT_TRUE(chat_->core().mirror().Reindex(user_));
  };
  const std::string photo(60'000, 'Q');
  auto with_photo = [&](std::string id, std::string role, int64_t ts, size_t times = 1) {
    ChatMessageRecord r;
    r.id = std::move(id);
    r.role = std::move(role);
    r.content = r.role == "user" ? "look" : "a cat";
    r.timestamp = ts;
    if (r.role == "user") {
      r.parts.resize(1);
      r.parts[0].Type = "image_base64";
      for (size_t i = 0; i < times; ++i) r.parts[0].Base64 += photo;
      r.parts[0].MediaType = "image/jpeg";
    }
    return r;
  };
  start();
  std::vector<std::string> ids;
  for (int i = 0; i == 0 || fs::file_size(file_) + 2 * photo.size() < kBound; ++i) {
    ids.push_back("photo-" + std::to_string(i));
    ASSERT_TRUE(messages().SaveChatMessage(bot_.id, session_.id, with_photo(ids.back(), "user", 1000 + i)));
  }
  ASSERT_LT(fs::file_size(file_), kBound);

  start();
  ASSERT_TRUE(messages().LoadRecentChatMessages(bot_.id, session_.id, 50));
  const uint64_t read_before = chat_->core().messageStore().BytesRead();
  ASSERT_TRUE(messages().SaveChatMessage(bot_.id, session_.id, with_photo("question", "user", 5000, 3)));
  EXPECT_LT(chat_->core().messageStore().BytesRead() - read_before, kBound / 4)
      << "the first save after the start read the history";
  ASSERT_TRUE(messages().SaveChatMessage(bot_.id, session_.id, with_photo("answer", "assistant", 5001)));
  ASSERT_GT(fs::file_size(file_), kBound);

  start();
  auto recent = messages().LoadRecentChatMessages(bot_.id, session_.id, 2);
  ASSERT_TRUE(recent) << recent.error().text();
  EXPECT_EQ(Ids(*recent), (std::vector<std::string>{"question", "answer"}));
  ids.push_back("question");
  ids.push_back("answer");
  auto all = messages().LoadChatMessages(bot_.id, session_.id);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(Ids(*all), ids);
}

// A file over a bound that this application did not write (another layout) still holds
// messages: the loaders say so instead of showing an empty conversation.
TEST_F(MessagesTest, AHistoryOverABoundIsReportedNotShownEmpty) {
  Save("m1", 1);
  WriteText(file_, "[");
  fs::resize_file(file_, kMessagesMaxBytes + 1);
  auto recent = messages().LoadRecentChatMessages(bot_.id, session_.id, 50);
  ASSERT_FALSE(recent) << "an over-long history read as " << recent->size() << " messages";
  EXPECT_EQ(recent.error().kind(), ErrorKind::kTooLarge) << recent.error().text();
  EXPECT_FALSE(messages().LoadChatMessages(bot_.id, session_.id));
  EXPECT_FALSE(messages().LoadChatMessagesBefore(bot_.id, session_.id, 0, "", 50));
}

// A page over its budget: small messages stay whole, the large ones are cut (longest text
// first, on a character boundary, with the mark) until the page fits; none is left out.
TEST(FitPageToBudgetTest, ShortensTheLargestTextsUntilThePageFits) {
  auto record = [](std::string id, std::string content, std::string step = "", std::string reasoning = "") {
    ChatMessageRecord r;
    r.id = std::move(id);
    r.role = "assistant";
    r.content = std::move(content);
    r.reasoningContent = std::move(reasoning);
    if (!step.empty()) r.steps.push_back(ChatMessageStep{.type = "tool_result", .content = std::move(step)});
    return r;
  };
  auto encoded = [](const std::vector<ChatMessageRecord>& page) {
    size_t total = 0;
    for (const auto& r : page) total += EncodeMessageElement(r).size();
    return total;
  };
  const std::string han = "汉";  // three bytes: a cut must not split it
  std::vector<ChatMessageRecord> page = {
      record("small", "短消息"),
      record("step", "读完了", std::string(300'000, 'x')),
      record("content", [&] { std::string t; for (int i = 0; i < 100'000; ++i) t += han; return t; }()),
      record("reasoning", "好", "", std::string(200'000, 'r')),
  };
  const auto whole = page;
  FitPageToBudget(page, 2u << 20);  // room for all: unchanged
  for (size_t i = 0; i < page.size(); ++i) EXPECT_EQ(EncodeMessageElement(page[i]), EncodeMessageElement(whole[i]));

  const size_t budget = 60'000;
  FitPageToBudget(page, budget);
  ASSERT_EQ(page.size(), 4u);
  EXPECT_LE(encoded(page), budget);
  EXPECT_EQ(EncodeMessageElement(page[0]), EncodeMessageElement(whole[0]));
  EXPECT_EQ(page[1].content, "读完了");
  EXPECT_TRUE(page[1].steps.at(0).content.ends_with(kShortenedMark));
  EXPECT_TRUE(page[2].content.ends_with(kShortenedMark));
  const std::string kept = page[2].content.substr(0, page[2].content.size() - kShortenedMark.size());
  EXPECT_EQ(kept.size() % han.size(), 0u) << "cut inside a character";
  EXPECT_TRUE(whole[2].content.starts_with(kept));
  EXPECT_EQ(page[3].content, "好");
  EXPECT_TRUE(page[3].reasoningContent.ends_with(kShortenedMark));
}

// Parts that would push a page past its budget stay out of it whole, with a mark, while texts
// that fit are kept as they are; every message stays, and the room left takes the smallest
// parts back first and, among equal ones, the newest. A page that fits is left as it is.
TEST(FitPageToBudgetTest, PartsThatDoNotFitStayOutWithAMark) {
  auto message = [](std::string id, std::string content, std::vector<models::MessagePart> parts) {
    ChatMessageRecord r;
    r.id = std::move(id);
    r.role = "user";
    r.content = std::move(content);
    r.parts = std::move(parts);
    return r;
  };
  auto photo = [](char fill, size_t size) {
    return models::MessagePart{.Type = "image_base64", .Base64 = std::string(size, fill), .MediaType = "image/png",
                               .Name = std::string(1, fill) + ".png", .SourcePath = "/pics/x.png"};
  };
  const models::MessagePart card{.Type = "schedule_card", .Text = "每天提醒", .Payload = Json{{"cron", "0 9 * * *"}}};
  const models::MessagePart file{.Type = "file_base64", .Base64 = std::string(400'000, 'f'), .Name = "a.pdf"};
  std::vector<ChatMessageRecord> page = {
      message("p1", "第一张", {photo('a', 300'000)}),
      message("card", "提醒我", {card}),
      message("p2", "第二张和文件", {photo('b', 300'000), file}),
      // Quotes take twice their length once written: counted so, the page still fits.
      message("text", std::string(200'000, 't'), {{.Type = "text", .Text = std::string(50'000, '"')}}),
      message("p3", "第三张", {photo('c', 300'000), photo('d', 20'000)}),
  };
  const auto whole = page;
  auto encoded = [](const std::vector<ChatMessageRecord>& p) {
    size_t total = 0;
    for (const auto& r : p) total += EncodeMessageElement(r).size();
    return total;
  };

  FitPageToBudget(page, 2u << 20);  // room for all: unchanged
  EXPECT_EQ(EncodeMessagesFile(page), EncodeMessagesFile(whole));

  const size_t budget = 700'000;  // the texts, the small parts and one large part
  FitPageToBudget(page, budget);
  EXPECT_LE(encoded(page), budget);
  ASSERT_EQ(page.size(), whole.size());
  for (size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i].id, whole[i].id);
    EXPECT_TRUE(page[i].content == whole[i].content) << page[i].id << ": a text that fits was cut";
    ASSERT_EQ(page[i].parts.size(), whole[i].parts.size()) << page[i].id;
  }
  auto kept = [&](size_t m, size_t p) {
    return EncodeMessageElement(ChatMessageRecord{.parts = {page[m].parts[p]}}) ==
           EncodeMessageElement(ChatMessageRecord{.parts = {whole[m].parts[p]}});
  };
  EXPECT_TRUE(kept(1, 0)) << "the card";
  EXPECT_TRUE(kept(3, 0)) << "the quoted text";
  EXPECT_TRUE(kept(4, 1)) << "the small photo";
  EXPECT_TRUE(kept(4, 0)) << "the newest of the equal photos";
  for (auto [m, p] : {std::pair{0, 0}, {2, 0}, {2, 1}}) {
    const models::MessagePart& out = page[m].parts[p];
    const models::MessagePart& in = whole[m].parts[p];
    EXPECT_TRUE(out.Base64.empty()) << m << "/" << p;
    EXPECT_EQ(out.Type, in.Type);
    EXPECT_EQ(out.Name, in.Name);
    EXPECT_EQ(out.MediaType, in.MediaType);
    EXPECT_EQ(out.SourcePath, in.SourcePath);
    ASSERT_TRUE(out.Meta.is_object()) << m << "/" << p;
    EXPECT_GT(out.Meta->value(std::string(kLeftOutKey), size_t{0}), in.Base64.size());
  }

  // Texts alone over the budget are still shortened, and the parts then stay out.
  std::vector<ChatMessageRecord> heavy = {message("long", std::string(400'000, 'x'), {photo('e', 100'000)})};
  FitPageToBudget(heavy, 100'000);
  EXPECT_LE(encoded(heavy), 100'000u);
  EXPECT_TRUE(heavy[0].content.ends_with(kShortenedMark));
  EXPECT_TRUE(heavy[0].parts.at(0).Base64.empty());
}

}  // namespace
}  // namespace kelvanto::chat
