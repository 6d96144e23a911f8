// The page actions against one shared headless chromium and loopback fixture pages.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/hash.h"
#include "base/text.h"
#include "base/time.h"
#include "tools/browser/browser_test_support.h"

namespace kelvanto::tools {
namespace {

using testing::DirEmpty;
using testing::FixtureSite;
using testing::ProcessesMentioning;
using testing::Act;
using testing::ActErr;

// The text comes to 1500 × 15 = 22500 bytes, well past the 8000 that extract keeps, and three-byte
// characters make a careless cut visible. The empty data-empty attribute serves the check that
// "present but empty" differs from "absent".
std::string ChinesePage() {
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "浏览器测试";  // 5 characters, 15 bytes each round
  return "<html><head><title>中文</title></head><body><p id=\"zh\" data-empty=\"\">" + body + "</p></body></html>";
}

// 150 links exceed the 100 that get_links returns. The empty div gives a selector that matches an
// element without links.
std::string LinksPage() {
  std::string html = "<html><body><div id=\"nav\">";
  for (int i = 0; i < 150; ++i) html += "<a href=\"/l" + std::to_string(i) + "\">link " + std::to_string(i) + "</a> ";
  return html + "</div><div id=\"empty\"></div></body></html>";
}

// Each key is a path as FixtureSite looks it up, without the query. Tests compare exact texts,
// sizes and selectors from these pages, so changing the markup here changes expected values
// further down: the order of the two unnamed buttons, for instance, fixes which one is
// nth-of-type(2).
std::map<std::string, std::string> Pages() {
  return {
      {"/form", R"(<html><head><title>Form</title></head><body>
        <h1>Sign up</h1>
        <form action="/done" method="get">
          <input name="q" placeholder="Search">
          <input id="nick" type="text">
          <button id="go" type="button" onclick="document.getElementById('out').textContent = 'clicked ' + document.getElementById('nick').value">Go</button>
          <button id="hidden" style="display:none">Hidden</button>
        </form>
        <ul><li>one</li><li>two</li></ul>
        <p id="out"></p>
        <input id="file" type="file">
        <div><button type="button">A</button><button type="button">B</button></div>
      </body></html>)"},
      {"/done", "<html><head><title>Done</title></head><body><p id=\"result\">submitted</p></body></html>"},
      {"/text", R"(<html><head><title>Text</title><style>.gone{display:none}</style></head><body>
        <div id="a">Alpha paragraph</div><div class="gone">Hidden words</div><span>x</span>
        <script>var notShown = 1;</script></body></html>)"},
      {"/zh", ChinesePage()},
      {"/links", LinksPage()},
      {"/tall", R"(<html><head><style>html,body{margin:0;padding:0}</style></head><body>
        <div style="width:1000px;height:3000px;background:#eee">tall</div>
        <div id="box" style="position:absolute;left:10px;top:20px;width:200px;height:100px;background:red"></div>
      </body></html>)"},
      {"/frames", R"(<html><body><iframe name="inner" src="/inner"></iframe></body></html>)"},
      {"/p", "<html><head><title>P</title></head><body>p</body></html>"},
      {"/inner", "<html><body><script>var secret = 42;</script>inner</body></html>"},
      {"/console", R"(<html><head><title>Console</title></head><body><script>
        console.log('a', 1, null); console.warn(1000000); console.log(undefined);
      </script></body></html>)"},
  };
}

// PNG width and height from the IHDR chunk.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  // A PNG opens with 8 signature bytes, then 4 of chunk length and 4 of chunk type, which puts the
  // width at offset 16 and the height at 20. Anything shorter than 24 bytes or with another
  // signature gives 0 by 0, which matches no expected size.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  uint32_t w, h;
  // memcpy reads the bytes without asking for alignment; they are big-endian, so ntohl turns them
  // into host order.
  std::memcpy(&w, png.data() + 16, 4);
  std::memcpy(&h, png.data() + 20, 4);
  return {ntohl(w), ntohl(h)};
}

// All tests drive the same tool, browser and site, so tabs, cookies, console records and the
// chosen frame can outlive a test. Each test therefore loads its own page or clears the records
// first, and the one that closes the browser has to stay last.
class BrowserToolPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_root_ = new std::string(testing::MakeTempRoot());
    site_ = new FixtureSite(Pages());
    BrowserConfig cfg;
    cfg.timeout = 15;
    // No profile and no address are configured, so the tool launches a browser with a temporary
    // profile under temp_root_.
    tool_ = new BrowserTool(cfg, testing::TestOptions(*temp_root_));
  }
  static void TearDownTestSuite() {
    // The shutdown has to come before the checks, since the profile and the processes are there as
    // long as the browser runs. It must also cope with a browser that the last test has already
    // closed.
    tool_->Shutdown();
    EXPECT_FALSE(tool_->IsRunning());
    EXPECT_TRUE(DirEmpty(*temp_root_)) << "a temporary profile was left in " << *temp_root_;
    EXPECT_TRUE(ProcessesMentioning(*temp_root_).empty()) << "a browser process was left";
    delete tool_;
    delete site_;
    // Removed while the string that names it still exists.
    std::filesystem::remove_all(*temp_root_);
    delete temp_root_;
  }
  // A failed navigation is recorded by Act and gives an empty object, so the test runs on and its
  // later checks fail too.
  static Json Go(const std::string& path) {
    return Act(*tool_, {{"action", "navigate"}, {"url", site_->URL(path)}});
  }

  // Created in SetUpTestSuite, deleted in TearDownTestSuite and owned by the suite in between.
  static std::string* temp_root_;
  static FixtureSite* site_;
  static BrowserTool* tool_;
};
std::string* BrowserToolPages::temp_root_;
FixtureSite* BrowserToolPages::site_;
BrowserTool* BrowserToolPages::tool_;

