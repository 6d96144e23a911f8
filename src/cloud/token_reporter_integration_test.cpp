// The usage reporter against the loopback fake cloud, with ticks fired by hand.
#include "cloud/token_reporter.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cloud/address.h"
#include "httpclient/client.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::cloud {
namespace {

using base::Json;
using testing::FakeCloudServer;

constexpr const char* kBatchPath = "/api/v1/token-usage/batch";

// Runs the callback on the test's own thread. Fire holds the mutex during the call, so Stop cannot
// return while a callback runs, and a Fire after Stop does nothing.
class ManualTicker final : public Ticker {
 public:
  void Start(std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    fire_ = std::move(fire);
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    fire_ = nullptr;
  }
  void Fire() {
    std::lock_guard lock(mu_);
    if (fire_) fire_();
  }

 private:
  std::mutex mu_;
  std::function<void()> fire_;
};

class TokenReporterTest : public ::testing::Test {
 protected:
  TokenReporterTest() { cloud_.AddUser("ann", "pw", Json{{"id", "u-1"}}); }
  // An access token the fake honours.
  std::string SignIn() {
    testing::FakeCloudServer::Json body = {{"account", "ann"}, {"password", "pw"}};
    httpclient::Client c;
    auto resp = c.Do(Context::Background(), httpclient::NewRequest("POST", cloud_.URL("/api/v1/auth/login"), body.dump()));
    EXPECT_TRUE(resp);
    return Json::parse(resp->body)["data"]["access_token"].get<std::string>();
  }
  std::unique_ptr<TokenReporter> Start(std::string token) {
    auto ticker = std::make_unique<ManualTicker>();
    // Keeps a plain pointer before ownership moves into the reporter; it is valid only while that
    // reporter lives.
    ticker_ = ticker.get();
    TokenReporterOptions o;
    // The added slash sends every test through the constructor's trimming.
    o.api_root = APIRoot(cloud_.BaseURL()) + "/";
    o.token = std::move(token);
    o.ticker = std::move(ticker);
    return std::make_unique<TokenReporter>(std::move(o));
  }
  // The index goes into the model name, so order and losses can be read from the uploads. Empty
  // texts and zero calls exercise the left-out keys.
  static TokenRecord Rec(int i) {
    return FromUsage("p", "m" + std::to_string(i), i, 0, i, "", "", 0);
  }
  // Counts the records of every request received, refused ones included, whereas UploadedModels
  // lists just the accepted records.
  std::vector<size_t> BatchSizes() {
    std::vector<size_t> out;
    for (const auto& r : cloud_.Requests(kBatchPath)) out.push_back(Json::parse(r.body)["records"].size());
    return out;
  }
  std::vector<std::string> UploadedModels() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.UploadedRecords()) out.push_back(r["model"]);
    return out;
  }

  FakeCloudServer cloud_;
  ManualTicker* ticker_ = nullptr;
};

TEST_F(TokenReporterTest, AFullBatchGoesAtOnceAndTheRestAtTheTick) {
  auto reporter = Start(SignIn());
  for (int i = 0; i < 25; ++i) reporter->Report(Rec(i));
  ASSERT_TRUE(cloud_.WaitForRequests(kBatchPath, 1));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{20}));
  // The last five records may still be queued when this fires. The loop drains the queue before it
  // serves a tick, so they go out together as 5 rather than split.
  ticker_->Fire();
  ASSERT_TRUE(cloud_.WaitForRequests(kBatchPath, 2));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{20, 5}));
  // Whether the loop sees this tick or the stop first, it holds nothing by then, so the count
  // stays at two.
  ticker_->Fire();  // an empty batch sends nothing
  reporter->Stop();
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{20, 5}));
  const auto sent = cloud_.Requests(kBatchPath).at(0);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + cloud_.LastAccessToken());
  // In queue order, without the empty keys.
  const Json first = Json::parse(sent.body)["records"][0];
  // Compares the whole object, so an unexpected extra key fails as well as a missing one.
  EXPECT_EQ(first, Json::parse(R"({"provider":"p","model":"m0","prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"));
  EXPECT_EQ(UploadedModels().back(), "m24");
}

TEST_F(TokenReporterTest, StopSendsEverythingHeldAsOneRequest) {
  auto reporter = Start(SignIn());
  cloud_.HoldPath(kBatchPath);  // the loop is busy with the first upload meanwhile
  for (int i = 0; i < 20; ++i) reporter->Report(Rec(i));
  ASSERT_TRUE(cloud_.WaitForRequests(kBatchPath, 1));
  // These 105 records stay below the queue limit of 256, so none is dropped while the loop is held
  // in its upload.
  for (int i = 20; i < 125; ++i) reporter->Report(Rec(i));
  // The stop must be flagged before the release: the loop then finds it on returning from the
  // upload and sends all 105 at once. In the other order it could cut batches of 20 first. Calling
  // Stop here instead would wait on the held request.
  reporter->RequestStop();
  cloud_.Release();
  reporter->Stop();
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{20, 105}));
  EXPECT_EQ(UploadedModels().size(), 125u);
  EXPECT_EQ(UploadedModels().back(), "m124");
  reporter->Stop();  // a second stop returns at once
  EXPECT_EQ(cloud_.Count(kBatchPath), 2u);
}

TEST_F(TokenReporterTest, AFullQueueDropsTheNewestRecord) {
  auto reporter = Start(SignIn());
  cloud_.HoldPath(kBatchPath);
  for (int i = 0; i < 20; ++i) reporter->Report(Rec(i));
  // Once the first request has arrived, its 20 records have left the queue, so exactly 256 places
  // are free: m20 to m275 fit.
  ASSERT_TRUE(cloud_.WaitForRequests(kBatchPath, 1));
  for (int i = 20; i < 20 + 257; ++i) reporter->Report(Rec(i));  // 256 fit
  reporter->RequestStop();
  cloud_.Release();
  reporter->Stop();
  const auto models = UploadedModels();
  ASSERT_EQ(models.size(), 20u + 256u);
  EXPECT_EQ(models.back(), "m275");  // m276, the 257th, was dropped
}

TEST_F(TokenReporterTest, RejectedAndTokenlessBatchesAreLost) {
  // Without a token nothing is sent at all.
  auto tokenless = Start("");
  tokenless->Report(Rec(1));
  // Stop joins the loop, so the zero count below is final and not just early.
  tokenless->Stop();
  EXPECT_EQ(cloud_.Count(kBatchPath), 0u);

  // An expired token gets an error envelope: logged, not retried.
  auto reporter = Start("at-unknown");
  for (int i = 0; i < 20; ++i) reporter->Report(Rec(i));
  // Waiting here makes sure the first batch has already copied the old token; otherwise the update
  // below could let it be accepted. Record 99 then goes out at stop with the new token.
  ASSERT_TRUE(cloud_.WaitForRequests(kBatchPath, 1));
  reporter->UpdateToken(SignIn());
  reporter->Report(Rec(99));
  reporter->Stop();
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{20, 1}));
  EXPECT_EQ(UploadedModels(), (std::vector<std::string>{"m99"}));
}

}  // namespace
}  // namespace kelvanto::cloud
