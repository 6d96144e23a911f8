/*
 * Builds a one-sentence Chinese description of a tool call from the tool's name and its JSON
 * arguments. buildToolIntent looks the name up in four tables: fixed sentences, templates that
 * take a path, templates that take a symbol, and builder functions for tools that need more logic.
 * An unknown name gets a general sentence. The builders treat an empty string argument as absent,
 * and several shorten argument text through truncateForIntent before filling it in.
 */
#include "agent/tool_intent.h"

#include <fmt/format.h>

#include "agent/evidence.h"
#include "agent/policy_text.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Tools whose intent never depends on the arguments.
struct FixedIntent {
  // Matched exactly, including case, unlike the action arguments, which are lowercased first.
  std::string_view tool;
  std::string_view intent;
};
constexpr FixedIntent kFixedIntents[] = {
    {"cron", "配置定时任务，让后续检查或提醒自动执行。"},
    {"repo_pr", "准备代码提交或 PR 交付信息。"},
    {"skill_list", "查看可用技能，判断是否有更合适的专项能力。"},
    {"repo_stats", "扫描代码仓库概况，识别语言、构建入口、测试入口和 Git 状态。"},
    {"repo_status", "检查代码仓库状态，确认分支、改动和未跟踪文件。"},
    {"skill_create", "创建新技能，把可复用流程沉淀下来。"},
    {"skill_remove", "移除不再需要的技能，保持工作区配置干净。"},
    {"process_logs", "读取后台进程日志尾部，定位服务启动或运行状态。"},
    {"process_stop", "停止后台进程，释放端口或结束不再需要的长驻任务。"},
    {"skill_install", "安装所需技能，补齐完成任务需要的能力。"},
    {"system_notify", "发送系统通知，把当前进展或结果提醒给用户。"},
    {"process_status", "检查受管进程或端口状态，确认后台服务是否正常运行。"},
    {"bootstrap_complete", "标记启动流程完成，进入正常工作状态。"},
    {"repo_task_classify", "判断任务意图、复杂度、风险和验证要求，选择合适执行策略。"},
};

// Tools whose intent names the argument "path" when there is one.
struct PathIntent {
  std::string_view tool;
  // A format string with exactly one "{}". It is parsed at run time, so a second placeholder would
  // compile and then throw when the sentence is built.
  std::string_view with_path;
  // Returned as it stands when the path is empty, so it must not hold a placeholder.
  std::string_view plain;
};
constexpr PathIntent kPathIntents[] = {
    {"repo_read", "读取代码仓库中的 {}。", "读取代码仓库文件，获取实现细节。"},
    {"repo_tree", "查看代码仓库中 {} 的目录结构。", "查看代码仓库目录结构，定位相关文件。"},
    {"repo_diff", "查看代码仓库中 {} 的差异。", "查看代码仓库差异，确认实际修改范围。"},
    {"repo_write", "写入代码仓库中的 {}。", "写入代码仓库文件，创建或更新实现。"},
    {"repo_outline", "读取 {} 的结构摘要，避免全量读取大文件。", "读取文件结构摘要，定位函数、类型和组件块。"},
    {"repo_replace", "精确替换代码仓库中 {} 的内容。", "精确替换代码仓库文件内容。"},
    {"repo_ast_edit", "对 {} 执行结构化代码编辑。", "执行结构化代码编辑，减少手工补丁风险。"},
    {"artifact_write", "写入生成文件 {}。", "写入生成文件，确保 UTF-8 内容直接落盘。"},
    {"repo_diagnostics", "运行 {} 相关诊断命令。", "运行代码仓库诊断命令，检查当前项目是否存在编译或构建问题。"},
    {"repo_lsp_diagnostics", "运行 {} 的 LSP 风格诊断。", "运行 LSP 风格诊断，检查代码问题。"},
};

// Tools whose intent names the argument "symbol" (else "query") when there is one.
struct SymbolIntent {
  std::string_view tool;
  // Holds one "{}" under the same rule as the path templates.
  std::string_view with_symbol;
  std::string_view plain;
};
constexpr SymbolIntent kSymbolIntents[] = {
    {"repo_definition", "定位符号“{}”的定义。", "定位符号定义，确认需要修改的实现入口。"},
    {"repo_references", "查找符号“{}”的引用。", "查找符号引用，评估改动影响范围。"},
    {"repo_lsp_definition", "使用 LSP 风格入口定位“{}”的定义。", "使用 LSP 风格入口定位符号定义。"},
    {"repo_lsp_references", "使用 LSP 风格入口查找“{}”的引用。", "使用 LSP 风格入口查找符号引用。"},
};

