// Intents of shell commands ("system_run") and the helpers that read a command.
#include <span>
#include <vector>

#include <fmt/format.h>

#include "agent/claims.h"
#include "agent/policy_text.h"
#include "agent/tool_intent.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// The limit counts the characters kept, before "..." and the two backquotes, so a described
// command is at most 86 + 3 + 2 = 91 characters long.
constexpr size_t kDescribeChars = 86;
constexpr size_t kCommandQueryChars = 48;
constexpr size_t kSearchTermChars = 42;
constexpr size_t kTokenChars = 48;

// Commands that read a part of a file, named by their last argument.
constexpr std::string_view kFileReadPrefixes[] = {"sed ", "cat ", "head ", "tail ", "nl "};
// The blank in each prefix ends the program name, so "lsof -i" does not match "ls ". A bare "ls"
// does not match either and gets the general text.
constexpr std::string_view kListPrefixes[] = {"ls ", "find "};
constexpr std::string_view kProcessPrefixes[] = {"ps ", "lsof ", "netstat "};

// Intents of commands recognised by their beginning alone, tried after the ones that read the
// command's arguments. "{}" is the described command.
struct PrefixIntent {
  std::string_view begins;
  // The blanks around the text keep it a separate word: "cd api && go test ./..." matches " go
  // test ".
  std::string_view contains;  // also matches when found anywhere ("" for none)
  // May lack "{}", as in the "pwd" row: fmt ignores an argument the template does not use.
  std::string_view intent;
};
// The first matching row wins, even through `contains`: "npm ci && go test ./..." takes the Go
// test row because that row stands above "npm ".
constexpr PrefixIntent kLateIntents[] = {
    {"pwd", "", "确认当前工作目录，避免在错误路径下操作。"},
    {"date", "", "读取系统时间，确认当前日期和时区。"},
    {"go test", " go test ", "执行 {}，运行 Go 测试验证后端改动。"},
    {"go build", " go build ", "执行 {}，编译 Go 代码验证后端可构建。"},
    {"npm ", " npm ", "执行 {}，验证前端代码、类型或构建结果。"},
    {"make ", "", "执行 {}，运行项目打包或自动化任务。"},
};

struct GitIntent {
  std::string_view begins;
  std::string_view intent;
};
constexpr GitIntent kGitIntents[] = {
    {"git status", "执行 {}，检查工作区是否有未提交改动。"},
    {"git diff", "执行 {}，查看代码差异并确认修改范围。"},
    {"git log", "执行 {}，查看提交历史确认当前分支状态。"},
    {"git show", "执行 {}，查看指定提交或文件的内容。"},
    {"git branch", "执行 {}，查看分支信息。"},
};
constexpr std::string_view kGitOtherIntent = "执行 {}，查看 Git 状态或历史，确认代码变更。";

bool startsWithOneOf(std::string_view s, std::span<const std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// The template is a run-time value, so its "{}" are not checked at compile time; more of them than
// arguments throws fmt::format_error. Braces inside the argument itself are copied as they are, so
// a command such as "find . -exec rm {} +" is harmless here.
std::string fillCommandIntent(std::string_view tpl, std::string_view a) { return fmt::format(fmt::runtime(tpl), a); }
std::string fillCommandIntent(std::string_view tpl, std::string_view a, std::string_view b) {
  return fmt::format(fmt::runtime(tpl), a, b);
}

// A field with the straight quote marks around it removed.
std::string_view unquote(std::string_view field) {
  // Strips whole runs of either quote mark from both ends, and leaves marks inside the field. A
  // field of nothing but quote marks becomes empty, which isTerm then rejects.
  const size_t b = field.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {};
  const size_t e = field.find_last_not_of("\"'");
  return field.substr(b, e - b + 1);
}

bool isTerm(std::string_view field) { return !field.empty() && !field.starts_with('-'); }

std::string curlIntent(std::string_view command) {
  const std::string address = firstURLFromCommand(command);
  if (address.empty()) return "通过命令行请求网页，获取浏览器难以读取的信息。";
  const std::string query = searchQueryFromURL(address);
  if (!query.empty()) {
    return fillCommandIntent("通过命令行搜索“{}”，在浏览器不可用时获取公开结果。", truncateForIntent(query, kCommandQueryChars));
  }
  return fillCommandIntent("通过命令行读取 {}，提取网页内容。", describeURL(address));
}

}  // namespace

