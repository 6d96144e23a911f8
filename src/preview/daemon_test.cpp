// The preview server through real HTTP requests on the loopback interface (libcurl, and a
// plain socket where a request must reach the server exactly as written).
#include "preview/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/unique_fd.h"
#include "httpclient/client.h"
#include "tests/support/temp_home.h"

namespace kelvanto::preview {
namespace {

namespace fs = std::filesystem;
using base::Json;
using httpclient::Response;
using kelvanto::testing::TempDir;
using namespace std::chrono_literals;

// Limits how long WaitEntered blocks, so a clean-up loop that never returns to its wait fails the
// test instead of hanging it.
constexpr auto kHangGuard = 20s;

// Parent folders are created as needed and an existing file is overwritten. The temporary stream
// closes at the end of the statement, so the server can read the data once this returns.
void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Stands in for the 60 s timer of the clean-up loop: each Tick lets one pass run.
class StepWaiter {
 public:
  // The returned function keeps a pointer to this object, so the waiter must outlive the daemon
  // using it. The requested duration is ignored.
  CleanupWait Fn() {
    return [this](std::stop_token stop, std::chrono::milliseconds) { return Wait(stop); };
  }
  void Tick() {
    std::lock_guard lock(mu_);
    // Ticks are counted, not flagged, so one given before the loop reaches its wait is not lost
    // and two ticks allow two passes.
    ++ticks_;
    cv_.notify_all();
  }
  // Until the loops have come to their wait n times in all (a pass ends by coming back).
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    // The count runs across every loop the daemon has started. With a single loop, n = 2 means its
    // first pass is complete, including any stop it made. False means the guard time ran out.
    return cv_.wait_for(lock, kHangGuard, [&] { return entered_ >= n; });
  }

 private:
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Counted before the stop token is looked at, so a loop that comes back already stopped is
    // still seen by WaitEntered.
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return ticks_ > 0; });
    // A stop wins over a pending tick and leaves that tick unconsumed.
    if (stop.stop_requested()) return false;
    --ticks_;
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  int ticks_ = 0;
  int entered_ = 0;
};

uint16_t PortOf(std::string_view url) {
  auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(std::string(url.substr(colon + 1))));
}

// Sends the bytes as they are and reads the whole answer (the request asks to close).
std::string RawExchange(uint16_t port, std::string_view request) {
  // A failure comes back as plain text, which then fails the caller's check for an HTTP status
  // line. The descriptor is closed on every return.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "connect failed";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that would end the test program. A partial send counts as a failure too.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "send failed";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop above ends when the server closes the connection or the read fails, so a request
  // without "Connection: close" could block here for as long as the server keeps the connection
  // open.
  return out;
}

// Runs a real daemon on real sockets, but with time under the test's control: the clock moves only
// through Advance, and a clean-up pass runs only after a Tick. Expiry and idle stops can thus be
// tested without sleeping.
class PreviewServer : public ::testing::Test {
 protected:
  PreviewServer() {
    DaemonOptions options;
    options.clock = &clock_;
    options.cleanup_wait = waiter_.Fn();
    options.origin_allowed = [](std::string_view origin) { return origin == "kelvanto://app"; };
    // Protects a data folder inside the temporary directory, so the tests can create files in it.
    // The folder is worked out again whenever the daemon asks for the policy.
    options.sensitive_policy = [this] { return SensitivePolicy{{(Root() / "appdata" / "kelvanto").string()}}; };
    daemon_ = std::make_unique<Daemon>(std::move(options));
  }

  // Resolved because the tests compare whole path strings with those the server reports, and the
  // temporary directory may itself be reached through a symlink.
  fs::path Root() const { return fs::canonical(dir_.path()); }

  // Takes the same way in as the application, through CreatePreviewTicket, so the first call also
  // starts the server. On failure the test is marked failed and gets an empty object.
  Json Ticket(const fs::path& path, std::string_view hint = "", std::string_view session = "") {
    PreviewTicketInput in{.rawTarget = "", .normalizedPath = path.string(), .kindHint = std::string(hint),
                          .sessionID = std::string(session)};
    auto t = CreatePreviewTicket(in, clock_, [this]() -> Daemon& { return *daemon_; });
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Json::object();
  }

