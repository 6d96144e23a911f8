// Conversations of photos through the real kelvanto-host: every page of messages the page
// reads stays within what the connection carries, with every message in it; a photo that
// does not fit travels on its own, fetched by the page, and its bytes are the ones stored.
// Small photos still come inside the page.
#include <signal.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "chat/layout.h"
#include "chat/message_record.h"
#include "chat/messages.h"
#include "tests/support/temp_home.h"
#include "bridge/test_bridge_client.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::HostProcess;
namespace fs = std::filesystem;

// `bytes` random bytes (a photo does not compress), in base64.
std::string Photo(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string raw(bytes, '\0');
  for (size_t i = 0; i < bytes; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < bytes; ++k) raw[i + k] = static_cast<char>(v >> (8 * k));
  }
  return base::Base64Encode(raw);
}

class HostChatPicturesTest : public ::testing::Test {
 protected:
  HostChatPicturesTest() { user_ = kelvanto::testing::SetUpHome(); }

  void Open(HostProcess& host, BridgeClient& client) {
    ASSERT_TRUE(host.ok()) << host.line();
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    if (bot_.empty()) {
      bot_ = client.Result("CreateBot", Json::array({Json{{"name", "Photos"}}}))["id"];
      session_ = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
    }
  }

  // `turns` turns, each a user message with one photo of `photo_bytes` and an answer, written
  // as the program writes its history; photos_[i] is the base64 of turn i.
  void WriteConversation(int turns, size_t photo_bytes) {
    std::vector<chat::ChatMessageRecord> records;
    for (int i = 0; i < turns; ++i) {
      photos_.push_back(Photo(photo_bytes, 1000 + i));
      chat::ChatMessageRecord u;
      u.id = "u" + std::to_string(i);
      u.user_id = user_;
      u.bot_id = bot_;
      u.role = "user";
      u.content = "第" + std::to_string(i) + "张照片";
      u.parts.push_back(models::MessagePart{.Type = "image_base64", .Base64 = photos_.back(),
                                            .MediaType = "image/jpeg", .Name = "IMG_" + std::to_string(i) + ".jpg"});
      u.timestamp = 1'700'000'000'000 + 2 * i;
      chat::ChatMessageRecord a;
      a.id = "a" + std::to_string(i);
      a.user_id = user_;
      a.bot_id = bot_;
      a.role = "assistant";
      a.content = "看到了第" + std::to_string(i) + "张";
      a.timestamp = u.timestamp + 1;
      records.push_back(std::move(u));
      records.push_back(std::move(a));
    }
    const fs::path file = chat::BotSessionDirForUser(user_, bot_, session_) / "messages.json";
    ASSERT_TRUE(base::WriteFile(file, chat::EncodeMessagesFile(records)));
  }

  // Checks the messages of a page against the conversation: each message once, in order,
  // every photo there whole or left out with a mark and then fetched whole; the ids are
  // added to `seen`. Returns how many photos came inside the page.
  size_t CheckPage(BridgeClient& client, const Json& messages, std::vector<std::string>& seen) {
    size_t inline_photos = 0;
    for (const Json& m : messages) {
      const std::string id = m["id"];
      seen.push_back(id);
      if (m["role"] != "user") {
        EXPECT_FALSE(m.contains("parts")) << id;
        continue;
      }
      const size_t turn = std::stoul(id.substr(1));
      EXPECT_EQ(m["content"], "第" + std::to_string(turn) + "张照片");
      if (!m.contains("parts") || m["parts"].size() != 1) {
        ADD_FAILURE() << id << " lost its photo: " << m.dump().substr(0, 300);
        continue;
      }
      const Json& part = m["parts"][0];
      EXPECT_EQ(part["type"], "image_base64") << id;
      EXPECT_EQ(part["name"], "IMG_" + std::to_string(turn) + ".jpg") << id;
      EXPECT_EQ(part["mediaType"], "image/jpeg") << id;
      if (part.contains("base64")) {
        EXPECT_TRUE(part["base64"] == photos_[turn]) << id << ": a photo in the page is not the stored one";
        EXPECT_FALSE(part.contains("meta")) << id;
        ++inline_photos;
        continue;
      }
      EXPECT_GT(part["meta"].value(std::string(chat::kLeftOutKey), 0), photos_[turn].size()) << id;
      const Json whole = client.Result("LoadChatMessagePart", Json::array({bot_, session_, id, m["timestamp"], 0}));
      EXPECT_TRUE(whole["base64"] == photos_[turn]) << id << ": the photo fetched is not the stored one";
      EXPECT_EQ(whole["name"], part["name"]) << id;
      EXPECT_FALSE(whole.contains("meta")) << id;
    }
    return inline_photos;
  }

