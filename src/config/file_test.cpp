/*
 * Exercises loading and saving of the settings file end to end: text goes to a file in a temporary
 * home, Load refreshes the environment from the ".env" files, and the decoded record is compared
 * with the defaults plus the expected differences. The fixture supplies the folder and the
 * write-then-load step, while scoped overrides stand in for process variables. Variables must be
 * overridden before a load, because placeholders are resolved while the text is read. Later tests
 * cover refused input, private file modes, the round trip through Save and the built-in template.
 */
#include "config/file.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace kelvanto::config {
namespace {

using base::Json;
namespace fs = std::filesystem;

// A failed stat gives 0, which matches none of the modes expected here, so a missing file fails
// the comparison. The mask drops the file-type bits, leaving a value such as 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // Reuses one path, so a second call in a test replaces the settings of the first.
  fs::path Write(std::string_view text) {
    auto path = home_.root() / "kelvanto.json";
    EXPECT_TRUE(base::WriteFile(path, text));
    return path;
  }
  // Goes through Load instead of ParseConfigText so that each call also rereads the ".env" files;
  // the reload tests depend on that. On failure the test is marked failed and continues with a
  // zero-valued record, which is not the same as DefaultConfig.
  Config LoadText(std::string_view text) {
    auto cfg = Load(Write(text));
    EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    return cfg ? *cfg : Config{};
  }
  testing::TempHome home_;
};

TEST_F(ConfigFileTest, DecodesOverTheDefaults) {
  Config def = DefaultConfig();

  // An empty object overrides nothing, so equality also shows that the NormalizeUIConfig step
  // leaves the default "app.ui" unchanged.
  Config c = LoadText("{}");
  EXPECT_EQ(c, def) << "the defaults are already normalised";

  c = LoadText(R"({"logging": {"level": "debug"}})");
  EXPECT_EQ(c.logging.level, "debug");
  EXPECT_EQ(c.logging.format, "json");

  // Keys match without regard to case: "LOGGING" and "Level" reach logging.level.
  c = LoadText(R"({"LOGGING": {"Level": "warn"}, "Session": {"compact": {"maxIterations": 5}}})");
  EXPECT_EQ(c.logging.level, "warn");
  EXPECT_EQ(c.session.compact.maxIterations, 5);
  EXPECT_EQ(c.session.compact.triggerTokens, 80000) << "absent inner keys keep their defaults";

  // Maps merge by key: "other" joins the default "exa", giving two entries.
  c = LoadText(R"({"mcpServers": {"other": {"command": "node", "args": ["s.js"]}}})");
  ASSERT_EQ(c.mcpServers.size(), 2u);
  EXPECT_EQ(c.mcpServers["exa"], def.mcpServers["exa"]);
  EXPECT_EQ(c.mcpServers["other"].command, "node");
  EXPECT_FALSE(c.mcpServers["other"].enabled) << "a new entry starts from zero values";

  // Within one map entry there is no merging. The expected value is a zero-valued McpServerConfig
  // with just the url set, so other fields of the default "exa" entry do not carry over.
  c = LoadText(R"({"mcpServers": {"exa": {"url": "https://mine.test/mcp"}}})");
  McpServerConfig exa;
  exa.url = "https://mine.test/mcp";
  EXPECT_EQ(c.mcpServers["exa"], exa) << "a file entry replaces the default entry whole";

  c = LoadText(R"({"providers": {"list": [{"name": "a", "models": ["m1"]},
                                          {"name": "b", "baseURL": "https://b.test/v1"}]}})");
  ASSERT_EQ(c.providers.list.size(), 2u);
  EXPECT_EQ(c.providers.list[0].name, "a");
  EXPECT_EQ(c.providers.list[1].baseURL, "https://b.test/v1");
  EXPECT_TRUE(c.providers.list[1].models.empty());

  // An unknown section is skipped without an error, and the width of 100000 is brought down to
  // 4096.
  c = LoadText(R"({"unknownSection": {"x": 1}, "app": {"ui": {"window": {"width": 100000}}}})");
  EXPECT_EQ(c.app.ui.window.width, 4096) << "app.ui is normalised on load";
}

