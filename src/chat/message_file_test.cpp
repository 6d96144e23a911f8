#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "chat/message_io.h"
#include "chat/message_layout.h"
#include "chat/message_record.h"
#include "chat/message_store.h"
#include "tests/support/temp_home.h"

namespace kelvanto::chat {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::vector<ChatMessageRecord> Sample() {
  ChatMessageRecord user;
  user.id = "u-1";
  user.user_id = "me";
  user.bot_id = "b";
  user.role = "user";
  user.content = "中文 \"quoted\"\nline\tTab \\ /";
  user.parts.resize(3);
  user.parts[0].Type = "text";
  user.parts[0].Text = "t";
  user.parts[1].Type = "image_url";
  user.parts[1].URL = "https://x/y.png";
  user.parts[1].Meta = Json{{"w", 2}};
  user.parts[2].Type = "schedule_card";
  user.parts[2].Payload = Json{{"when", "now"}};
  user.parts[2].Items = Json::array({1, "two"});
  user.timestamp = 1700000000000;
  ChatMessageRecord assistant;
  assistant.id = "a-1700000000001";
  assistant.role = "assistant";
  assistant.content = "ok\n\n[已停止]";
  assistant.reasoningContent = "because";
  assistant.timestamp = 1700000000001;
  assistant.startedAt = 1;
  assistant.completedAt = 2;
  assistant.durationMs = 1;
  assistant.model = "openai/gpt-a";
  models::ModelCall call;
  call.Provider = "openai";
  call.Model = "gpt-a";
  call.Ref = "openai/gpt-a";
  call.Fallback = true;
  call.InputTokens = 3;
  call.OutputTokens = 4;
  call.TokensUsed = 7;
  call.FallbackFrom = "nokey/m";
  call.FallbackReason = "provider nokey not found";
  assistant.modelCalls = {call};
  assistant.tokensUsed = 7;
  assistant.inputTokens = 3;
  assistant.outputTokens = 4;
  ChatMessageStep step{"tool_result", "done", "p", Json{{"nested", {{"a", {1, 2}}}}}, "n", "{\"a\":1}", "c1", "i"};
  assistant.steps = {step};
  ChatMessageRecord bare;  // every optional key left out
  return {user, assistant, bare};
}

TEST(MessageFile, TheWriterMatchesAWholeDumpAndBothReadersAgree) {
  auto records = Sample();
  Json array = Json::array();
  for (const auto& r : records) array.push_back(Json(r));
  std::string text = EncodeMessagesFile(records);
  EXPECT_EQ(text, base::DumpJson(array, 2));
  EXPECT_EQ(EncodeMessagesFile({}), "[]");

  auto fast = DecodeMessagesText(text);
  ASSERT_TRUE(fast) << fast.error().text();
  std::vector<ChatMessageRecord> slow;
  ASSERT_TRUE(base::DecodeJson(array, slow, ""));
  ASSERT_EQ(fast->size(), slow.size());
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(Json((*fast)[i]), Json(slow[i])) << i;
  EXPECT_EQ(Json((*fast)[1]), Json(records[1]));
}

TEST(MessageFile, ReadingRulesOfTheFastReader) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // the first record re-encoded, when ok
  } cases[] = {
      {"null", true, nullptr},
      {R"([{"ID": "x", "Content": "c", "id": "y"}])", true, R"({"id":"y","user_id":"","bot_id":"","role":"","content":"c","timestamp":0})"},
      {R"([{"id": null, "timestamp": null, "steps": null, "unknown": {"a": [1]}}])", true,
       R"({"id":"","user_id":"","bot_id":"","role":"","content":"","timestamp":0})"},
      {"[{\"content\": \"bad \xff byte\"}]", true,
       "{\"id\":\"\",\"user_id\":\"\",\"bot_id\":\"\",\"role\":\"\",\"content\":\"bad \xef\xbf\xbd byte\",\"timestamp\":0}"},
      {R"([{"timestamp": 1.5}])", false, nullptr},
      {R"([{"timestamp": 18446744073709551615}])", false, nullptr},
      {R"([{"timestamp": "1"}])", false, nullptr},
      {R"([{"steps": [{"meta": [1]}]}])", false, nullptr},
      {R"([{"modelCalls": {"provider": "x"}}])", false, nullptr},
      {R"([1])", false, nullptr},
      {R"({"id": "x"})", false, nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecodeMessagesText(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : " -> " + got.error().text());
    if (got && c.want) {
      ASSERT_EQ(got->size(), 1u) << c.text;
      EXPECT_EQ(Json(got->front()).dump(), c.want) << c.text;
    }
  }
}

// The bytes an append writes, and where: the file at every point an append can be cut short.
TEST(MessageFile, AnAppendCutShortAtAnyByteIsRepairedWithEveryEarlierRecord) {
  kelvanto::testing::TempDir dir;
  auto records = Sample();
  const std::string before = EncodeMessagesFile(records);
  ChatMessageRecord next;
  next.id = "a-next";
  next.role = "assistant";
  next.content = "partial {[\"";
  const std::string tail = ",\n  " + EncodeMessageElement(next) + "\n]";
  const size_t at = before.size() - 2;  // the closing "\n]" is overwritten
  for (size_t k = 0; k <= tail.size(); ++k) {
    std::string torn = before.substr(0, at) + tail.substr(0, k);
    if (k < 2) torn += before.substr(at + k);
    fs::path file = dir.path() / ("m" + std::to_string(k)) / "messages.json";
    ASSERT_TRUE(base::MkdirAll(file.parent_path()));
    ASSERT_TRUE(base::WriteFile(file, torn));

    MessageStore store;
    std::vector<std::string> ids;
    Status read = store.Read(file, [&](const auto& rs) {
      for (const auto& r : rs) ids.push_back(r.id);
    });
    ASSERT_TRUE(read) << "cut after " << k << " bytes: " << read.error().text();
    // The new record counts once it is complete, closing bracket or not.
    const bool complete = k + 2 >= tail.size();
    std::vector<std::string> want = {"u-1", "a-1700000000001", ""};
    if (complete) want.push_back("a-next");
    EXPECT_EQ(ids, want) << "cut after " << k << " bytes";
    auto text = base::ReadFile(file);
    ASSERT_TRUE(base::ParseJson(*text)) << "the file is whole JSON again after " << k << " bytes";
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      if (e.path().filename().string().starts_with("messages.json.broken-")) {
        ++kept;
        EXPECT_EQ(*base::ReadFile(e.path()), torn);
      }
    }
    const bool was_torn = k > 0 && k < tail.size();
    EXPECT_EQ(kept, was_torn ? 1u : 0u) << "cut after " << k << " bytes";
    // And the next save appends to the repaired file.
    ChatMessageRecord more;
    more.id = "more";
    ASSERT_TRUE(store.Append(file, more));
    auto again = base::ParseJson(*base::ReadFile(file));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->back()["id"], "more");
    EXPECT_EQ(again->size(), want.size() + 1);
  }
}

