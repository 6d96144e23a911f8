/*
 * Checks the identifier lookup, the fixed list and the embedded prompts against each other.
 * Identifiers, file names and the pack folder are mostly spelled out as literals, so changing a
 * constant in the header fails here instead of passing unnoticed. The prompt checks read the real
 * embedded texts, so editing a prompt's heading or last line also needs a change here.
 */
#include "specialassistants/specialassistants.h"

#include <gtest/gtest.h>

#include <set>

#include "generated/special_assistant_prompts.h"

namespace kelvanto::specialassistants {
namespace {

// The last line each prompt must end with, byte for byte; it demands full absolute paths whenever
// a local path is output.
constexpr std::string_view kPathRule =
    "本地文件/文件夹路径输出规则：凡是输出本地路径，必须给出完整绝对路径，禁止只给相对路径。";

TEST(SpecialAssistantsTest, KindByBotID) {
  struct Case {
    std::string id;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {"4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2", "schedule"},
      {"3pptzsff-319c-40a3-834b-ee7009d6b0f5", "ppt"},
      {"8gzhzs24-69a6-4a30-afcc-c92fd52f31ab", "official"},
      {"5dmzs38e-8d26-487d-9547-55ccf7286e08", "code"},
      // surrounding white space is trimmed, Unicode blanks included
      {"  5dmzs38e-8d26-487d-9547-55ccf7286e08\t\n", "code"},
      {"\u3000" "3pptzsff-319c-40a3-834b-ee7009d6b0f5\r\n", "ppt"},
      // compared case-sensitively, and only whole
      {"4RCZLF8D-0C1E-41ED-BBA7-1D8FB27216A2", std::nullopt},
      {"3PPTZSFF-319c-40a3-834b-ee7009d6b0f5", std::nullopt},
      {"4rczlf8d-0c1e-41ed-bba7-1d8fb27216a", std::nullopt},
      {"4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2x", std::nullopt},
      {"4rczlf8d 0c1e-41ed-bba7-1d8fb27216a2", std::nullopt},
      {"0b9d3c8e-6f4a-4a57-9a63-2f1d6c1b1e20", std::nullopt},
      {"schedule", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id=\"" + c.id + "\"");
    // The three functions must agree on each input: an identifier with a kind is fixed and has a
    // prompt, and one without has neither.
    EXPECT_EQ(KindByBotID(c.id), c.kind);
    EXPECT_EQ(IsFixedAssistantID(c.id), c.kind.has_value());
    EXPECT_EQ(PromptByBotID(c.id).has_value(), c.kind.has_value());
  }
}

TEST(SpecialAssistantsTest, FixedIDsInOrderAndFresh) {
  const std::vector<std::string> want = {
      "4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2", "3pptzsff-319c-40a3-834b-ee7009d6b0f5",
      "8gzhzs24-69a6-4a30-afcc-c92fd52f31ab", "5dmzs38e-8d26-487d-9547-55ccf7286e08"};
  std::vector<std::string> ids = FixedIDs();
  EXPECT_EQ(ids, want);
  for (const auto& id : ids) EXPECT_EQ(id.size(), 36u) << id;
  // Changes the returned vector only; the next call must still give the original four.
  ids[0] = "changed";
  ids.push_back("extra");
  EXPECT_EQ(FixedIDs(), want);
  EXPECT_TRUE(IsFixedAssistantID(want[0]));
  EXPECT_FALSE(IsFixedAssistantID("changed"));
}

TEST(SpecialAssistantsTest, PromptsByKindAndBotID) {
  struct Case {
    std::string id;
    std::string kind;
    std::string file;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {std::string(kScheduleAssistantID), "schedule", "schedule.md", "# Special Assistant: 日程助理\n"},
      {std::string(kPPTAssistantID), "ppt", "ppt.md", "# Special Assistant: PPT 助手\n"},
      {std::string(kOfficialAssistantID), "official", "official.md", "# Special Assistant: 公众号助手\n"},
      {std::string(kCodeAssistantID), "code", "code.md",
       "# Special Assistant: 代码助手（项目管理模式）\n"},
  };
  // A set drops duplicates, so two kinds sharing one text would leave fewer entries than cases.
  std::set<std::string> prompts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(PromptFileByKind(c.kind), c.file);
    std::optional<std::string> by_kind = PromptByKind(c.kind);
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(by_kind.has_value());
    EXPECT_TRUE(by_kind->starts_with(c.heading)) << by_kind->substr(0, 80);
    EXPECT_TRUE(by_kind->ends_with(kPathRule));
    // trimmed, and longer than the heading and the rule line alone
    EXPECT_GT(by_kind->size(), c.heading.size() + kPathRule.size() + 100);
    // The added blank and newline show that the identifier is trimmed on this route too.
    EXPECT_EQ(PromptByBotID(" " + c.id + "\n"), by_kind);
    prompts.insert(*by_kind);

    // the embedded file is the prompt, untrimmed
    const EmbeddedFile* f = special_assistant_prompts_find("prompts/2026-05-special-v1/" + c.file);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->data.find(kPathRule), std::string_view::npos);
  }
  EXPECT_EQ(prompts.size(), cases.size());  // four different texts
  // Equal counts mean that an embedded file without a case here fails the test.
  EXPECT_EQ(special_assistant_prompts_all().size(), cases.size());

  // The schedule assistant is told to act through the schedule tool.
  EXPECT_NE(PromptByKind("schedule")->find("`schedule`"), std::string::npos);

  // Kinds match exactly: other case, an unknown word, the empty text and a leading blank must all
  // miss.
  for (std::string_view kind : {"Schedule", "PPT", "slides", "", " code"}) {
    EXPECT_FALSE(PromptFileByKind(kind).has_value()) << kind;
    EXPECT_FALSE(PromptByKind(kind).has_value()) << kind;
  }
}

}  // namespace
}  // namespace kelvanto::specialassistants