TEST_F(ConfigFileTest, ReadsCommentsTrailingCommasAndPlaceholders) {
  // The value really contains quotes and a backslash. Inserted unescaped it would end the JSON
  // string early; escaped, it decodes back to the same characters.
  testing::ScopedSnapshotEnv key("KV_TEST_API_KEY", "sk-\"quoted\"\\path");
  testing::ScopedSnapshotEnv unset("KV_TEST_UNSET", std::nullopt);
  // The comment holds a placeholder, the list and objects end in commas, and "//v1" sits inside a
  // string, so stripping has to tell comments from string content before placeholders are
  // expanded.
  Config c = LoadText(R"({
    // a comment with ${KV_TEST_UNSET}
    "providers": {"list": [{
      "name": "p", /* inline */
      "baseURL": "https://p.test//v1",
      "apiKey": "${KV_TEST_API_KEY}",
      "apiKeyRef": "${KV_TEST_UNSET}",
    },],},
  })");
  ASSERT_EQ(c.providers.list.size(), 1u);
  EXPECT_EQ(c.providers.list[0].baseURL, "https://p.test//v1");
  EXPECT_EQ(c.providers.list[0].apiKey, "sk-\"quoted\"\\path");
  EXPECT_EQ(c.providers.list[0].apiKeyRef, "${KV_TEST_UNSET}");
}

// Four variables cover the precedence: A is in both files, B only in the user's file, C is set by
// the process and E is set by the process to an empty value.
TEST_F(ConfigFileTest, DotEnvFilesFillUnsetVariablesWorkingFolderFirst) {
  testing::ScopedSnapshotEnv a("KV_TEST_DOTENV_A", std::nullopt);
  testing::ScopedSnapshotEnv b("KV_TEST_DOTENV_B", std::nullopt);
  testing::ScopedSnapshotEnv c("KV_TEST_DOTENV_C", "process");
  testing::ScopedSnapshotEnv e("KV_TEST_DOTENV_E", "");
  // Setup runs first because the user's ".env" path is built from the user ID looked up just
  // below.
  auto setup = EnsureSetup();
  ASSERT_TRUE(setup.has_value()) << setup.error().text();
  auto user = DefaultUserUUID();
  ASSERT_TRUE(user.has_value());
  ASSERT_TRUE(base::WriteFile(fs::current_path() / ".env",
                              "KV_TEST_DOTENV_A=cwd\nKV_TEST_DOTENV_C=cwd\nKV_TEST_DOTENV_E=cwd\n"));
  ASSERT_TRUE(base::WriteFile(UserDir(*user) / ".env",
                              "KV_TEST_DOTENV_A=user\nKV_TEST_DOTENV_B=user\n"));
  // A gives "cwd", B gives "user" and C stays "process". E counts as set although empty, so the
  // working folder's "cwd" is not used and the token ends with a bare "|".
  Config cfg = LoadText(
      R"({"hooks": {"token": "${KV_TEST_DOTENV_A}|${KV_TEST_DOTENV_B}|${KV_TEST_DOTENV_C}|${KV_TEST_DOTENV_E}"}})");
  EXPECT_EQ(cfg.hooks.token, "cwd|user|process|") << "a variable the process sets, also empty, wins";
  EXPECT_EQ(base::CurrentEnv()->Get("KV_TEST_DOTENV_B"), "user") << "children get the values too";
  EXPECT_EQ(std::getenv("KV_TEST_DOTENV_A"), nullptr) << "the C environment is never changed";
}