// Records of about 100 KB each, so a history of them spans more than one read of a long file.
std::vector<ChatMessageRecord> LongHistory(int n) {
  std::vector<ChatMessageRecord> out;
  for (int i = 0; i < n; ++i) {
    ChatMessageRecord r = Sample()[static_cast<size_t>(i) % 3];
    r.id = "m-" + std::to_string(i);
    r.content = std::string(100'000 + 7 * i, static_cast<char>('a' + i % 26));
    out.push_back(std::move(r));
  }
  return out;
}

std::string Text(const std::vector<ChatMessageRecord>& records) { return EncodeMessagesFile(records); }

std::vector<ChatMessageRecord> ReadAll(MessageStore& store, const fs::path& file, Status* status = nullptr) {
  std::vector<ChatMessageRecord> out;
  Status read = store.Read(file, [&](const auto& all) { out = all; });
  if (status) *status = read;
  EXPECT_TRUE(status || read) << read.error().text();
  return out;
}

std::vector<ChatMessageRecord> ReadNewest(MessageStore& store, const fs::path& file, size_t n) {
  std::vector<ChatMessageRecord> out;
  Status read = store.ReadRecent(file, n, [&](const auto& page) { out = page; });
  EXPECT_TRUE(read) << read.error().text();
  return out;
}

// A history longer than the store reads as one text (the bound lowered here), saved by the
// store itself: it reads back whole and by its newest pages, as the same history read whole
// does, and keeps taking saves.
TEST(MessageFile, AHistoryLongerThanTheWholeTextBoundReadsBackARecordAtATime) {
  kelvanto::testing::TempDir dir;
  const fs::path file = dir.path() / "messages.json";
  const auto records = LongHistory(60);  // about 6 MB
  {
    MessageStore writer(8, nullptr, 64u << 10);
    for (const auto& r : records) ASSERT_TRUE(writer.Append(file, r));
  }
  ASSERT_EQ(*base::ReadFile(file), Text(records));
  const size_t bounds[] = {64u << 10, kMessagesMaxBytes};
  for (size_t bound : bounds) {
    SCOPED_TRACE(bound);
    MessageStore fresh(8, nullptr, bound);
    for (size_t n : {size_t{1}, size_t{7}, size_t{60}, size_t{200}}) {
      const size_t start = records.size() > n ? records.size() - n : 0;
      EXPECT_EQ(Text(ReadNewest(fresh, file, n)), Text({records.begin() + static_cast<ptrdiff_t>(start), records.end()}))
          << n;
    }
    EXPECT_EQ(Text(ReadAll(fresh, file)), Text(records));
  }
  MessageStore after(8, nullptr, 64u << 10);
  ChatMessageRecord next = Sample()[2];
  next.id = "next";
  ASSERT_TRUE(after.Append(file, next));
  auto all = records;
  all.push_back(next);
  EXPECT_EQ(*base::ReadFile(file), Text(all));
  MessageStore again(8, nullptr, 64u << 10);
  EXPECT_EQ(ReadNewest(again, file, 1).at(0).id, "next");
}

// After a start, the first save of a long history reads its end, not the whole of it: both
// for a history read as one text and for one over that bound. What it wrote reads back with
// every record before it, and the next save still appends.
TEST(MessageFile, TheFirstSaveAfterAStartReadsOnlyTheHistorysEnd) {
  kelvanto::testing::TempDir dir;
  const auto records = LongHistory(80);  // about 8 MB
  const fs::path file = dir.path() / "messages.json";
  {
    MessageStore writer;
    for (const auto& r : records) ASSERT_TRUE(writer.Append(file, r));
  }
  const size_t size = fs::file_size(file);
  for (size_t bound : {kMessagesMaxBytes, size_t{1} << 20}) {
    SCOPED_TRACE(bound);
    auto all = records;
    for (int i = 0; i < 2; ++i) {
      ChatMessageRecord next = Sample()[static_cast<size_t>(i)];
      next.id = "next-" + std::to_string(bound) + "-" + std::to_string(i);
      MessageStore started(8, nullptr, bound);
      ASSERT_TRUE(started.Append(file, next));
      ASSERT_TRUE(started.Append(file, Sample()[2]));
      all.push_back(next);
      all.push_back(Sample()[2]);
      // The last record before it is about 100 KB; the history is 80 times that.
      EXPECT_LT(started.BytesRead(), size / 8) << "the first save read " << started.BytesRead() << " bytes";
    }
    MessageStore fresh(8, nullptr, bound);
    EXPECT_EQ(Text(ReadAll(fresh, file)), Text(all));
    ASSERT_TRUE(base::WriteFile(file, Text(records)));
  }
}

// A long history whose last save was cut short is closed after its last complete record,
// the torn text kept beside it, as a short one is; damage is reported, never read as empty,
// and a long file in another layout is refused as too large.
TEST(MessageFile, ALongHistoryCutShortIsRepairedAndDamageIsReported) {
  kelvanto::testing::TempDir dir;
  const auto records = LongHistory(12);
  const std::string whole = Text(records);
  const std::string open = whole.substr(0, whole.size() - 2);
  const std::string with_next = open + ",\n  " + EncodeMessageElement(Sample()[0]) + "\n]";
  struct Case {
    const char* name;
    std::string text;
  } torn[] = {
      {"one byte of the next save", open + ",]"},
      {"two bytes", open + ",\n"},
      {"part of the next record", open + ",\n  {\n    \"id\": \"x"},
      {"the array left open", open},
      {"the next record without its end", with_next.substr(0, with_next.size() - 3)},
  };
  int n = 0;
  for (const Case& c : torn) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / std::to_string(n++) / "messages.json";
    ASSERT_TRUE(base::MkdirAll(file.parent_path()));
    ASSERT_TRUE(base::WriteFile(file, c.text));
    MessageStore store(8, nullptr, 64u << 10);
    EXPECT_EQ(Text(ReadAll(store, file)), whole);
    EXPECT_EQ(*base::ReadFile(file), whole);
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      if (e.path().filename().string().starts_with("messages.json.broken-")) {
        ++kept;
        EXPECT_EQ(*base::ReadFile(e.path()), c.text);
      }
    }
    EXPECT_EQ(kept, 1u);
    ChatMessageRecord next = Sample()[1];
    next.id = "next";
    ASSERT_TRUE(store.Append(file, next));
    MessageStore fresh(8, nullptr, 64u << 10);
    EXPECT_EQ(ReadNewest(fresh, file, 1).at(0).id, "next");
  }

  Json array = Json::array();
  for (const auto& r : records) array.push_back(Json(r));
  struct Bad {
    const char* name;
    std::string text;
    ErrorKind kind;
  } bad[] = {
      {"bytes after the array", whole + "\nmore", ErrorKind::kInvalid},
      {"a record that does not parse", open + ",\n  {\n    \"id\": 1\n  }\n]", ErrorKind::kInvalid},
      {"another layout", base::DumpJson(array, 4), ErrorKind::kTooLarge},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / std::to_string(n++) / "messages.json";
    ASSERT_TRUE(base::MkdirAll(file.parent_path()));
    ASSERT_TRUE(base::WriteFile(file, c.text));
    MessageStore store(8, nullptr, 64u << 10);
    Status read;
    EXPECT_TRUE(ReadAll(store, file, &read).empty());
    ASSERT_FALSE(read) << "a long file that cannot be read must say so";
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().text();
    Status recent = store.ReadRecent(file, 5, [](const auto&) {});
    ASSERT_FALSE(recent) << "nor may its newest page read as empty";
    EXPECT_EQ(recent.error().kind(), c.kind) << recent.error().text();
    EXPECT_FALSE(store.Append(file, Sample()[0]));
    EXPECT_EQ(*base::ReadFile(file), c.text) << "damage is left as it is";
  }
}