TEST_F(BrowserToolPages, SnapshotSelectorsDriveClickAndType) {
  Json nav = Go("/form");
  EXPECT_EQ(nav["title"], "Form");
  EXPECT_EQ(nav["url"], site_->URL("/form"));

  Json snap = Act(*tool_, {{"action", "snapshot"}});
  EXPECT_EQ(snap["status"], "ok");
  EXPECT_EQ(snap["headings"], Json::array({"Sign up"}));
  // Keyed by selector because, apart from the first element, the test does not depend on the order
  // of the list.
  std::map<std::string, Json> by_selector;
  for (const Json& e : snap["elements"]) by_selector[e["selector"].get<std::string>()] = e;
  // The hidden button is left out; buttons come first; naming attributes make selectors.
  ASSERT_TRUE(by_selector.count("#go")) << snap.dump();
  EXPECT_FALSE(by_selector.count("#hidden"));
  EXPECT_EQ(snap["elements"][0]["role"], "button");
  // Parents up to the body make the path; a naming attribute makes the element's part.
  ASSERT_TRUE(by_selector.count("form > input[name=\"q\"]")) << snap.dump();
  EXPECT_EQ(by_selector["form > input[name=\"q\"]"]["placeholder"], "Search");
  // Unnamed siblings are told apart by their position among their kind.
  ASSERT_TRUE(by_selector.count("div > button:nth-of-type(2)")) << snap.dump();
  EXPECT_EQ(by_selector["div > button:nth-of-type(2)"]["text"], "B");
  ASSERT_TRUE(by_selector.count("#nick"));
  // The count has to agree with the list that is really returned.
  EXPECT_EQ(snap["elementCount"], snap["elements"].size());
  EXPECT_NE(snap["visibleText"].get<std::string>().find("Sign up"), std::string::npos);

  // Five characters, one of them two bytes long.
  Json typed = Act(*tool_, {{"action", "type"}, {"selector", "#nick"}, {"text", "héllo"}});
  // The answer counts UTF-8 bytes: 1 for h, 2 for é and 3 for "llo" make 6.
  EXPECT_EQ(typed["typed"], 6);
  // The button's onclick copies the field into #out, so one read proves both that the text arrived
  // intact and that the click fired.
  Act(*tool_, {{"action", "click"}, {"selector", "#go"}});
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "document.getElementById('out').textContent"}})["result"],
            "clicked héllo");

  // clear replaces the content instead of appending to it.
  Act(*tool_, {{"action", "type"}, {"selector", "#nick"}, {"text", "bob"}, {"clear", true}});
  // Had the text been appended, the value would still contain "héllo".
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "document.getElementById('nick').value"}})["result"], "bob");
}

