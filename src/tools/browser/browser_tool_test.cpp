// The tool's contract without a browser, and the tab actions with one.
#include <gtest/gtest.h>

#include "tools/browser/browser_test_support.h"

namespace kelvanto::tools {
namespace {

using testing::Act;
using testing::ActErr;

TEST(BrowserToolContract, SchemaListsTheActionsInOrder) {
  BrowserTool tool;
  EXPECT_EQ(tool.Name(), "browser");
  Json s = tool.Schema();
  EXPECT_EQ(s["required"], Json::array({"action"}));
  EXPECT_EQ(s["properties"].size(), 23u);
  const Json& actions = s["properties"]["action"]["enum"];
  ASSERT_EQ(actions.size(), 27u);
  EXPECT_EQ(actions.front(), "navigate");
  EXPECT_EQ(actions[23], "snapshot");
  EXPECT_EQ(actions.back(), "close");
  EXPECT_FALSE(s["properties"]["frame"].contains("type"));
  const std::string d = tool.Description();
  EXPECT_NE(d.find("Connection model:"), std::string::npos);
  EXPECT_NE(d.find("IMPORTANT:"), std::string::npos);
}

TEST(BrowserToolContract, ActionsWithoutABrowserStartNothing) {
  const std::string root = testing::MakeTempRoot();
  BrowserToolOptions opts = testing::TestOptions(root);
  opts.executable = "/nonexistent/chromium";  // a start would fail loudly
  BrowserTool tool({}, opts);
  for (const Json& args : {Json::object(), Json{{"action", 5}}, Json{{"action", ""}}})
    EXPECT_EQ(ActErr(tool, args), "action is required") << args;
  EXPECT_EQ(Act(tool, {{"action", "close"}}), Json({{"status", "closed"}}));
  EXPECT_EQ(Act(tool, {{"action", "get_tabs"}}), Json({{"status", "ok"}, {"count", 0}, {"tabs", Json::array()}}));
  Json d = Act(tool, {{"action", "diagnostics"}});
  EXPECT_EQ(d["browser"]["running"], false);
  EXPECT_EQ(d["browser"]["mode"], "not_started");
  EXPECT_EQ(d["page"], Json::object());
  EXPECT_FALSE(tool.IsRunning());
  EXPECT_TRUE(testing::DirEmpty(root));
  std::filesystem::remove_all(root);
}

TEST(BrowserToolContract, ArgumentReadings) {
  struct ViewportCase {
    const char* text;
    std::pair<int, int> want;
  };
  for (const ViewportCase& c : std::initializer_list<ViewportCase>{
           {"", {1280, 800}}, {"1024", {1024, 800}}, {"abc", {1280, 800}}, {"1024X768", {1024, 800}}, {"800x600", {800, 600}}})
    EXPECT_EQ(ParseViewport(c.text), c.want) << c.text;

  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", ""},
           {"example.com", "https://example.com"},
           {"http://a", "http://a"},
           {"https://a", "https://a"},
           {"HTTP://a", "https://HTTP://a"},
           {"about:blank", "https://about:blank"}})
    EXPECT_EQ(CompleteURL(in), want) << in;

  for (auto [in, want] : std::initializer_list<std::pair<Json, const char*>>{
           {Json(1000000), "1e+06"},
           {Json(123456), "123456"},
           {Json(0.00001), "1e-05"},
           {Json(0.0001), "0.0001"},
           {Json(1.5), "1.5"},
           {Json(-2), "-2"},
           {Json(1e21), "1e+21"},
           {Json(nullptr), "<nil>"},
           {Json(true), "true"},
           {Json("a b"), "a b"}})
    EXPECT_EQ(FormatConsoleValue(in), want) << in;
}

}  // namespace
}  // namespace kelvanto::tools