// Each load starts again from the process environment instead of adding to the previous snapshot;
// otherwise a variable deleted from a file would linger until restart.
TEST_F(ConfigFileTest, ReloadRebuildsTheEnvironmentFromTheProcessEnvironment) {
  testing::ScopedSnapshotEnv r("KV_TEST_RELOAD_R", std::nullopt);
  testing::ScopedSnapshotEnv s("KV_TEST_RELOAD_S", std::nullopt);
  ASSERT_TRUE(EnsureSetup().has_value());
  const fs::path user_env = UserDir(DefaultUserUUID().value()) / ".env";
  const std::string text = R"({"hooks": {"token": "${KV_TEST_RELOAD_R}|${KV_TEST_RELOAD_S}"}})";

  ASSERT_TRUE(base::WriteFile(user_env, "KV_TEST_RELOAD_R=one\nKV_TEST_RELOAD_S=gone soon\n"));
  EXPECT_EQ(LoadText(text).hooks.token, "one|gone soon");

  // With S gone from the file its placeholder has no value, so the text "${KV_TEST_RELOAD_S}"
  // itself ends up in the token.
  ASSERT_TRUE(base::WriteFile(user_env, "KV_TEST_RELOAD_R=two\n"));
  EXPECT_EQ(LoadText(text).hooks.token, "two|${KV_TEST_RELOAD_S}") << "a changed value replaces the old one";
  EXPECT_EQ(base::CurrentEnv()->Get("KV_TEST_RELOAD_S"), std::nullopt) << "a removed value disappears";

  // One bad line discards the whole file: the valid assignment to R above it is dropped too, and
  // both placeholders stay as written.
  ASSERT_TRUE(base::WriteFile(user_env, "KV_TEST_RELOAD_R=three\nnot an assignment\n"));
  EXPECT_EQ(LoadText(text).hooks.token, "${KV_TEST_RELOAD_R}|${KV_TEST_RELOAD_S}")
      << "a malformed file contributes nothing";
  // File values live in their own layer, so the captured process environment must not have picked
  // up R.
  EXPECT_EQ(base::ProcessEnv()->Get("KV_TEST_RELOAD_R"), std::nullopt);

  // Loading a missing file still refreshes the environment before failing.
  ASSERT_TRUE(base::WriteFile(user_env, "KV_TEST_RELOAD_R=four\n"));
  // Load calls ReloadDotEnvFiles before it opens the settings file, so "four" is published even
  // though the load fails.
  EXPECT_FALSE(Load(home_.root() / "missing.json").has_value());
  EXPECT_EQ(base::CurrentEnv()->Get("KV_TEST_RELOAD_R"), "four");
}

// A data folder named by the working folder's ".env" is where the user's ".env" is read, as
// when those values were set in the environment before the user was looked up.
TEST_F(ConfigFileTest, WorkingFolderDotEnvCanNameTheDataFolder) {
  testing::ScopedSnapshotEnv d("KV_TEST_DOTENV_D", std::nullopt);
  const fs::path other = home_.root() / "other";
  {
    // The override lasts for this block only. It makes setup create the user under the other
    // folder, where a load finds it later only if APPDATA points there again.
    testing::ScopedSnapshotEnv there("APPDATA", other.string());
    ASSERT_TRUE(EnsureSetup().has_value());
    ASSERT_TRUE(base::WriteFile(UserDir(DefaultUserUUID().value()) / ".env", "KV_TEST_DOTENV_D=there\n"));
  }
  // A variable set by the process beats a file value, so APPDATA has to be unset for the ".env"
  // written next to supply it.
  testing::ScopedSnapshotEnv no_appdata("APPDATA", std::nullopt);
  ASSERT_TRUE(base::WriteFile(fs::current_path() / ".env", "APPDATA=" + other.string() + "\n"));
  EXPECT_EQ(LoadText(R"({"hooks": {"token": "${KV_TEST_DOTENV_D}"}})").hooks.token, "there");
}

