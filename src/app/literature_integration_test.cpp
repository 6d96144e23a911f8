// The literature settings and cloud exchange of the application over real loopback servers,
// with keys in a real gnome-keyring (run through scripts/with-keyring.sh): keys kept out of
// the configuration file and the page, a save reaching the new model endpoint, a refused save
// changing nothing, a hand-written key moved at load, and a share reaching the fake cloud.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "app/app.h"
#include "app/keyring_app_fixture.h"
#include "app/literature_service.h"
#include "cloud/address.h"
#include "config/literature.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::FakeCloudServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::ScopedSnapshotEnv;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// One distinct value per key, so a search of the file, a reply or the log tells which key got out.
// Section() relies on the order, and the fake model accepts only kKeys[1].
constexpr const char* kKeys[] = {"ek-secret-1", "lk-secret-2", "ot-secret-3", "mk-secret-4", "tk-secret-5"};

// Runs a whole App against a fake model and a fake cloud. The App is started in SetUp and stopped
// in TearDown, so the servers, the temporary home and the environment variable below exist before
// it starts and outlast it.
class LiteratureAppTest : public KeyringAppTest {
 protected:
  LiteratureAppTest() : KeyringAppTest("kv-lit-test-") {}
  void SetUp() override {
    KeyringAppTest::SetUp();
    // A skip or a fatal failure only leaves the base SetUp, so it has to be checked here before an
    // App is started.
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }
  // GoogleTest calls this after a skipped SetUp too, which StopApp allows for by doing nothing
  // without an App. The App stops before the deletions so that it cannot store a secret again
  // afterwards.
  void TearDown() override {
    Stop();
    DeleteSecrets(kLiteratureKeyAccounts);
    DeleteSecrets({"auth/refreshToken"});
    log::Reset();
  }
  void Start() {
    StartApp(InstantHooks(nullptr));
    // Read again after each start, because ConfigText() needs the user whose configuration this
    // App loaded.
    user_ = config::DefaultUserUUID().value_or("");
  }
  void Stop() { StopApp(); }

  // A complete section whose query-analysis model is the fake's.
  Json Section() {
    // Starts from the defaults so that the fields not set here stay valid and only the keys and
    // the model endpoint differ.
    config::LiteratureConfig c = config::DefaultLiteratureConfig();
    c.vector.embeddingApiKey = kKeys[0];
    c.treeIndex.llmApiKey = kKeys[1];
    c.treeIndex.llmBaseUrl = llm_.BaseURL();
    c.treeIndex.llmModel = "qa-model";
    c.pipeline.ocrToken = kKeys[2];
    c.pipeline.markdownApiKey = kKeys[3];
    c.translation.apiKey = kKeys[4];
    return Json(c);
  }
  std::string ConfigText() { return ReadText(config::ConfigPath(user_)); }
  // Runs one model-assisted query analysis; true when it reached the fake model.
  bool AnalysisReachesTheModel() {
    // The request count is the evidence, not the success of the call: an analysis can fall back to
    // rules when the model fails. With 2 chat requests before, exactly 3 must be there after. Each
    // call queues its own reply.
    const size_t before = llm_.ChatBodies().size();
    llm_.Enqueue(OpenAIReply().Content(R"({"intent":"method","rewrittenQuery":"methods"})"));
    auto r = Call("AnalyzeLiteratureQuery", Json::array({"which methods", true, ""}));
    EXPECT_TRUE(r) << r.error().text();
    return llm_.ChatBodies().size() == before + 1;
  }

  TempHome home_;
  StderrCapture err_;
  FakeOpenAIServer llm_{kKeys[1]};
  FakeCloudServer cloud_;
  // Must stay below cloud_, whose address it reads: members are initialised in the order they are
  // declared.
  ScopedSnapshotEnv cloud_url_{std::string(cloud::kCloudURLVariable), cloud_.BaseURL()};
  std::string user_;
};

