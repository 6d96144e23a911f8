/*
 * Pins the token estimate for plain text, messages and a whole session with totals worked out by
 * hand. Each test builds on the one before: text costs a third of its bytes, a message adds a
 * fixed 4 plus its parts and tool calls, and a session sums its messages. The numbers must be
 * changed together when a charge changes, since the 4 and the 1200 for an image recur in later
 * sums.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_fixture.h"
#include "base/json.h"
#include "models/attachments.h"

namespace kelvanto::agent {
namespace {

using testing::Msg;
using testing::TestAgent;

models::MessagePart Part(std::string type, std::string text = {}) {
  models::MessagePart p;
  p.Type = std::move(type);
  p.Text = std::move(text);
  return p;
}

// The division rounds down, so five bytes still give 1 and six give 2. The floor applies only to
// text that isn't empty.
TEST(TokenEstimate, TextCountsBytesOverThreeWithAFloorOfOne) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"ab", 1},
      {"abc", 1},
      {"abcde", 1},
      {"abcdef", 2},
      {std::string(3000, 'x'), 1000},
      {"\u4f60\u597d", 2},  // two characters, six bytes
      {"\u4f60", 1},        // three bytes
  };
  for (const Case& c : cases) EXPECT_EQ(estimateTokens(c.text), c.want) << c.text;
}

TEST(TokenEstimate, MessageAddsPartsAndToolCalls) {
  EXPECT_EQ(estimateMessageTokens(Msg("user", "")), 4) << "an empty message";

  // Empty text adds nothing: 4 for the message and 1200 for the image make 1204.
  models::Message image_only = Msg("user", "");
  image_only.Parts = {Part("image_base64")};
  EXPECT_EQ(estimateMessageTokens(image_only), 1204);

  models::Message mixed = Msg("user", std::string(30, 'q'));  // 10
  mixed.Parts = {Part("text", std::string(9, 't')),             // 3
                 Part("image_url"),                              // 1200
                 Part("text", "")};                              // 0
  EXPECT_EQ(estimateMessageTokens(mixed), 10 + 4 + 3 + 1200);

  // Name and parameters are rounded separately, 10 / 3 = 3 and 20 / 3 = 6; the remaining 10 is a
  // fixed charge that comes with the call.
  models::Message call = Msg("assistant", "");
  models::ToolCall tc;
  tc.Name = "system_run";                          // 10 bytes: 3
  tc.Params = base::Json{{"command", "ls -la"}};   // {"command":"ls -la"}: 20 bytes: 6
  call.ToolCalls = {tc};
  EXPECT_EQ(estimateMessageTokens(call), 4 + 3 + 6 + 10);
}

TEST(TokenEstimate, FileAndOtherPartsCountTheTextThePromptGetsForThem) {
  models::MessagePart file = Part("file_base64");
  file.Name = "notes.txt";
  file.MediaType = "text/plain";
  file.Base64 = "aGVsbG8gd29ybGQ=";  // "hello world"
  models::Message with_file = Msg("user", "");
  with_file.Parts = {file};
  const std::string file_text = models::FilePartPromptText(file);
  // Proves the decoded content is in the text being measured, so the estimate below isn't compared
  // with a mere placeholder. It also guarantees at least 11 bytes, which is why no floor is needed
  // there.
  ASSERT_NE(file_text.find("hello world"), std::string::npos) << file_text;
  EXPECT_EQ(estimateMessageTokens(with_file), 4 + static_cast<int64_t>(file_text.size() / 3));

  models::MessagePart card = Part("schedule_card");
  card.Payload = base::Json{{"title", "Dentist appointment on Friday"}};
  models::Message with_card = Msg("user", "");
  with_card.Parts = {card};
  const std::string card_text = models::PartsToPlainText({card});
  // An empty text would cost 0, not the 1 that the expected value's floor gives.
  ASSERT_FALSE(card_text.empty());
  EXPECT_EQ(estimateMessageTokens(with_card), 4 + std::max<int64_t>(1, card_text.size() / 3));
}

TEST(TokenEstimate, SessionSumsItsMessages) {
  base::ManualClock clock{base::SysTime{}};
  auto agent = TestAgent(clock);
  auto session = agent->GetOrCreateSessionWithContext("k", "", nullptr, {});
  EXPECT_EQ(session->EstimatedTokens(), 0);
  EXPECT_EQ(session->MessageCount(), 0u);

  models::Message image = Msg("user", "what is this?");  // 13 bytes: 4
  image.Parts = {Part("image_url")};
  session->AppendMessage(image);
  session->AppendMessage(Msg("assistant", std::string(300, 'a')));  // 100
  EXPECT_EQ(session->MessageCount(), 2u);
  // 1208 for the image message and 104 for the answer, 1312 together; the session adds no charge
  // of its own.
  EXPECT_EQ(session->EstimatedTokens(), (4 + 4 + 1200) + (100 + 4));
}

}  // namespace
}  // namespace kelvanto::agent