// A save of a record larger than a long file may hold is refused before anything is written.
TEST(MessageFile, ASaveLargerThanAMessageMayBeIsRefused) {
  kelvanto::testing::TempDir dir;
  const fs::path file = dir.path() / "messages.json";
  MessageStore store;
  ASSERT_TRUE(store.Append(file, Sample()[0]));
  ChatMessageRecord huge = Sample()[1];
  huge.content.assign(kMessageMaxBytes, 'x');
  auto saved = store.Append(file, huge);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::kTooLarge) << saved.error().text();
  EXPECT_EQ(*base::ReadFile(file), Text({Sample()[0]}));
}

// What a torn page leaves after power loss: the complete array, NULs, then the end of a
// later record. Decoding must not stop at the NUL, and an append must not go after it.
TEST(MessageFile, ANulAfterTheArrayIsDamageNotTheEnd) {
  kelvanto::testing::TempDir dir;
  const std::string whole = EncodeMessagesFile(Sample());
  const std::string torn = whole + std::string(12, '\0') + "\"x\"\n  }\n]";
  EXPECT_FALSE(DecodeMessagesText(torn));
  EXPECT_FALSE(DecodeMessagesText(whole + std::string(1, '\0')));
  fs::path file = dir.path() / "messages.json";
  ASSERT_TRUE(base::WriteFile(file, torn));

  MessageStore store;
  ChatMessageRecord next;
  next.id = "after-nul";
  EXPECT_FALSE(store.Append(file, next)) << "a save that a later read cannot see must fail";
  EXPECT_EQ(*base::ReadFile(file), torn) << "damage is left as it is";
  EXPECT_FALSE(MessageStore().Read(file, [](const auto&) {}));
}

// Only a file in the layout this program writes takes an append; any other valid file is
// rewritten whole, so the file never mixes two layouts.
TEST(MessageFile, AFileInAnotherLayoutIsRewrittenNotAppendedTo) {
  kelvanto::testing::TempDir dir;
  auto records = Sample();
  Json array = Json::array();
  for (const auto& r : records) array.push_back(Json(r));
  const std::string layouts[] = {base::DumpJson(array, 4), array.dump(), EncodeMessagesFile(records) + "\n"};
  int n = 0;
  for (const std::string& text : layouts) {
    fs::path file = dir.path() / std::to_string(n++) / "messages.json";
    ASSERT_TRUE(base::MkdirAll(file.parent_path()));
    ASSERT_TRUE(base::WriteFile(file, text));
    MessageStore store;
    ChatMessageRecord next;
    next.id = "next";
    ASSERT_TRUE(store.Append(file, next));
    auto all = records;
    all.push_back(next);
    EXPECT_EQ(*base::ReadFile(file), EncodeMessagesFile(all)) << text.substr(0, 12);
  }
}

// How a file's last record ends, for each way a save can be cut short and for damage that
// only looks close to one.
TEST(MessageFile, OnlyASaveCutShortAtTheEndIsCut) {
  ChatMessageRecord r = Sample()[0];
  const std::string e = EncodeMessageElement(r);
  constexpr size_t kAt = 1000;  // where `last` stands in its file
  struct Case {
    const char* name;
    std::string last;
    bool after_separator;
    LastRecord::Kind kind;
    size_t cut = 0;
  } cases[] = {
      {"whole", e + "\n]", true, LastRecord::kClosed},
      {"array left open", e, true, LastRecord::kCut, kAt + e.size()},
      {"array left open, line break", e + "\n", true, LastRecord::kCut, kAt + e.size()},
      {"one byte of the next save", e + ",]", true, LastRecord::kCut, kAt + e.size()},
      {"a comma", e + ",", true, LastRecord::kCut, kAt + e.size()},
      {"part of a separator", e + ",\n  ", true, LastRecord::kCut, kAt + e.size()},
      {"the next record's brace", "{", true, LastRecord::kCut, kAt - 4},
      {"part of the next record", "{\n    \"id\": \"x\\\"{[", true, LastRecord::kCut, kAt - 4},
      {"part of the next record, cut in its indent", "{\n    \"id\": \"x\",\n  ", true, LastRecord::kCut, kAt - 4},
      {"a first record is never cut", "{\n    \"id\": \"x", false, LastRecord::kDamaged},
      {"bytes after the array", e + "\n]x", true, LastRecord::kDamaged},
      {"a line after the array", e + "\n]\n", true, LastRecord::kDamaged},
      {"two closing brackets", e + ",]]", true, LastRecord::kDamaged},
      {"a record's closing brace changed", e.substr(0, e.size() - 1) + "x\n]", true, LastRecord::kDamaged},
      {"a whole record that does not read", "{\n    \"id\": 1\n  }\n]", true, LastRecord::kDamaged},
      {"an unfinished record with a line of a record's own", "{\n    \"id\": \"x\",\n  \"y\": 1", true,
       LastRecord::kDamaged},
  };
  for (const Case& c : cases) {
    std::vector<ChatMessageRecord> out;
    Damage damage;
    LastRecord end = ReadLastRecord(c.last, kAt, c.after_separator, out, damage);
    EXPECT_EQ(end.kind, c.kind) << c.name;
    if (c.kind == LastRecord::kCut) {
      EXPECT_EQ(end.cut, c.cut) << c.name;
    }
    EXPECT_EQ(damage.places, c.kind == LastRecord::kDamaged ? 1u : 0u) << c.name;
  }
}

// Messages as saved, every other one with quotes, backslashes, brackets and braces.
std::vector<ChatMessageRecord> Conversation(int n) {
  std::vector<ChatMessageRecord> out;
  for (int i = 0; i < n; ++i) {
    ChatMessageRecord r;
    r.id = "m-" + std::to_string(i);
    r.role = i % 2 ? "assistant" : "user";
    // Plain texts, and texts whose quotes, backslashes and braces a count from the file's
    // start would take for the file's own.
    r.content = i % 2 ? "say \"hi\" to {a: [" + std::to_string(i) + "]} \\ end" : "plain text " + std::to_string(i);
    r.timestamp = 1000 + i;
    out.push_back(std::move(r));
  }
  return out;
}

bool KeptCopyBeside(const fs::path& file) {
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("messages.json.broken-")) return true;
  }
  return false;
}