TEST_F(LiteratureAppTest, KeysLiveInTheKeyringAndASaveReachesTheNewEndpoint) {
  ASSERT_FALSE(user_.empty());
  auto saved = Call("SaveLiteratureIndexSettings", Json::array({Section()}));
  ASSERT_TRUE(saved) << saved.error().text();
  // The reply shows the pattern for all keys: the value comes back blank and a reference names the
  // account that holds it.
  EXPECT_EQ((*saved)["treeIndex"]["llmApiKey"], "");
  EXPECT_EQ((*saved)["treeIndex"]["llmApiKeyRef"], "literature/llmApiKey");

  const std::string text = ConfigText();
  // Searches the raw text, so a key would be found under whatever field it was written.
  for (const char* key : kKeys) EXPECT_EQ(text.find(key), std::string::npos) << key << " reached the file";
  const Json lit = Json::parse(text)["literature"];
  EXPECT_EQ(lit["vector"]["embeddingApiKeyRef"], "literature/embeddingApiKey");
  EXPECT_EQ(lit["treeIndex"]["llmApiKeyRef"], "literature/llmApiKey");
  EXPECT_EQ(lit["pipeline"]["ocrTokenRef"], "literature/ocrToken");
  EXPECT_EQ(lit["pipeline"]["markdownApiKeyRef"], "literature/markdownApiKey");
  EXPECT_EQ(lit["translation"]["apiKeyRef"], "literature/translation/apiKey");
  // Reads through the same backend object as the App, so the service name gets the same
  // per-process prefix.
  EXPECT_EQ(keyring_->Get("kelvanto", "literature/markdownApiKey").value_or(""), kKeys[3]);

  // The rebuilt library calls the new endpoint with the stored key (the fake refuses others).
  EXPECT_TRUE(AnalysisReachesTheModel());
  EXPECT_EQ(llm_.Requests().back().Header("Authorization"), std::string("Bearer ") + kKeys[1]);
  EXPECT_EQ(llm_.ChatBodies().back()["model"], "qa-model");

  // The page gets every key blank, also from the general settings.
  auto got = Call("GetLiteratureIndexSettings", Json::array());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["pipeline"]["ocrToken"], "");
  EXPECT_EQ((*got)["pipeline"]["ocrTokenRef"], "literature/ocrToken");
  EXPECT_EQ((*got)["vector"]["dbPath"], config::LiteratureVectorDBPath(user_).string());
  auto whole = Call("GetConfig", Json::array());
  ASSERT_TRUE(whole);
  for (const char* key : kKeys) EXPECT_EQ(whole->dump().find(key), std::string::npos);

  // Saving the blank section back keeps the stored keys working; a reference the page made
  // up is not followed.
  Json back = *got;
  // This account belongs to the sign-in. Following the reference would make the markdown key
  // resolve to the refresh token, so the save must put the section's own account name back.
  back["pipeline"]["markdownApiKeyRef"] = "auth/refreshToken";
  auto again = Call("SaveLiteratureIndexSettings", Json::array({back}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)["pipeline"]["markdownApiKeyRef"], "literature/markdownApiKey");
  // The section just saved held blank keys, so a request with the right bearer shows that blank
  // means keep, not erase.
  EXPECT_TRUE(AnalysisReachesTheModel());
  EXPECT_EQ(llm_.Requests().back().Header("Authorization"), std::string("Bearer ") + kKeys[1]);

  // A refused section changes neither the file nor the library.
  const std::string file_before = ConfigText();
  // Kept for comparison: a library rebuilt by the refused save would not compare equal to this
  // one.
  auto library_before = app_->Literature().Library();
  Json bad = back;
  // The rest of the section was accepted a moment ago, so the protocol is the only reason left to
  // refuse it.
  bad["translation"]["protocol"] = "grpc";
  auto refused = Call("SaveLiteratureIndexSettings", Json::array({bad}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "translation protocol must be openai");
  EXPECT_EQ(ConfigText(), file_before);
  EXPECT_EQ(app_->Literature().Library(), library_before);

  for (const char* key : kKeys) EXPECT_EQ(err_.Text().find(key), std::string::npos) << key << " reached the log";
}

TEST_F(LiteratureAppTest, AKeyWrittenIntoTheFileByHandMovesToTheKeyringAtTheNextLoad) {
  ASSERT_TRUE(Call("SaveLiteratureIndexSettings", Json::array({Section()})));
  // The file is edited while no App runs, so none can overwrite the edit and the next start has to
  // load it.
  Stop();
  Json file = Json::parse(ConfigText());
  file["literature"]["pipeline"]["ocrToken"] = "hand-written-ocr";
  // Without its reference the section looks as a person would write it, with just the plain key.
  file["literature"]["pipeline"].erase("ocrTokenRef");
  ASSERT_TRUE(base::WriteFile(config::ConfigPath(user_), file.dump(2), base::kFileMode));
  Start();
  const std::string text = ConfigText();
  EXPECT_EQ(text.find("hand-written-ocr"), std::string::npos);
  EXPECT_EQ(Json::parse(text)["literature"]["pipeline"]["ocrTokenRef"], "literature/ocrToken");
  EXPECT_EQ(keyring_->Get("kelvanto", "literature/ocrToken").value_or(""), "hand-written-ocr");
  // The edit left the model key alone, so moving one key must not disturb the others.
  EXPECT_TRUE(AnalysisReachesTheModel());
}