// The checks run from special to general and the first match returns. The lower-cased copy serves
// only for matching; arguments are read from `cmd`, so file names and search terms keep their
// case.
std::string systemRunToolIntent(std::string_view command) {
  const std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return "执行命令行操作，获取完成任务所需的信息。";
  const std::string lower = base::ToLower(cmd);
  const std::string desc = describeCommand(cmd);
  // "curl " counts anywhere, so "cd /tmp && curl localhost" is a web request too. The second test
  // catches a bare "curl", whose trailing blank is gone after trimming.
  if (lower.find("curl ") != std::string::npos || lower.starts_with("curl")) return curlIntent(cmd);
  // Must stay ahead of the "rg " test, which also matches: there "rg --files src" would be
  // reported as a search for "src".
  if (lower.starts_with("rg --files")) return fillCommandIntent("执行 {}，查看工作区文件结构。", desc);
  if (lower.starts_with("rg ")) {
    const std::string term = firstSearchTerm(cmd);
    if (term.empty()) return fillCommandIntent("执行 {}，在本地文件中搜索相关内容。", desc);
    return fillCommandIntent("执行 {}，在本地文件中搜索“{}”。", desc, truncateForIntent(term, kSearchTermChars));
  }
  if (lower.starts_with("git ")) return gitCommandIntent(lower, desc);
  if (startsWithOneOf(lower, kFileReadPrefixes)) {
    const std::string token = lastCommandToken(cmd);
    if (token.empty()) return fillCommandIntent("执行 {}，读取本地文件内容。", desc);
    return fillCommandIntent("执行 {}，读取 {} 的相关片段。", desc, truncateForIntent(token, kTokenChars));
  }
  if (startsWithOneOf(lower, kListPrefixes)) return fillCommandIntent("执行 {}，查看工作区文件结构。", desc);
  if (startsWithOneOf(lower, kProcessPrefixes)) return fillCommandIntent("执行 {}，检查本机进程或端口状态。", desc);
  for (const PrefixIntent& row : kLateIntents) {
    if (lower.starts_with(row.begins) ||
        (!row.contains.empty() && lower.find(row.contains) != std::string::npos)) {
      return fillCommandIntent(row.intent, desc);
    }
  }
  return fillCommandIntent("执行 {}，获取完成任务所需的信息。", desc);
}

std::string gitCommandIntent(std::string_view lower, std::string_view desc) {
  for (const GitIntent& row : kGitIntents) {
    if (lower.starts_with(row.begins)) return fillCommandIntent(row.intent, desc);
  }
  return fillCommandIntent(kGitOtherIntent, desc);
}

// White space is collapsed before shortening, so runs of blanks and line breaks do not use up the
// 86 characters.
std::string describeCommand(std::string_view command) {
  return "`" + truncateForIntent(compactWhitespace(command), kDescribeChars) + "`";
}

std::string firstURLFromCommand(std::string_view command) { return FirstCommandURL(command).value_or(""); }

std::string firstSearchTerm(std::string_view command) {
  const std::vector<std::string_view> fields = splitFields(command);
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string_view f = unquote(fields[i]);
    if (isTerm(f)) return std::string(f);
  }
  return "";
}

std::string lastCommandToken(std::string_view command) {
  const std::vector<std::string_view> fields = splitFields(command);
  // `i` is one past the field looked at, so the unsigned counter cannot wrap below zero, and
  // stopping at 1 leaves out field 0, the program name.
  for (size_t i = fields.size(); i > 1; --i) {
    const std::string_view f = unquote(fields[i - 1]);
    if (isTerm(f)) return std::string(f);
  }
  return "";
}

std::string compactWhitespace(std::string_view text) { return collapseWhitespace(text); }

}  // namespace kelvanto::agent