// Tools with a builder of their own.
struct BuiltIntent {
  std::string_view tool;
  // A plain function pointer, so a builder gets the arguments and nothing else. One with another
  // signature needs an adapter such as systemRunArgsIntent.
  std::string (*build)(const Json& args);
};
// Declared here because the table below takes their addresses before they are defined.
std::string repoPatchToolIntent(const Json& args);
std::string repoVerifyToolIntent(const Json& args);
std::string systemRunArgsIntent(const Json& args);
constexpr BuiltIntent kBuiltIntents[] = {
    {"browser", browserToolIntent},
    {"schedule", scheduleToolIntent},
    {"repo_glob", repoGlobToolIntent},
    {"system_run", systemRunArgsIntent},
    {"repo_patch", repoPatchToolIntent},
    {"repo_search", repoSearchToolIntent},
    {"repo_verify", repoVerifyToolIntent},
    {"memory_write", memoryWriteToolIntent},
    {"repo_symbols", repoSymbolsToolIntent},
    {"process_start", processStartToolIntent},
    {"workspace_read", workspaceReadToolIntent},
    {"workspace_write", workspaceWriteToolIntent},
};

struct ActionIntent {
  // Must be lowercase, since the callers lowercase the action before looking it up.
  std::string_view action;
  std::string_view intent;
};
constexpr ActionIntent kScheduleIntents[] = {
    {"get", "读取指定日程详情，核对时间和备注信息。"},
    {"list", "查询我的日程列表，获取指定日期范围内的安排。"},
    {"share", "将日程分享给指定用户并设置访问权限。"},
    {"unshare", "取消日程分享，回收指定用户访问权限。"},
    {"shared_list", "查询分享给我的日程列表。"},
    {"create", "创建新的日程事项，写入标题、时间和提醒设置。"},
    {"update", "更新现有日程内容，调整时间或提醒配置。"},
    {"delete", "删除指定日程，清理不再需要的安排。"},
    {"complete", "将日程标记为已完成，更新任务状态。"},
    {"reopen", "将日程重新打开为待办状态。"},
    {"reminders", "拉取待提醒日程列表，准备触发提醒。"},
    {"start_reminder_job", "启动本地日程提醒轮询任务，定时检查待提醒事项。"},
    {"stop_reminder_job", "停止本地日程提醒轮询任务。"},
};
// Also used when the action is missing, because an empty string matches no row.
constexpr std::string_view kScheduleOtherIntent = "执行日程管理操作（创建、查询、更新、提醒）。";

// Browser actions with a fixed intent; "navigate", "new_tab", "extract" and "get_text" are
// decided in browserToolIntent.
constexpr ActionIntent kBrowserIntents[] = {
    {"type", "在页面输入内容，完成搜索或表单操作。"},
    {"wait", "等待页面元素加载，确认页面可继续操作。"},
    {"click", "点击页面元素，进入下一步信息或操作入口。"},
    {"right_click", "点击页面元素，进入下一步信息或操作入口。"},
    {"double_click", "点击页面元素，进入下一步信息或操作入口。"},
    {"close", "关闭浏览器，结束当前网页操作。"},
    {"scroll", "滚动页面，查看更多可用内容。"},
    {"snapshot", "读取当前页面的结构和可见文本，提取可用信息。"},
    {"evaluate", "执行页面脚本，读取页面状态或结构化数据。"},
    {"get_links", "提取页面链接，寻找后续可核实来源。"},
    {"press_key", "发送键盘操作，推进当前页面流程。"},
    {"screenshot", "截图记录当前页面状态，便于核对视觉信息。"},
    {"diagnostics", "检查浏览器日志和网络请求，定位页面异常。"},
};
constexpr std::string_view kBrowserOtherIntent = "使用浏览器获取网页信息。";

// Used by the path templates; "repo_search" has its own limit for paths.
constexpr size_t kPathChars = 56;
// Also the limit for a "repo_search" pattern when no path shares the sentence with it.
constexpr size_t kSymbolChars = 48;
constexpr size_t kSearchPatternChars = 42;  // "repo_search" with a path
constexpr size_t kProcessNameChars = 40;
constexpr size_t kQueryChars = 48;

