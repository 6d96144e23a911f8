// The preview methods as the page calls them, with the loopback server answering real
// requests, and the server's place in the shutdown.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "httpclient/client.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using namespace app::testing;
using namespace std::chrono_literals;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Runs the whole application after start-up and fetches previews with a real HTTP client. Members
// are destroyed in reverse order, so the client and the bindings go before app_, and the temporary
// home goes last.
class PreviewBindings : public ::testing::Test {
 protected:
  PreviewBindings() {
    log::Reset();
    app_.RegisterBindings(b_);
    app_.OnStartup(shell_);
  }
  ~PreviewBindings() override { log::Reset(); }

  // Returns the Result unopened, because many tests here look at the error text.
  Result<Json> Call(std::string_view method, Json args) { return b_.Call(method, args); }
  // Asks for a ticket under the fixed session "s1". A failure is recorded and an empty object
  // returned.
  Json Ticket(const fs::path& path, std::string_view hint = "") {
    auto t = Call("CreatePreviewTicket",
                  Json::array({Json{{"normalizedPath", path.string()}, {"kindHint", hint}, {"sessionID", "s1"}}}));
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Json::object();
  }
  // Sends an Origin header only when one is given. A refusal such as 403 is still a response and
  // is returned; only a failed exchange is recorded as an error.
  httpclient::Response Get(const std::string& url, std::string origin = "") {
    httpclient::Request req;
    req.url = url;
    if (!origin.empty()) req.headers.push_back({"Origin", origin});
    auto r = client_.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : httpclient::Response{};
  }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  FakeShell shell_;
  App app_{kAppName, kAppVersion, InstantHooks(creds_)};
  rpc::Bindings b_;
  httpclient::Client client_{httpclient::ClientOptions{.connect_timeout = 10s, .timeout = 20s}};
};

TEST_F(PreviewBindings, TicketsServeLocalFilesToTheAppsOwnPagesOnly) {
  WriteText(home_.home() / "notes.md", "# hello");
  Json t = Ticket(home_.home() / "notes.md", "code");
  ASSERT_EQ(t["kind"], "code");
  const std::string url = t["previewURL"];
  // The address is built on the running server's own base, and the hint "code" leads to its text
  // route.
  EXPECT_TRUE(url.starts_with(app_.Preview().DaemonBaseURL() + "/preview/text/")) << url;

  auto window = Get(url, std::string(kWindowOrigin));
  EXPECT_EQ(window.status, 200);
  EXPECT_EQ(window.Header("Access-Control-Allow-Origin").value_or(""), "kelvanto://app");
  EXPECT_EQ(base::ParseJson(window.body).value()["text"], "# hello");

  // The headless host's page, once the host says where it serves.
  EXPECT_FALSE(Get(url, "http://127.0.0.1:4321").Header("Access-Control-Allow-Origin"));
  // One call allows both spellings of the host, and the server that is already running honours
  // them with no new ticket.
  app_.Preview().AllowHostOrigins(4321);
  EXPECT_EQ(Get(url, "http://127.0.0.1:4321").Header("Access-Control-Allow-Origin").value_or(""),
            "http://127.0.0.1:4321");
  EXPECT_EQ(Get(url, "http://localhost:4321").Header("Access-Control-Allow-Origin").value_or(""),
            "http://localhost:4321");
  // The neighbouring port shows that the port is part of the comparison.
  EXPECT_FALSE(Get(url, "http://127.0.0.1:4322").Header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(Get(url, "https://evil.example").Header("Access-Control-Allow-Origin"));

  // The ticket was made for "s1", so naming "s2" is refused. The requests above named no session
  // and were served.
  auto other_session = Get(url + "?sessionId=s2");
  EXPECT_EQ(other_session.status, 403);
  EXPECT_EQ(other_session.body, "preview session mismatch\n");
}

TEST_F(PreviewBindings, TheAppsOwnConfigurationIsNeverHandedOut) {
  const fs::path config = ConfigFile();
  ASSERT_TRUE(fs::exists(config));
  // The ticket itself is granted; the refusal comes when its address is fetched. The direct
  // methods below refuse at once, with the same words but without the line end of the HTTP body.
  Json t = Ticket(config);
  auto r = Get(t["previewURL"]);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "sensitive file is blocked\n");
  auto text = Call("ReadLocalPreviewTextFile", Json::array({config.string(), 0}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "sensitive file is blocked");
  // The refusal covers folders inside the data folder too, not only the configuration file.
  auto logs = Call("ListLocalPreviewDirectory", Json::array({config.parent_path().string() + "/logs", 0}));
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().text(), "sensitive file is blocked");

  // A bot's output folder lies in the data folder too, and is what previews are for.
  const fs::path output = config.parent_path() / "workspace" / "bot-1" / "tmp" / "report.txt";
  fs::create_directories(output.parent_path());
  WriteText(output, "done");
  // A maximum of 0 still returns all four characters, so zero does not mean an empty read.
  EXPECT_EQ(Call("ReadLocalPreviewTextFile", Json::array({output.string(), 0})).value()["text"], "done");
}