// Covers an unreadable file, a value of the wrong type, text that is not valid JSON and a document
// of the wrong shape.
TEST_F(ConfigFileTest, Errors) {
  auto missing = Load(home_.root() / "nope.json");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the cause after
  // the colon is left open.
  EXPECT_EQ(missing.error().text().rfind("read config file " + (home_.root() / "nope.json").string() + ": ", 0), 0u)
      << missing.error().text();

  // The text is valid JSON, so the failure comes from decoding and the message can name the field
  // by its full path.
  const std::string damaged = R"({"logging": {"level": 5}})";
  auto path = Write(damaged);
  auto bad = Load(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse config: cannot unmarshal number into field logging.level of type string");
  EXPECT_EQ(LoadOrDefault(path), DefaultConfig());
  EXPECT_EQ(*base::ReadFile(path), damaged) << "a damaged file is never rewritten by loading";

  // The unterminated comment is blanked to the end of the text, leaving an object without its
  // closing brace for the parser to refuse.
  path = Write("{\"a\": 1 /* no end");
  bad = Load(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("parse config: ", 0), 0u) << bad.error().text();

  path = Write("[]");
  EXPECT_FALSE(Load(path).has_value()) << "the document must be an object";
}

// Channel settings are kept as written and saved with indentation: deep nesting is refused
// when read, so a saved file stays about the size of what was read.
TEST_F(ConfigFileTest, NestingIsLimited) {
  // The two enclosing objects count as levels as well, so n arrays make a document n + 2 levels
  // deep. That is why kMaxInputDepth - 2 arrays reach the limit exactly and one more exceeds it.
  auto channel = [](int arrays) {
    return R"({"channels": {"telegram": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  auto at_limit = ParseConfigText(channel(base::kMaxInputDepth - 2));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  // Two spaces are added per level and nearly every level has an opening and a closing line, so
  // the saved size grows with the square of the depth. The bound shows that the limit keeps this
  // small.
  EXPECT_LT(EncodeConfig(*at_limit).size(), 64 * 1024u);
  auto deeper = ParseConfigText(channel(base::kMaxInputDepth - 1));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().text(), "parse config: exceeded max depth");
}

// The settings file as a named pipe or a link to a device is refused at once, so the start goes
// on with the defaults instead of waiting on the pipe or reading the device without end; the
// same settings as a regular file, or through a link to one, load as before.
TEST_F(ConfigFileTest, SettingsThatAreNoRegularFileAreRefusedAtOnce) {
  const fs::path real = home_.root() / "kept.json", pipe = home_.root() / "pipe";
  ASSERT_TRUE(base::WriteFile(real, R"({"app": {"gateway": {"mode": "remote"}}})"));
  // Nobody opens the pipe for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path path = home_.root() / "kelvanto.json";
  fs::create_symlink(real, path);
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->app.gateway.mode, "remote");

  // Both targets are reached through the settings path, and the expected error names that path,
  // not the link's target.
  for (const fs::path& target : {pipe, fs::path("/dev/zero")}) {
    // Removes the link itself and leaves its target alone, which matters because one target is a
    // system device.
    fs::remove(path);
    fs::create_symlink(target, path);
    auto refused = Load(path);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().text(), "read config file " + path.string() + ": read " + path.string() +
                                          ": not a regular file");
    EXPECT_EQ(LoadOrDefault(path).app.gateway.mode, DefaultConfig().app.gateway.mode);
  }
}

// Changes fields of many kinds (maps, lists, booleans, fractions, raw JSON) so that a field lost
// in encoding or decoding shows up as a difference in the final comparison.
TEST_F(ConfigFileTest, SaveThenLoadGivesBackTheRecord) {
  Config cfg = DefaultConfig();
  cfg.app.gateway.mode = "remote";
  cfg.app.ui.layout.lastSessionByBot = {{"bot", "session"}};
  auto& caps = cfg.providers.list[0].capabilities.models["deepseek-*"];
  caps.image = false;
  caps.tool = true;
  cfg.agents.defaults.model.fallbacks = std::vector<std::string>{"p/a", "p/b"};
  cfg.audio.voiceWake.sensitivity = 0.25;
  cfg.channels.telegram = Json::parse(R"({"token": "t", "n": [1, 2.5]})");
  // Saving writes the map without "exa", but loading decodes over the defaults, which contain it.
  // Deleting a default entry therefore does not survive a round trip.
  cfg.mcpServers.erase("exa");
  auto& local = cfg.mcpServers["local"];
  local.command = "node";
  local.env = {{"K", "V"}};
  local.enabled = true;
  cfg.literature.translation.maxConcurrency = 4;
  // Save must escape the line break and quotes. The placeholder is written as it stands and comes
  // back unchanged on load only while no variable of that name is set.
  cfg.hooks.token = "line\nbreak \"and\" ${NOT_EXPANDED_ON_SAVE}";

  // The "sub" folder does not exist yet, so Save has to create it.
  auto path = home_.root() / "sub" / "kelvanto.json";
  ASSERT_TRUE(Save(path, cfg));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '}');
  EXPECT_EQ(ModeOf(path), 0600u);

  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  Config want = cfg;
  want.mcpServers["exa"] = DefaultConfig().mcpServers["exa"];  // default entries come back
  EXPECT_EQ(*back, want);
}

