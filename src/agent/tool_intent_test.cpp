/*
 * Pins the exact wording of tool intents and the helpers that shorten their parts. Most tests are
 * tables of calls run through buildToolIntent, so they cover the choice of builder, the reading of
 * arguments and the filled template together. The command, address and truncation helpers are also
 * called directly, where edge cases are easier to see than inside a sentence. Expected sentences
 * are spelled out in full, so changing a template or a length limit means changing the matching
 * rows here.
 */
#include "agent/tool_intent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelvanto::agent {
namespace {

std::string chars(size_t n, std::string_view one = "a") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += one;
  return out;
}

// One call and its whole expected sentence; `args` may be a JSON null, which stands for a call
// without arguments.
struct IntentCase {
  std::string tool;
  Json args;
  std::string want;
};

// EXPECT_EQ does not stop at a failure, so one run reports every wrong row. The tool name and
// arguments are printed because all rows fail at the same source line.
void expectIntents(const std::vector<IntentCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(buildToolIntent(c.tool, c.args), c.want) << c.tool << " " << c.args.dump();
  }
}

// The rows also fix how odd arguments are read. A path of the wrong type (7) or a blank one gives
// the text without a path, and a blank "symbol" falls back to "query". "dryRun" must be a real
// boolean: the text "true" still gives the wording for applying a patch. An empty "commands" list
// counts as no list, and the "type" of a memory write is matched trimmed and without regard to
// case.
TEST(ToolIntentTest, FixedAndArgumentRows) {
  // Four characters over the limit of 56, so the expected text keeps "src/" and 52 of the 56 "p"
  // before "...".
  const std::string path60 = "src/" + chars(56, "p");  // 60 characters
  expectIntents({
      {"cron", Json::object(), "配置定时任务，让后续检查或提醒自动执行。"},
      {"repo_status", Json(nullptr), "检查代码仓库状态，确认分支、改动和未跟踪文件。"},
      {"repo_task_classify", Json::object(), "判断任务意图、复杂度、风险和验证要求，选择合适执行策略。"},
      {"repo_read", Json{{"path", " src/main.go "}}, "读取代码仓库中的 src/main.go。"},
      {"repo_read", Json::object(), "读取代码仓库文件，获取实现细节。"},
      {"repo_read", Json{{"path", 7}}, "读取代码仓库文件，获取实现细节。"},  // not a text
      {"repo_write", Json{{"path", path60}}, "写入代码仓库中的 " + path60.substr(0, 56) + "...。"},
      {"repo_lsp_diagnostics", Json{{"path", "web/"}}, "运行 web/ 的 LSP 风格诊断。"},
      {"artifact_write", Json{{"path", "  "}}, "写入生成文件，确保 UTF-8 内容直接落盘。"},
      {"repo_definition", Json{{"symbol", "ParseConfig"}}, "定位符号“ParseConfig”的定义。"},
      {"repo_references", Json{{"symbol", " "}, {"query", "Run"}}, "查找符号“Run”的引用。"},
      {"repo_lsp_references", Json::object(), "使用 LSP 风格入口查找符号引用。"},
      {"repo_definition", Json{{"symbol", chars(50, "s")}}, "定位符号“" + chars(48, "s") + "...”的定义。"},
      {"repo_patch", Json{{"dryRun", true}}, "校验代码补丁是否能安全应用到仓库。"},
      {"repo_patch", Json{{"dryRun", "true"}}, "应用代码补丁，更新仓库中的相关文件。"},
      {"repo_verify", Json{{"commands", Json::array({"go test ./..."})}}, "运行指定验证命令，确认代码改动是否通过。"},
      {"repo_verify", Json{{"commands", Json::array()}}, "自动探测并运行项目验证命令，确认代码改动是否通过。"},
      {"memory_write", Json{{"type", " Daily "}}, "记录本轮值得后续参考的信息到当天记忆。"},
      {"memory_write", Json{{"type", "curated"}}, "更新长期记忆，保存用户偏好或稳定事实。"},
      {"memory_write", Json::object(), "保存本轮值得后续参考的信息。"},
      {"workspace_read", Json{{"file", " USER.md "}}, "读取工作区的 USER.md 文件，确认当前上下文。"},
      {"workspace_write", Json::object(), "更新工作区文件，保存本轮修改。"},
      {"literature_search", Json::object(), "调用 literature_search，获取完成当前任务所需的信息。"},
      {"", Json::object(), "调用工具，获取完成当前任务所需的信息。"},
  });
}