TEST_F(PreviewBindings, BridgesTakeTheirArgumentsFromThePage) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes, so all 16 bytes are written; a plain literal would end
  // after the first 8. The name ends in .dat, so the image type found below must come from the
  // content.
  std::ofstream(home_.home() / "photo.dat", std::ios::binary) << "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
  auto url = Call("ReadLocalFileAsDataURL", Json::array({(home_.home() / "photo.dat").string()}));
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_TRUE(url->get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(Call("ReadLocalFileAsDataURL", Json::array({"photo.dat"})).error().text(), "path must be absolute");
  // The argument is left out altogether and is reported like an empty path, not as a binding
  // error.
  EXPECT_EQ(Call("StatLocalPreviewPath", Json::array()).error().text(), "path is required");
  auto listing = Call("ListLocalPreviewDirectory", Json::array({home_.home().string(), 1}));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 1u);
  EXPECT_EQ(Call("CreatePreviewTicket", Json::array({Json::object()})).error().text(), "preview target is required");
}

TEST_F(PreviewBindings, StopAndShutdownEndTheServerAndShutdownLogsItsStep) {
  WriteText(home_.home() / "a.txt", "a");
  Json first = Ticket(home_.home() / "a.txt");
  ASSERT_FALSE(app_.Preview().DaemonBaseURL().empty());
  // The page's own stop empties the base address but does not end previews for good: the next
  // ticket brings the server back and its address answers.
  ASSERT_TRUE(Call("StopPreviewDaemon", Json::array()));
  EXPECT_EQ(app_.Preview().DaemonBaseURL(), "");
  Json second = Ticket(home_.home() / "a.txt");
  EXPECT_EQ(Get(second["previewURL"]).status, 200);

  app_.OnShutdown();
  EXPECT_EQ(app_.Preview().DaemonBaseURL(), "");
  std::vector<std::string> messages = LogMessages();
  // The last record of each message (the page's own stop logged "preview daemon stopped" too).
  auto at = [&](std::string_view m) {
    auto it = std::find(messages.rbegin(), messages.rend(), m);
    // Turns the reverse position into a forward index: with 5 messages and the match at index 3,
    // rend() - it is 4, less 1 gives 3. A message that is absent gives the size, one past every
    // real index.
    return it == messages.rend() ? static_cast<ptrdiff_t>(messages.size()) : messages.rend() - it - 1;
  };
  // An absent message would have the size as its index, so this first check proves that the step
  // was logged before its order is compared.
  ASSERT_LT(at("shutdown: stopping preview daemon"), static_cast<ptrdiff_t>(messages.size()));
  EXPECT_LT(at("app shutdown started"), at("shutdown: stopping preview daemon"));
  EXPECT_LT(at("shutdown: stopping preview daemon"), at("preview daemon stopped"));
  EXPECT_LT(at("preview daemon stopped"), at("shutdown: stopping instance guard"));
  EXPECT_LT(at("shutdown: stopping instance guard"), at("app shutdown complete"));
  // Needed at the end of the chain: a missing last message would have the largest index and pass
  // the comparison above.
  EXPECT_LT(at("app shutdown complete"), static_cast<ptrdiff_t>(messages.size()));
}

TEST_F(PreviewBindings, AShutdownWithoutPreviewsHasNoPreviewStep) {
  app_.OnShutdown();
  std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown: stopping preview daemon"), 0);
  // Shows that the shutdown ran and its log was captured, so the zero above is not merely an empty
  // log.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "app shutdown complete"), 1);
}

}  // namespace
}  // namespace kelvanto::app
