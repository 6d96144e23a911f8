// The bots, sessions, messages, output folders and turns as the page reaches them: bound
// methods, identifiers that could name other folders, folder dialogs, and the start-up repair.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "chat/layout.h"
#include "specialassistants/specialassistants.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Keeps each emitted event in arrival order. The lock lets a thread of the application emit while
// the test reads, and Taken() hands out a copy without clearing the list, so counts grow over a
// whole test and back() is the newest event.
class RecordingSink : public rpc::EventSink {
 public:
  void Emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> Taken() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

// Every file and folder under root with its content, to show that nothing changed.
std::vector<std::pair<std::string, std::string>> Tree(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // A folder gets "/" in place of content, so an empty folder that appears or vanishes also
    // changes the result.
    out.emplace_back(fs::relative(e.path(), root).string(), e.is_directory() ? "/" : ReadText(e.path()));
  }
  // Directory iteration has no fixed order; sorting makes two snapshots comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// Drives a whole App through its bindings, the way the page calls it, on a temporary home with
// in-memory credentials. Each test calls methods by name with a JSON argument array and looks at
// the answers, the recorded events or the disk. The shell is not set at first, so a test that
// needs dialogs passes shell_ to the window itself.
class ChatBindingsTest : public ::testing::Test {
 protected:
  ChatBindingsTest() {
    // The file must be there before ReloadConfig below, which loads it. Its primary model is the
    // one that new sessions are expected to report.
    WriteText(ConfigFile(), R"({
      "providers": {"list": [{"name": "openai", "baseURL": "https://a.example/v1", "models": ["gpt-a"]}]},
      "agents": {"defaults": {"model": {"primary": "openai/gpt-a"}}}
    })");
    app_.RegisterBindings(b_);
    auto loaded = b_.Call("ReloadConfig", Json::array());
    EXPECT_TRUE(loaded) << loaded.error().text();
    // Attached after the configuration load, so the recorded list starts empty whatever that load
    // emits.
    app_.Events().Attach(sink_);
  }
  ~ChatBindingsTest() override { log::Reset(); }

  // For calls that must succeed. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value; after a failure the test goes on with a null Json. Calls expected to fail go
  // to b_.Call directly.
  Json Call(std::string_view method, Json args) {
    auto r = b_.Call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : Json();
  }

  // Member order matters: the home is set up before app_ is built, and destruction runs backwards,
  // so the bindings go before the app_ they point into, and app_ goes before the shell and the
  // home.
  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  FakeShell shell_;
  App app_{kAppName, kAppVersion, InstantHooks(creds_)};
  rpc::Bindings b_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Takes one bot through its life: create, talk, stop, then delete from the inside out, with the
// message first, then the session, then the bot, and each list checked as empty afterwards.
TEST_F(ChatBindingsTest, ABotASessionAndItsMessagesThroughTheBoundMethods) {
  Json bot = Call("CreateBot", Json::array({Json{{"name", "Helper"}, {"soul", "kind"}}}));
  const std::string bot_id = bot["id"];
  EXPECT_EQ(Call("GetBot", Json::array({bot_id}))["soul"], "kind");
  Json session = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_id}}}));
  const std::string session_id = session["id"];
  // The session was created without a model, so it takes the configured agents.defaults primary.
  EXPECT_EQ(session["model"], "openai/gpt-a");

  Json saved = Call("SaveChatMessage",
                    Json::array({bot_id, session_id, Json{{"role", "user"}, {"content", "hello there"}}}));
  EXPECT_EQ(saved["bot_id"], bot_id);
  Json recent = Call("LoadRecentChatMessages", Json::array({bot_id, session_id, 50}));
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["content"], "hello there");
  // Timestamp 0 with an empty id sets no starting point, and the limit is 0 too; the one stored
  // message must still come back as the cursor.
  Json page = Call("LoadChatMessagesBefore", Json::array({bot_id, session_id, 0, "", 0}));
  EXPECT_EQ(page["hasMore"], false);
  // The cursor is the message's timestamp and id joined by a colon: timestamp 1000 and id "m1"
  // give "1000:m1".
  EXPECT_EQ(page["cursor"], std::to_string(saved["timestamp"].get<int64_t>()) + ":" + saved["id"].get<std::string>());
  // Without an agent conversation the report counts the stored messages.
  Json info = Call("GetSessionContextInfo", Json::array({bot_id, session_id, ""}));
  EXPECT_EQ(info["model"], "openai/gpt-a");
  EXPECT_GT(info["currentTokens"].get<int64_t>(), 0);

  EXPECT_EQ(Call("IsStreaming", Json::array({bot_id, session_id})), false);
  // No turn is running, yet the stop is still announced. The size check below also shows that the
  // creates and the save before it emitted nothing.
  Call("StopChat", Json::array({bot_id, session_id}));
  auto events = sink_->Taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "chat:stopped");
  EXPECT_EQ(events[0].second["sessionId"], session_id);

  // The named message is deleted as well as those after it, so deleting from the only one leaves
  // an empty list.
  Call("DeleteChatMessagesFrom", Json::array({bot_id, session_id, saved["id"]}));
  EXPECT_EQ(Call("LoadChatMessages", Json::array({bot_id, session_id})), Json::array());
  EXPECT_EQ(sink_->Taken().back().first, "sessions:refresh");
  Call("DeleteChatSession", Json::array({bot_id, session_id}));
  EXPECT_EQ(Call("ListChatSessions", Json::array({bot_id})), Json::array());
  Call("DeleteBot", Json::array({bot_id}));
  EXPECT_EQ(Call("ListBots", Json::array()), Json::array());
}