  // Only a failed exchange fails the test here. Statuses such as 403 or 416 come back as ordinary
  // responses for the caller to check.
  Response Get(const std::string& url, httpclient::Headers headers = {}, std::string method = "GET") {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url;
    req.headers = std::move(headers);
    auto r = client_.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Response{};
  }
  // For answers that must succeed: any status but 200 fails the test, and a body that does not
  // parse gives a null value.
  Json GetJson(const std::string& url) {
    Response r = Get(url);
    EXPECT_EQ(r.status, 200) << url << ": " << r.body;
    auto j = base::ParseJson(r.body);
    return j ? *j : Json();
  }
  // Asked anew each time, since the address changes with every start and is empty while the server
  // is stopped.
  std::string Base() const { return daemon_->BaseURL(); }

  TempDir dir_;
  base::ManualClock clock_{base::SysTime(std::chrono::seconds(1'800'000'000))};
  StepWaiter waiter_;
  // Redirects are not followed, so the status a test sees is the server's own first answer.
  httpclient::Client client_{httpclient::ClientOptions{.connect_timeout = 10s, .timeout = 20s,
                                                       .max_body_bytes = 64 << 20, .follow_redirects = false}};
  // Declared last so that it is destroyed first: its destructor joins the clean-up loop, which
  // still uses the waiter and the clock.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(PreviewServer, ATextTicketServesTheFileAsEscapedJson) {
  Write(Root() / "notes.txt", "<b>fish & chips</b>\n");
  Json t = Ticket(Root() / "notes.txt");
  EXPECT_EQ(t["kind"], "code");
  EXPECT_EQ(t["previewURL"], Base() + "/preview/text/" + t["ticket"].get<std::string>());
  EXPECT_EQ(t["expiresAt"], base::UnixMilli(clock_.Now() + 10min));
  EXPECT_EQ(t["meta"]["path"], (Root() / "notes.txt").string());
  EXPECT_EQ(t["meta"]["isDir"], false);
  // Counts the bytes on disk: 3 for the opening tag, 12 for the words, 4 for the closing tag and 1
  // for the newline.
  EXPECT_EQ(t["meta"]["size"], 20);

  Response r = Get(t["previewURL"]);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_NE(r.body.find("\\u003cb\\u003efish \\u0026 chips"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("}\n"));
  Json j = base::ParseJson(r.body).value();
  EXPECT_EQ(j, (Json{{"path", (Root() / "notes.txt").string()},
                     {"text", "<b>fish & chips</b>\n"},
                     {"truncated", false},
                     {"size", 20},
                     {"maxBytes", 262144}}));

  // Zero, negative and non-numeric values fall back to the default of 262144, and 5000000 is cut
  // to the largest allowed, 1048576. "%2B7" decodes to "+7", which is read as 7.
  for (const auto& [query, want] : std::vector<std::pair<std::string, int>>{
           {"?maxBytes=0", 262144}, {"?maxBytes=abc", 262144}, {"?maxBytes=-4", 262144},
           {"?maxBytes=5000000", 1048576}, {"?maxBytes=%2B7", 7}, {"?maxBytes=7", 7}})
    EXPECT_EQ(GetJson(t["previewURL"].get<std::string>() + query)["maxBytes"], want) << query;
  // The limit applies to the file's bytes, not to the longer escaped form: three bytes give the
  // whole opening tag.
  EXPECT_EQ(GetJson(t["previewURL"].get<std::string>() + "?maxBytes=3")["text"], "<b>");

  // HEAD must give the status and type of a GET without its body.
  Response head = Get(t["previewURL"], {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(PreviewServer, AFolderOfSixHundredEntriesPagesThroughEveryEntry) {
  // Zero-padded numbers make the order by name the same as the order by number, which the checks
  // on single positions rely on.
  for (int i = 0; i < 600; ++i) Write(Root() / "many" / fmt::format("f{:03}.txt", i), "");
  // The name sorts after every file, so finding it at position 0 shows that folders are placed
  // ahead of files.
  fs::create_directories(Root() / "many" / "zz-folder");
  Json t = Ticket(Root() / "many");
  ASSERT_EQ(t["kind"], "dir");
  const std::string url = t["previewURL"];
  EXPECT_EQ(url, Base() + "/preview/dir/" + t["ticket"].get<std::string>());

  // The first page holds the folder and f000 to f498, 500 entries in all. The remaining 101 run
  // from f499 to f599, which puts f599 at index 100.
  Json first = GetJson(url + "?limit=500");
  EXPECT_EQ(first["path"], (Root() / "many").string());
  EXPECT_EQ(first["total"], 601);
  ASSERT_EQ(first["items"].size(), 500u);
  EXPECT_EQ(first["items"][0]["name"], "zz-folder") << "folders first";
  EXPECT_EQ(first["cursor"], 0);
  // The next cursor is a string, with "" for no further page, while the current cursor is a
  // number.
  EXPECT_EQ(first["nextCursor"], "500");
  Json rest = GetJson(url + "?limit=500&cursor=" + first["nextCursor"].get<std::string>());
  ASSERT_EQ(rest["items"].size(), 101u);
  EXPECT_EQ(rest["items"][100]["name"], "f599.txt");
  EXPECT_EQ(rest["nextCursor"], "");

  // What the page does: pages of 200 while there is a next cursor.
  std::set<std::string> seen;
  std::string cursor = "0";
  int pages = 0;
  // The page limit ends the loop if the server keeps handing out cursors.
  while (!cursor.empty() && pages < 10) {
    Json page = GetJson(url + "?limit=200&cursor=" + cursor);
    for (const Json& item : page["items"]) seen.insert(item["name"].get<std::string>());
    cursor = page["nextCursor"];
    ++pages;
  }
  // 601 entries come as 200 + 200 + 200 + 1. With 601 distinct names collected as well, no entry
  // was skipped.
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(seen.size(), 601u);

  EXPECT_EQ(GetJson(url)["items"].size(), 200u) << "default page";
  EXPECT_EQ(GetJson(url + "?limit=1000")["items"].size(), 500u) << "largest page";
  // A cursor past the end is no error. The items must still be an empty array, not null, so that a
  // page can loop over them.
  Json past = GetJson(url + "?cursor=700");
  EXPECT_TRUE(past["items"].is_array() && past["items"].empty());
  EXPECT_EQ(past["nextCursor"], "");
  // A negative cursor counts as 0, and the unreadable limit does not make the request fail.
  EXPECT_EQ(GetJson(url + "?cursor=-3&limit=x")["cursor"], 0);
}

TEST_F(PreviewServer, AWebTicketServesThePageWithTheScriptAndItsNeighbours) {
  // The upper-case HEAD tag checks that the place for the script is found whatever the case, and
  // the link's _blank target is there to be rewritten.
  Write(Root() / "site" / "index.html",
        "<html><HEAD><title>t</title></HEAD><body><a href=\"https://example.com\" target=\"_blank\">x</a></body>");
  Write(Root() / "site" / "css" / "style sheet.css", "body{}");
  // Begins with two dots without being a parent reference, so a check that merely looked for a
  // leading ".." would wrongly refuse it.
  Write(Root() / "site" / "..notes.txt", "dots");
  Json t = Ticket(Root() / "site" / "index.html");
  ASSERT_EQ(t["kind"], "web");
  const std::string id = t["ticket"];
  EXPECT_EQ(t["previewURL"], Base() + "/preview/web/" + id + "/_/index.html");

  Response page = Get(t["previewURL"]);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  const size_t script = page.body.find("<script>");
  ASSERT_NE(script, std::string::npos) << page.body;
  // "</script>" is 9 characters long, so adding 9 gives the position just after it, where the
  // closing head tag must begin.
  EXPECT_EQ(page.body.find("</HEAD>"), page.body.find("</script>") + 9) << "right before the head's end";
  EXPECT_NE(page.body.find("morvane-preview-open-url"), std::string::npos);
  EXPECT_NE(page.body.find("target=\"_self\""), std::string::npos);
  EXPECT_EQ(page.body.find("target=\"_blank\""), std::string::npos);

  const std::string web = Base() + "/preview/web/" + id;
  // Each of these names no file and must lead to the ticket's entry page, recognised by the text
  // of the inserted script.
  for (const std::string& entry : {web + "/_/", web + "/", web})
    EXPECT_NE(Get(entry).body.find("morvane-preview-open-url"), std::string::npos) << entry;
  // The escaped space has to be decoded before the file is looked up.
  Response css = Get(web + "/_/css/style%20sheet.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(Get(web + "/_/..notes.txt").body, "dots");
  EXPECT_EQ(Get(web + "/_/missing.js").status, 404);
  // A web ticket covers the files below the page's folder but gives no folder listing.
  Response folder = Get(web + "/_/css");
  EXPECT_EQ(folder.status, 403);
  EXPECT_EQ(folder.body, "directory access denied\n");

  // The raw route gives the page unchanged.
  Response raw = Get(Base() + "/preview/raw/" + id + "?path=index.html");
  // The page itself has no script element, so finding none shows that this route skips the
  // rewriting.
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.find("<script>"), std::string::npos);
  // "%20" decodes to a blank, which counts as no path. That is a malformed request, hence 400 and
  // not 403.
  Response no_path = Get(Base() + "/preview/raw/" + id + "?path=%20");
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(no_path.body, "path is required\n");
}

TEST_F(PreviewServer, NothingOutsideTheRootAndNoSecretIsServed) {
  Write(Root() / "secret.txt", "outside");
  Write(Root() / "site" / "index.html", "<p>x</p>");
  Write(Root() / "site" / ".env.local", "TOKEN=1");
  Write(Root() / "site" / "id_rsa", "KEY");
  // The link's own path lies inside the root and holds no dots, so only resolving it reveals the
  // target outside.
  fs::create_symlink(Root() / "secret.txt", Root() / "site" / "link.txt");
  Json t = Ticket(Root() / "site" / "index.html");
  const std::string id = t["ticket"];
  const std::string raw = Base() + "/preview/raw/" + id + "?path=";

  // Every case must answer 403, so the body is what tells which check refused it.
  struct Case {
    std::string url;
    std::string body;
  };
  // "../x" names no existing file and is still refused as traversal, not reported missing. The
  // others cover a climb through a subfolder, a link out of the root, blocked names, an encoded
  // zero byte and encoded dots.
  const Case cases[] = {
      {raw + "../x", "path traversal denied\n"},
      {raw + "../secret.txt", "path traversal denied\n"},
      {raw + "a/../../secret.txt", "path traversal denied\n"},
      {raw + "link.txt", "path out of preview root\n"},
      {raw + ".env.local", "sensitive file is blocked\n"},
      {raw + "id_rsa", "sensitive file is blocked\n"},
      {raw + "id_rsa%00.txt", "path traversal denied\n"},
      {Base() + "/preview/web/" + id + "/_/%2e%2e/secret.txt", "path traversal denied\n"},
      {Base() + "/preview/web/" + id + "/_/.env.local", "sensitive file is blocked\n"},
  };
  for (const Case& c : cases) {
    Response r = Get(c.url);
    EXPECT_EQ(r.status, 403) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
  }
  // Written literally, without a client that folds the dots away.
  std::string answer = RawExchange(PortOf(Base()), "GET /preview/web/" + id +
                                                       "/_/../../secret.txt HTTP/1.1\r\nHost: " + Base().substr(7) + "\r\n"
                                                       "Connection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find("path traversal denied"), std::string::npos);
  EXPECT_EQ(answer.find("outside"), std::string::npos);
}

// A page on a DNS name rebound to 127.0.0.1 names itself in Host: refused before any ticket
// is looked at, even with a ticket it got hold of.
TEST_F(PreviewServer, ARequestForAnotherHostIsRefused) {
  Write(Root() / "notes.txt", "secret notes");
  Json t = Ticket(Root() / "notes.txt");
  const std::string url = t["previewURL"];
  const uint16_t port = PortOf(Base());
  // Drops scheme, host and port, leaving the path that belongs in the request line.
  const std::string path = url.substr(Base().size());
  // The host line is passed with its own line ending, so an empty string leaves the header out
  // altogether.
  auto exchange = [&](std::string_view host_line) {
    return RawExchange(port, "GET " + path + " HTTP/1.1\r\n" + std::string(host_line) + "Connection: close\r\n\r\n");
  };
  // In turn: a foreign name with the right port, the right address with the wrong port, the
  // address without a port, and no Host header at all.
  for (const std::string& host : {fmt::format("Host: rebound.example:{}\r\n", port),
                                 fmt::format("Host: 127.0.0.1:{}\r\n", port + 1), std::string("Host: 127.0.0.1\r\n"),
                                 std::string("")}) {
    std::string answer = exchange(host);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << host << answer;
    EXPECT_EQ(answer.find("secret notes"), std::string::npos) << host;
  }
  // The same request succeeds with the right Host, so the refusals above were due to the header
  // and not to the ticket. The name is compared without regard to case.
  for (const std::string& host : {fmt::format("Host: 127.0.0.1:{}\r\n", port), fmt::format("Host: LocalHost:{}\r\n", port)}) {
    std::string answer = exchange(host);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << host << answer;
    EXPECT_NE(answer.find("secret notes"), std::string::npos) << host;
  }
}

TEST_F(PreviewServer, SSHFilesEnvFilesAndTheAppsOwnDataAreRefusedOnEveryRoute) {
  const fs::path home = Root() / "home";
  Write(home / ".ssh" / "config", "Host x");
  Write(home / "index.html", "<p>home</p>");
  // Lies below the folder that the fixture's policy protects.
  const fs::path user = Root() / "appdata" / "kelvanto" / "u1";
  Write(user / "kelvanto.json", R"({"providers":{}})");
  Write(user / "workspace" / "b1" / "tmp" / "report.txt", "made by a bot");
  Write(Root() / "proj" / ".env.local", "KEY=1");

  // A ticket is still granted for these files; the refusal comes when the content is requested.
  // The kind is asserted first so that the text route is the one tested.
  for (const fs::path& p : {home / ".ssh" / "config", user / "kelvanto.json", Root() / "proj" / ".env.local"}) {
    Json t = Ticket(p);
    ASSERT_EQ(t["kind"], "code") << p;
    Response r = Get(t["previewURL"]);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, "sensitive file is blocked\n") << p;
  }
  // The folder itself is covered as well, so even the names inside it are not listed.
  Json ssh_dir = Ticket(home / ".ssh");
  EXPECT_EQ(Get(ssh_dir["previewURL"]).status, 403);
  // The page's folder is the home folder, which makes .ssh/config a path inside the root. Only the
  // check for sensitive files can refuse it.
  Json page = Ticket(home / "index.html");
  Response r = Get(Base() + "/preview/raw/" + page["ticket"].get<std::string>() + "?path=.ssh/config");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "sensitive file is blocked\n");

  // A bot's output in the data folder is what the previews are for.
  Json report = Ticket(user / "workspace" / "b1" / "tmp" / "report.txt");
  // kelvanto.json in the same user folder is refused above, so the protection of the data folder
  // has to leave the workspace below it readable.
  EXPECT_EQ(GetJson(report["previewURL"])["text"], "made by a bot");
}

TEST_F(PreviewServer, ARangeOfAPDFGivesThoseBytesAndConditionalRequestsGive304) {
  std::string pdf = "%PDF-1.7\n";
  // Larger than the server's read chunk, so answers span several reads of the file.
  for (int i = 0; pdf.size() < 200000; ++i) pdf += fmt::format("{:06}\n", i);
  // The loop overshoots: 9 bytes of header and 28571 lines of 7 bytes make 200006. Cutting to
  // exactly 200000 keeps the range sums below simple, and the numbered lines expose a wrong
  // offset.
  pdf.resize(200000);
  Write(Root() / "paper.pdf", pdf);
  Json t = Ticket(Root() / "paper.pdf");
  ASSERT_EQ(t["kind"], "web") << "a PDF opens in the web view";
  const std::string url = t["previewURL"];

  Response whole = Get(url);
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 200000-byte strings.
  EXPECT_TRUE(whole.body == pdf);
  EXPECT_EQ(whole.Header("Content-Type").value_or(""), "application/pdf");
  EXPECT_EQ(whole.Header("Accept-Ranges").value_or(""), "bytes");
  const std::string etag(whole.Header("ETag").value_or(""));
  const std::string modified(whole.Header("Last-Modified").value_or(""));
  EXPECT_FALSE(etag.empty());
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  // Both ends of a range are included, so the length is 140999 - 65000 + 1 = 76000.
  Response part = Get(url, {{"Range", "bytes=65000-140999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range").value_or(""), "bytes 65000-140999/200000");
  EXPECT_EQ(part.Header("Content-Length").value_or(""), "76000");
  EXPECT_TRUE(part.body == pdf.substr(65000, 76000));
  // A range without a start counts from the end: the last 16 of 200000 bytes begin at 199984.
  EXPECT_EQ(Get(url, {{"Range", "bytes=-16"}}).body, pdf.substr(199984));
  EXPECT_EQ(Get(url, {{"Range", "bytes=199990-"}}).body, pdf.substr(199990));

  // The last valid offset is 199999, so this range starts just past the end. The answer then gives
  // the size in place of a range.
  Response beyond = Get(url, {{"Range", "bytes=200000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range").value_or(""), "bytes */200000");
  EXPECT_EQ(Get(url, {{"Range", "bytes=0-1,5-6"}}).status, 200) << "several ranges: the whole file";

  Response cached = Get(url, {{"If-None-Match", etag}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.Header("ETag").value_or(""), etag);
  EXPECT_EQ(Get(url, {{"If-Modified-Since", modified}}).status, 304);
  // The tag takes precedence: once If-None-Match fails to match, the date, which would give 304 by
  // itself, is not considered.
  EXPECT_EQ(Get(url, {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}).status, 200);
  // If-Range makes the range depend on an unchanged file. An outdated tag brings the whole file,
  // so a client cannot join parts of two versions; the current tag below gives 206.
  Response stale = Get(url, {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), 200000u);
  EXPECT_EQ(Get(url, {{"Range", "bytes=0-9"}, {"If-Range", etag}}).status, 206);

  Response head = Get(url, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would send, although no body follows.
  EXPECT_EQ(head.Header("Content-Length").value_or(""), "200000");
  EXPECT_EQ(head.body, "");
}

TEST_F(PreviewServer, TicketsAreCheckedForKindExpiryAndSession) {
  Write(Root() / "a.txt", "a");
  Json t = Ticket(Root() / "a.txt", "", "s1");
  const std::string id = t["ticket"];
  const std::string url = t["previewURL"];
  // Checks the 403 for each refusal and returns the body, which names the reason.
  auto body_of = [&](const std::string& u) {
    Response r = Get(u);
    EXPECT_EQ(r.status, 403) << u;
    return r.body;
  };
  // The id is valid but was granted for text, so the folder and raw routes must both refuse it.
  EXPECT_EQ(body_of(Base() + "/preview/dir/" + id), "preview ticket kind mismatch\n");
  EXPECT_EQ(body_of(Base() + "/preview/raw/" + id + "?path=a.txt"), "preview ticket kind mismatch\n");
  EXPECT_EQ(body_of(Base() + "/preview/text/"), "invalid preview path\n");
  EXPECT_EQ(body_of(Base() + "/preview/text/no-such-ticket"), "preview ticket not found\n");
  // The ticket belongs to s1. A request that names a session must name the right one, while one
  // that names none is accepted.
  EXPECT_EQ(body_of(url + "?sessionId=s2"), "preview session mismatch\n");
  EXPECT_EQ(Get(url + "?sessionId=%20%20").status, 200) << "a blank session is no check";
  EXPECT_EQ(Get(url + "?sessionId=s1").status, 200);
  EXPECT_EQ(Get(Base() + "/other").status, 404);
  // A refused HEAD request gets a head only, like any other.
  std::string head = RawExchange(PortOf(Base()), "HEAD /preview/text/nope HTTP/1.1\r\nHost: " + Base().substr(7) + "\r\n"
                                                 "Connection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
  // The answer ends with the blank line after the headers, so no body was sent. The length of 25
  // is still that of "preview ticket not found" with its newline.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 25\r\n"), std::string::npos) << head;

  // Each accepted request renews the ticket for ten minutes from then.
  clock_.Advance(9min);
  // Nine minutes is beyond the idle limit, but no pass runs without a Tick, so the server stays up
  // and expiry is judged by the request alone.
  EXPECT_EQ(Get(url).status, 200);
  clock_.Advance(9min);
  // Eighteen minutes after creation the ticket is past its first expiry and lives only through the
  // renewal nine minutes earlier.
  EXPECT_EQ(Get(url).status, 200);
  // One second more than the lifetime since the last accepted request.
  clock_.Advance(10min + 1s);
  EXPECT_EQ(body_of(url), "preview ticket expired\n");
  EXPECT_EQ(body_of(url), "preview ticket not found\n") << "an expired ticket is removed";
}

TEST_F(PreviewServer, OnlyTheApplicationsOwnPagesMayReadAnswers) {
  Write(Root() / "a.txt", "a");
  Json t = Ticket(Root() / "a.txt");
  const std::string url = t["previewURL"];

  // The preflight a browser sends before some cross-origin requests: answered without a body, with
  // the permitted methods and headers.
  Response options = Get(url, {{"Origin", "kelvanto://app"}}, "OPTIONS");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.Header("Access-Control-Allow-Origin").value_or(""), "kelvanto://app");
  EXPECT_EQ(options.Header("Access-Control-Allow-Methods").value_or(""), "GET,HEAD,OPTIONS");
  EXPECT_EQ(options.Header("Access-Control-Allow-Headers").value_or(""), "Content-Type,Accept,Origin");

  Response own = Get(url, {{"Origin", "kelvanto://app"}});
  EXPECT_EQ(own.Header("Access-Control-Allow-Origin").value_or(""), "kelvanto://app");
  // The answer differs by origin, so a cache must not reuse one origin's copy for another.
  EXPECT_EQ(own.Header("Vary").value_or(""), "Origin");
  // The file is still sent with 200. It is the missing header that makes a browser withhold the
  // content from the page's script.
  Response foreign = Get(url, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.Header("Access-Control-Allow-Origin")) << "a foreign page may not read it";
  EXPECT_FALSE(Get(url).Header("Access-Control-Allow-Origin"));

  // Refusals carry the same headers, since otherwise the application's own page could not read why
  // a request failed. The 403 below is checked for the same reason.
  Response post = Get(url, {{"Origin", "kelvanto://app"}}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(post.Header("Access-Control-Allow-Methods").value_or(""), "GET,HEAD,OPTIONS");
  EXPECT_EQ(post.Header("Access-Control-Allow-Origin").value_or(""), "kelvanto://app");
  Response denied = Get(Base() + "/preview/text/nope", {{"Origin", "kelvanto://app"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.Header("Access-Control-Allow-Origin").value_or(""), "kelvanto://app");
}

TEST_F(PreviewServer, AnIdleServerStopsAndTheNextTicketGetsAnotherPort) {
  Write(Root() / "a.txt", "a");
  Json first = Ticket(Root() / "a.txt");
  const uint16_t first_port = PortOf(Base());
  // The loop has reached its first wait, so the next entry can only come after a complete pass.
  ASSERT_TRUE(waiter_.WaitEntered(1));

  // A pass within five minutes of activity keeps the server.
  clock_.Advance(4min);
  // The clock is moved before the tick, so the pass is sure to see the new time.
  waiter_.Tick();
  ASSERT_TRUE(waiter_.WaitEntered(2));
  EXPECT_TRUE(daemon_->Running());

  // Six minutes since the last activity in all, as the earlier pass does not itself count as
  // activity.
  clock_.Advance(2min);
  waiter_.Tick();
  // The loop stops the server, which ends the loop: it comes to its wait once more, stopped.
  ASSERT_TRUE(waiter_.WaitEntered(3));
  // The loop returns to its wait only after its call to Stop has finished, so the state can be
  // read here without a race.
  EXPECT_FALSE(daemon_->Running());
  EXPECT_EQ(Base(), "");

  Json second = Ticket(Root() / "a.txt");
  EXPECT_TRUE(daemon_->Running());
  // With a new port, an address from before the stop cannot reach the new server.
  EXPECT_NE(PortOf(Base()), first_port);
  EXPECT_EQ(GetJson(second["previewURL"])["text"], "a");
}

TEST_F(PreviewServer, TheCleanUpPassRemovesExpiredTickets) {
  Write(Root() / "a.txt", "a");
  Json old_ticket = Ticket(Root() / "a.txt");
  ASSERT_TRUE(waiter_.WaitEntered(1));
  // Past the ten-minute lifetime of the first ticket, and also past the five-minute idle limit.
  clock_.Advance(11min);
  // Must come before the tick: without this activity the pass would stop the whole server instead
  // of removing one ticket.
  Json fresh = Ticket(Root() / "a.txt");  // activity: no idle stop
  waiter_.Tick();
  ASSERT_TRUE(waiter_.WaitEntered(2));
  ASSERT_TRUE(daemon_->Running());
  Response r = Get(old_ticket["previewURL"]);
  EXPECT_EQ(r.status, 403);
  // An expired ticket that was still stored would answer "preview ticket expired". "Not found"
  // shows that the pass had already removed it.
  EXPECT_EQ(r.body, "preview ticket not found\n");
  EXPECT_EQ(Get(fresh["previewURL"]).status, 200);
}

TEST_F(PreviewServer, StopForgetsTicketsAndConcurrentFirstTicketsShareOneServer) {
  Write(Root() / "a.txt", "a");
  // Sized in advance and written by each thread only at its own index, so the threads need no
  // lock.
  std::vector<std::string> bases(8);
  {
    // Leaving the inner scope joins all the threads, so every element is written before it is read
    // below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < bases.size(); ++i)
      threads.emplace_back([&, i] {
        std::string url = Ticket(Root() / "a.txt")["previewURL"];
        // Keeps only scheme, host and port, which are equal for all threads only if one server was
        // started.
        bases[i] = url.substr(0, url.find("/preview/"));
      });
  }
  for (const auto& b : bases) EXPECT_EQ(b, bases[0]);
  EXPECT_EQ(bases[0], Base());

  daemon_->Stop();
  EXPECT_FALSE(daemon_->Running());
  daemon_->Stop();  // nothing to do
  // A stop is not final: the next ticket starts the server again.
  Json again = Ticket(Root() / "a.txt");
  EXPECT_TRUE(daemon_->Running());
  EXPECT_EQ(GetJson(again["previewURL"])["text"], "a");
}

// The session is left blank, as these tests do not depend on it.
PreviewTicketInput Input(std::string raw, std::string path = "", std::string hint = "") {
  return PreviewTicketInput{std::move(raw), std::move(path), std::move(hint), ""};
}

TEST(PreviewTickets, WebAddressesAndMarkdownNeedNoServer) {
  TempDir dir;
  base::ManualClock clock(base::SysTime(std::chrono::seconds(1'800'000'000)));
  bool made = false;
  auto no_daemon = [&]() -> Daemon& {
    // Set if the daemon is ever asked for. The static daemon merely gives the lambda something to
    // return and is not constructed unless it is called.
    made = true;
    static Daemon unused;
    return unused;
  };
  // The scheme is recognised in any case, but the address comes back as typed apart from the
  // trimmed blanks, since the path may depend on case.
  auto web = CreatePreviewTicket(Input("  HTTPS://Example.com/Path?q=1  "), clock, no_daemon);
  ASSERT_TRUE(web);
  EXPECT_EQ(*web, (Json{{"kind", "web"},
                        {"ticket", ""},
                        {"previewURL", "HTTPS://Example.com/Path?q=1"},
                        {"expiresAt", base::UnixMilli(clock.Now() + 10min)},
                        {"meta", Json{{"path", "HTTPS://Example.com/Path?q=1"}, {"external", true}}}}));
  // Only the folder can be resolved, because nope.md does not exist. A Markdown answer must not
  // depend on the file being there.
  const std::string missing = fs::canonical(dir.path()).string() + "/nope.md";
  // The normalised path takes precedence over the raw target, and the hint is trimmed and
  // lower-cased before it is compared.
  auto md = CreatePreviewTicket(Input("/ignored", missing, "Markdown "), clock, no_daemon);
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["kind"], "markdown");
  EXPECT_EQ((*md)["previewURL"], "");
  EXPECT_EQ((*md)["meta"], (Json{{"path", missing}}));
  EXPECT_FALSE(made);

  EXPECT_EQ(CreatePreviewTicket(Input(" "), clock, no_daemon).error().text(), "preview target is required");
  // A relative path is refused before the daemon is asked for, so a bad target does not start a
  // server either.
  EXPECT_EQ(CreatePreviewTicket(Input("a/b.txt"), clock, no_daemon).error().text(), "path must be absolute");
  EXPECT_FALSE(made);
}

TEST(PreviewTickets, KindsFollowTheHintAndTheFile) {
  // want holds either the expected kind or the full error text, so one comparison serves both
  // outcomes.
  struct Case {
    const char* path;
    bool dir;
    const char* hint;
    std::string want;
  };
  // None of these paths needs to exist, as the kind follows from the text, the folder flag and the
  // hint. In "/x.d/noext" the dot belongs to the folder, so the file has no extension and is
  // "code".
  const Case cases[] = {
      {"/a", true, "", "dir"},
      {"/a", true, "dir", "dir"},
      {"/a", true, "web", "path is a directory, but kind \"web\" was requested"},
      {"/a", true, "code", "path is a directory, but kind \"code\" was requested"},
      {"/a.html", false, "dir", "path is a file, but kind \"dir\" was requested"},
      {"/a.html", false, "code", "code"},
      {"/a.txt", false, "web", "web"},
      {"/Makefile", false, "", "code"},
      {"/paper.PDF", false, "", "web"},
      {"/page.HTM", false, "", "web"},
      {"/x.d/noext", false, "", "code"},
  };
  for (const Case& c : cases) {
    auto k = resolveTicketKind(c.path, c.dir, c.hint);
    EXPECT_EQ(k ? *k : k.error().text(), c.want) << c.path << " " << c.hint;
  }
  EXPECT_EQ(normalizePreviewKindHint(" WEB "), "web");
  // An unknown hint is dropped rather than refused.
  EXPECT_EQ(normalizePreviewKindHint("folder"), "");
}

}  // namespace
}  // namespace kelvanto::preview