TEST_F(BrowserToolPages, PressKeyEnterSubmitsTheForm) {
  // This form has a named field, q, and the unnamed #nick, which browsers leave out of a
  // submission; that is why the address below carries q alone.
  Go("/form");
  Act(*tool_, {{"action", "type"}, {"selector", "form > input[name=\"q\"]"}, {"text", "kelp"}});
  // The key name is accepted with blanks around it and in any case: " RETURN " acts as Enter.
  Act(*tool_, {{"action", "press_key"}, {"key", " RETURN "}, {"selector", "form > input[name=\"q\"]"}});
  // Submitting starts a page load. #result exists on /done and not on /form, so waiting for it
  // keeps get_text from reading the old page.
  Json waited = Act(*tool_, {{"action", "wait"}, {"selector", "#result"}});
  EXPECT_EQ(waited["status"], "ok");
  Json text = Act(*tool_, {{"action", "get_text"}});
  // A GET form puts its fields into the query, and the fixture site ignores the query when it
  // looks up /done.
  EXPECT_EQ(text["url"], site_->URL("/done?q=kelp"));
  EXPECT_EQ(text["text"], "submitted");
}

TEST_F(BrowserToolPages, GetTextReadsVisibleTextOnly) {
  Go("/text");
  Json all = Act(*tool_, {{"action", "get_text"}});
  // Hidden blocks, scripts and one-character texts are skipped.
  EXPECT_EQ(all["text"], "Alpha paragraph");
  // Without a selector the whole body is read, and the answer says so.
  EXPECT_EQ(all["selector"], "body");
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(Act(*tool_, {{"action", "get_text"}, {"selector", "#a"}})["text"], "Alpha paragraph");
  // A selector without a match is an error here, while get_links answers it with an empty list.
  EXPECT_EQ(ActErr(*tool_, {{"action", "get_text"}, {"selector", "#missing"}}), "get_text: element not found: #missing");
}

TEST_F(BrowserToolPages, ExtractCutsAtEightThousandBytesKeepingValidText) {
  Go("/zh");
  Json r = Act(*tool_, {{"action", "extract"}, {"selector", "#zh"}});
  EXPECT_EQ(r["truncated"], true);
  const std::string content = r["content"].get<std::string>();
  // 8000 is no multiple of 3: 2666 whole characters fill 7998 bytes and the next would end at
  // 8001. Together the two bounds allow a cut that drops the broken character and no more than
  // that.
  EXPECT_LE(content.size(), 8000u);
  EXPECT_GE(content.size(), 7998u);
  EXPECT_TRUE(base::ValidUTF8(content));
  // The length is that of the text after the cut, in bytes, not of the 22500 on the page.
  EXPECT_EQ(r["length"], content.size());
  EXPECT_EQ(r["title"], "中文");

  Json html = Act(*tool_, {{"action", "extract"}, {"selector", "#zh"}, {"mode", "html"}});
  // In html mode the element's own tag is part of the content, not just what is inside it.
  EXPECT_TRUE(html["content"].get<std::string>().starts_with("<p id=\"zh\""));

  // An absent attribute is an ordinary answer with a null value and found false, not an error.
  Json missing = Act(*tool_, {{"action", "extract"}, {"selector", "#zh"}, {"mode", "attr"}, {"attribute", "lang"}});
  EXPECT_EQ(missing, Json({{"status", "ok"}, {"selector", "#zh"}, {"attribute", "lang"}, {"value", nullptr}, {"found", false}}));
  // A present but empty attribute takes the usual shape with a content field, so callers can tell
  // the two cases apart.
  Json empty = Act(*tool_, {{"action", "extract"}, {"selector", "#zh"}, {"mode", "attr"}, {"attribute", "data-empty"}});
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["truncated"], false);

  // An unknown mode and a missing attribute name are both refused with a message of their own.
  EXPECT_EQ(ActErr(*tool_, {{"action", "extract"}, {"selector", "#zh"}, {"mode", "xml"}}), "unknown extract mode: xml");
  EXPECT_EQ(ActErr(*tool_, {{"action", "extract"}, {"selector", "#zh"}, {"mode", "attr"}}),
            "attribute name is required when mode=attr");
}