// A delete takes what the application keeps for the conversation at once: the words typed in a
// deleted session, or in any conversation of a deleted bot, leave the disk before any page
// reads the drafts again; the other conversations keep theirs.
TEST_F(ChatBindingsTest, DeletingASessionOrABotTakesItsDraftsAtOnce) {
  // Two sessions of one bot and one of another, so that each delete has both a neighbour that must
  // survive and entries that must go.
  const std::string bot_id = Call("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
  const std::string s1 = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_id}}}))["id"];
  const std::string s2 = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_id}}}))["id"];
  const std::string other = Call("CreateBot", Json::array({Json{{"name", "Other"}}}))["id"];
  const std::string s3 = Call("CreateChatSession", Json::array({Json{{"bot_id", other}}}))["id"];
  // What must be left at the end, built first and then copied into the full set, so the last check
  // can compare against it exactly. Keys have the form prefix, bot id, slash, session id.
  const Json kept = {{"kelvanto.draft:" + bot_id + "/" + s2, "words of two"}};
  Json all = kept;
  all["kelvanto.draft:" + bot_id + "/" + s1] = "words of one";
  all["kelvanto.unsent:" + bot_id + "/" + s1] = R"([{"text":"unsent of one","parts":[]}])";
  all["kelvanto.draft:" + other + "/" + s3] = "words of three";
  // A draft of the other bot with nothing after the slash belongs to no session; it has to go with
  // the bot.
  all["kelvanto.draft:" + other + "/"] = "words for other";
  Call("SavePageDrafts", Json::array({all}));
  // The folder the application keeps drafts in, found once: a deleted bot's folder is removed in
  // the background, so walking the whole data folder later could meet entries as they go.
  fs::path drafts;
  for (const auto& e : fs::recursive_directory_iterator(home_.appdata())) {
    if (e.is_directory() && e.path().filename() == "drafts") drafts = e.path();
  }
  ASSERT_FALSE(drafts.empty());
  // Whether a file the application keeps for drafts holds the words.
  auto on_disk = [&](std::string_view words) {
    for (const auto& e : fs::directory_iterator(drafts)) {
      // A plain substring search in the files directly inside the folder. The searched words
      // contain no character that JSON would escape, so they stand in a file as typed.
      if (e.is_regular_file() && ReadText(e.path()).find(words) != std::string::npos) return true;
    }
    return false;
  };
  // All the words must be on disk first; otherwise the EXPECT_FALSE checks below would pass
  // without proving anything.
  for (const char* words : {"words of one", "unsent of one", "words of two", "words of three", "words for other"}) {
    ASSERT_TRUE(on_disk(words)) << words;
  }

  // Checked straight after the call returns, with no page reading the drafts in between.
  Call("DeleteChatSession", Json::array({bot_id, s1}));
  EXPECT_FALSE(on_disk("words of one"));
  EXPECT_FALSE(on_disk("unsent of one"));
  EXPECT_TRUE(on_disk("words of three"));
  Call("DeleteBot", Json::array({other}));
  EXPECT_FALSE(on_disk("words of three"));
  EXPECT_FALSE(on_disk("words for other"));
  EXPECT_TRUE(on_disk("words of two"));
  // Compares the whole map, so a leftover key with an empty value would fail here too, which the
  // word search could not notice.
  EXPECT_EQ(Call("GetPageDrafts", Json::array()), kept);
}