// Callers name Row explicitly, because it cannot be deduced from a plain array passed as a span.
// The returned pointer leads into a constant table and so stays valid.
template <class Row>
const Row* findRow(std::span<const Row> rows, std::string_view key) {
  for (const Row& row : rows) {
    if (row.tool == key) return &row;
  }
  return nullptr;
}

std::string_view findAction(std::span<const ActionIntent> rows, std::string_view action,
                            std::string_view other) {
  for (const ActionIntent& row : rows) {
    if (row.action == action) return row.intent;
  }
  return other;
}

// fmt::runtime is needed because the template comes from a table or a parameter, not a literal at
// the call to format. Argument text goes in as a value, so braces inside a path are not read as
// placeholders.
std::string fill(std::string_view tpl, std::string_view a) { return fmt::format(fmt::runtime(tpl), a); }
std::string fill(std::string_view tpl, std::string_view a, std::string_view b) {
  return fmt::format(fmt::runtime(tpl), a, b);
}

std::string lowerArg(const Json& args, std::string_view key) { return base::ToLower(stringParam(args, key)); }

std::string repoPatchToolIntent(const Json& args) {
  const Json* dry = base::ExactMember(args, "dryRun");
  // Only a JSON true counts as a dry run. The string "true", the number 1 or a missing member
  // gives the sentence for applying the patch.
  if (dry != nullptr && dry->is_boolean() && dry->get<bool>()) return "校验代码补丁是否能安全应用到仓库。";
  return "应用代码补丁，更新仓库中的相关文件。";
}

std::string repoVerifyToolIntent(const Json& args) {
  const Json* commands = base::ExactMember(args, "commands");
  // An empty array, or a value that is no array, counts as no commands and gives the sentence
  // about automatic detection.
  if (commands != nullptr && commands->is_array() && !commands->empty()) {
    return "运行指定验证命令，确认代码改动是否通过。";
  }
  return "自动探测并运行项目验证命令，确认代码改动是否通过。";
}

std::string systemRunArgsIntent(const Json& args) { return systemRunToolIntent(stringParam(args, "command")); }

}  // namespace

// No tool name stands in two tables, so the order of the lookups does not affect the result. A
// name added to a second table would be answered by the earlier one.
std::string buildToolIntent(std::string_view tool_name, const Json& args) {
  if (const auto* row = findRow<FixedIntent>(kFixedIntents, tool_name)) return std::string(row->intent);
  if (const auto* row = findRow<PathIntent>(kPathIntents, tool_name)) {
    // The plain sentence goes first and the template second. Both are string views, so swapping
    // them would compile and show a raw "{}" whenever the path is empty.
    return repoPathToolIntent(args, row->plain, row->with_path);
  }
  if (const auto* row = findRow<SymbolIntent>(kSymbolIntents, tool_name)) {
    return repoSymbolToolIntent(args, row->plain, row->with_symbol);
  }
  if (const auto* row = findRow<BuiltIntent>(kBuiltIntents, tool_name)) return row->build(args);
  // Handled apart because the sentence below would otherwise have a gap where the name belongs.
  if (tool_name.empty()) return "调用工具，获取完成当前任务所需的信息。";
  return fill("调用 {}，获取完成当前任务所需的信息。", tool_name);
}

std::string browserToolIntent(const Json& args) {
  const std::string action = lowerArg(args, "action");
  if (action == "navigate" || action == "new_tab") {
    const std::string url = stringParam(args, "url");
    // The search query is tried first, so a results page is described by what is searched for and
    // not by its address. The empty-URL check comes second and covers a new tab opened without a
    // target.
    const std::string query = searchQueryFromURL(url);
    if (!query.empty()) return fill("打开搜索结果页，检索“{}”的公开信息。", truncateForIntent(query, kQueryChars));
    if (url.empty()) return "打开新页面，继续获取目标信息。";
    return fill("打开 {}，核实页面信息。", describeURL(url));
  }
  // Only the two actions below depend on the selector; the others take their sentence from the
  // table whether or not one is given.
  const bool has_selector = !stringParam(args, "selector").empty();
  if (action == "extract") return has_selector ? "按页面选择器提取精确内容。" : "从当前页面提取目标内容。";
  if (action == "get_text") {
    return has_selector ? "读取指定页面区域的文本，提取关键内容。" : "读取当前页面正文，提取关键内容。";
  }
  return std::string(findAction(kBrowserIntents, action, kBrowserOtherIntent));
}

