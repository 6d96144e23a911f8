/*
 * Answers the page's calls about a code session's task state, checkpoints and diff, and ties
 * running turns to the same records. Page calls turn the bot and session identifiers into a
 * SessionRef through codeTaskRef, which also does the checking, and then work on that reference. A
 * turn gets the shared task manager through its context instead, so what its tools record lands in
 * the same place. Changes the manager reports come back through onChange, which updates the chat
 * mirror and then tells the page.
 */
#include "app/code_tasks_service.h"

#include <sys/stat.h>

#include <filesystem>

#include "agent/code_final_gate.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/folder_delete.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "chat/session_config.h"
#include "config/paths.h"
#include "rpc/binder.h"

namespace kelvanto::app {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Copies the task state field by field into the chat store's own types. The braces fill members by
// position, so a reordered or added member in either checkpoint type has to be matched here. The
// file list starts empty and is filled by the inner loop.
store::ChatCodeState MirrorOf(const codestate::CodeTaskState& state) {
  store::ChatCodeState out;
  out.currentTurnID = state.currentTurnID;
  for (const codestate::CodeCheckpoint& c : state.checkpoints) {
    store::ChatCheckpoint cp{c.id, c.type, c.reason, c.repoPath, c.createdAt, {}};
    for (const codestate::CheckpointFile& f : c.files) {
      cp.files.push_back({f.path, f.snapshotRel, f.missing, f.mode, f.size, f.snapshotTime});
    }
    out.checkpoints.push_back(std::move(cp));
  }
  return out;
}

// The checkpoint folder is named by the identifier: only one plain element may pass.
Status CheckCheckpointID(std::string_view id) {
  // Trimmed first, so " .. " is refused just like "..". "a/b" and "a\b" fail on the separator,
  // while "a..b" passes because it is still a single element.
  std::string_view t = base::TrimSpace(id);
  if (t == "." || t == ".." || t.find_first_of("/\\") != std::string_view::npos) {
    return ErrKind(ErrorKind::kInvalid, "invalid checkpoint ID: {}", t);
  }
  return Ok();
}

}  // namespace

CodeTasksService::CodeTasksService(chat::Chat& chat, const base::Clock* clock)
    : chat_(chat),
      clock_(clock ? *clock : base::SystemClock()),
      tasks_(std::make_shared<codestate::Manager>(codestate::kDefaultMaxCheckpoints, clock)) {
  // The callback holds a plain this, while tasks_ is also shared with the contexts of turns, so
  // the service must outlive any change the manager still reports.
  tasks_->SetOnChange([this](const codestate::SessionRef& ref, const codestate::CodeTaskState& state) {
    onChange(ref, state);
  });
}

// Clears leftover staging data in the session folders of the default user's bots. It is best
// effort: without a user or a bot list it does nothing, and no failure is reported.
void CodeTasksService::Start(const Context&) {
  auto user = config::DefaultUserUUID();
  if (!user || user->empty()) return;
  auto bots = chat::ListBotDirsForUser(*user);
  if (!bots) return;
  for (const fs::path& bot : *bots) {
    std::error_code ec;
    // The error code overloads keep a bot without a readable "sessions" folder from throwing. An
    // error ends the walk for that bot only, and the next bot starts with a fresh code.
    for (fs::directory_iterator it(bot / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      // A deleted session on its way out is removed whole in the background.
      if (chat::IsMovedAsideName(it->path().filename().string())) continue;
      codestate::RemoveStagingLeftovers(it->path());
    }
  }
}

// Does nothing when codeTaskRef refuses the pair, for example for a bot that is no Code Agent. A
// failed record is only logged, so the caller never learns of it.
void CodeTasksService::MarkInterrupted(std::string_view bot_id, std::string_view session_id) {
  auto ref = codeTaskRef(bot_id, session_id);
  if (!ref) return;
  if (auto st = tasks_->RecordInterrupted(*ref); !st) {
    log::Warn().Err(st.error()).Str("botID", bot_id).Str("sessionID", session_id).Msg("code task not marked interrupted");
  }
}

void CodeTasksService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetCodeTaskState", this, &CodeTasksService::GetCodeTaskState);
  rpc::Bind(b, "ListCodeCheckpoints", this, &CodeTasksService::ListCodeCheckpoints);
  rpc::Bind(b, "RestoreCodeCheckpoint", this, &CodeTasksService::RestoreCodeCheckpoint);
  rpc::Bind(b, "DeleteCodeCheckpoint", this, &CodeTasksService::DeleteCodeCheckpoint);
  rpc::Bind(b, "GetCodeAgentWorkflow", this, &CodeTasksService::GetCodeAgentWorkflow);
  rpc::Bind(b, "GetCodeDiff", this, &CodeTasksService::GetCodeDiff);
  // The project calls go straight to the chat data's object, with no step in this service, so that
  // object has to live as long as the bindings are used.
  chat::CodeProjects* projects = &chat_.codeProjects();
  rpc::Bind(b, "ListCodeProjects", projects, &chat::CodeProjects::ListCodeProjects);
  rpc::Bind(b, "CreateCodeProject", projects, &chat::CodeProjects::CreateCodeProject);
  rpc::Bind(b, "UpdateCodeProject", projects, &chat::CodeProjects::UpdateCodeProject);
  rpc::Bind(b, "DeleteCodeProject", projects, &chat::CodeProjects::DeleteCodeProject);
}