// Runs a table of bound methods with one bad identifier at a time, then with empty ones, and
// compares the data folder with a snapshot taken before. A method that takes a bot or session
// identifier belongs in the table.
TEST_F(ChatBindingsTest, IdentifiersThatCouldNameOtherFoldersAreRefusedAndNothingChanges) {
  Json bot = Call("CreateBot", Json::array({Json{{"name", "Victim"}}}));
  const std::string bot_id = bot["id"];
  const std::string session_id = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_id}}}))["id"];
  Call("SaveChatMessage", Json::array({bot_id, session_id, Json{{"id", "m1"}, {"role", "user"}}}));
  // Something a "../" could reach from a bot folder.
  WriteText(home_.appdata() / "kelvanto" / "keep.txt", "precious");
  // With a shell set, a dialog or folder opening that slipped past the identifier check would be
  // recorded in shell_ instead of failing for lack of a window.
  app_.Window().SetShell(&shell_);
  const auto before = Tree(home_.appdata());

  // The methods that take a bot identifier ("B") and a session identifier ("S").
  const std::vector<std::pair<std::string, std::vector<Json>>> methods = {
      {"GetBot", {"B"}},
      {"UpdateBot", {Json{{"id", "B"}, {"name", "n"}}}},
      {"DeleteBot", {"B"}},
      {"TouchBotActive", {"B"}},
      {"UpdateBotSessionSort", {"B", "updated"}},
      {"OpenBotWorkspace", {"B"}},
      {"GetBotCodeState", {"B"}},
      {"SwitchBotRepoBranch", {"B", "main"}},
      {"CreateChatSession", {Json{{"bot_id", "B"}}}},
      {"ListChatSessions", {"B"}},
      {"DeleteChatSession", {"B", "S"}},
      {"UpdateChatSession", {Json{{"bot_id", "B"}, {"session_id", "S"}, {"title", "t"}}}},
      {"UpdateSessionMcps", {"B", "S", Json::array({"schedule_mcp"})}},
      {"UpdateSessionModel", {"B", "S", "openai/gpt-a"}},
      {"UpdateSessionScrollPos", {"B", "S", 0.5}},
      {"IncrementSessionStats", {"B", "S", 5, 1}},
      {"IsSessionNameLocked", {"B", "S"}},
      {"SaveChatMessage", {"B", "S", Json{{"role", "user"}}}},
      {"LoadChatMessages", {"B", "S"}},
      {"LoadRecentChatMessages", {"B", "S", 50}},
      {"LoadChatMessagesBefore", {"B", "S", 0, "", 50}},
      {"LoadChatMessagePart", {"B", "S", "m1", 0, 0}},
      {"DeleteChatMessagesFrom", {"B", "S", "m1"}},
      {"GetSessionContextInfo", {"B", "S", ""}},
      {"GetSessionOutputState", {"B", "S"}},
      {"UpdateSessionOutputState", {"B", "S", "", false}},
      {"SelectSessionOutputPath", {"B", "S"}},
      {"SwitchSessionOutputBranch", {"B", "S", "main"}},
      {"StopChat", {"B", "S"}},
      {"IsStreaming", {"B", "S"}},
  };
  // Put `value` where the placeholder stands, in arguments and inside records.
  auto fill = [](Json j, const std::string& placeholder, const std::string& value, auto& self) -> Json {
    // Only a string equal to the whole placeholder is replaced. Objects are searched by value,
    // arrays are returned as they are, and the lambda receives itself as `self` because it cannot
    // name itself.
    if (j.is_string() && j == placeholder) return value;
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) v = self(v, placeholder, value, self);
    }
    return j;
  };
  // A step upwards, a plain separator, a name far too long for a folder, and a path to the kept
  // file's name.
  const std::vector<std::string> hostile = {"../x", "a/b", std::string(4096, 'a'), "../../keep.txt"};
  size_t refused = 0;
  for (const auto& [method, args] : methods) {
    // True for a bare "S" argument or a record with a session_id; the other methods skip the
    // session round, where nothing bad would be put in.
    const bool takes_session = std::any_of(args.begin(), args.end(), [](const Json& a) {
      return a == "S" || (a.is_object() && a.contains("session_id"));
    });
    for (const std::string& bad : hostile) {
      for (const char* where : {"B", "S"}) {
        if (std::string(where) == "S" && !takes_session) continue;
        Json call = Json::array();
        for (const Json& a : args) {
          // The identifier not under test is the real one, so a refusal can only come from the bad
          // one.
          Json v = fill(a, "B", std::string(where) == "B" ? bad : bot_id, fill);
          call.push_back(fill(v, "S", std::string(where) == "S" ? bad : session_id, fill));
        }
        auto r = b_.Call(method, call);
        ASSERT_FALSE(r) << method << " took " << where << "=" << bad.substr(0, 20);
        // The prefix tells which check refused, so a failure for another reason, such as a bot
        // that was not found, does not count.
        const std::string want = std::string(where) == "B" ? "invalid bot id " : "invalid session id ";
        EXPECT_TRUE(r.error().text().starts_with(want)) << method << ": " << r.error().text();
        EXPECT_LT(r.error().text().size(), 200u) << "a long identifier is not echoed whole";
        ++refused;
      }
    }
  }
  // Guards against a loop that skips too much: 10 methods with only a bot give 10 x 4 = 40 calls
  // and 20 with a session give 20 x 2 x 4 = 160, so 200 in all.
  EXPECT_GT(refused, 150u);
  EXPECT_TRUE(sink_->Taken().empty()) << "nothing was stopped";
  // Empty identifiers get each method's own answer, and touch nothing either.
  for (const auto& [method, args] : methods) {
    if (method == "OpenBotWorkspace") continue;  // opens the workspace folder itself
    Json call = Json::array();
    // Both placeholders become empty together. The result is ignored because some methods may
    // accept this and others refuse it.
    for (const Json& a : args) call.push_back(fill(fill(a, "B", "", fill), "S", "", fill));
    (void)b_.Call(method, call);
  }
  // Covers both rounds, the hostile and the empty one: no file or folder was added, removed or
  // rewritten, keep.txt included.
  EXPECT_EQ(Tree(home_.appdata()), before);
  EXPECT_TRUE(shell_.Calls().empty()) << "no dialog was shown";
}