  // Opens the conversation as the page does (the newest 50), then scrolls back to its start;
  // every message is seen once, in the stored order. Returns the photos that came inline.
  size_t OpenAndScrollBack(BridgeClient& client, int turns) {
    std::vector<std::string> seen;
    Json recent = client.Ask("LoadRecentChatMessages", Json::array({bot_, session_, 50}));
    if (!recent.contains("result")) {
      ADD_FAILURE() << "the newest page did not open: " << recent.dump().substr(0, 300);
      return 0;
    }
    EXPECT_EQ(recent["result"].size(), std::min(50, 2 * turns));
    size_t inline_photos = CheckPage(client, recent["result"], seen);
    Json oldest = recent["result"][0];
    for (int pages = 0; pages < 10; ++pages) {
      Json page = client.Ask("LoadChatMessagesBefore", Json::array({bot_, session_, oldest["timestamp"], oldest["id"], 50}));
      if (!page.contains("result")) {
        ADD_FAILURE() << "an older page did not open: " << page.dump().substr(0, 300);
        break;
      }
      if (page["result"]["messages"].empty()) break;
      std::vector<std::string> older;
      inline_photos += CheckPage(client, page["result"]["messages"], older);
      seen.insert(seen.begin(), older.begin(), older.end());
      oldest = page["result"]["messages"][0];
      if (!page["result"]["hasMore"].get<bool>()) break;
    }
    std::vector<std::string> want;
    for (int i = 0; i < turns; ++i) {
      want.push_back("u" + std::to_string(i));
      want.push_back("a" + std::to_string(i));
    }
    EXPECT_EQ(seen, want);
    return inline_photos;
  }

  kelvanto::testing::TempHome home_;
  std::string user_, bot_, session_;
  std::vector<std::string> photos_;
};

// 26 turns of one 2.5 MB phone photo each: the newest page of 50 (87 MB of photos) opens
// with every message, and so does the rest of the conversation.
TEST_F(HostChatPicturesTest, AConversationOfPhonePhotosOpensAndScrollsBackWhole) {
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  WriteConversation(26, 2'500'000);
  const size_t inline_photos = OpenAndScrollBack(client, 26);
  EXPECT_LT(inline_photos, 26u) << "the page carried every photo";
  EXPECT_EQ(client.Result("IsStreaming", Json::array({bot_, session_})), false) << "the connection is still usable";
}

// Six messages of one 10 MB photo each (an 80 MB history) open after the host was started
// again: the session is listed and its page opens.
TEST_F(HostChatPicturesTest, LargePhotosOpenAfterARestart) {
  {
    HostProcess host;
    BridgeClient client;
    Open(host, client);
    WriteConversation(6, 10'000'000);
    client.Close();
    host.Stop(SIGTERM);
  }
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  const Json listed = client.Result("ListChatSessions", Json::array({bot_}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], session_);
  OpenAndScrollBack(client, 6);
}

// The ordinary case: a conversation of small photos comes whole inside its page, as before.
TEST_F(HostChatPicturesTest, SmallPhotosComeInsideThePage) {
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  WriteConversation(30, 40'000);
  EXPECT_EQ(OpenAndScrollBack(client, 30), 30u);
}

// A part is fetched only as the message it belongs to holds it.
TEST_F(HostChatPicturesTest, APartIsFetchedOnlyFromItsOwnMessage) {
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  WriteConversation(2, 1000);
  const int64_t t0 = 1'700'000'000'000;
  EXPECT_TRUE(client.Result("LoadChatMessagePart", Json::array({bot_, session_, "u1", t0 + 2, 0}))["base64"] == photos_[1]);
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json::array({bot_, session_, "u1", t0, 0}), "message u1 not found"},  // another message's time
      {Json::array({bot_, session_, "u9", t0 + 2, 0}), "message u9 not found"},
      {Json::array({bot_, session_, "u1", t0 + 2, 1}), "message u1 has no part 1"},
      {Json::array({bot_, session_, "u1", t0 + 2, -1}), "message u1 has no part -1"},
      {Json::array({bot_, session_, "a1", t0 + 3, 0}), "message a1 has no part 0"},
  };
  for (const auto& [args, error] : refused) {
    const Json answer = client.Ask("LoadChatMessagePart", args);
    EXPECT_EQ(answer.value("error", ""), error) << args.dump();
  }
}

}  // namespace
}  // namespace kelvanto::bridge