// The limit for a search pattern depends on whether a path is shown too: 45 "x" are cut to 42
// beside a path but stay whole without one. For a process the name wins over the command, and a
// command shown in its place has its white space collapsed.
TEST(ToolIntentTest, RepoSearchGlobSymbolsAndProcessStart) {
  expectIntents({
      {"repo_glob", Json::object(), "按文件模式搜索代码仓库，定位候选文件。"},
      {"repo_glob", Json{{"pattern", "*.go"}, {"path", "internal"}}, "在代码仓库的 internal 中搜索匹配 *.go 的文件。"},
      {"repo_glob", Json{{"pattern", "*.go"}}, "在代码仓库中搜索匹配 *.go 的文件。"},
      {"repo_symbols", Json::object(), "扫描代码仓库符号索引，定位可修改的函数、类型或组件。"},
      {"repo_symbols", Json{{"path", "pkg"}}, "扫描 pkg 下的代码符号，定位相关实现。"},
      {"repo_symbols", Json{{"path", "pkg"}, {"query", "Run"}}, "在 pkg 中搜索符号“Run”。"},
      {"repo_symbols", Json{{"query", "Run"}}, "在代码仓库中搜索符号“Run”。"},
      {"repo_search", Json::object(), "搜索代码仓库，定位相关实现。"},
      {"repo_search", Json{{"pattern", chars(45, "x")}, {"path", chars(45, "d")}},
       "在代码仓库的 " + chars(42, "d") + "... 中搜索“" + chars(42, "x") + "...”。"},
      {"repo_search", Json{{"pattern", chars(45, "x")}}, "在代码仓库中搜索“" + chars(45, "x") + "”。"},
      {"process_start", Json{{"name", "dev-server"}, {"command", "npm run dev"}}, "启动后台进程 dev-server，运行长驻服务或监听任务。"},
      {"process_start", Json{{"command", "npm   run dev"}}, "启动后台进程 `npm run dev`，避免长驻命令阻塞对话。"},
      {"process_start", Json::object(), "启动后台进程，运行长驻服务或监听任务。"},
  });
}

// The action is trimmed and lower-cased before it is matched, so " LIST " works as "list". An
// unknown action gives the same general text as a missing one.
TEST(ToolIntentTest, Schedule) {
  expectIntents({
      {"schedule", Json{{"action", " LIST "}}, "查询我的日程列表，获取指定日期范围内的安排。"},
      {"schedule", Json{{"action", "shared_list"}}, "查询分享给我的日程列表。"},
      {"schedule", Json{{"action", "start_reminder_job"}}, "启动本地日程提醒轮询任务，定时检查待提醒事项。"},
      {"schedule", Json{{"action", "archive"}}, "执行日程管理操作（创建、查询、更新、提醒）。"},
      {"schedule", Json::object(), "执行日程管理操作（创建、查询、更新、提醒）。"},
  });
}