// Two missing levels are created at once, and the mode has to hold for the intermediate folder as
// well as the last one.
TEST_F(ConfigFileTest, SaveDefaultCreatesFolderAndFileWithPrivateModes) {
  auto dir = home_.root() / "new" / "folder";
  auto path = dir / "kelvanto.json";
  ASSERT_TRUE(SaveDefault(path));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(home_.root() / "new"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(*base::ReadFile(path), ConfigTemplate());
}

// A regular file stands where the parent folder should be, so creating the folder fails before
// anything is written. Both save functions must report it with the same prefix.
TEST_F(ConfigFileTest, SaveReportsAFolderThatCannotBeCreated) {
  ASSERT_TRUE(base::WriteFile(home_.root() / "file", "x"));
  auto saved = Save(home_.root() / "file" / "kelvanto.json", DefaultConfig());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text().rfind("create config dir: ", 0), 0u) << saved.error().text();
  auto saved_default = SaveDefault(home_.root() / "file" / "kelvanto.json");
  ASSERT_FALSE(saved_default.has_value());
  EXPECT_EQ(saved_default.error().text().rfind("create config dir: ", 0), 0u);
}

// Every test runs with the web-search address on loopback (cmake/Modules.cmake): neither the
// defaults nor a new user's file may name the outside host then.
TEST_F(ConfigFileTest, TheWebSearchAddressFollowsItsOverride) {
  // Read from the process layer, which ".env" files do not alter, so the expected address is
  // independent of earlier loads.
  auto set = base::ProcessEnv()->Get("KELVANTO_WEBSEARCH_MCP_URL");
  ASSERT_TRUE(set.has_value()) << "tests must run with the override";
  EXPECT_EQ(DefaultConfig().mcpServers["exa"].url, *set);
  EXPECT_EQ(ConfigTemplate().find("mcp.exa.ai"), std::string_view::npos);
  // The written template must load as well: this shows the replaced address is still correctly
  // quoted JSON and agrees with the one in the defaults.
  auto path = home_.root() / "fresh.json";
  ASSERT_TRUE(SaveDefault(path));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->mcpServers["exa"].url, *set);
}

TEST_F(ConfigFileTest, TemplateLoadsAsTheDefaultsWithItsOwnValues) {
  // The template begins with a comment, so it loads only after comments are stripped.
  ASSERT_TRUE(ConfigTemplate().starts_with("// ====="));
  auto path = home_.root() / "kelvanto.json";
  ASSERT_TRUE(SaveDefault(path));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();

  // Lists just the values where the template departs from DefaultConfig. When either side changes,
  // this list has to change with it.
  Config want = DefaultConfig();
  want.gateway.debug.pprofPort = 6060;
  want.audio.voiceWake = {.enabled = false, .wakeWord = "hey tarsel", .sensitivity = 0.5,
                          .timeout = 10, .silenceThreshold = 0.3};
  want.audio.talkMode.language = "zh-CN";
  // The template gives these lists as present but empty, and a present list is kept as such: the
  // save further down writes "agents.list" as [].
  want.agents.defaults.model.fallbacks = std::vector<std::string>{};
  want.agents.list = std::vector<AgentEntry>{};
  EXPECT_EQ(*loaded, want);

  // The template has no literature, MCP service or plug-in section: the defaults stay and
  // reach the file at the next save.
  Json saved = Json::parse(EncodeConfig(*loaded));
  EXPECT_EQ(saved["agents"]["list"], Json::array());
  EXPECT_EQ(saved["channelPlugins"].size(), 5u);
  EXPECT_EQ(saved["mcpServices"].size(), 1u);
  EXPECT_EQ(saved["literature"], Json(DefaultConfig().literature));
}

}  // namespace
}  // namespace kelvanto::config