TEST_F(BrowserToolPages, GetLinksKeepsTheFirstHundred) {
  Go("/links");
  Json r = Act(*tool_, {{"action", "get_links"}});
  EXPECT_EQ(r["count"], 100);
  // Fatal, because index 99 is read below.
  ASSERT_EQ(r["links"].size(), 100u);
  // The page writes "/l0"; the answer holds the address resolved against the page.
  EXPECT_EQ(r["links"][0], Json({{"text", "link 0"}, {"href", site_->URL("/l0")}}));
  EXPECT_EQ(r["links"][99]["href"], site_->URL("/l99"));
  // An element without links and a selector without any match both give an empty result.
  Json none = Act(*tool_, {{"action", "get_links"}, {"selector", "#empty"}});
  EXPECT_EQ(none["count"], 0);
  Json nowhere = Act(*tool_, {{"action", "get_links"}, {"selector", "#nowhere"}});
  EXPECT_EQ(nowhere["links"], Json::array());
}

TEST_F(BrowserToolPages, ScreenshotsDecodeAsPngOfTheExpectedSize) {
  Go("/tall");
  // Checks the encoding and the reported size, which counts the decoded bytes and not the base64
  // text, then hands back the picture's dimensions.
  auto decode = [](const Json& r) {
    std::string png;
    EXPECT_TRUE(base::Base64Decode(r["data"].get<std::string>(), &png));
    EXPECT_EQ(r["size"], png.size());
    return PngSize(png);
  };
  // The tall block is 1000 by 3000 pixels, so a full page has to reach far below the visible part.
  Json full = Act(*tool_, {{"action", "screenshot"}, {"fullPage", true}});
  EXPECT_EQ(full["format"], "png");
  // The content is narrower than the viewport, which then gives the width.
  EXPECT_EQ(decode(full), std::make_pair(1280u, 3000u));
  // With a selector "fullPage" plays no part.
  Json element = Act(*tool_, {{"action", "screenshot"}, {"selector", "#box"}, {"fullPage", true}});
  // Exactly the box's CSS size, so one CSS pixel is one picture pixel.
  EXPECT_EQ(decode(element), std::make_pair(200u, 100u));
  Json viewport = Act(*tool_, {{"action", "screenshot"}});
  // Without options the picture shows the visible part alone, 800 of the 3000 pixels in height.
  EXPECT_EQ(decode(viewport), std::make_pair(1280u, 800u));
}

TEST_F(BrowserToolPages, DialogsAreReadAndAnswered) {
  Go("/form");
  // Keeps a dialog that never opens from hanging the test.
  const Context bounded = Context::Background().WithTimeout(std::chrono::seconds(10));
  // A dialog blocks the script that opens it until it is answered. Through setTimeout the evaluate
  // call returns its 1 first and the dialog opens afterwards; WaitForDialog then makes sure it is
  // there before the test goes on.
  auto open = [&](const std::string& script) {
    Act(*tool_, {{"action", "evaluate"}, {"expression", "setTimeout(() => { " + script + " }, 0); 1"}});
    // A fatal assertion inside a lambda leaves the lambda, not the test.
    ASSERT_TRUE(tool_->WaitForDialog(bounded).has_value());
  };

  open("alert('hello')");
  // Reading leaves the dialog open, so the next call can still answer it.
  Json text = Act(*tool_, {{"action", "handle_alert"}, {"alert_action", "get_text"}});
  EXPECT_EQ(text, Json({{"status", "ok"}, {"text", "hello"}, {"type", "alert"}}));
  // Without an alert_action the dialog is accepted.
  Json accepted = Act(*tool_, {{"action", "handle_alert"}});
  EXPECT_EQ(accepted, Json({{"status", "ok"}, {"action", "accept"}, {"text", "hello"}}));
  // No dialog is open any more, and the record is gone.
  EXPECT_TRUE(ActErr(*tool_, {{"action", "handle_alert"}}).starts_with("handle_alert failed: "));
  // Reading with no dialog open gives an empty text, while answering one fails.
  EXPECT_EQ(Act(*tool_, {{"action", "handle_alert"}, {"alert_action", "get_text"}})["text"], "");

  open("window.answer = confirm('sure?')");
  Act(*tool_, {{"action", "handle_alert"}, {"alert_action", "dismiss"}});
  // A dismissed confirm returns false to the page, which stores it in window.answer; so the check
  // covers what the page received, not just the tool's reply.
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "window.answer"}})["result"], false);

  // Only exactly "dismiss" dismisses.
  open("window.answer = confirm('again?')");
  Act(*tool_, {{"action", "handle_alert"}, {"alert_action", "Dismiss"}});
  // "Dismiss" with a capital falls through to accept, so confirm returned true.
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "window.answer"}})["result"], true);

  open("window.answer = prompt('name?')");
  EXPECT_EQ(Act(*tool_, {{"action", "handle_alert"}, {"alert_action", "get_text"}})["type"], "prompt");
  // With no alert_action this accepts, and the text becomes the return value of prompt.
  Act(*tool_, {{"action", "handle_alert"}, {"text", "Ada"}});
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "window.answer"}})["result"], "Ada");
}