// Scripts the shell's answers one after another: no shell, cancelled, chosen, failed. The steps
// build on each other, since the folder made by the first choice is picked again later as the
// repository.
TEST_F(ChatBindingsTest, FolderDialogsChooseOrKeepTheFolder) {
  const std::string bot_id = Call("CreateBot", Json::array({Json{{"name", "B"}}}))["id"];
  const std::string session_id = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_id}}}))["id"];
  auto none = b_.Call("SelectSessionOutputPath", Json::array({bot_id, session_id}));
  ASSERT_FALSE(none) << "no window, no dialog";
  EXPECT_EQ(none.error().text(), "folder dialogs need the desktop window");

  app_.Window().SetShell(&shell_);
  Json state = Call("GetSessionOutputState", Json::array({bot_id, session_id}));
  // The fake shell's choice is still empty, which stands for a cancelled dialog, and the answer is
  // the unchanged state.
  EXPECT_EQ(Call("SelectSessionOutputPath", Json::array({bot_id, session_id})), state) << "cancelled";
  // The recorded call holds the title and the start folder, so the dialog opens where the
  // session's output goes now.
  EXPECT_EQ(shell_.Calls().back(), "folder:选择产出路径|" + state["outputPath"].get<std::string>());
  // Not created here; the is_directory check below shows that choosing a folder makes it.
  fs::path chosen = home_.root() / "chosen";
  shell_.folder_choice = chosen.string();
  Json changed = Call("SelectSessionOutputPath", Json::array({bot_id, session_id}));
  EXPECT_EQ(changed["outputPath"], chosen.string());
  EXPECT_TRUE(fs::is_directory(chosen));
  shell_.dialog_error = Error("dialog broke");
  EXPECT_EQ(b_.Call("SelectSessionOutputPath", Json::array({bot_id, session_id})).error().text(), "dialog broke");
  // The error would otherwise answer the repository dialogs below as well.
  shell_.dialog_error.reset();

  shell_.folder_choice = "";
  // A cancelled dialog gives back the current path, trimmed but not checked for existence; only a
  // newly chosen path must exist.
  EXPECT_EQ(Call("SelectCodeRepoPath", Json::array({"  /not/checked  "})), "/not/checked");
  EXPECT_EQ(shell_.Calls().back(), "folder:选择代码仓库目录|/not/checked");
  // A choice given as a file URL comes back as a plain path. The folder exists because the output
  // choice above created it.
  shell_.folder_choice = "file://" + chosen.string();
  EXPECT_EQ(Call("SelectCodeRepoPath", Json::array({""})), chosen.string());
  shell_.folder_choice = (home_.root() / "missing").string();
  EXPECT_TRUE(b_.Call("SelectCodeRepoPath", Json::array({""})).error().text().starts_with("repo path not found: "));
}