// Every single-byte change of a record in the middle of a conversation, read whole and a
// record at a time: the file is never shortened or rewritten, every other record still reads
// in order, and a read that did not read the file whole says so. Beside it an undamaged copy
// reads whole (a save cut short at the end is still repaired:
// AnAppendCutShortAtAnyByteIsRepairedWithEveryEarlierRecord).
TEST(MessageFile, EveryByteChangedInAMiddleRecordKeepsTheFileAndEveryOtherRecord) {
  kelvanto::testing::TempDir dir;
  const auto records = Conversation(9);
  const std::string whole = Text(records);
  const fs::path file = dir.path() / "messages.json";
  std::vector<std::string> others;
  for (const auto& r : records) {
    if (r.id != "m-4") others.push_back(r.id);
  }
  const size_t begin = whole.find(RecordOpening("m-4")) + 3;
  const size_t end = whole.find(kOwnSeparator, begin) + kRecordStartInSeparator;
  for (size_t bound : {kMessagesMaxBytes, size_t{256}}) {
    ASSERT_TRUE(base::WriteFile(file, whole));
    MessageStore store(8, nullptr, bound);
    Damage damage;
    EXPECT_EQ(Text(ReadAll(store, file)), whole) << "the undamaged copy";
    int damaged = 0;
    for (size_t at = begin; at < end; ++at) {
      for (char c : {'\\', '"', '\0', '}', '{', ',', '\n', ' ', 'x', '\xff'}) {
        if (whole[at] == c) continue;
        std::string text = whole;
        text[at] = c;
        const std::string what = fmt::format("byte {} ('{}') made {:#04x}, read {}", at, whole[at],
                                             static_cast<unsigned char>(c), bound == 256 ? "a record at a time" : "whole");
        ASSERT_TRUE(base::WriteFile(file, text));
        MessageStore fresh(8, nullptr, bound);
        Damage found;
        std::vector<std::string> ids;
        Status read = fresh.Read(file, [&](const auto& rs) {
          for (const auto& r : rs) ids.push_back(r.id);
        }, &found);
        ASSERT_TRUE(read) << what << ": " << read.error().text();
        ASSERT_EQ(*base::ReadFile(file), text) << what << ": the file changed";
        EXPECT_FALSE(KeptCopyBeside(file)) << what;
        // The changed record may read with a changed id, or not at all.
        std::vector<std::string> read_others;
        for (const auto& id : ids) {
          if (std::find(others.begin(), others.end(), id) != others.end()) read_others.push_back(id);
        }
        EXPECT_EQ(read_others, others) << what;
        EXPECT_LE(ids.size(), records.size()) << what;
        if (!found) {
          EXPECT_EQ(ids.size(), records.size()) << what << ": a record missing and no damage said";
          continue;
        }
        ++damaged;
        EXPECT_EQ(found.records, ids.size()) << what;
        EXPECT_GE(found.first_at, begin - kRecordStartInSeparator) << what;
        // A reader that did not ask for the records that read is told.
        EXPECT_FALSE(fresh.Read(file, [](const auto&) {})) << what;
        // The newest page does not reach the damage.
        EXPECT_EQ(ReadNewest(fresh, file, 3).front().id, "m-6") << what;
      }
    }
    EXPECT_GT(damaged, 100) << "most changes damage the record";
  }
}

// Damage that spans records: each record that reads on its own still reads.
TEST(MessageFile, DamageAcrossRecordsHidesOnlyTheRecordsItTouches) {
  kelvanto::testing::TempDir dir;
  const auto records = LongHistory(12);
  const std::string whole = Text(records);
  const fs::path file = dir.path() / "messages.json";
  auto opening = [&](int i) { return whole.find(RecordOpening("m-" + std::to_string(i))) + 3; };
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> lost;
  } cases[] = {
      {"the comma between two records removed",
       whole.substr(0, opening(6) - 4) + whole.substr(opening(6) - 3), {}},
      {"a record's closing brace removed", whole.substr(0, opening(6) - 5) + whole.substr(opening(6) - 4), {"m-5"}},
      {"a block zeroed across a separator",
       whole.substr(0, opening(6) - 2048) + std::string(4096, '\0') + whole.substr(opening(6) + 2048), {"m-5", "m-6"}},
  };
  for (const Case& c : cases) {
    for (size_t bound : {kMessagesMaxBytes, size_t{256u << 10}}) {
      SCOPED_TRACE(fmt::format("{}, bound {}", c.name, bound));
      ASSERT_TRUE(base::WriteFile(file, c.text));
      MessageStore store(8, nullptr, bound);
      Damage found;
      std::vector<std::string> ids;
      ASSERT_TRUE(store.Read(file, [&](const auto& rs) {
        for (const auto& r : rs) ids.push_back(r.id);
      }, &found));
      std::vector<std::string> want;
      for (const auto& r : records) {
        if (!c.lost.contains(r.id)) want.push_back(r.id);
      }
      EXPECT_EQ(ids, want);
      EXPECT_TRUE(found);
      EXPECT_EQ(*base::ReadFile(file), c.text);
      // A save still goes after the last record, whose end reads; a delete keeps the damage.
      ChatMessageRecord next = Sample()[0];
      next.id = "next";
      ASSERT_TRUE(store.Append(file, next));
      ASSERT_TRUE(*store.CutFrom(file, "next"));
      EXPECT_EQ(*base::ReadFile(file), c.text);
    }
  }
}