TEST_F(BrowserToolPages, CookiesAreSetReadAndDeleted) {
  Go("/form");
  // Reads the list anew on every call, so it can serve before the cookie is set and after it is
  // deleted.
  auto names = [&] {
    std::vector<std::string> out;
    const Json got = Act(*tool_, {{"action", "get_cookies"}});
    for (const Json& c : got["cookies"]) out.push_back(c["name"]);
    return out;
  };
  // Holds as long as no other test in the suite leaves a cookie behind.
  EXPECT_TRUE(names().empty());
  Act(*tool_, {{"action", "set_cookie"}, {"name", "flavour"}, {"value", "oat"}, {"domain", "127.0.0.1"},
               {"httpOnly", true}, {"secure", "true"}});
  Json got = Act(*tool_, {{"action", "get_cookies"}});
  // Fatal, because the first entry is read next.
  ASSERT_EQ(got["count"], 1) << got.dump();
  const Json& c = got["cookies"][0];
  EXPECT_EQ(c["value"], "oat");
  EXPECT_EQ(c["path"], "/");      // the default
  // httpOnly hides a cookie from scripts. That is why document.cookie reads as empty below
  // although get_cookies lists the cookie.
  EXPECT_EQ(c["httpOnly"], true);
  EXPECT_EQ(c["secure"], false);  // a string is no boolean
  // No expiry was given, so the cookie lasts for the browser session.
  EXPECT_EQ(c["session"], true);
  // The page sees it too.
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "document.cookie"}})["result"], "");
  // Deleted by the same name and domain it was set with.
  Act(*tool_, {{"action", "delete_cookie"}, {"name", "flavour"}, {"domain", "127.0.0.1"}});
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(ActErr(*tool_, {{"action", "set_cookie"}, {"value", "x"}}), "name is required for set_cookie action");
}

TEST_F(BrowserToolPages, SwitchFrameChoosesWhereEvaluateRuns) {
  Go("/frames");
  // One row is a frame argument, the name the answer should report and what evaluate should then
  // find for the variable that exists in the inner page alone.
  struct Case {
    Json frame;
    Json want_frame;
    Json want_secret;
  };
  // The rows cover an index, which is truncated (0.9 becomes 0), a frame name, "main" in capitals
  // and null, which also means the main page. "inner" comes back between the two main rows so that
  // each of them really has to leave a frame.
  const Case cases[] = {
      {0.9, 0, 42},
      {"inner", "inner", 42},
      {"MAIN", "main", "undefined"},
      {"inner", "inner", 42},
      {nullptr, "main", "undefined"},
  };
  for (const Case& c : cases) {
    Json r = Act(*tool_, {{"action", "switch_frame"}, {"frame", c.frame}});
    EXPECT_EQ(r["frame"], c.want_frame) << c.frame;
    // The answer carries a note for a child frame and none for the main page.
    EXPECT_EQ(r.contains("note"), c.want_frame != "main");
    // The main page has no such variable, so naming it there would throw a ReferenceError; typeof
    // gives the string "undefined" instead.
    const std::string expr = c.want_secret == 42 ? "secret" : "typeof secret";
    EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", expr}})["result"], c.want_secret) << c.frame;
  }
  // A boolean is neither an index nor a name and is refused at once.
  EXPECT_EQ(ActErr(*tool_, {{"action", "switch_frame"}, {"frame", true}}),
            "invalid frame identifier: must be integer index, string name, or 'parent'/'default'");
  // A frame that does not exist shows only when evaluate runs.
  Act(*tool_, {{"action", "switch_frame"}, {"frame", 7}});
  // switch_frame accepted index 7 without complaint; the page has a single frame, so the script
  // fails when it looks the frame up.
  EXPECT_TRUE(ActErr(*tool_, {{"action", "evaluate"}, {"expression", "1"}}).starts_with("evaluate failed: exception "));
  // The tool is shared, so the main page is chosen again before the next test.
  Act(*tool_, {{"action", "switch_frame"}, {"frame", "default"}});
}

