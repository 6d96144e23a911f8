// The built-in tool table. Each slot keeps its place whether its tool exists yet or not:
// registration order decides which tool wins a name clash, so a tool added later must land
// exactly where it belongs.
#include "app/app_agent.h"

namespace kelvanto::app {

namespace {

// A slot whose tool is not built yet.
BuiltinTool Pending(std::string_view name) { return BuiltinTool{name, nullptr}; }

std::vector<BuiltinTool> MakeTable() {
  return {
      // Commands and background processes: "system_run" and "process_start" take
      // deps.security_level and deps.security_level_func; the process tools share the
      // App's process registry.
      Pending("system_run"),
      Pending("process_start"),
      Pending("process_status"),
      Pending("process_stop"),
      Pending("process_logs"),
      Pending("system_notify"),
      // Requests through the signed-in cloud, with the reminder job's start and stop hooks.
      Pending("schedule"),
      // Repository tools.
      Pending("repo_status"),
      Pending("repo_tree"),
      Pending("repo_glob"),
      Pending("repo_stats"),
      Pending("repo_outline"),
      Pending("repo_symbols"),
      Pending("repo_diagnostics"),
      Pending("repo_definition"),
      Pending("repo_references"),
      Pending("repo_lsp_diagnostics"),
      Pending("repo_lsp_definition"),
      Pending("repo_lsp_references"),
      Pending("repo_read"),
      Pending("repo_write"),
      Pending("repo_replace"),
      Pending("repo_ast_edit"),
      Pending("repo_search"),
      Pending("repo_diff"),
      Pending("repo_patch"),
      Pending("repo_pr"),
      Pending("repo_task_classify"),
      Pending("repo_verify"),  // takes the security level
      // A new cron manager is made, kept by the App and started before this tool is made.
      Pending("cron"),
      Pending("bootstrap_complete"),
      Pending("memory_write"),
      Pending("artifact_set_output_dir"),
      Pending("artifact_write"),
      Pending("workspace_write"),
      Pending("workspace_read"),
      Pending("skill_create"),
      Pending("skill_install"),
      Pending("skill_list"),
      Pending("skill_remove"),
      // Literature tools: the App is their literature back-end.
      Pending("literature_file_search"),
      Pending("literature_search"),
      Pending("literature_rag"),
      Pending("literature_tree_search"),
      Pending("literature_hybrid_search"),
      Pending("literature_query_analysis"),
      Pending("literature_get_node"),
      Pending("literature_get_paper"),
      Pending("literature_get_markdown"),
      // Channel plug-ins over the live configuration.
      Pending("channel_install"),
      Pending("channel_list"),
      Pending("channel_remove"),
  };
}

}  // namespace

const std::vector<BuiltinTool>& BuiltinTools() {
  static const std::vector<BuiltinTool> table = MakeTable();
  return table;
}

size_t RegisterBuiltinTools(tools::Registry& registry, const std::vector<BuiltinTool>& table,
                            const BuiltinToolDeps& deps) {
  std::vector<std::shared_ptr<tools::Tool>> made;
  for (const BuiltinTool& slot : table) {
    if (!slot.make) continue;
    if (auto tool = slot.make(deps)) made.push_back(std::move(tool));
  }
  registry.RegisterAll(made);
  return made.size();
}

}  // namespace kelvanto::app