// For a page to open, a search query in the address comes first, then the short address, then a
// fixed text when there is no address. A blank selector counts as none, as the "get_text" row with
// " " shows.
TEST(ToolIntentTest, Browser) {
  expectIntents({
      {"browser", Json{{"action", "NAVIGATE"}}, "打开新页面，继续获取目标信息。"},
      {"browser", Json{{"action", "navigate"}, {"url", "https://www.google.com/search?q=kelvanto+release&hl=en"}},
       "打开搜索结果页，检索“kelvanto release”的公开信息。"},
      {"browser", Json{{"action", "new_tab"}, {"url", "https://www.baidu.com/s?wd=北京 天气"}},
       "打开搜索结果页，检索“北京 天气”的公开信息。"},
      {"browser", Json{{"action", "navigate"}, {"url", "https://WWW.Example.com/docs/api/v2/index.html"}},
       "打开 example.com/docs/api，核实页面信息。"},
      {"browser", Json{{"action", "extract"}, {"selector", "#main"}}, "按页面选择器提取精确内容。"},
      {"browser", Json{{"action", "extract"}}, "从当前页面提取目标内容。"},
      {"browser", Json{{"action", "get_text"}, {"selector", " "}}, "读取当前页面正文，提取关键内容。"},
      {"browser", Json{{"action", "get_text"}, {"selector", "article"}}, "读取指定页面区域的文本，提取关键内容。"},
      {"browser", Json{{"action", "double_click"}}, "点击页面元素，进入下一步信息或操作入口。"},
      {"browser", Json{{"action", "diagnostics"}}, "检查浏览器日志和网络请求，定位页面异常。"},
      {"browser", Json{{"action", "hover"}}, "使用浏览器获取网页信息。"},
  });
}