// A conversation damaged in its middle as the page reads it: the newest page opens, the page
// before it holds the messages that read and says what did not, and reading it whole fails
// with the reason instead of answering an empty list. Beside it the same conversation whole.
TEST_F(ChatBindingsTest, TheReadsOfADamagedConversationSaySoAndKeepWhatReads) {
  const std::string bot_id = Call("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
  const std::string session_id = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_id}}}))["id"];
  // Messages m0 to m79 with timestamps 1000 to 1079. The quotes in the content are escaped in the
  // file, so a reader looking for message borders meets quotes inside strings too.
  for (int i = 0; i < 80; ++i) {
    Call("SaveChatMessage", Json::array({bot_id, session_id,
                                         Json{{"id", "m" + std::to_string(i)}, {"role", "user"},
                                              {"content", "text \"" + std::to_string(i) + "\""}, {"timestamp", 1000 + i}}}));
  }
  const fs::path file = chat::BotSessionDirForUser(*config::DefaultUserUUID(), bot_id, session_id) / "messages.json";
  const std::string whole = ReadText(file);
  // The search relies on the file's indented layout. Before m10's opening brace stand a closing
  // brace, a comma, a newline and two spaces, so the brace is 5 characters back and the text
  // resumes at the comma, 4 back.
  const size_t m10 = whole.find("{\n    \"id\": \"m10\"");
  const std::string damaged = whole.substr(0, m10 - 5) + whole.substr(m10 - 4);  // m9's closing brace removed
  for (const std::string& text : {whole, damaged}) {
    const bool whole_file = text == whole;
    SCOPED_TRACE(whole_file ? "whole" : "damaged");
    // Replaces the stored file under the running application, so the reads below have to cope with
    // the new content.
    WriteText(file, text);
    Json recent = Call("LoadRecentChatMessages", Json::array({bot_id, session_id, 50}));
    ASSERT_EQ(recent.size(), 50u);
    // The newest page holds m30 to m79, so its first message is the starting point for the 30
    // before it.
    Json page = Call("LoadChatMessagesBefore", Json::array({bot_id, session_id, recent[0]["timestamp"], recent[0]["id"], 50}));
    // 80 - 50 = 30 messages are left in the whole file; the missing brace costs exactly one, and
    // m0 is still reached across the damage.
    ASSERT_EQ(page["messages"].size(), whole_file ? 30u : 29u);
    EXPECT_EQ(page["messages"][0]["id"], "m0");
    EXPECT_EQ(page["hasMore"], false);
    EXPECT_EQ(page.contains("damaged"), !whole_file) << page.dump().substr(0, 200);
    auto all = b_.Call("LoadChatMessages", Json::array({bot_id, session_id}));
    EXPECT_EQ(all.has_value(), whole_file);
    if (!all) {
      EXPECT_TRUE(all.error().text().starts_with("parse messages: ")) << all.error().text();
    }
    // Reading must not repair or rewrite the file, not even the damaged one.
    EXPECT_EQ(ReadText(file), text);
  }
}

// Starts two applications in turn on the same home: with the repair switched off the assistant's
// file must be missing, and with an empty configuration it must appear, so the repair is on by
// default.
TEST_F(ChatBindingsTest, StartUpRepairsTheSpecialAssistantsWhenAskedTo) {
  // Works out the path at each call, so the user is looked up after the start-up that is being
  // checked.
  auto special = [&] {
    auto user = config::DefaultUserUUID();
    return config::SpecialAssistantsPath(*user) / std::string(specialassistants::kScheduleAssistantID) / "bot.json";
  };
  {
    WriteText(ConfigFile(), R"({"specialAssistants": {"autoRepairOnStart": false}})");
    AppHooks hooks = InstantHooks(creds_);
    hooks.instance_guard = false;
    App app(kAppName, kAppVersion, hooks);
    app.OnStartup(shell_);
    EXPECT_FALSE(fs::exists(special()));
    // The first application is shut down and, at the end of this block, destroyed before the
    // second is built on the same home.
    app.OnShutdown();
  }
  WriteText(ConfigFile(), "{}");
  AppHooks hooks = InstantHooks(creds_);
  hooks.instance_guard = false;
  App app(kAppName, kAppVersion, hooks);
  app.OnStartup(shell_);
  EXPECT_TRUE(fs::exists(special()));
  app.OnShutdown();
  auto messages = LogMessages();
  // ChatService::Stop logs this line, which shows that shutting the application down reaches the
  // chat turns.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "shutdown: stopping chat streams"), messages.end());
}

}  // namespace
}  // namespace kelvanto::app