// A page leaves its large photos undecoded; one of them is then read alone, from where the
// page found its record; "delete from here" cuts the file after the messages it keeps.
TEST(MessageFile, APhotoIsReadAloneAndADeleteCutsTheFileAfterWhatItKeeps) {
  kelvanto::testing::TempDir dir;
  const fs::path file = dir.path() / "messages.json";
  std::vector<ChatMessageRecord> records;
  for (int i = 0; i < 40; ++i) {
    ChatMessageRecord r = Sample()[0];
    r.id = "p-" + std::to_string(i);
    r.timestamp = 5000 + i;
    r.parts.resize(1);
    r.parts[0] = models::MessagePart{.Type = "image_base64", .Base64 = std::string(300'000, static_cast<char>('A' + i % 26)),
                                     .MediaType = "image/png", .Name = "p.png"};
    records.push_back(std::move(r));
  }
  records[20].id = records[5].id;  // ids need not be unique: a delete starts at the first
  records[38].parts[0].Base64.resize(1000);  // a small photo comes inside the page
  std::string quoted;
  while (quoted.size() < 100'000) quoted += "a \"quoted\" \\ {text}\n";
  records[39].parts.push_back(models::MessagePart{.Type = "text", .Text = quoted});
  {
    MessageStore writer;
    for (const auto& r : records) ASSERT_TRUE(writer.Append(file, r));
  }
  const std::string whole = *base::ReadFile(file);
  MessageStore store;
  std::vector<ChatMessageRecord> page;
  ASSERT_TRUE(store.ReadRecent(file, 5, [&](const auto& p) { page = p; }, nullptr, 64u << 10));
  ASSERT_EQ(page.size(), 5u);
  for (const auto& r : page) {
    ASSERT_GE(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].Name, "p.png");
    if (r.id == "p-38") {
      EXPECT_EQ(r.parts[0].Base64, records[38].parts[0].Base64);
      EXPECT_TRUE(r.parts[0].Meta->is_null());
      continue;
    }
    EXPECT_TRUE(r.parts[0].Base64.empty()) << r.id;
    EXPECT_GT(r.parts[0].Meta->value(std::string(kLeftOutKey), size_t{0}), 300'000u) << r.id;
  }
  ASSERT_EQ(page.back().parts.size(), 2u);
  EXPECT_EQ(page.back().parts[1].Type, "text");
  EXPECT_TRUE(page.back().parts[1].Text.empty());
  EXPECT_GT(page.back().parts[1].Meta->value(std::string(kLeftOutKey), size_t{0}), quoted.size());
  EXPECT_EQ((*store.ReadPart(file, "p-39", 5039, 1))->Text, quoted);
  const uint64_t before = store.BytesRead();
  auto part = store.ReadPart(file, "p-37", 5037, 0);
  ASSERT_TRUE(part) << part.error().text();
  ASSERT_TRUE(*part);
  EXPECT_EQ((*part)->Base64, records[37].parts[0].Base64);
  EXPECT_LT(store.BytesRead() - before, 2 * EncodeMessageElement(records[37]).size()) << "the photo read the history";
  // One the page did not show, and what no record has.
  EXPECT_EQ((*store.ReadPart(file, "p-2", 5002, 0))->Base64, records[2].parts[0].Base64);
  EXPECT_FALSE(*store.ReadPart(file, "p-2", 5002, 1));
  EXPECT_EQ(store.ReadPart(file, "p-2", 1, 0).error().kind(), ErrorKind::kNotExist);

  struct stat was;
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  EXPECT_FALSE(*store.CutFrom(file, "nope"));
  EXPECT_EQ(*base::ReadFile(file), whole);
  ASSERT_TRUE(*store.CutFrom(file, records[5].id));
  EXPECT_EQ(*base::ReadFile(file), Text({records.begin(), records.begin() + 5}));
  struct stat now;
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "the kept messages were written again";
  EXPECT_EQ(ReadNewest(store, file, 1).at(0).id, "p-4");
  ASSERT_TRUE(*store.CutFrom(file, "p-0"));
  EXPECT_EQ(*base::ReadFile(file), "[]");
}

// A conversation of photos saved here: two photos in every other message.
std::vector<ChatMessageRecord> PhotoConversation(int count, size_t photo) {
  std::vector<ChatMessageRecord> records;
  for (int i = 0; i < count; ++i) {
    ChatMessageRecord r;
    r.id = "m-" + std::to_string(i);
    r.role = i % 2 ? "assistant" : "user";
    r.content = "message " + std::to_string(i) + " \"words\"";
    r.timestamp = 9000 + i;
    if (i % 2 == 0) {
      for (char c : {'P', 'Q'}) {
        r.parts.push_back(models::MessagePart{.Type = "image_base64", .Base64 = std::string(photo, c),
                                              .MediaType = "image/png", .Name = std::string(1, c) + ".png"});
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

// What a page shows of `want`: the same messages, each photo whole or left out by its mark.
void ExpectShown(const std::vector<ChatMessageRecord>& got, const std::vector<ChatMessageRecord>& want,
                 const std::string& why) {
  ASSERT_EQ(got.size(), want.size()) << why;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << why;
    EXPECT_EQ(got[i].timestamp, want[i].timestamp) << why;
    EXPECT_EQ(got[i].content, want[i].content) << why;
    ASSERT_EQ(got[i].parts.size(), want[i].parts.size()) << why << " " << got[i].id;
    for (size_t j = 0; j < got[i].parts.size(); ++j) {
      EXPECT_EQ(got[i].parts[j].Name, want[i].parts[j].Name) << why;
      if (got[i].parts[j].Base64.empty()) {
        EXPECT_GT(got[i].parts[j].Meta->value(std::string(kLeftOutKey), size_t{0}), want[i].parts[j].Base64.size()) << why;
      } else {
        EXPECT_EQ(got[i].parts[j].Base64, want[i].parts[j].Base64) << why;
      }
    }
  }
}

// A conversation saved here keeps where its records stand: a page reads its texts and part
// headers, a photo its own bytes, a delete what it removes, however long the conversation.
TEST(MessageFile, APageAPhotoAndADeleteReadWhatTheyShowNotTheConversation) {
  kelvanto::testing::TempDir dir;
  const fs::path file = dir.path() / "messages.json";
  constexpr size_t kPhoto = 200'000;
  constexpr size_t kPart = 64u << 10;
  auto records = PhotoConversation(40, kPhoto);
  {
    MessageStore writer;
    for (const auto& r : records) ASSERT_TRUE(writer.Append(file, r));
  }
  // Far less than one photo: the texts of a page, and the places of 40 messages.
  constexpr uint64_t kShown = 48u << 10;

  MessageStore store;
  std::vector<ChatMessageRecord> page;
  ASSERT_TRUE(store.ReadRecent(file, 10, [&](const auto& p) { page = p; }, nullptr, kPart));
  ExpectShown(page, {records.end() - 10, records.end()}, "newest page");
  EXPECT_LT(store.BytesRead(), kShown) << "the newest page read its photos";

  uint64_t before = store.BytesRead();
  bool more = false;
  ASSERT_TRUE(store.ReadBefore(file, page.front().timestamp, page.front().id, 10, [&](const auto& p, bool m) {
    page = p;
    more = m;
  }, nullptr, kPart));
  ExpectShown(page, {records.end() - 20, records.end() - 10}, "older page");
  EXPECT_TRUE(more);
  EXPECT_LT(store.BytesRead() - before, kShown) << "the older page read the history";
  ASSERT_TRUE(store.ReadBefore(file, 0, "m-5", 10, [&](const auto& p, bool m) {
    page = p;
    more = m;
  }, nullptr, kPart));
  ExpectShown(page, {records.begin(), records.begin() + 5}, "the oldest page");
  EXPECT_FALSE(more);

  before = store.BytesRead();
  auto part = store.ReadPart(file, "m-30", 9030, 1);
  ASSERT_TRUE(part) << part.error().text();
  ASSERT_TRUE(*part);
  EXPECT_EQ((*part)->Base64, records[30].parts[1].Base64);
  EXPECT_LT(store.BytesRead() - before, kPhoto + kShown) << "the photo read its neighbour";
  EXPECT_FALSE(*store.ReadPart(file, "m-30", 9030, 2));
  EXPECT_EQ(store.ReadPart(file, "m-30", 1, 0).error().kind(), ErrorKind::kNotExist);

  before = store.BytesRead();
  ASSERT_TRUE(*store.CutFrom(file, "m-38"));
  EXPECT_LT(store.BytesRead() - before, kShown) << "the delete read what it keeps";
  EXPECT_EQ(*base::ReadFile(file), Text({records.begin(), records.begin() + 38}));
  EXPECT_FALSE(*store.CutFrom(file, "m-38"));
  // Saves after the delete stay in step, in this store and in the next.
  ASSERT_TRUE(store.Append(file, records[39]));
  MessageStore next;
  ASSERT_TRUE(next.ReadRecent(file, 3, [&](const auto& p) { page = p; }, nullptr, kPart));
  ExpectShown(page, {records[36], records[37], records[39]}, "after a delete and a save");
  EXPECT_LT(next.BytesRead(), kShown);
}

// A conversation the previous version saved has no places beside it: its newest page is read
// from the file's end, and the first read that walks the file writes them.
TEST(MessageFile, AConversationWithoutPlacesGetsThemFromTheFirstWalk) {
  kelvanto::testing::TempDir dir;
  const fs::path file = dir.path() / "messages.json";
  auto records = PhotoConversation(30, 100'000);
  ASSERT_TRUE(base::WriteFile(file, Text(records)));
  const fs::path side = dir.path() / "messages.json.offsets";
  std::vector<ChatMessageRecord> page;
  {
    MessageStore store;
    ASSERT_TRUE(store.ReadRecent(file, 4, [&](const auto& p) { page = p; }, nullptr, 1000));
    ExpectShown(page, {records.end() - 4, records.end()}, "from the end");
    EXPECT_FALSE(fs::exists(side));
    ASSERT_TRUE(store.ReadBefore(file, 0, "m-26", 4, [&](const auto& p, bool) { page = p; }, nullptr, 1000));
    ExpectShown(page, {records.end() - 8, records.end() - 4}, "walked");
    EXPECT_TRUE(fs::exists(side));
  }
  MessageStore store;
  ASSERT_TRUE(store.ReadRecent(file, 4, [&](const auto& p) { page = p; }, nullptr, 1000));
  ExpectShown(page, {records.end() - 4, records.end()}, "by the places");
  EXPECT_LT(store.BytesRead(), 100'000u);
  EXPECT_EQ(*base::ReadFile(file), Text(records)) << "the messages were written";
}

// The places are only a guide: whatever changed the file or them, every read gives what the
// file holds.
TEST(MessageFile, PlacesNotInStepWithTheFileAreNeverTakenForIt) {
  auto records = PhotoConversation(12, 20'000);
  ChatMessageRecord extra = records[2];
  extra.id = "m-extra";
  extra.timestamp = 9100;
  extra.parts[1].Base64.assign(20'000, 'Z');
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& side, std::vector<ChatMessageRecord>& truth)> change;
  };
  auto swap_lines = [](const fs::path& side, size_t a, size_t b) {
    auto lines = base::Split(*base::ReadFile(side), "\n");
    std::swap(lines[a], lines[b]);
    ASSERT_TRUE(base::WriteFile(side, base::Join(lines, "\n")));
  };
  const Case cases[] = {
      {"the previous version saves one more",
       [&](const fs::path& file, const fs::path&, auto& truth) {
         std::string text = *base::ReadFile(file);
         text.resize(text.size() - 2);
         text += ",\n  " + EncodeMessageElement(extra) + "\n]";
         base::UniqueFd fd(::open(file.c_str(), O_WRONLY));  // in place, as a save does
         ASSERT_TRUE(WriteAllAt(fd.get(), text, 0));
         truth.push_back(extra);
       }},
      {"the previous version rewrites it shorter",
       [&](const fs::path& file, const fs::path&, auto& truth) {
         truth.resize(7);
         ASSERT_TRUE(base::WriteFileAtomic(file, Text(truth)));
       }},
      {"the previous version cuts in place and saves one of the same size",
       [&](const fs::path& file, const fs::path&, auto& truth) {
         ChatMessageRecord same = truth[10];
         same.id = "m-1x";  // as long as "m-10"
         same.parts[0].Base64.assign(20'000, 'Y');
         truth.resize(10);
         truth.push_back(same);
         truth.push_back(records[11]);
         base::UniqueFd fd(::open(file.c_str(), O_WRONLY));
         ASSERT_TRUE(WriteAllAt(fd.get(), Text(truth), 0));
       }},
      {"a message edited in place to the same length",
       [&](const fs::path& file, const fs::path&, auto& truth) {
         std::string text = *base::ReadFile(file);
         const size_t at = text.find("message 9 ");
         text.replace(at, 7, "MESSAGE");
         truth[9].content.replace(0, 7, "MESSAGE");
         ASSERT_TRUE(base::WriteFile(file, text));
       }},
      {"a photo's place given to another",
       [&](const fs::path&, const fs::path& side, auto&) { swap_lines(side, 9, 11); }},
      {"places cut after a line and before the messages' cut", 
       [&](const fs::path&, const fs::path& side, auto&) {
         std::string text = *base::ReadFile(side);
         text.resize(text.size() / 2);
         ASSERT_TRUE(base::WriteFile(side, text));
       }},
      {"places longer than the file",
       [&](const fs::path& file, const fs::path&, auto& truth) {
         truth.resize(8);
         base::UniqueFd fd(::open(file.c_str(), O_WRONLY));
         const std::string text = Text(truth);
         ASSERT_TRUE(WriteAllAt(fd.get(), text, 0));
         ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(text.size())), 0);
       }},
      {"places of another conversation",
       [&](const fs::path& file, const fs::path& side, auto& truth) {
         truth.erase(truth.begin() + 3);
         ASSERT_TRUE(base::WriteFile(file, Text(truth)));
         MessageStore other;
         const fs::path copy = file.parent_path() / "other" / "messages.json";
         ASSERT_TRUE(base::MkdirAll(copy.parent_path()));
         for (const auto& r : records) ASSERT_TRUE(other.Append(copy, r));
         fs::copy_file(copy.string() + ".offsets", side, fs::copy_options::overwrite_existing);
       }},
      {"places that are not places",
       [&](const fs::path&, const fs::path& side, auto&) {
         ASSERT_TRUE(base::WriteFile(side, "kelvanto messages offsets 1 1 2\n0000000000000000 4 -3 0 - \"m-0\"\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvanto::testing::TempDir dir;
    const fs::path file = dir.path() / "messages.json";
    const fs::path side = dir.path() / "messages.json.offsets";
    {
      MessageStore writer;
      for (const auto& r : records) ASSERT_TRUE(writer.Append(file, r));
      ASSERT_TRUE(fs::exists(side));
    }
    std::vector<ChatMessageRecord> truth = records;
    c.change(file, side, truth);
    const auto newest = std::vector<ChatMessageRecord>(truth.end() - 4, truth.end());
    for (int round = 0; round < 2; ++round) {
      MessageStore store;
      std::vector<ChatMessageRecord> page;
      ASSERT_TRUE(store.ReadRecent(file, 4, [&](const auto& p) { page = p; }, nullptr, 1000));
      ExpectShown(page, newest, "newest");
      ASSERT_TRUE(store.ReadBefore(file, 0, truth[6].id, 3, [&](const auto& p, bool) { page = p; }, nullptr, 1000));
      ExpectShown(page, {truth.begin() + 3, truth.begin() + 6}, "older");
      for (const ChatMessageRecord& r : truth) {
        for (size_t j = 0; j < r.parts.size(); ++j) {
          auto part = store.ReadPart(file, r.id, r.timestamp, static_cast<int64_t>(j));
          ASSERT_TRUE(part && *part) << r.id;
          EXPECT_EQ((*part)->Base64, r.parts[j].Base64) << r.id;
        }
      }
    }
    MessageStore store;
    ASSERT_TRUE(*store.CutFrom(file, truth[5].id));
    EXPECT_EQ(*base::ReadFile(file), Text({truth.begin(), truth.begin() + 5}));
  }
}

// The places prove only the records they lead to. Places of another file of the same shape
// (a backup put back in place, a rewrite to the same lengths, another file's places naming
// this one): every delete, page and photo gives what the file holds, and a delete answers
// "not found" only for an id the file does not hold.
TEST(MessageFile, PlacesOfAnotherFileOfTheSameShapeDecideNothing) {
  const auto records = PhotoConversation(24, 5'000);
  // The same words saved again: new ids and times of the same lengths.
  auto again = [](ChatMessageRecord r) {
    r.id[0] = 'x';
    r.timestamp += 100;
    return r;
  };
  // Writes `text` into the file itself, as `cp` onto it does: the same inode.
  auto put_back = [](const fs::path& file, const std::string& text) {
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(WriteAllAt(fd.get(), text, 0));
  };
  // Walks the file, so that its places stand beside it.
  auto walk = [](const fs::path& file) {
    MessageStore store;
    ASSERT_TRUE(store.ReadBefore(file, 0, "m-1", 1, [](const auto&, bool) {}, nullptr, 1000));
    ASSERT_TRUE(fs::exists(file.string() + ".offsets"));
  };
  struct Case {
    const char* name;
    // Leaves the file and places of another file beside it; `truth` is what the file holds.
    std::function<void(const fs::path& file, std::vector<ChatMessageRecord>& truth)> make;
    std::string not_held;  // an id the places hold and the file does not
  };
  const Case cases[] = {
      {"a backup put back over the file after the last two were sent again",
       [&](const fs::path& file, auto& truth) {
         ASSERT_TRUE(base::WriteFile(file, Text(records)));
         walk(file);
         const std::string backup = *base::ReadFile(file);
         MessageStore store;
         ASSERT_TRUE(*store.CutFrom(file, "m-22"));
         ASSERT_TRUE(store.Append(file, again(records[22])));
         ASSERT_TRUE(store.Append(file, again(records[23])));
         put_back(file, backup);
         truth = records;
       },
       "x-22"},
      {"the last two sent again by a version that keeps no places, in the same inode",
       [&](const fs::path& file, auto& truth) {
         ASSERT_TRUE(base::WriteFile(file, Text(records)));
         walk(file);
         truth = records;
         truth[22] = again(records[22]);
         truth[23] = again(records[23]);
         put_back(file, Text(truth));
       },
       "m-22"},
      {"records of the same lengths in another order",
       [&](const fs::path& file, auto& truth) {
         ASSERT_TRUE(base::WriteFile(file, Text(records)));
         walk(file);
         truth = records;
         std::swap(truth[0], truth[2]);
         std::swap(truth[3], truth[5]);
         put_back(file, Text(truth));
       },
       ""},
      {"another conversation's places naming this file",
       [&](const fs::path& file, auto& truth) {
         std::vector<ChatMessageRecord> other;
         for (const auto& r : records) other.push_back(again(r));
         ASSERT_TRUE(base::WriteFile(file, Text(other)));
         walk(file);
         truth = records;
         put_back(file, Text(truth));
       },
       "x-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      kelvanto::testing::TempDir dir;
      const fs::path file = dir.path() / "messages.json";
      std::vector<ChatMessageRecord> truth;
      c.make(file, truth);
      MessageStore store;
      std::vector<ChatMessageRecord> page;
      ASSERT_TRUE(store.ReadRecent(file, 4, [&](const auto& p) { page = p; }, nullptr, 1000));
      ExpectShown(page, {truth.end() - 4, truth.end()}, "newest");
      for (size_t k = 0; k < truth.size(); ++k) {
        // A store of its own for each: one whose read fell back to the file keeps it whole.
        MessageStore store;
        bool more = true;
        ASSERT_TRUE(store.ReadBefore(file, 0, truth[k].id, 3, [&](const auto& p, bool m) {
          page = p;
          more = m;
        }, nullptr, 1000));
        ExpectShown(page, {truth.begin() + static_cast<ptrdiff_t>(k > 3 ? k - 3 : 0), truth.begin() + static_cast<ptrdiff_t>(k)},
                    "the page before " + truth[k].id);
        EXPECT_EQ(more, k > 3) << truth[k].id;
        for (size_t j = 0; j < truth[k].parts.size(); ++j) {
          auto part = store.ReadPart(file, truth[k].id, truth[k].timestamp, static_cast<int64_t>(j));
          ASSERT_TRUE(part && *part) << truth[k].id;
          EXPECT_EQ((*part)->Base64, truth[k].parts[j].Base64) << truth[k].id;
        }
      }
      if (!c.not_held.empty()) {
        ASSERT_TRUE(store.ReadBefore(file, 0, c.not_held, 4, [&](const auto& p, bool) { page = p; }, nullptr, 1000));
        ExpectShown(page, {truth.end() - 4, truth.end()}, "the page before an id the file does not hold");
        const auto held = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id.substr(1) == c.not_held.substr(1); });
        EXPECT_EQ(store.ReadPart(file, c.not_held, held->timestamp + 100, 0).error().kind(), ErrorKind::kNotExist);
        EXPECT_EQ(store.ReadPart(file, c.not_held, held->timestamp, 0).error().kind(), ErrorKind::kNotExist);
        const std::string before = *base::ReadFile(file);
        EXPECT_FALSE(*store.CutFrom(file, c.not_held));
        EXPECT_EQ(*base::ReadFile(file), before);
      }
    }
    // Every delete, each from the case as made, in a store of its own.
    for (size_t k = 0; k < records.size(); ++k) {
      kelvanto::testing::TempDir dir;
      const fs::path file = dir.path() / "messages.json";
      std::vector<ChatMessageRecord> truth;
      c.make(file, truth);
      MessageStore store;
      auto cut = store.CutFrom(file, truth[k].id);
      ASSERT_TRUE(cut) << cut.error().text();
      EXPECT_TRUE(*cut) << "delete from " << truth[k].id << " answered not found";
      EXPECT_EQ(*base::ReadFile(file), Text({truth.begin(), truth.begin() + static_cast<ptrdiff_t>(k)}))
          << "delete from " << truth[k].id;
      // What follows reads the file as it now is.
      std::vector<ChatMessageRecord> page;
      ASSERT_TRUE(store.Append(file, records[23]));
      std::vector<ChatMessageRecord> kept(truth.begin(), truth.begin() + static_cast<ptrdiff_t>(k));
      kept.push_back(records[23]);
      MessageStore next;
      ASSERT_TRUE(next.ReadRecent(file, 3, [&](const auto& p) { page = p; }, nullptr, 1000));
      ExpectShown(page, {kept.end() - static_cast<ptrdiff_t>(std::min<size_t>(3, kept.size())), kept.end()},
                  "after the delete from " + truth[k].id + " and a save");
    }
  }
}

// Files beside a conversation are written in place only when they are a regular file of its
// own. A symbolic link, a named pipe or a hard link (to a user's file, or from one) in the
// places' stead is never written through or waited on, whichever step would write it (a
// save's line, a delete's cut of the places, a read that adds the records saved without
// them): the places are dropped or written anew, and the messages file is read. Places in
// step are written in place.
TEST(MessageFile, OnlyPlacesOfTheConversationsOwnAreWrittenInPlace) {
  auto records = PhotoConversation(8, 5'000);
  enum class Stead { kOwn, kSymlink, kPipe, kHardLinkToUsersFile, kHardLinkFromUsersFile };
  enum class Road { kSave, kDelete, kReadAfterAnotherProgramsSave };
  const std::pair<Stead, const char*> steads[] = {
      {Stead::kOwn, "places of its own"},
      {Stead::kSymlink, "a symbolic link"},
      {Stead::kPipe, "a named pipe"},
      {Stead::kHardLinkToUsersFile, "a hard link to a user's file"},
      {Stead::kHardLinkFromUsersFile, "a user's hard link to the places"},
  };
  const std::pair<Road, const char*> roads[] = {
      {Road::kSave, "a save"},
      {Road::kDelete, "a delete"},
      {Road::kReadAfterAnotherProgramsSave, "a read after another program's save"},
  };
  for (const auto& [stead, stead_name] : steads) {
    for (const auto& [road, road_name] : roads) {
      SCOPED_TRACE(std::string(stead_name) + ", " + road_name);
      kelvanto::testing::TempDir dir;
      const fs::path file = dir.path() / "messages.json";
      const fs::path side = dir.path() / "messages.json.offsets";
      const fs::path users = dir.path() / "my-thesis.txt";
      std::vector<ChatMessageRecord> truth(records.begin(), records.begin() + 6);
      MessageStore store;
      for (const auto& r : truth) ASSERT_TRUE(store.Append(file, r));
      std::vector<ChatMessageRecord> page;
      ASSERT_TRUE(store.ReadRecent(file, 2, [&](const auto& p) { page = p; }, nullptr, 1000));  // the places in use
      switch (stead) {
        case Stead::kOwn:
          break;
        case Stead::kSymlink:
          ASSERT_TRUE(base::WriteFile(users, *base::ReadFile(side)));
          fs::remove(side);
          fs::create_symlink(users, side);
          break;
        case Stead::kPipe:
          ASSERT_TRUE(base::WriteFile(users, "keep me"));
          fs::remove(side);
          ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
          break;
        case Stead::kHardLinkToUsersFile:
          ASSERT_TRUE(base::WriteFile(users, std::string(3000, 'T') + "\nthe end\n"));
          fs::remove(side);
          fs::create_hard_link(users, side);
          break;
        case Stead::kHardLinkFromUsersFile:
          fs::create_hard_link(side, users);
          break;
      }
      const std::string users_text = stead == Stead::kOwn ? "" : *base::ReadFile(users);
      struct stat side_was {};
      ASSERT_EQ(::lstat(side.c_str(), &side_was), 0);
      switch (road) {
        case Road::kSave:
          ASSERT_TRUE(store.Append(file, records[6]));
          truth.push_back(records[6]);
          break;
        case Road::kDelete:
          ASSERT_TRUE(*store.CutFrom(file, truth[4].id));
          truth.resize(4);
          break;
        case Road::kReadAfterAnotherProgramsSave: {
          std::string text = *base::ReadFile(file);
          text.resize(text.size() - 2);
          text += ",\n  " + EncodeMessageElement(records[6]) + "\n]";
          base::UniqueFd fd(::open(file.c_str(), O_WRONLY));
          ASSERT_TRUE(WriteAllAt(fd.get(), text, 0));
          truth.push_back(records[6]);
          MessageStore fresh;
          ASSERT_TRUE(fresh.ReadRecent(file, 3, [&](const auto& p) { page = p; }, nullptr, 1000));
          ExpectShown(page, {truth.end() - 3, truth.end()}, "the read");
          break;
        }
      }
      if (stead == Stead::kOwn) {
        // Written in place, and in step with the file.
        struct stat side_now {};
        ASSERT_EQ(::lstat(side.c_str(), &side_now), 0);
        EXPECT_EQ(side_now.st_ino, side_was.st_ino);
        auto places = ParseOffsets(*base::ReadFile(side));
        ASSERT_TRUE(places);
        std::vector<std::string> ids, want;
        for (const auto& p : places->places) ids.push_back(p.id);
        for (const auto& r : truth) want.push_back(r.id);
        EXPECT_EQ(ids, want);
      } else {
        EXPECT_EQ(*base::ReadFile(users), users_text) << "the user's file was written";
      }
      if (stead == Stead::kSymlink) {
        EXPECT_TRUE(fs::is_symlink(side) || !fs::exists(fs::symlink_status(side))) << "the link was written over";
      }
      ASSERT_TRUE(store.Append(file, records[7]));
      truth.push_back(records[7]);
      MessageStore next;
      ASSERT_TRUE(next.ReadRecent(file, 3, [&](const auto& p) { page = p; }, nullptr, 1000));
      ExpectShown(page, {truth.end() - 3, truth.end()}, "after");
      ASSERT_TRUE(next.ReadBefore(file, 0, truth[2].id, 2, [&](const auto& p, bool) { page = p; }, nullptr, 1000));
      ExpectShown(page, {truth.begin(), truth.begin() + 2}, "an older page after");
      EXPECT_EQ(*base::ReadFile(file), Text(truth));
      if (stead != Stead::kOwn) {
        EXPECT_EQ(*base::ReadFile(users), users_text) << "the user's file was written";
      }
    }
  }
}

// The other files a store writes beside a conversation are made anew, never opened in place:
// a temporary file by a name no file has, the kept copy of a repaired file by a new name put
// in place. A symbolic or hard link to a user's file standing in the kept copy's name is
// replaced, the user's file left as it was; with the name free the copy is kept as before.
TEST(MessageFile, AKeptCopyNeverWritesThroughWhatStandsInItsName) {
  base::ManualClock clock(base::FromUnixMilli(1700000000000));
  const std::string whole = EncodeMessagesFile(Sample());
  const std::string torn = whole.substr(0, whole.size() - 2) + ",\n  {\"id\": \"cut";
  for (const char* stead : {"nothing", "a symbolic link", "a hard link"}) {
    SCOPED_TRACE(stead);
    kelvanto::testing::TempDir dir;
    const fs::path file = dir.path() / "messages.json";
    const fs::path kept = dir.path() / "messages.json.broken-1700000000000";
    const fs::path users = dir.path() / "my-thesis.txt";
    ASSERT_TRUE(base::WriteFile(file, torn));
    ASSERT_TRUE(base::WriteFile(users, "keep me"));
    if (std::string_view(stead) == "a symbolic link") fs::create_symlink(users, kept);
    if (std::string_view(stead) == "a hard link") fs::create_hard_link(users, kept);
    MessageStore store(8, &clock);
    EXPECT_EQ(ReadAll(store, file).size(), Sample().size());
    EXPECT_EQ(*base::ReadFile(file), whole);
    EXPECT_EQ(*base::ReadFile(users), "keep me");
    EXPECT_FALSE(fs::is_symlink(kept));
    EXPECT_EQ(*base::ReadFile(kept), torn);
  }
}

// What a rewrite cut short leaves beside the file goes when the file is first used; nothing
// else does.
TEST(MessageFile, LeftoversOfARewriteCutShortAreRemovedWhenTheFileIsFirstUsed) {
  kelvanto::testing::TempDir dir;
  const fs::path file = dir.path() / "messages.json";
  ASSERT_TRUE(base::WriteFile(file, Text(Sample())));
  const std::string ours[] = {"messages.json.tmp-0123456789ab", "messages.json.broken-1700000000000.tmp-abcdef012345",
                              "messages.json.offsets.tmp-0123456789ab"};
  const std::string others[] = {"messages.json.tmp-0123456789AB", "messages.json.tmp-0123456789abc",
                                "messages.json.tmp-", "messages.json.broken-1700000000000",
                                "session.json.tmp-0123456789ab", "messages.json.broken-.tmp-0123456789ab",
                                "messages.json.offsets-0123456789ab", "messages.json.offsets.broken-1.tmp-0123456789ab"};
  for (const auto& name : ours) ASSERT_TRUE(base::WriteFile(dir.path() / name, "[\n  {"));
  for (const auto& name : others) ASSERT_TRUE(base::WriteFile(dir.path() / name, "[\n  {"));
  MessageStore store;
  EXPECT_EQ(ReadAll(store, file).size(), 3u);
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
}

}  // namespace
}  // namespace kelvanto::chat
