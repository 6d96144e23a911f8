/*
 * Drives the configuration methods through their bindings, as the page does, and compares the
 * reply, the live record and the file on disk. Each test starts from an App that has loaded one
 * small configuration file in a temporary home, with an in-memory credential store behind it. The
 * failure cases compare the live record by pointer: a save or reload that fails must not store a
 * new one. Others follow a secret from the patch to the store, or read the captured log output for
 * the message of a finished step.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "secrets/refs.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// The openai entry holds only a reference to its key, which the fixture puts in the store. Both
// providers offer "shared", which gives the model list its duplicate.
constexpr const char* kConfigFile = R"({
  "providers": {"list": [
    {"name": "openai", "baseURL": "https://a.example/v1", "apiKeyRef": "provider/openai/apiKey",
     "models": ["gpt-a", "shared"], "defaultModel": "gpt-a"},
    {"name": "local", "baseURL": "http://127.0.0.1:8000/v1", "models": ["shared"]}
  ]},
  "agents": {"defaults": {"model": {"primary": "openai/gpt-a"}}},
  "session": {"reset": {"mode": "daily", "atHour": 4}},
  "logging": {"level": "info"}
})";

// An App whose live configuration was read from kConfigFile.
class ConfigBindingsTest : public ::testing::Test {
 protected:
  // The App member is already built when this body runs, so the file written here becomes live
  // only through the ReloadConfig call, which needs the bindings registered first.
  ConfigBindingsTest() {
    file_ = ConfigFile();
    WriteText(file_, kConfigFile);
    EXPECT_TRUE(creds_->Set("kelvanto", "provider/openai/apiKey", "sk-stored"));
    app_.RegisterBindings(b_);
    auto loaded = b_.Call("ReloadConfig", Json::array());
    EXPECT_TRUE(loaded) << loaded.error().text();
  }
  // Runs before the members are destroyed, so the log is reset while the stderr capture and the
  // App still exist.
  ~ConfigBindingsTest() override { log::Reset(); }

  // Wraps the patch in a one-element array because SaveConfig reads it as argument 0.
  Result<Json> Save(const char* patch) { return b_.Call("SaveConfig", Json::array({Json::parse(patch)})); }
  // Matches by prefix, so a copy named after the file with a suffix is found too. Directory order
  // is unspecified; the result is only compared with a one-name list.
  std::vector<std::string> FilesBesideConfig() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) {
      if (e.path().filename().string().starts_with("kelvanto.json")) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The order matters: creds_ must exist before app_ takes it in its hooks, and b_, whose handlers
  // point into app_, is destroyed before it.
  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  App app_{kAppName, kAppVersion, InstantHooks(creds_)};
  rpc::Bindings b_;
  fs::path file_;
};

TEST_F(ConfigBindingsTest, SavingOneKeyKeepsEverythingElseInMemoryAndOnDisk) {
  auto before = app_.LiveConfig();
  auto models_before = app_.Models();
  auto result = Save(R"({"logging": {"level": "debug"}})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (Json{{"model", "openai/gpt-a"}, {"providers", 2}}));

  // Built from the old record with one field changed, so the whole-record comparisons below also
  // catch a field that the patch should not have touched.
  config::Config want = *before;
  want.logging.level = "debug";
  EXPECT_TRUE(*app_.LiveConfig() == want);
  auto on_disk = config::Load(file_);
  ASSERT_TRUE(on_disk) << on_disk.error().text();
  EXPECT_TRUE(*on_disk == want) << ReadText(file_);
  EXPECT_EQ(FilesBesideConfig(), std::vector<std::string>{"kelvanto.json"}) << "a readable file needs no copy";

  // The record a reader held is a snapshot: never patched under its feet.
  EXPECT_EQ(before->logging.level, "info");
  EXPECT_NE(app_.Models(), models_before) << "a save rebuilds the model manager";
  EXPECT_NE(err_.Text().find("config saved and reloaded"), std::string::npos);
}

TEST_F(ConfigBindingsTest, AWrongTypedFieldChangesNothingInMemoryOrOnDisk) {
  auto before = app_.LiveConfig();
  auto models_before = app_.Models();
  std::string file_before = ReadText(file_);

  // The level is valid and only atHour is wrong. ApplyConfigPatch works on a copy and its error
  // returns before the record is stored, so the good half must not show up either.
  auto result = Save(R"({"logging": {"level": "debug"}, "session": {"reset": {"atHour": "four"}}})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "apply patch: cannot unmarshal string into field session.reset.atHour of type int64");
  EXPECT_EQ(app_.LiveConfig(), before) << "the live record was replaced";
  EXPECT_EQ(app_.LiveConfig()->logging.level, "info");
  EXPECT_EQ(app_.Models(), models_before);
  EXPECT_EQ(ReadText(file_), file_before);
  EXPECT_EQ(b_.Call("GetConfig", Json::array()).value()["logging"]["level"], "info");
}

TEST_F(ConfigBindingsTest, AFailedWriteLeavesTheLiveRecordAlone) {
  auto before = app_.LiveConfig();
  // A folder where the file should be: the atomic rename over it fails.
  fs::remove(file_);
  fs::create_directory(file_);
  auto result = Save(R"({"logging": {"level": "error"}})");
  ASSERT_FALSE(result);
  // The prefix shows that the patch was accepted and the write failed, which is the last step
  // before SaveConfig replaces the live record.
  EXPECT_TRUE(result.error().text().starts_with("save config: ")) << result.error().text();
  EXPECT_EQ(app_.LiveConfig(), before);

  // fs::remove throws on a folder that is not empty, so this also fails the test if the failed
  // save left something inside. The same patch then succeeds, so the earlier failure does not
  // block later saves.
  fs::remove(file_);
  result = Save(R"({"logging": {"level": "error"}})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(config::Load(file_).value().logging.level, "error");
}

TEST_F(ConfigBindingsTest, SecretsSentBlankStayAndPlainOnesMoveToTheStore) {
  // What the settings view sends back: the list as GetConfig showed it (keys blanked), plus
  // a new provider with a typed key.
  Json shown = b_.Call("GetConfig", Json::array()).value();
  Json list = shown["providers"]["list"];
  ASSERT_EQ(list[0]["apiKey"], "");
  list.push_back(Json{{"name", "new"}, {"apiKey", "sk-typed"}, {"models", {"m"}}});
  // The list goes back whole: the two entries shown plus the new one, so three are expected and
  // the new provider is at index 2.
  auto result = b_.Call("SaveConfig", Json::array({Json{{"providers", {{"list", list}}}}}));
  ASSERT_TRUE(result) << result.error().text();

  auto live = app_.LiveConfig();
  ASSERT_EQ(live->providers.list.size(), 3u);
  // The blank apiKey sent back must not be taken as a wish to clear the key: the reference
  // survives and still resolves to the stored value.
  EXPECT_EQ(live->providers.list[0].apiKeyRef, "provider/openai/apiKey");
  EXPECT_EQ(secrets::resolveSecret(*app_.Config().Secrets(), live->providers.list[0].apiKeyRef, ""), "sk-stored");
  EXPECT_EQ(live->providers.list[2].apiKey, "");
  // The reference is made from the provider's name, "new" giving "provider/new/apiKey", and the
  // same string is the entry's name in the store.
  EXPECT_EQ(live->providers.list[2].apiKeyRef, "provider/new/apiKey");
  EXPECT_EQ(creds_->Get("kelvanto", "provider/new/apiKey").value(), "sk-typed");
  EXPECT_EQ(ReadText(file_).find("sk-typed"), std::string::npos) << "the key reached the file";
  EXPECT_NE(err_.Text().find("sensitive config values migrated to SecretStore"), std::string::npos);
}

TEST_F(ConfigBindingsTest, GetConfigBlanksSecretsTheStoreCouldNotTake) {
  // With the store failing, the typed key cannot be moved there. The save still succeeds and the
  // live record keeps the plain key, so blanking it for the page is left to GetConfig.
  creds_->FailWith(Error("secret service unavailable: test", ErrorKind::kUnavailable));
  auto result = Save(R"({"providers": {"list": [{"apiKey": "sk-plain"}]}})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(app_.LiveConfig()->providers.list[0].apiKey, "sk-plain") << "kept beside its reference";
  EXPECT_EQ(b_.Call("GetConfig", Json::array()).value()["providers"]["list"][0]["apiKey"], "");
}

TEST_F(ConfigBindingsTest, ReloadKeepsTheOldRecordWhenTheFileIsBroken) {
  auto before = app_.LiveConfig();
  // The doubled comma makes the text invalid JSON, so Load fails before anything is stored and the
  // level "debug" never takes effect.
  WriteText(file_, R"({"logging": {"level": "debug"},,)");
  auto result = b_.Call("ReloadConfig", Json::array());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("load config: parse config: ")) << result.error().text();
  EXPECT_EQ(app_.LiveConfig(), before);

  // This file names no providers, so the two loaded earlier are gone: a reload starts from the
  // file and the defaults, not from the live record.
  WriteText(file_, R"({"agents": {"defaults": {"model": {"primary": "local/shared"}}}})");
  result = b_.Call("ReloadConfig", Json::array());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (Json{{"model", "local/shared"}, {"providers", 1}})) << "the defaults' one provider";
  EXPECT_NE(err_.Text().find("config reloaded"), std::string::npos);
}

TEST_F(ConfigBindingsTest, ListAvailableModelsKeepsDuplicatesAndSendsNullForNone) {
  Json got = b_.Call("ListAvailableModels", Json::array()).value();
  // "shared" is listed twice, since the provider's name in front keeps the values apart:
  // "openai/shared" and "local/shared".
  EXPECT_EQ(got, Json::parse(R"([
    {"provider": "openai", "model": "gpt-a", "value": "openai/gpt-a"},
    {"provider": "openai", "model": "shared", "value": "openai/shared"},
    {"provider": "local", "model": "shared", "value": "local/shared"}])"));

  // The patch's one-entry list takes the place of both providers. With no model left the reply is
  // null, not an empty array.
  ASSERT_TRUE(Save(R"({"providers": {"list": [{"models": []}]}})"));
  EXPECT_TRUE(b_.Call("ListAvailableModels", Json::array()).value().is_null());
}

TEST_F(ConfigBindingsTest, BrowserMethodsReportTheFeatureRemoved) {
  std::string file_before = ReadText(file_);
  // Sends true on purpose: the setter ignores its argument and stores false. The expected optional
  // holds false, which differs from an unset field.
  ASSERT_TRUE(b_.Call("SetBrowserEnabled", Json::array({true})));
  EXPECT_EQ(app_.LiveConfig()->tools.browser.enabled, std::optional<bool>(false));
  EXPECT_EQ(ReadText(file_), file_before) << "not saved";
  EXPECT_EQ(b_.Call("IsBrowserEnabled", Json::array()).value(), false);
  EXPECT_EQ(b_.Call("BrowserStatus", Json::array()).value(),
            (Json{{"running", false}, {"debugURL", ""}, {"port", 0}}));
  auto launched = b_.Call("LaunchBrowser", Json::array());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text(), "browser automation tool has been removed");
}

}  // namespace
}  // namespace kelvanto::app