// The mirror is updated before the event goes out. Each identifier is sent under two spellings
// with the same value, so a reader of either key finds it.
void CodeTasksService::onChange(const codestate::SessionRef& ref, const codestate::CodeTaskState& state) {
  chat_.core().mirror().SyncCodeState(ref.BotID, ref.SessionID, MirrorOf(state));
  Json payload = Json::object();
  payload["botID"] = ref.BotID;
  payload["botId"] = ref.BotID;
  payload["sessionID"] = ref.SessionID;
  payload["sessionId"] = ref.SessionID;
  payload["state"] = state;
  chat_.core().Emit("chat:code-task-state", payload);
}

Result<codestate::SessionRef> CodeTasksService::codeTaskRef(std::string_view bot_id, std::string_view session_id) {
  if (bot_id.empty() || session_id.empty()) return Err("botID and sessionID are required");
  // Both name folders below the user's data.
  KV_TRY(chat::ValidateIdentifier("bot ID", bot_id));
  // Both checks have to come before the paths below are built from these identifiers.
  KV_TRY(chat::ValidateIdentifier("session ID", session_id));
  std::string user = KV_TRY(chat_.core().RawUser());
  const fs::path bot_dir = chat::BotDirForUser(user, bot_id);
  const fs::path session_dir = bot_dir / "sessions" / std::string(session_id);
  struct stat st {};
  // The session counts as existing only when its configuration file does; a bare folder gives
  // "session not found".
  if (::stat((session_dir / chat::kSessionConfigFile).c_str(), &st) != 0) return Err("session not found: {}", session_id);
  workspace::BotContext bot = KV_TRY(workspace::LoadBotContext(chat::BotRuntimeDirForUser(user, bot_id).string(), clock_));
  // A managed project overrides what the bot's own files say: the bot counts as a code agent and
  // works in the project's folder. This must stay ahead of the two checks below, which judge the
  // result. A project path of blanks is trimmed to nothing and ends in "repo path is not set".
  if (auto project = chat::ResolveManagedCodeProjectByBotID(user, bot_id)) {
    bot.AgentType = "code";
    bot.CodeMode = true;
    bot.RepoPath = std::string(base::TrimSpace(project->repo_path));
  }
  if (bot.AgentType != "code") return Err("bot is not a Code Agent");
  if (bot.RepoPath.empty()) return Err("repo path is not set");
  // The last field, the turn identifier, stays empty because a page call belongs to no turn;
  // contextWithCodeTask fills it in.
  return codestate::SessionRef{std::string(bot_id), std::string(session_id), bot_dir.string(),
                               session_dir.string(), bot.RepoPath, ""};
}

// Prepares a turn's context in two stages. The recorder is attached in every case; the session is
// added only for a code bot with both identifiers and a repository path. Unlike codeTaskRef, it
// takes the bot as given, with no project lookup and no test that the session exists, and it
// reports no error.
Context CodeTasksService::contextWithCodeTask(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                                              const workspace::BotContext* bot, const std::string& turn_id) {
  Context out = tools::WithCodeTaskRecorder(ctx, tasks_);
  if (!bot || bot->AgentType != "code" || bot_id.empty() || session_id.empty() || bot->RepoPath.empty()) return out;
  auto user = chat_.core().RawUser();
  if (!user) return out;
  const fs::path bot_dir = chat::BotDirForUser(*user, bot_id);
  codestate::SessionRef ref{std::string(bot_id), std::string(session_id), bot_dir.string(),
                            (bot_dir / "sessions" / std::string(session_id)).string(), bot->RepoPath, turn_id};
  out = tools::WithCodeTaskSession(out, std::move(ref));
  // Has to follow WithCodeTaskSession, since the context is all it receives to find the session
  // and turn by.
  tools::beginCodeTurn(out);
  return out;
}

Result<codestate::CodeTaskState> CodeTasksService::GetCodeTaskState(std::string_view bot_id,
                                                                    std::string_view session_id) {
  codestate::SessionRef ref = KV_TRY(codeTaskRef(bot_id, session_id));
  return tasks_->GetState(ref);
}

Result<std::vector<codestate::CodeCheckpoint>> CodeTasksService::ListCodeCheckpoints(std::string_view bot_id,
                                                                                     std::string_view session_id) {
  codestate::SessionRef ref = KV_TRY(codeTaskRef(bot_id, session_id));
  return tasks_->ListCheckpoints(ref);
}

Result<codestate::CodeTaskState> CodeTasksService::RestoreCodeCheckpoint(std::string_view bot_id,
                                                                         std::string_view session_id,
                                                                         std::string_view checkpoint_id) {
  // The session is resolved first, so with both a bad session and a bad checkpoint identifier the
  // caller sees the session's error.
  codestate::SessionRef ref = KV_TRY(codeTaskRef(bot_id, session_id));
  KV_TRY(CheckCheckpointID(checkpoint_id));
  return tasks_->RestoreCheckpoint(ref, checkpoint_id);
}

Result<bool> CodeTasksService::DeleteCodeCheckpoint(std::string_view bot_id, std::string_view session_id,
                                                    std::string_view checkpoint_id) {
  codestate::SessionRef ref = KV_TRY(codeTaskRef(bot_id, session_id));
  KV_TRY(CheckCheckpointID(checkpoint_id));
  return tasks_->DeleteCheckpoint(ref, checkpoint_id);
}

Result<Json> CodeTasksService::GetCodeAgentWorkflow(std::string_view bot_id, std::string_view session_id) {
  // Called for its errors alone; the reference is dropped because the workflow description below
  // is the same for every code session.
  KV_TRY(codeTaskRef(bot_id, session_id));
  Json j = Json::object();
  j["name"] = "code_final_gate";
  j["engine"] = "graph";
  j["nodes"] = Json::array({"inspect_final", "decide_gate", "END"});
  j["mermaid"] = agent::FinalGateMermaid();
  return j;
}

}  // namespace kelvanto::app