TEST_F(BrowserToolPages, DiagnosticsReportConsoleAndNetworkUntilCleared) {
  // Earlier tests have left records in the shared tool; the exact comparison below needs an empty
  // start.
  Act(*tool_, {{"action", "diagnostics"}, {"clear", true}});
  Go("/console");
  Json d = Act(*tool_, {{"action", "diagnostics"}});
  EXPECT_EQ(d["browser"]["running"], true);
  // Ephemeral because the suite configures no profile folder; a configured one reports
  // persistent_headless.
  EXPECT_EQ(d["browser"]["mode"], "ephemeral_headless");
  EXPECT_EQ(d["page"]["title"], "Console");
  std::vector<std::pair<std::string, std::string>> console;
  for (const Json& e : d["console_logs"]) {
    console.emplace_back(e["level"], e["message"]);
    EXPECT_TRUE(base::ParseRFC3339(e["time"].get<std::string>()).has_value()) << e["time"];
  }
  // Arguments are joined with blanks. null prints as <nil>, 1000000 as 1e+06 and undefined as an
  // empty text; console.warn is reported with the level "warning".
  const std::vector<std::pair<std::string, std::string>> want = {{"log", "a 1 <nil>"}, {"warning", "1e+06"}, {"log", ""}};
  EXPECT_EQ(console, want);
  // The browser may ask for more than the page, so the entry is looked up by its address instead
  // of by position.
  bool page_seen = false;
  for (const Json& n : d["network_requests"])
    if (n["url"] == site_->URL("/console")) page_seen = n["status"] == 200 && n["method"] == "GET";
  EXPECT_TRUE(page_seen) << d["network_requests"].dump();

  Act(*tool_, {{"action", "diagnostics"}, {"clear", true}});
  // Asked in a second call, so this shows that the records stay gone.
  Json after = Act(*tool_, {{"action", "diagnostics"}});
  EXPECT_EQ(after["console_logs"], Json::array());
  EXPECT_EQ(after["network_requests"], Json::array());
}

TEST_F(BrowserToolPages, FailuresCarryTheirMessages) {
  Go("/form");
  // 0.5 s truncates to 0: the action meets an expired deadline.
  EXPECT_EQ(ActErr(*tool_, {{"action", "wait"}, {"selector", "#never"}, {"timeout", 0.5}}),
            "wait for \"#never\" timed out: context deadline exceeded");
  // 0.1 s truncates to 0 as well, but a click words its failure differently from a wait.
  EXPECT_EQ(ActErr(*tool_, {{"action", "click"}, {"selector", "#never"}, {"timeout", 0.1}}),
            "click failed on \"#never\": context deadline exceeded");
  // Action names must match exactly, capitals included, unlike key names.
  EXPECT_EQ(ActErr(*tool_, {{"action", "Navigate"}, {"url", "x"}}), "unknown action: Navigate");
  EXPECT_EQ(ActErr(*tool_, {{"action", "navigate"}}), "url is required for navigate action");
  EXPECT_EQ(ActErr(*tool_, {{"action", "type"}, {"selector", "#nick"}}), "text is required for type action");
  const std::string thrown = ActErr(*tool_, {{"action", "evaluate"}, {"expression", "\n  null.x"}});
  EXPECT_TRUE(thrown.starts_with("evaluate failed: exception \"Uncaught\" (1:")) << thrown;
  EXPECT_NE(thrown.find("): TypeError"), std::string::npos) << thrown;
  // JSON has no undefined, so it comes back as null.
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "undefined"}})["result"], nullptr);
}