TEST_F(LiteratureAppTest, AShareReachesTheFakeCloudWithTheBearerAndADownloadComesBack) {
  cloud_.AddUser("ann@x.io", "pw", Json{{"id", "u-7"}, {"email", "ann@x.io"}});
  // Before a sign-in the share fails and its task row says so.
  ASSERT_TRUE(Call("UpsertLiteraturePaper", Json::array({Json{{"id", "p0"}, {"title", "T"}, {"contentText", "x"}}})));
  auto anonymous = Call("ShareLiteratureToOnline", Json::array({"p0"}));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().text(), "not logged in");

  ASSERT_TRUE(Call("AuthLoginSecure", Json::array({"ann@x.io", "pw"})));
  // Sign-in leaves background work running; the switch to the account's user is checked only after
  // it has finished.
  app_->UserSession().WaitBackground();
  ASSERT_EQ(config::DefaultUserUUID().value_or(""), "u-7");
  cloud_.AddRoute("POST", "/api/v1/literature/papers", [](const kelvanto::testing::RecordedRequest&) {
    const FakeCloudServer::Json data{{"id", "cloud-1"}, {"title", "Sea ice"}};
    return FakeCloudServer::Reply{200, FakeCloudServer::Envelope(0, "ok", &data)};
  });
  // The path shows what the download must make of " r 1 ": trimmed to "r 1", then percent-encoded
  // to "r%201".
  cloud_.AddRoute("GET", "/api/v1/literature/papers/r%201", [](const kelvanto::testing::RecordedRequest&) {
    const FakeCloudServer::Json data{{"id", "d-1"}, {"title", "Remote"}, {"contentText", "remote body"}};
    return FakeCloudServer::Reply{200, FakeCloudServer::Envelope(0, "ok", &data)};
  });
  // The metadata mixes a path on this machine with an ordinary field, so the upload can be checked
  // for dropping the first and keeping the second.
  auto paper = Call("UpsertLiteraturePaper",
                    Json::array({Json{{"id", "p1"},
                                      {"title", "Sea ice"},
                                      {"contentText", "ice"},
                                      {"fileName", "a.pdf"},
                                      {"fileBytesBase64", "JVBERi0="},
                                      {"metadata", {{"markdownPath", "/x/a.md"}, {"venue", "J"}}}}}));
  ASSERT_TRUE(paper) << paper.error().text();
  auto shared = Call("ShareLiteratureToOnline", Json::array({"p1"}));
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ((*shared)["remoteId"], "cloud-1");
  EXPECT_EQ((*shared)["syncStatus"], "synced");
  auto sent = cloud_.Requests("/api/v1/literature/papers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + cloud_.LastAccessToken());
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["id"], "p1");
  // Accepts a missing filePath as well as a blank one; what matters is that no local path is sent.
  EXPECT_EQ(body.value("filePath", ""), "");
  EXPECT_FALSE(body["metadata"].contains("markdownPath"));
  EXPECT_EQ(body["metadata"]["venue"], "J");

  auto down = Call("DownloadLiteratureFromOnline", Json::array({" r 1 "}));
  ASSERT_TRUE(down) << down.error().text();
  // The two ids differ on purpose: remoteId is the id that was asked for, while id is the one in
  // the cloud's reply.
  EXPECT_EQ((*down)["remoteId"], "r 1");
  EXPECT_EQ((*down)["id"], "d-1");
  EXPECT_EQ(cloud_.Count("/api/v1/literature/papers/r%201"), 1u);
  // A dot segment would reach the papers collection itself: refused unsent.
  const size_t sent_before = cloud_.Requests().size();
  auto dots = Call("DownloadLiteratureFromOnline", Json::array({".."}));
  ASSERT_FALSE(dots);
  EXPECT_NE(dots.error().text().find("invalid paper id \"..\""), std::string::npos) << dots.error().text();
  // Counts requests to all paths, so a request that went to some other address would show too.
  EXPECT_EQ(cloud_.Requests().size(), sent_before);
}

}  // namespace
}  // namespace kelvanto::app
