// The model manager built from the configuration, talking to a loopback provider.
#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "app/app_models.h"
#include "app/app_test_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using namespace app::testing;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

config::ProviderConfig Provider(std::string name, std::string base_url, std::vector<std::string> models) {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.baseURL = std::move(base_url);
  p.models = std::move(models);
  return p;
}

// Sends one user message through the manager's primary model and fallbacks. The background context
// puts no cancellation on the call, so the back-end's own outcome decides the result.
Result<models::Response> Ask(const models::ModelManager& mgr) {
  models::Request req;
  models::Message msg;
  msg.Role = "user";
  msg.Content = "hello";
  req.Messages.push_back(msg);
  return mgr.CallWithFallback(Context::Background(), req);
}

// Keeps the credentials in memory and captures the error stream, where the registration records
// can be read back. creds_ must stay declared before store_, whose initializer uses it; tests that
// build an App hand the same back-end to its hooks, so the App finds keys written through store_.
class ModelsTest : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so logging is reset while err_ still
  // exists.
  ~ModelsTest() override { log::Reset(); }
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  secrets::Store store_{"kelvanto", creds_};
};

// Two entries share the name "openai" and the model "m", so the reply's text tells which one was
// used. The fake server is set up with the stored key while the second entry also carries a
// different plain key, which makes a wrong choice of key distinguishable.
TEST_F(ModelsTest, LaterEntryOfANameWinsAndItsKeyComesFromTheStore) {
  FakeOpenAIServer server("sk-stored");
  server.Enqueue(OpenAIReply().Content("from the second entry"));
  ASSERT_TRUE(store_.Set("provider/openai/apiKey", "sk-stored"));

  config::Config cfg = config::DefaultConfig();
  config::ProviderConfig second = Provider("openai", server.BaseURL(), {"m"});
  second.apiKeyRef = "provider/openai/apiKey";
  second.apiKey = "sk-plain-fallback";
  // The order matters: the entry with the unusable address comes first and must be the one
  // replaced.
  cfg.providers.list = {Provider("openai", "http://127.0.0.1:1/v1", {"m"}), second};
  cfg.agents.defaults.model = {.primary = "openai/m", .fallbacks = std::nullopt};

  auto resp = Ask(*BuildModelManager(cfg, store_));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Content, "from the second entry");
  EXPECT_TRUE(server.Problems().empty());
  EXPECT_NE(err_.Text().find("registered model provider"), std::string::npos);
}

// The capital letter is the point: the name comparison in BuildModelManager is exact, so
// "Anthropic" takes the OpenAI-compatible branch and is logged as custom.
TEST_F(ModelsTest, OnlyTheExactNameAnthropicSpeaksTheAnthropicApi) {
  FakeOpenAIServer server("sk-x");
  server.Enqueue(OpenAIReply().Content("openai-compatible"));
  config::Config cfg = config::DefaultConfig();
  config::ProviderConfig p = Provider("Anthropic", server.BaseURL(), {"m"});
  p.apiKey = "sk-x";
  cfg.providers.list = {p};
  cfg.agents.defaults.model = {.primary = "Anthropic/m", .fallbacks = std::nullopt};

  auto resp = Ask(*BuildModelManager(cfg, store_));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Content, "openai-compatible");
  ASSERT_EQ(server.ChatBodies().size(), 1u);
  // The primary was "Anthropic/m"; the provider prefix selects the back-end and is gone from the
  // request body.
  EXPECT_EQ(server.ChatBodies()[0]["model"], "m");
  EXPECT_NE(err_.Text().find("registered custom model provider"), std::string::npos);
}

