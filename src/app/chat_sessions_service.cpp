/*
 * Serves the page's sessions, messages and output folders from one chat::Chat that it owns. Most
 * methods are bound straight to the parts of that object; the ones bound to this class add
 * something, such as fitting a page to a size budget, telling the application of a deleted
 * session, asking the agent for its context or showing a folder dialog. Stop ends the background
 * folder removal first and then closes the chat store, so chat work has to be finished by then.
 */
#include "app/chat_sessions_service.h"

#include "base/log.h"
#include "base/text.h"
#include "models/message.h"
#include "rpc/binder.h"

namespace kelvanto::app {

ChatSessionsService::ChatSessionsService(chat::ChatDeps deps, AgentService& agents, WindowService& window)
    : chat_(std::make_unique<chat::Chat>(std::move(deps))), agents_(agents), window_(window) {}

void ChatSessionsService::Register(rpc::Bindings& b) {
  // This pointer and the ones below lead into chat_, so the bindings must not be called after this
  // service is destroyed.
  chat::Sessions* sessions = &chat_->sessions();
  rpc::Bind(b, "CreateChatSession", sessions, &chat::Sessions::CreateChatSession);
  rpc::Bind(b, "ListChatSessions", sessions, &chat::Sessions::ListChatSessions);
  rpc::Bind(b, "DeleteChatSession", this, &ChatSessionsService::DeleteChatSession);
  rpc::Bind(b, "UpdateChatSession", sessions, &chat::Sessions::UpdateChatSession);
  rpc::Bind(b, "UpdateSessionMcps", sessions, &chat::Sessions::UpdateSessionMcps);
  rpc::Bind(b, "UpdateSessionModel", sessions, &chat::Sessions::UpdateSessionModel);
  rpc::Bind(b, "UpdateSessionScrollPos", sessions, &chat::Sessions::UpdateSessionScrollPos);
  rpc::Bind(b, "IncrementSessionStats", sessions, &chat::Sessions::IncrementSessionStats);
  rpc::Bind(b, "IsSessionNameLocked", sessions, &chat::Sessions::IsSessionNameLocked);

  chat::Messages* messages = &chat_->messages();
  rpc::Bind(b, "SaveChatMessage", messages, &chat::Messages::SaveChatMessage);
  // The three loading methods are bound to this class, not to `messages`, because the page must
  // get them fitted to its budget.
  rpc::Bind(b, "LoadChatMessages", this, &ChatSessionsService::LoadChatMessages);
  rpc::Bind(b, "LoadRecentChatMessages", this, &ChatSessionsService::LoadRecentChatMessages);
  rpc::Bind(b, "LoadChatMessagesBefore", this, &ChatSessionsService::LoadChatMessagesBefore);
  rpc::Bind(b, "LoadChatMessagePart", messages, &chat::Messages::LoadChatMessagePart);
  rpc::Bind(b, "DeleteChatMessagesFrom", messages, &chat::Messages::DeleteChatMessagesFrom);
  rpc::Bind(b, "GetSessionContextInfo", this, &ChatSessionsService::GetSessionContextInfo);

  chat::OutputFolders* outputs = &chat_->outputs();
  rpc::Bind(b, "GetSessionOutputState", outputs, &chat::OutputFolders::GetSessionOutputState);
  rpc::Bind(b, "UpdateSessionOutputState", outputs, &chat::OutputFolders::UpdateSessionOutputState);
  rpc::Bind(b, "SelectSessionOutputPath", this, &ChatSessionsService::SelectSessionOutputPath);
  rpc::Bind(b, "SwitchSessionOutputBranch", outputs, &chat::OutputFolders::SwitchSessionOutputBranch);

  chat::Turns* turns = &chat_->turns();
  rpc::Bind(b, "StopChat", turns, &chat::Turns::StopChat);
  rpc::Bind(b, "IsStreaming", turns, &chat::Turns::IsStreaming);
}

void ChatSessionsService::Stop(const Context&) {
  // A deleted folder already left its place: the rest of its removal is the next start's, so
  // a quit never waits for it.
  chat_->core().remover().Stop();
  chat::ChatStoreMirror& mirror = chat_->core().mirror();
  // Without a held store there is nothing to close, and the log line is left out.
  if (!mirror.Held()) return;
  log::Info().Msg("shutdown: closing chat store");
  mirror.Close();
}

Status ChatSessionsService::DeleteChatSession(std::string_view bot_id, std::string_view session_id) {
  // A failed delete returns here, so the callback below runs only once the session is really
  // deleted. The callback is optional and gets no identifiers.
  KV_TRY(chat_->sessions().DeleteChatSession(bot_id, session_id));
  if (sessionDeleted_) sessionDeleted_();
  return Ok();
}

Result<std::vector<chat::ChatMessageRecord>> ChatSessionsService::LoadChatMessages(std::string_view bot_id,
                                                                                  std::string_view session_id) {
  auto all = KV_TRY(chat_->messages().LoadChatMessages(bot_id, session_id));
  // The whole conversation is fitted as well, here with the default budget and no loader for
  // single parts.
  chat::FitPageToBudget(all);
  return all;
}

Result<std::vector<chat::ChatMessageRecord>> ChatSessionsService::LoadRecentChatMessages(std::string_view bot_id,
                                                                                        std::string_view session_id,
                                                                                        int64_t limit) {
  // Large parts are read only when the page has room for them.
  chat::Messages& messages = chat_->messages();
  // kPagePartMax limits the size of the parts read at first; the callback below fetches a larger
  // one by message and index when the fitting asks for it. The message's timestamp goes along with
  // its id to say which message is meant.
  auto recent = KV_TRY(messages.LoadRecentChatMessages(bot_id, session_id, limit, chat::kPagePartMax));
  chat::FitPageToBudget(recent, chat::kPageByteBudget, [&](const chat::ChatMessageRecord& m, size_t part) {
    return messages.LoadChatMessagePart(bot_id, session_id, m.id, m.timestamp, static_cast<int64_t>(part));
  });
  return recent;
}

Result<chat::ChatMessagePage> ChatSessionsService::LoadChatMessagesBefore(std::string_view bot_id,
                                                                         std::string_view session_id,
                                                                         int64_t before_timestamp,
                                                                         std::string_view before_id, int64_t limit) {
  // As the newest page: large parts are read only when the page has room for them.
  chat::Messages& messages = chat_->messages();
  auto page = KV_TRY(
      messages.LoadChatMessagesBefore(bot_id, session_id, before_timestamp, before_id, limit, chat::kPagePartMax));
  chat::FitPageToBudget(page.messages, chat::kPageByteBudget, [&](const chat::ChatMessageRecord& m, size_t part) {
    return messages.LoadChatMessagePart(bot_id, session_id, m.id, m.timestamp, static_cast<int64_t>(part));
  });
  return page;
}

// Reports how full the model's context is. A live agent conversation answers for itself; otherwise
// the stored messages are counted in its place, so a session that has not run since start-up still
// gets a figure.
Result<agent::ContextWindowInfo> ChatSessionsService::GetSessionContextInfo(std::string_view bot_id,
                                                                            std::string_view session_id,
                                                                            std::string_view model) {
  // Checked before the identifiers are used in the agent's key or to find stored messages.
  KV_TRY(chat::CheckSessionIDs(bot_id, session_id));
  std::string resolved = chat_->sessions().ResolveSessionModelForTurn(bot_id, session_id, model);
  // When no model is resolved, the caller's own is used, which may be empty too.
  if (resolved.empty()) resolved = std::string(model);
  // Must match the key the conversation has in the agent. Bot "b1" with session "s1" gives
  // "bot-b1-s1", "b1" alone gives "bot-b1", and without a bot the key stays "app-default" even if
  // a session is given.
  std::string key = "app-default";
  if (!bot_id.empty()) {
    key = "bot-" + std::string(bot_id);
    if (!session_id.empty()) key += "-" + std::string(session_id);
  }
  auto agent = agents_.Agent();
  // The agent can be null; then the history is counted with the default settings further down.
  if (agent) {
    if (auto session = agent->GetSession(key)) return session->ContextInfo(resolved);
  }
  std::vector<models::Message> history;
  for (const chat::ChatMessageRecord& r : KV_TRY(chat_->messages().LoadChatMessages(bot_id, session_id))) {
    // A record without a role cannot stand as a model message, so it is not counted.
    if (r.role.empty()) continue;
    models::Message m;
    m.Role = r.role;
    m.Content = r.content;
    m.Parts = r.parts;
    history.push_back(std::move(m));
  }
  agent::SessionSettings settings = agent ? agent->SessionSettings() : agent::DefaultSessionSettings();
  return agent::ContextInfoForMessages(resolved, history, "", settings, {});
}

// A missing window is an error, while a cancelled dialog is a success with an empty string;
// callers have to check for that.
Result<std::string> ChooseFolder(WindowService& window, std::string_view title, std::string_view start_dir) {
  rpc::Shell* shell = window.shell();
  if (!shell) return Err("folder dialogs need the desktop window");
  return shell->FolderDialog(title, start_dir);
}

Result<chat::SessionOutputState> ChatSessionsService::SelectSessionOutputPath(const Context& ctx,
                                                                               std::string_view bot_id,
                                                                               std::string_view session_id) {
  // Read before the dialog opens: bad identifiers fail without showing one, and the state gives
  // the start folder, the answer on cancel and the code mode to keep.
  chat::SessionOutputState state = KV_TRY(chat_->outputs().GetSessionOutputState(ctx, bot_id, session_id));
  std::string chosen = KV_TRY(ChooseFolder(window_, "选择产出路径", state.outputPath));
  // A blank choice means the dialog was cancelled, so nothing is written.
  if (base::TrimSpace(chosen).empty()) return state;
  return chat_->outputs().UpdateSessionOutputState(ctx, bot_id, session_id, chosen, state.codeMode);
}

}  // namespace kelvanto::app
