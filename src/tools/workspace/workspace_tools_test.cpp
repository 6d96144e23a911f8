/*
 * Runs the four workspace tools against a real temporary folder and checks their exact answers,
 * error texts, file contents and modes. The fixture builds a context that names the bot folder,
 * and Run passes it to a tool's Execute, so a test supplies only the arguments. Time comes from a
 * hand-moved clock, which makes the choice of the daily file repeatable. The last test needs no
 * folder: it compares the names and schemas of freshly made tools.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "tests/support/temp_home.h"
#include "tools/workspace/bootstrap.h"
#include "tools/workspace/memory.h"
#include "tools/workspace/workspace_write.h"
#include "workspace/bot_context.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::workspace {
namespace {

namespace fs = std::filesystem;
namespace ws = ::kelvanto::workspace;
using base::Json;

class WorkspaceToolsTest : public ::testing::Test {
 protected:
  // The local date of this instant depends on the machine's time zone, so the tests derive file
  // names with LocalDate instead of writing the day out.
  WorkspaceToolsTest() : clock_(base::FromUnixMilli(1'767'268'800'000)) {  // 2026-01-01T12:00:00Z
    bot_ = dir_.path() / "bot";
    fs::create_directories(bot_);
    ctx_ = ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, bot_.string());
  }

  Result<Json> Run(const Tool& tool, const Json& args) { return tool.Execute(ctx_, args); }
  // The "<missing>" fallback keeps a file that can't be read distinct from one that is empty.
  std::string Slurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }
  mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so the result compares directly with values such as 0644.
    return st.st_mode & 0777;
  }

  testing::TempDir dir_;
  fs::path bot_;
  Context ctx_ = Context::Background();
  base::ManualClock clock_;
  WorkspaceReadTool read_;
  WorkspaceWriteTool write_;
  // The tool holds a reference to clock_, so moving the clock in a test changes the day used by
  // the next call without building a new tool.
  MemoryWriteTool memory_{clock_};
  BootstrapCompleteTool bootstrap_;
};

TEST_F(WorkspaceToolsTest, EveryToolNeedsTheBotFolder) {
  // One context for each way the folder can be unusable: no value, an empty text and a value that
  // is not a text.
  const Context contexts[] = {
      Context::Background(),
      ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, ""),
      ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, true),
  };
  const Tool* tools[] = {&read_, &write_, &memory_, &bootstrap_};
  for (const Context& ctx : contexts) {
    for (const Tool* tool : tools) {
      // The folder is checked before the arguments: even bad ones give this error.
      auto r = tool->Execute(ctx, Json{{"file", "nope"}, {"type", "x"}});
      ASSERT_FALSE(r) << tool->Name();
      EXPECT_EQ(r.error().text(), "workspace directory not set in context") << tool->Name();
    }
  }
}

TEST_F(WorkspaceToolsTest, ReadGivesTheFileOrSaysItDoesNotExistYet) {
  auto missing = Run(read_, Json{{"file", "soul"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (Json{{"file", "SOUL.md"}, {"content", ""}, {"message", "SOUL.md does not exist yet"}}));

  ASSERT_TRUE(base::WriteFile(bot_ / "MEMORY.md", "记忆\n"));
  auto memory = Run(read_, Json{{"file", "memory"}});
  ASSERT_TRUE(memory);
  // "bytes" counts UTF-8 bytes, not characters: two characters of three bytes each plus the line
  // feed give 7.
  EXPECT_EQ(*memory, (Json{{"file", "MEMORY.md"}, {"content", "记忆\n"}, {"bytes", 7}}));

  // Wrong case, a nested path and a parent path are all just unknown keys. The number 3 is read as
  // an empty text, so its error quotes "".
  for (const Json& key : {Json("Soul"), Json("skills/x/SKILL.md"), Json("../bot.json"), Json(3)}) {
    auto r = Run(read_, Json{{"file", key}});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text(), "unknown file key \"" + (key.is_string() ? key.get<std::string>() : "") + "\"");
  }

  // A persona file that is no regular file (a folder, a named pipe) is refused at once.
  fs::create_directories(bot_ / "USER.md");
  auto unreadable = Run(read_, Json{{"file", "user"}});
  ASSERT_FALSE(unreadable);
  // The outer "read USER.md" is put in front by the tool; the rest is the lower-level error with
  // the full path.
  EXPECT_EQ(unreadable.error().text(), "read USER.md: read " + (bot_ / "USER.md").string() + ": not a regular file");
}

TEST_F(WorkspaceToolsTest, WriteReplacesThePersonaFileWhole) {
  // The old text is longer than the new one, so a write in place without truncation would leave a
  // visible tail.
  ASSERT_TRUE(base::WriteFile(bot_ / "SOUL.md", "an older and much longer text"));
  auto r = Run(write_, Json{{"file", "soul"}, {"content", "你好"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Json{{"status", "ok"}, {"file", "SOUL.md"}, {"message", "SOUL.md updated (6 bytes)"}}));
  EXPECT_EQ(Slurp(bot_ / "SOUL.md"), "你好");
  EXPECT_EQ(ModeOf(bot_ / "SOUL.md"), 0644u);

  // A content of the wrong JSON type counts as empty text: the call succeeds and BOOT.md is
  // created with 0 bytes.
  auto emptied = Run(write_, Json{{"file", "boot"}, {"content", 42}});
  ASSERT_TRUE(emptied);
  EXPECT_EQ((*emptied)["message"], "BOOT.md updated (0 bytes)");
  EXPECT_EQ(Slurp(bot_ / "BOOT.md"), "");

  // "memory" is a key that workspace_read accepts, yet here it gets the same refusal as the
  // misspelt "Soul".
  for (const char* key : {"memory", "bootstrap", "Soul"}) {
    auto refused = Run(write_, Json{{"file", key}, {"content", "x"}});
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().text(),
              fmt::format("unknown file key \"{}\", allowed: soul, identity, user, agents, tools, heartbeat, boot", key));
  }
  EXPECT_FALSE(fs::exists(bot_ / "MEMORY.md"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bot_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BOOT.md", "SOUL.md"})) << "no temporary file left behind";
}

TEST_F(WorkspaceToolsTest, DailyNotesAppendAndCuratedMemoryReplaces) {
  const std::string date = base::LocalDate(clock_.Now());
  auto first = Run(memory_, Json{{"type", "daily"}, {"content", "met Ann"}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (Json{{"status", "ok"}, {"file", date + ".md"}, {"message", "Appended to daily memory for " + date}}));
  // Only a content of length zero is refused; two blanks are a valid note and show up unchanged in
  // the file below.
  ASSERT_TRUE(Run(memory_, Json{{"type", "daily"}, {"content", "  "}})) << "blank content is not trimmed away";
  const fs::path daily = bot_ / "memory" / (date + ".md");
  EXPECT_EQ(daily, ws::DailyMemoryFile(bot_.string(), date));
  EXPECT_EQ(Slurp(daily), "met Ann\n\n  \n\n");
  EXPECT_EQ(ModeOf(daily), 0644u);
  EXPECT_EQ(ModeOf(bot_ / "memory"), 0755u);

  // Moving the clock by a day must start a new file, which therefore holds the second day's note
  // alone.
  clock_.Advance(std::chrono::hours(24));
  ASSERT_TRUE(Run(memory_, Json{{"type", "daily"}, {"content", "next day"}}));
  EXPECT_EQ(Slurp(bot_ / "memory" / (base::LocalDate(clock_.Now()) + ".md")), "next day\n\n");

  ASSERT_TRUE(base::WriteFile(bot_ / "MEMORY.md", "old"));
  auto curated = Run(memory_, Json{{"type", "curated"}, {"content", "long-term"}});
  ASSERT_TRUE(curated);
  EXPECT_EQ(*curated, (Json{{"status", "ok"}, {"file", "MEMORY.md"}, {"message", "Curated memory updated"}}));
  EXPECT_EQ(Slurp(bot_ / "MEMORY.md"), "long-term");

  struct Refusal {
    Json args;
    std::string error;
  } refusals[] = {
      {Json{{"type", "bogus"}, {"content", ""}}, "content must not be empty"},
      {Json{{"type", "daily"}}, "content must not be empty"},
      {Json{{"type", "Daily"}, {"content", "x"}}, "unknown memory type: Daily (use 'daily' or 'curated')"},
      {Json{{"content", "x"}}, "unknown memory type:  (use 'daily' or 'curated')"},
  };
  for (const Refusal& r : refusals) {
    auto got = Run(memory_, r.args);
    ASSERT_FALSE(got) << r.args;
    EXPECT_EQ(got.error().text(), r.error);
  }

  // A regular file stands in for the bot folder, so creating "memory" beneath it has to fail.
  ASSERT_TRUE(base::WriteFile(bot_ / "blocked", ""));
  auto no_dir = memory_.Execute(ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, (bot_ / "blocked").string()),
                                Json{{"type", "daily"}, {"content", "x"}});
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().text().starts_with("create memory dir: mkdir ")) << no_dir.error().text();
}

// Tool calls of one reply and turns of several sessions of the bot run at once; each note
// must land whole, never cut into by another.
TEST_F(WorkspaceToolsTest, ConcurrentDailyNotesStayWhole) {
  constexpr int kThreads = 8, kNotes = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNotes; ++i) {
        // Each thread repeats its own letter 20000 times behind its number, so a note cut into by
        // another thread would contain foreign letters or a second bracket. The note has no line
        // feed, which leaves "\n\n" as a reliable end mark.
        std::string note = "[" + std::to_string(t) + "]" + std::string(20000, static_cast<char>('a' + t));
        auto r = Run(memory_, Json{{"type", "daily"}, {"content", note}});
        // EXPECT rather than ASSERT: an ASSERT would return from this lambda only and end the
        // thread's remaining notes.
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = Slurp(bot_ / "memory" / (base::LocalDate(clock_.Now()) + ".md"));
  int notes = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string note = text.substr(pos, end - pos);
    ASSERT_GE(note.size(), 3u);
    // The thread number is read back from one character, so kThreads must stay at 10 or below.
    int t = note[1] - '0';
    EXPECT_EQ(note, "[" + std::to_string(t) + "]" + std::string(20000, static_cast<char>('a' + t)));
    ++notes;
    pos = end + 2;
  }
  // 8 threads with 25 notes each must leave 200; a lost note would pass the checks in the loop but
  // fail here.
  EXPECT_EQ(notes, kThreads * kNotes);
}

TEST_F(WorkspaceToolsTest, BootstrapCompleteRemovesTheMarkerAndRepeats) {
  ASSERT_TRUE(base::WriteFile(bot_ / "BOOTSTRAP.md", "hello"));
  const Json want{{"status", "ok"}, {"message", "Bootstrap completed. BOOTSTRAP.md has been removed."}};
  // The second round finds no marker file and must still give the same answer, so the tool can be
  // called again without harm.
  for (int i = 0; i < 2; ++i) {
    auto r = Run(bootstrap_, Json{{"ignored", true}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  EXPECT_FALSE(fs::exists(bot_ / "BOOTSTRAP.md"));

  // A folder that is not empty can't be removed as a file would be, which forces the error path.
  fs::create_directories(bot_ / "BOOTSTRAP.md" / "inner");
  auto r = Run(bootstrap_, Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to delete BOOTSTRAP.md: remove BOOTSTRAP.md: remove ")) << r.error().text();
}

TEST(WorkspaceToolSchemas, NamesAndRequiredArguments) {
  struct Case {
    std::unique_ptr<Tool> tool;
    std::string name;
    Json required;
  };
  // A null third field stands for a schema with no "required" entry, matching the default given to
  // value() below.
  Case cases[] = {
      {std::make_unique<WorkspaceReadTool>(), "workspace_read", Json::array({"file"})},
      {std::make_unique<WorkspaceWriteTool>(), "workspace_write", Json::array({"file", "content"})},
      {std::make_unique<MemoryWriteTool>(), "memory_write", Json::array({"type", "content"})},
      {std::make_unique<BootstrapCompleteTool>(), "bootstrap_complete", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tool->Name(), c.name);
    Json schema = c.tool->Schema();
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["properties"].is_object());
    EXPECT_EQ(schema.value("required", Json(nullptr)), c.required) << c.name;
  }
  // Seven writable keys: "memory" is left out, although the read tool offers it.
  EXPECT_EQ(WorkspaceWriteTool().Schema()["properties"]["file"]["enum"].size(), 7u);
}

}  // namespace
}  // namespace kelvanto::tools::workspace