std::string scheduleToolIntent(const Json& args) {
  return std::string(findAction(kScheduleIntents, lowerArg(args, "action"), kScheduleOtherIntent));
}

std::string memoryWriteToolIntent(const Json& args) {
  const std::string type = lowerArg(args, "type");
  if (type == "daily") return "记录本轮值得后续参考的信息到当天记忆。";
  if (type == "curated") return "更新长期记忆，保存用户偏好或稳定事实。";
  // Covers a missing type as well as one that is neither "daily" nor "curated".
  return "保存本轮值得后续参考的信息。";
}

std::string workspaceReadToolIntent(const Json& args) {
  const std::string file = stringParam(args, "file");
  if (file.empty()) return "读取工作区文件，确认当前上下文。";
  return fill("读取工作区的 {} 文件，确认当前上下文。", file);
}

std::string workspaceWriteToolIntent(const Json& args) {
  const std::string file = stringParam(args, "file");
  if (file.empty()) return "更新工作区文件，保存本轮修改。";
  return fill("更新工作区的 {} 文件，保存本轮修改。", file);
}

std::string repoGlobToolIntent(const Json& args) {
  const std::string pattern = stringParam(args, "pattern");
  const std::string path = stringParam(args, "path");
  // Checked before the path, so a path without a pattern still gives the general sentence.
  if (pattern.empty()) return "按文件模式搜索代码仓库，定位候选文件。";
  // The path fills the first placeholder and the pattern the second, as the sentence names the
  // place first.
  if (!path.empty()) return fill("在代码仓库的 {} 中搜索匹配 {} 的文件。", path, pattern);
  return fill("在代码仓库中搜索匹配 {} 的文件。", pattern);
}

std::string repoSymbolsToolIntent(const Json& args) {
  const std::string query = stringParam(args, "query");
  const std::string path = stringParam(args, "path");
  // Four cases: neither argument gives the general scan, a path alone a scan below it, both a
  // search within the path, and a query alone a search of the whole repository.
  if (query.empty() && path.empty()) return "扫描代码仓库符号索引，定位可修改的函数、类型或组件。";
  if (query.empty()) return fill("扫描 {} 下的代码符号，定位相关实现。", path);
  if (!path.empty()) return fill("在 {} 中搜索符号“{}”。", path, query);
  return fill("在代码仓库中搜索符号“{}”。", query);
}

std::string repoSearchToolIntent(const Json& args) {
  const std::string pattern = stringParam(args, "pattern");
  const std::string path = stringParam(args, "path");
  if (pattern.empty()) return "搜索代码仓库，定位相关实现。";
  if (!path.empty()) {
    // Path and pattern are each cut to 42 because they share one sentence; a pattern on its own
    // may take 48.
    return fill("在代码仓库的 {} 中搜索“{}”。", truncateForIntent(path, kSearchPatternChars),
                truncateForIntent(pattern, kSearchPatternChars));
  }
  return fill("在代码仓库中搜索“{}”。", truncateForIntent(pattern, kSymbolChars));
}

std::string processStartToolIntent(const Json& args) {
  const std::string name = stringParam(args, "name");
  const std::string command = stringParam(args, "command");
  // A name wins over the command, so the command is described only when no name was given.
  if (!name.empty()) return fill("启动后台进程 {}，运行长驻服务或监听任务。", truncateForIntent(name, kProcessNameChars));
  if (command.empty()) return "启动后台进程，运行长驻服务或监听任务。";
  return fill("启动后台进程 {}，避免长驻命令阻塞对话。", describeCommand(command));
}

std::string repoPathToolIntent(const Json& args, std::string_view plain, std::string_view with_path) {
  const std::string path = stringParam(args, "path");
  if (path.empty()) return std::string(plain);
  return fill(with_path, truncateForIntent(path, kPathChars));
}

std::string repoSymbolToolIntent(const Json& args, std::string_view plain, std::string_view with_symbol) {
  // "symbol" comes first and "query" steps in when it is empty, so a call that carries both is
  // described by its symbol.
  const std::string symbol = firstNonEmptyString({stringParam(args, "symbol"), stringParam(args, "query")});
  if (symbol.empty()) return std::string(plain);
  return fill(with_symbol, truncateForIntent(symbol, kSymbolChars));
}

std::string truncateForIntent(std::string_view text, size_t max_chars) {
  // Trimmed before it is cut, so spaces around the text do not use up the limit.
  return truncateWithEllipsis(base::TrimSpace(text), max_chars);
}

}  // namespace kelvanto::agent