// Goes through buildToolIntent rather than systemRunToolIntent, so the reading of the "command"
// argument is covered as well. Several rows guard the order of the checks: "rg --files src" must
// not become a search for "src", and "cd api && go test ./..." is recognised although it begins
// with "cd".
TEST(ToolIntentTest, SystemRunCommands) {
  struct Case {
    std::string command;
    std::string want;
  };
  // Matching ignores case but the shown command keeps it, as in "GIT DIFF HEAD~1". In the
  // docs.example.com row the final dot goes as punctuation and the third path segment is dropped,
  // leaving "docs.example.com/guide/install".
  const std::vector<Case> cases = {
      {"  ", "执行命令行操作，获取完成任务所需的信息。"},
      {"git status --short", "执行 `git status --short`，检查工作区是否有未提交改动。"},
      {"GIT DIFF HEAD~1", "执行 `GIT DIFF HEAD~1`，查看代码差异并确认修改范围。"},
      {"git log --oneline -5", "执行 `git log --oneline -5`，查看提交历史确认当前分支状态。"},
      {"git show abc123", "执行 `git show abc123`，查看指定提交或文件的内容。"},
      {"git branch -a", "执行 `git branch -a`，查看分支信息。"},
      {"git stash list", "执行 `git stash list`，查看 Git 状态或历史，确认代码变更。"},
      {"curl -s 'https://www.bing.com/search?q=rust+async&form=QBLH'",
       "通过命令行搜索“rust async”，在浏览器不可用时获取公开结果。"},
      {"curl -sL https://docs.example.com/guide/install/linux.", "通过命令行读取 docs.example.com/guide/install，提取网页内容。"},
      {"cd /tmp && curl localhost", "通过命令行请求网页，获取浏览器难以读取的信息。"},
      {"rg --files src", "执行 `rg --files src`，查看工作区文件结构。"},
      {"rg -n \"ParseConfig\" src/", "执行 `rg -n \"ParseConfig\" src/`，在本地文件中搜索“ParseConfig”。"},
      {"rg -n -i", "执行 `rg -n -i`，在本地文件中搜索相关内容。"},
      {"cat -n a.txt b.txt", "执行 `cat -n a.txt b.txt`，读取 b.txt 的相关片段。"},
      {"sed -n '1,20p' main.go", "执行 `sed -n '1,20p' main.go`，读取 main.go 的相关片段。"},
      {"tail -f", "执行 `tail -f`，读取本地文件内容。"},
      {"ls -la", "执行 `ls -la`，查看工作区文件结构。"},
      {"find . -name '*.go'", "执行 `find . -name '*.go'`，查看工作区文件结构。"},
      {"lsof -i :8080", "执行 `lsof -i :8080`，检查本机进程或端口状态。"},
      {"pwd", "确认当前工作目录，避免在错误路径下操作。"},
      {"date +%Y", "读取系统时间，确认当前日期和时区。"},
      {"cd api && go test ./...", "执行 `cd api && go test ./...`，运行 Go 测试验证后端改动。"},
      {"go build ./cmd/app", "执行 `go build ./cmd/app`，编译 Go 代码验证后端可构建。"},
      {"npm run build", "执行 `npm run build`，验证前端代码、类型或构建结果。"},
      {"make release", "执行 `make release`，运行项目打包或自动化任务。"},
      {"python3\tscript.py\n--flag", "执行 `python3 script.py --flag`，获取完成任务所需的信息。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildToolIntent("system_run", Json{{"command", c.command}}), c.want) << c.command;
  }
  // 5 + 100 = 105 characters, so the first 86 remain: "echo " and 81 "x". The backquotes go around
  // the result after the cut.
  const std::string long_command = "echo " + chars(100, "x");
  EXPECT_EQ(describeCommand(long_command), "`" + long_command.substr(0, 86) + "...`");
}

TEST(ToolIntentTest, CommandFields) {
  EXPECT_EQ(firstSearchTerm("rg -n 'needle' src"), "needle");
  EXPECT_EQ(firstSearchTerm("rg \"\" -i term"), "term");  // an empty quoted field is skipped
  EXPECT_EQ(firstSearchTerm("rg"), "");
  EXPECT_EQ(lastCommandToken("cat -n a.txt b.txt"), "b.txt");
  // Only a leading "-" marks an option, so the value after "-n" counts as a token.
  EXPECT_EQ(lastCommandToken("head -n 5"), "5");
  EXPECT_EQ(lastCommandToken("cat"), "");  // never the program itself
  // The full-width semicolon takes several bytes in UTF-8 and must be removed as a whole, while
  // the query "?y=1" stays.
  EXPECT_EQ(firstURLFromCommand("curl https://a.example/x?y=1；"), "https://a.example/x?y=1");
  EXPECT_EQ(compactWhitespace("  a \t b\n"), "a b");
}

// Each address goes through both functions, so a row also shows that an address without a search
// query still gets a short form, and the reverse.
TEST(ToolIntentTest, Addresses) {
  struct Case {
    std::string address;
    std::string query;
    std::string short_form;
  };
  // Of two "q" values the first counts. "+%20" decodes to two blanks, so "wd" is passed over for
  // "query". A port stays in the short form, and a non-ASCII host is shown decoded while its path
  // stays percent-encoded. The long text has no host and is cut after 48 characters, right behind
  // "goes".
  const std::vector<Case> cases = {
      {"https://www.google.com/search?q=%E5%8C%97%E4%BA%AC&q=second", "北京", "google.com/search"},
      {"https://www.baidu.com/s?wd=+%20&query=fallback", "fallback", "baidu.com/s"},  // blank "wd" skipped
      {"https://so.example/?keyword=k", "k", "so.example"},
      {"https://Example.COM:8443/a/b/c", "", "example.com:8443/a/b"},
      {"https://example.com//", "", "example.com"},
      {"https://例子.cn/路径/x", "", "例子.cn/%E8%B7%AF%E5%BE%84/x"},
      {"example.com/a/b", "", "example.com/a/b"},  // no scheme: no host, shown as written
      {"not a url at all but quite a long text that goes on and on", "",
       "not a url at all but quite a long text that goes..."},
      {"https://bad\x01host/?q=x", "", "https://bad\x01host/?q=x"},  // control characters do not parse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchQueryFromURL(c.address), c.query) << c.address;
    EXPECT_EQ(describeURL(c.address), c.short_form) << c.address;
  }
}

TEST(ToolIntentTest, TruncateForIntentCountsCharacters) {
  // Trimming comes before counting: 7 characters become 3, which just fits, so no "..." is added.
  EXPECT_EQ(truncateForIntent("  abc  ", 3), "abc");
  EXPECT_EQ(truncateForIntent("abcd", 3), "abc...");
  // The limit is in characters, not bytes: each of these takes three bytes in UTF-8, and a cut by
  // bytes could split one.
  EXPECT_EQ(truncateForIntent("中文字符", 2), "中文...");
  EXPECT_EQ(truncateForIntent("abcd", 0), "abcd");
}

}  // namespace
}  // namespace kelvanto::agent
