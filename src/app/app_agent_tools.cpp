// The built-in tool table. Each slot keeps its place whether its tool exists yet or not:
// registration order decides which tool wins a name clash, so a tool added later must land
// exactly where it belongs.
#include "app/app_agent.h"

#include <type_traits>

#include "app/skills_service.h"
#include "chat/chat.h"
#include "tools/artifact/artifact_output_dir.h"
#include "tools/artifact/artifact_write.h"
#include "tools/artifact/output_dir_updater.h"
#include "tools/channel/channel_tools.h"
#include "tools/cron/cron_manager.h"
#include "tools/literature/literature_tools.h"
#include "tools/process/process_tools.h"
#include "tools/process/registry.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/tools.h"
#include "tools/repo/verify_tools.h"
#include "tools/schedule/schedule_tool.h"
#include "tools/skill/skill_tools.h"
#include "tools/system/notifier.h"
#include "tools/system/system_notify.h"
#include "tools/system/system_run.h"
#include "tools/workspace/bootstrap.h"
#include "tools/workspace/memory.h"
#include "tools/workspace/workspace_write.h"

namespace kelvanto::app {

namespace {

using ToolPtr = std::shared_ptr<tools::Tool>;

// A slot of a tool made from nothing: it reads all it needs from the turn's context.
template <class T>
BuiltinTool Plain(std::string_view name) {
  return BuiltinTool{name, [](const BuiltinToolDeps&) -> ToolPtr { return std::make_shared<T>(); }};
}

// A slot of a tool made from the process registry; none without one.
template <class T>
BuiltinTool ProcessTool(std::string_view name) {
  return BuiltinTool{name, [](const BuiltinToolDeps& d) -> ToolPtr {
                       if (!d.processes) return nullptr;
                       if constexpr (std::is_constructible_v<T, std::shared_ptr<tools::process::ProcessRegistry>>) {
                         return std::make_shared<T>(d.processes);
                       } else {
                         return std::make_shared<T>(d.processes, d.security_level, d.security_level_func);
                       }
                     }};
}

// A slot of a literature tool; none without the literature back-end.
template <class T>
BuiltinTool LiteratureTool(std::string_view name) {
  return BuiltinTool{name, [](const BuiltinToolDeps& d) -> ToolPtr {
                       return d.literature ? std::make_shared<T>(d.literature) : nullptr;
                     }};
}

std::vector<BuiltinTool> MakeTable() {
  return {
      // Commands and background processes: "system_run", "process_start" and
      // "process_stop" take deps.security_level and deps.security_level_func; the process
      // tools share the App's process registry.
      {"system_run",
       [](const BuiltinToolDeps& d) -> ToolPtr {
         return std::make_shared<tools::system::SystemRunTool>(d.security_level, d.security_level_func);
       }},
      ProcessTool<tools::process::ProcessStartTool>("process_start"),
      ProcessTool<tools::process::ProcessStatusTool>("process_status"),
      // Also takes the security level: under "strict" it stops only processes it started.
      ProcessTool<tools::process::ProcessStopTool>("process_stop"),
      ProcessTool<tools::process::ProcessLogsTool>("process_logs"),
      // A desktop notification over the session bus's notification service.
      {"system_notify",
       [](const BuiltinToolDeps&) -> ToolPtr {
         return std::make_shared<tools::system::SystemNotifyTool>(tools::system::NewDBusNotifier());
       }},
      // Requests through the signed-in cloud, with the reminder job's start and stop hooks.
      {"schedule",
       [](const BuiltinToolDeps& d) -> ToolPtr { return std::make_shared<tools::schedule::ScheduleTool>(d.schedule); }},
      // Repository tools: the turn's context names the repository.
      Plain<tools::repo::RepoStatusTool>("repo_status"),
      Plain<tools::repo::RepoTreeTool>("repo_tree"),
      Plain<tools::repo::RepoGlobTool>("repo_glob"),
      Plain<tools::repo::RepoStatsTool>("repo_stats"),
      Plain<tools::repo::RepoOutlineTool>("repo_outline"),
      Plain<tools::repo::RepoSymbolsTool>("repo_symbols"),
      Plain<tools::repo::RepoDiagnosticsTool>("repo_diagnostics"),
      Plain<tools::repo::RepoDefinitionTool>("repo_definition"),
      Plain<tools::repo::RepoReferencesTool>("repo_references"),
      Plain<tools::repo::RepoLSPDiagnosticsTool>("repo_lsp_diagnostics"),
      Plain<tools::repo::RepoLSPDefinitionTool>("repo_lsp_definition"),
      Plain<tools::repo::RepoLSPReferencesTool>("repo_lsp_references"),
      Plain<tools::repo::RepoReadTool>("repo_read"),
      Plain<tools::repo::RepoWriteTool>("repo_write"),
      Plain<tools::repo::RepoReplaceTool>("repo_replace"),
      Plain<tools::repo::RepoASTEditTool>("repo_ast_edit"),
      Plain<tools::repo::RepoSearchTool>("repo_search"),
      Plain<tools::repo::RepoDiffTool>("repo_diff"),
      Plain<tools::repo::RepoPatchTool>("repo_patch"),
      Plain<tools::repo::RepoPRTool>("repo_pr"),
      Plain<tools::repo::RepoTaskClassifyTool>("repo_task_classify"),
      // Takes the security level, like system_run.
      {"repo_verify",
       [](const BuiltinToolDeps& d) -> ToolPtr {
         return std::make_shared<tools::repo::RepoVerifyTool>(d.security_level, d.security_level_func);
       }},
      // A new cron manager is made, kept by the App and started before this tool is made.
      {"cron",
       [](const BuiltinToolDeps& d) -> ToolPtr {
         return d.cron ? std::make_shared<tools::cron::CronTool>(d.cron) : nullptr;
       }},
      // The bot folder's persona, memory and onboarding files, and the session's output
      // folder: the turn's context carries the folders (and the output-folder updater).
      Plain<tools::workspace::BootstrapCompleteTool>("bootstrap_complete"),
      Plain<tools::workspace::MemoryWriteTool>("memory_write"),
      Plain<tools::artifact::ArtifactSetOutputDirTool>("artifact_set_output_dir"),
      Plain<tools::artifact::ArtifactWriteTool>("artifact_write"),
      Plain<tools::workspace::WorkspaceWriteTool>("workspace_write"),
      Plain<tools::workspace::WorkspaceReadTool>("workspace_read"),
      // Skills in the turn's workspace folder; installs reach the hub and code host that the
      // build and the environment name.
      Plain<tools::skill::SkillCreateTool>("skill_create"),
      {"skill_install",
       [](const BuiltinToolDeps&) -> ToolPtr {
         return std::make_shared<tools::skill::SkillInstallTool>(SkillInstallOptions());
       }},
      Plain<tools::skill::SkillListTool>("skill_list"),
      Plain<tools::skill::SkillRemoveTool>("skill_remove"),
      // Literature tools: the App is their literature back-end.
      LiteratureTool<tools::literature::LiteratureFileSearchTool>("literature_file_search"),
      LiteratureTool<tools::literature::LiteratureSearchTool>("literature_search"),
      LiteratureTool<tools::literature::LiteratureRAGTool>("literature_rag"),
      LiteratureTool<tools::literature::LiteratureTreeSearchTool>("literature_tree_search"),
      LiteratureTool<tools::literature::LiteratureHybridSearchTool>("literature_hybrid_search"),
      LiteratureTool<tools::literature::LiteratureQueryAnalysisTool>("literature_query_analysis"),
      LiteratureTool<tools::literature::LiteratureGetNodeTool>("literature_get_node"),
      LiteratureTool<tools::literature::LiteratureGetPaperTool>("literature_get_paper"),
      LiteratureTool<tools::literature::LiteratureGetMarkdownTool>("literature_get_markdown"),
      // Channel skills; "channel_list" reads the connectors configured when the agent is built.
      Plain<tools::channel::ChannelInstallTool>("channel_install"),
      {"channel_list",
       [](const BuiltinToolDeps& d) -> ToolPtr {
         std::vector<std::string> connectors;
         if (d.config) {
           for (const auto& [name, connector] : d.config->channelConnectors) connectors.push_back(name);
         }
         return std::make_shared<tools::channel::ChannelListTool>(std::move(connectors));
       }},
      Plain<tools::channel::ChannelRemoveTool>("channel_remove"),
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

std::shared_ptr<const tools::TurnContextContributors> BuiltinTurnContributors(chat::Chat& chat) {
  auto contributors = std::make_shared<tools::TurnContextContributors>();
  contributors->Register(tools::process::ProcessOwnerContributor());
  contributors->Register(tools::artifact::OutputDirUpdaterContributor(
      [&chat](const Context& ctx, const std::string& bot_id, const std::string& session_id, const std::string& dir,
              bool code_mode) -> Result<std::string> {
        return KV_TRY(chat.outputs().UpdateSessionOutputState(ctx, bot_id, session_id, dir, code_mode)).outputPath;
      }));
  return contributors;
}

}  // namespace kelvanto::app