// Checks the rules by lookup alone, with no model call made.
TEST_F(ModelsTest, CapabilityRulesReachTheManager) {
  config::Config cfg = config::DefaultConfig();
  config::ProviderConfig p = Provider("local", "http://127.0.0.1:1/v1", {"vision-1", "text-1"});
  p.capabilities.models["vision-1"] = {.image = true, .tool = std::nullopt, .stream = std::nullopt};
  // Written with a capital T while the model list and the lookups below use "text-1", so this rule
  // is found only if letter case is ignored.
  p.capabilities.models["Text-1"] = {.image = false, .tool = false, .stream = std::nullopt};
  cfg.providers.list = {p};
  auto mgr = BuildModelManager(cfg, store_);
  // The first value of the pair is the configured flag. The second is true in all three lookups,
  // each of which has a rule that sets the flag, so a configured false stays distinct from no
  // rule.
  EXPECT_EQ(mgr->resolveCapability("local", "vision-1", models::CapabilityFlag::kImage), std::make_pair(true, true));
  EXPECT_EQ(mgr->resolveCapability("local", "text-1", models::CapabilityFlag::kImage), std::make_pair(false, true));
  EXPECT_EQ(mgr->resolveCapability("local", "text-1", models::CapabilityFlag::kTool), std::make_pair(false, true));
  EXPECT_EQ(mgr->Primary(), cfg.agents.defaults.model.primary);
}

// The call leaves address and key blank, so both have to come from the configuration entry and the
// secret store behind it. The name is given as "Custom" for an entry called "custom", which also
// covers matching without regard to case.
TEST_F(ModelsTest, DiscoveryUsesTheConfiguredAddressAndStoredKey) {
  // Must exist before ConfigFile() sets up the data folders, so that they land in the temporary
  // home.
  TempHome home;
  FakeOpenAIServer server("sk-stored");
  // Out of order, padded and repeated on purpose: the expected answer is trimmed, sorted and free
  // of duplicates, so "b", " a ", "b" becomes "a", "b".
  server.SetModels({"b", " a ", "b"});
  ASSERT_TRUE(store_.Set("provider/custom/apiKey", "sk-stored"));
  WriteText(ConfigFile(), Json{{"providers",
                                {{"list",
                                  {{{"name", "custom"},
                                    {"baseURL", server.BaseURL()},
                                    {"apiKeyRef", "provider/custom/apiKey"},
                                    {"models", {"b"}}}}}}}}
                              .dump());
  App app(kAppName, kAppVersion, InstantHooks(creds_));
  // Loads the file written above; OnStartup is not run in this test.
  ASSERT_TRUE(app.Config().ReloadConfig());
  rpc::Bindings b;
  app.RegisterBindings(b);
  auto got = b.Call("DiscoverProviderModels", Json::array({"Custom", "", ""}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Json::array({"a", "b"}));

  // A name of one space counts as empty and is refused with a message of its own.
  auto missing = b.Call("DiscoverProviderModels", Json::array({" ", "", ""}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "provider name is required");
}

TEST_F(ModelsTest, DiscoveryEndsWhenItsPageGoesAway) {
  // The endpoint takes the request and never answers: only the call's context can end it.
  std::promise<void> asked;
  kelvanto::testing::FakeHttpServer server([&](const kelvanto::testing::RecordedRequest&,
                                               kelvanto::testing::ResponseWriter& w) {
    // Signals that the request has arrived. A promise can be set once only, so a second request
    // would throw here.
    asked.set_value();
    w.WaitClientClose();
  });
  App app(kAppName, kAppVersion, InstantHooks(creds_));
  rpc::Bindings b;
  app.RegisterBindings(b);
  auto page = b.OpenScope();
  // Runs on another thread because the call blocks until it is cancelled, and this thread has to
  // do the cancelling. Address and key are passed in directly, so no configuration file is needed.
  auto call = std::async(std::launch::async, [&] {
    return b.Call(*page, "DiscoverProviderModels", Json::array({"custom", server.BaseURL(), "sk-typed"}));
  });
  // Waiting first makes sure the cancellation hits a request in flight, not a call that has yet to
  // start.
  asked.get_future().wait();
  page->Cancel();
  auto got = call.get();
  ASSERT_FALSE(got);
  // Checks the kind of error, which separates a cancelled call from an ordinary connection
  // failure.
  EXPECT_TRUE(is(got.error(), ErrorKind::kCanceled)) << got.error().text();
}

}  // namespace
}  // namespace kelvanto::app