TEST_F(BrowserToolPages, UploadRefusesSensitivePathsAndSetsOthers) {
  Go("/form");
  // Falls back to /root when HOME is not set, since a std::string must not be built from a null
  // pointer.
  const std::string key = std::string(getenv("HOME") ? getenv("HOME") : "/root") + "/.ssh/id_ed25519";
  EXPECT_EQ(ActErr(*tool_, {{"action", "upload_file"}, {"selector", "#file"}, {"file_path", key}}),
            "upload_file refused: sensitive path \"" + key + "\"");
  EXPECT_EQ(ActErr(*tool_, {{"action", "upload_file"}, {"selector", "#file"}, {"file_path", "/tmp/x/.env"}}),
            "upload_file refused: sensitive path \"/tmp/x/.env\"");
  // Placed beside the temporary root and not in it, because the suite's final check wants that
  // folder empty. The root's unique name keeps this one unique too.
  const std::string file = *temp_root_ + "-notes.txt";
  std::ofstream(file) << "notes";
  Json r = Act(*tool_, {{"action", "upload_file"}, {"selector", "#file"}, {"file_path", file}});
  EXPECT_EQ(r["file"], file);
  // Browsers show a page the bare file name, never the local path.
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "document.getElementById('file').files[0].name"}})["result"],
            std::filesystem::path(file).filename().string());
  std::filesystem::remove(file);
}

// Typing a path into a file input sets it as the input's file: that way passes the same check
// as upload_file, so a page never gets a key or a credentials file.
TEST_F(BrowserToolPages, TypingIntoAFileInputRefusesSensitivePathsToo) {
  Go("/form");
  // Beside the root again, to keep the root itself empty.
  const std::string keys = *temp_root_ + "-keys";
  std::filesystem::create_directories(keys);
  // These files really exist, so a count of 0 below comes from the refusal and not from a missing
  // file.
  std::ofstream(keys + "/id_ed25519") << "PRIVATE KEY";
  std::ofstream(keys + "/.env") << "TOKEN=s3cret";
  // Asks the page how many files the input holds, which is what the page itself could read.
  const auto files = [&] {
    return Act(*tool_, {{"action", "evaluate"}, {"expression", "document.getElementById('file').files.length"}})["result"];
  };
  for (const std::string& file : {keys + "/id_ed25519", keys + "/.env"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ActErr(*tool_, {{"action", "type"}, {"selector", "#file"}, {"text", file}}),
              "type failed on \"#file\": sensitive path \"" + file + "\"");
    // press_key can send a whole text as its key, so it is a second way to type a path and has to
    // refuse it too.
    EXPECT_EQ(ActErr(*tool_, {{"action", "press_key"}, {"selector", "#file"}, {"key", file}}),
              "press_key \"" + file + "\" failed: sensitive path \"" + file + "\"");
    // An error alone would not be enough: the input must still be empty after both tries.
    EXPECT_EQ(files(), 0);
  }
  // An ordinary file in the same folder goes through, which shows that the refusals above come
  // from the file names and not from the folder or from typing as such.
  const std::string notes = keys + "/notes.txt";
  std::ofstream(notes) << "notes";
  Act(*tool_, {{"action", "type"}, {"selector", "#file"}, {"text", notes}});
  EXPECT_EQ(Act(*tool_, {{"action", "evaluate"}, {"expression", "document.getElementById('file').files[0].name"}})["result"],
            "notes.txt");
  std::filesystem::remove_all(keys);
}

TEST_F(BrowserToolPages, NavigateReportsTheAddressAfterRedirects) {
  // The fixture site answers this path with a 302 to the address after "to=".
  Json r = Go("/redirect?to=/done");
  EXPECT_EQ(r["url"], site_->URL("/done"));
  EXPECT_EQ(r["title"], "Done");
  Json tabs = Act(*tool_, {{"action", "get_tabs"}});
  // The tab list has to follow the redirect as well, not keep the address that was asked for.
  EXPECT_EQ(tabs["tabs"][0]["url"], site_->URL("/done"));
}

