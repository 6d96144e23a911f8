// The HTTP transport's resumption of a call's event stream, against a loopback fake.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mcp/sse_client.h"
#include "mcp/test_util.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::mcp {
namespace {

using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ResponseWriter;
using testing::SseWriter;
using testutil::EchoArgs;
using testutil::IdOf;
using testutil::ReplyTo;

// A Streamable HTTP server whose "tools/call" stream sends a first event with an id and a pause
// ("retry: 20") and then ends (or breaks off) before the reply; a GET with "Last-Event-ID"
// goes on from there as `resume` says, event by event ("" for the reply; a status ends it
// with that status instead). The session's own stream is not offered (405).
struct ResumingServer {
  bool priming_id = true;            // the call's stream names its first event
  bool drop = false;                 // the call's stream breaks off instead of ending
  std::vector<std::vector<std::string>> resumes;  // what each GET sends, in turn
  std::mutex mu;
  std::vector<std::string> last_event_ids;  // of each resuming GET
  std::vector<std::string> sessions;        // ... and its session
  int64_t call_id = 0;

  void Handle(const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "GET") {
      if (!req.HasHeader("Last-Event-ID")) return (void)w.Respond(405, "");
      std::vector<std::string> items;
      int64_t id;
      size_t n;  // this GET's number
      {
        std::lock_guard lock(mu);
        last_event_ids.push_back(req.Header("Last-Event-ID"));
        sessions.push_back(req.Header("Mcp-Session-Id"));
        n = last_event_ids.size();
        if (n <= resumes.size()) items = resumes[n - 1];
        id = call_id;
      }
      if (!items.empty() && items.front().starts_with("status ")) return (void)w.Respond(std::stoi(items.front().substr(7)), "");
      SseWriter sse(w);
      sse.Start();
      for (const std::string& item : items) {
        const std::string data = item.empty() ? ReplyTo(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                        R"(,"method":"tools/call","params":{"arguments":{"message":"resumed"}}})")
                                              : item;
        sse.Raw("id: r-" + std::to_string(&item - items.data() + 1) + "-" + std::to_string(n) +
                "\nevent: message\ndata: " + data + "\n\n");
      }
      if (!items.empty() && items.back().empty()) return (void)w.WaitClientClose();  // left open after the reply
      sse.End();
      return;
    }
    // Notifications and the client's answers to the server want no reply.
    const std::string reply = req.body.find(R"("method")") == std::string::npos ? "" : ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    if (req.body.find("tools/call") == std::string::npos) {
      return (void)w.Respond(200, reply, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-9"}});
    }
    {
      std::lock_guard lock(mu);
      call_id = IdOf(req.body);
    }
    SseWriter sse(w);
    sse.Start();
    sse.Raw(priming_id ? "id: p-1\nretry: 20\ndata: \n\n" : "retry: 20\ndata: \n\n");
    if (drop) return w.Drop();
    sse.End();
  }
};

// A reply that comes on a resumed stream is the call's; the resuming GET names the last event
// read and the session. A stream that named no event, or a server that cannot resume it,
// fails the call at once.
TEST(SSEClient, AStreamEndedBeforeTheReplyIsResumedFromItsLastEvent) {
  const std::string ping = R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
  struct Case {
    std::string name;
    bool priming_id, drop;
    std::vector<std::vector<std::string>> resumes;
    std::vector<std::string> want_ids;  // the Last-Event-ID of each GET
    std::string want_error;             // "" for the reply
  };
  const std::vector<Case> cases = {
      {"ended", true, false, {{""}}, {"p-1"}},
      {"broke off", true, true, {{""}}, {"p-1"}},
      {"asked and resumed twice", true, false, {{ping, note}, {""}}, {"p-1", "r-2-1"}},
      {"named no event", false, false, {}, {},
       R"(tools/call echo: POST 200 without a JSON-RPC reply (Content-Type "text/event-stream"): )"},
      {"refused", true, false, {{"status 404"}}, {"p-1"},
       "tools/call echo: stream ended before the reply, and resuming it was refused: GET status 404"},
      {"nothing new", true, false, {{}, {}, {}}, {"p-1", "p-1", "p-1"},
       R"(tools/call echo: stream ended before the reply, and 3 resumptions after event "p-1" brought nothing)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResumingServer rs;
    rs.priming_id = tc.priming_id;
    rs.drop = tc.drop;
    rs.resumes = tc.resumes;
    FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) { rs.Handle(req, w); });
    SseOptions opts;
    opts.post_timeout = std::chrono::seconds(20);  // only a regression waits for these
    opts.reply_wait = std::chrono::seconds(20);
    SSEClient c(server.URL("/mcp"), {}, opts);
    ASSERT_TRUE(c.Initialize(Context::Background()));
    auto r = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "echo resumed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(tc.want_error)) << r.error().text();
    }
    std::lock_guard lock(rs.mu);
    EXPECT_EQ(rs.last_event_ids, tc.want_ids);
    EXPECT_EQ(rs.sessions, std::vector<std::string>(tc.want_ids.size(), "s-9"));
  }
}

}  // namespace
}  // namespace kelvanto::mcp