// Last in the suite: it ends with "close".
TEST_F(BrowserToolPages, TabsOpenSwitchAndCloseFollowTheActiveIndexRules) {
  const FixtureSite& site = *site_;
  BrowserTool& tool = *tool_;
  Go("/done");
  // The test counts on the earlier ones leaving exactly one tab.
  EXPECT_EQ(ActErr(tool, {{"action", "close_tab"}}), "cannot close the only tab; use 'close' action to close the browser");
  for (int i = 1; i <= 3; ++i) {
    // The number in the query tells the tabs apart; the site serves the same /p page for all of
    // them.
    Json r = Act(tool, {{"action", "new_tab"}, {"url", site.URL("/p?" + std::to_string(i))}});
    EXPECT_EQ(r["tab_index"], i);
    EXPECT_EQ(r["active_tab"], i);
    EXPECT_EQ(r["url"], site.URL("/p?" + std::to_string(i)));
  }
  Json tabs = Act(tool, {{"action", "get_tabs"}});
  ASSERT_EQ(tabs["count"], 4);
  // A new tab becomes the active one, so the last opened is active.
  EXPECT_EQ(tabs["tabs"][3]["active"], true);
  EXPECT_EQ(tabs["tabs"][2]["url"], site.URL("/p?2"));

  // Four tabs, tab 3 active: closing without an index closes 3 and makes 2 active.
  EXPECT_EQ(Act(tool, {{"action", "close_tab"}}), Json({{"status", "ok"}, {"closed_tab", 3}, {"active_tab", 2}}));
  // Tab 2 active, close tab 1: the same tab stays active at index 1.
  EXPECT_EQ(Act(tool, {{"action", "close_tab"}, {"index", 1}})["active_tab"], 1);
  // The tabs were root, p1, p2; with p1 gone, p2 has moved from index 2 to 1.
  EXPECT_EQ(Act(tool, {{"action", "get_tabs"}})["tabs"][1]["url"], site.URL("/p?2"));
  Act(tool, {{"action", "new_tab"}, {"url", site.URL("/p?4")}});  // tabs: root, p2, p4
  // Tab 1 active, close tab 1: index 1 stays active and is now the former tab 2.
  Json sw = Act(tool, {{"action", "switch_tab"}, {"index", 1.7}});
  // The index 1.7 truncates to 1, which is p2.
  EXPECT_EQ(sw, Json({{"status", "ok"}, {"active_tab", 1}, {"url", site.URL("/p?2")}}));
  EXPECT_EQ(Act(tool, {{"action", "close_tab"}, {"index", 1}})["active_tab"], 1);
  // The script runs in the tab that moved up: p4, formerly at index 2.
  EXPECT_EQ(Act(tool, {{"action", "evaluate"}, {"expression", "location.search"}})["result"], "?4");

  // A string is not taken as an index, even when it holds a number; it counts as missing.
  EXPECT_EQ(ActErr(tool, {{"action", "switch_tab"}, {"index", "1"}}), "index is required for switch_tab action");
  // Two tabs are left, root and p4, so the valid range is 0 to 1.
  EXPECT_EQ(ActErr(tool, {{"action", "switch_tab"}, {"index", 5}}), "tab index 5 out of range (0\u20131)");
  EXPECT_EQ(ActErr(tool, {{"action", "close_tab"}, {"index", -1}}), "tab index -1 out of range");
  // A blank tab has no address to report.
  EXPECT_EQ(Act(tool, {{"action", "new_tab"}})["url"], "");

  // After this the shared browser is gone, which is why no test may follow.
  EXPECT_EQ(Act(tool, {{"action", "close"}}), Json({{"status", "closed"}}));
  EXPECT_FALSE(tool.IsRunning());
  // With no browser running the list is empty, not an error.
  EXPECT_EQ(Act(tool, {{"action", "get_tabs"}})["count"], 0);
}

}  // namespace
}  // namespace kelvanto::tools
