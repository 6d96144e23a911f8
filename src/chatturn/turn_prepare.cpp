/*
 * Gathers what a turn needs to know about its bot and session and puts it on the context its tools
 * run under. One BotContext passes through the steps: loadTurnBotContext creates it and settles
 * whether the bot is a code bot, prepareSessionOutput adds the output folder or repository state,
 * and buildTurnContext reads the result, so they must run in that order. History is loaded
 * separately and does not touch the BotContext. A bot folder or output state that cannot be read
 * is logged and the turn can go on, while unreadable history comes back as an error.
 */
#include "chatturn/turn_prepare.h"

#include "base/log.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/local_paths.h"
#include "chat/managed_projects.h"
#include "workspace/turn_context.h"

namespace kelvanto::chatturn {

std::shared_ptr<workspace::BotContext> loadTurnBotContext(chat::Chat& chat, std::string_view bot_id,
                                                          const std::vector<std::string>& allowed_mcp,
                                                          const std::string& mcp_summary,
                                                          const base::Clock& clock) {
  auto user = chat.core().RawUser();
  if (!user) {
    log::Error().Err(user.error()).Msg("failed to get user UUID for bot context");
    return nullptr;
  }
  const std::string bot_dir = chat::BotRuntimeDirForUser(*user, bot_id).string();
  // An id that belongs to no project gives an empty optional, and the bot then keeps the type its
  // own folder gave it.
  std::optional<chat::ManagedCodeProject> managed = chat::ResolveManagedCodeProjectByBotID(*user, bot_id);
  log::Debug().Str("botDir", bot_dir).Str("botID", bot_id).Bool("managedProject", managed.has_value())
      .Msg("loading bot context");
  auto loaded = workspace::LoadBotContext(bot_dir, clock);
  if (!loaded) {
    log::Error().Err(loaded.error()).Str("botDir", bot_dir).Msg("failed to load bot context");
    return nullptr;
  }
  // The context is owned by this call's result, so the changes below and in prepareSessionOutput
  // affect this turn's object.
  auto bot = std::make_shared<workspace::BotContext>(std::move(*loaded));
  bot->McpEffective = allowed_mcp;
  bot->McpStatusSummary = mcp_summary;
  // The project overrides what the folder said. This has to happen before the later steps, which
  // compare AgentType with "code". Trimming turns a repository path of blanks into an empty one,
  // which buildTurnContext then leaves out.
  if (managed) {
    bot->AgentType = "code";
    bot->CodeMode = true;
    bot->RepoPath = std::string(base::TrimSpace(managed->repo_path));
  }
  // The level stays with this turn's context; no other turn reads it.
  log::Debug()
      .Str("botID", bot_id)
      .Str("securityLevel", bot->SecurityLevel)
      .Int("soulLen", static_cast<int64_t>(bot->Soul.size()))
      .Int("identityLen", static_cast<int64_t>(bot->Identity.size()))
      .Int("userLen", static_cast<int64_t>(bot->User.size()))
      .Int("agentsLen", static_cast<int64_t>(bot->Agents.size()))
      .Int("toolsLen", static_cast<int64_t>(bot->Tools.size()))
      .Int("bootstrapLen", static_cast<int64_t>(bot->Bootstrap.size()))
      .Msg("bot context loaded");
  return bot;
}

void prepareSessionOutput(chat::Chat& chat, const Context& ctx, workspace::BotContext& bot, std::string_view bot_id,
                          std::string_view session_id, const TurnClassifyInput* classify) {
  // An ordinary bot's state is optional: on failure the function returns early, and OutputPath and
  // the branch keep the values they were loaded with.
  if (bot.AgentType != "code") {
    auto state = chat.outputs().GetSessionOutputState(ctx, bot_id, session_id);
    if (!state) {
      log::Warn().Err(state.error()).Str("botID", bot_id).Str("sessionID", session_id)
          .Msg("failed to load session output state");
      return;
    }
    bot.OutputPath = state->outputPath;
    if (state->git && state->git->isRepo) bot.OutputGitBranch = state->git->branch;
    return;
  }
  // A bot whose folder already says "code" reaches this point without being a managed project, so
  // the mode is set here as well.
  bot.CodeMode = true;
  chat::SessionGitState git = chat::InspectGitState(ctx, bot.RepoPath);
  if (git.isRepo) {
    bot.RepoGitBranch = git.branch;
    bot.RepoGitDirty = git.dirty;
  }
  // Comes after the branch and the dirty flag are filled in, because the classifier is handed the
  // same bot context.
  if (classify) {
    bot.TaskClassification =
        classifyCodeTaskWithLLM(ctx, classify->message, &bot, classify->model, classify->models, classify->timeout);
  }
}

Result<TurnHistory> loadTurnHistory(chat::Chat& chat, std::string_view bot_id, std::string_view session_id) {
  chat::ChatMessagePage read = KV_TRY(chat.messages().LoadReadableChatMessages(bot_id, session_id));
  TurnHistory history;
  history.damaged = std::move(read.damaged);
  // Records with other roles are skipped. Only role, text, reasoning and parts are carried over,
  // so the steps of earlier answers do not reach the model as history. The loop can move out of
  // each record because the page is local to this call.
  for (chat::ChatMessageRecord& r : read.messages) {
    if (r.role != "user" && r.role != "assistant") continue;
    models::Message m;
    m.Role = r.role;
    m.Content = std::move(r.content);
    m.ReasoningContent = std::move(r.reasoningContent);
    m.Parts = std::move(r.parts);
    history.messages.push_back(std::move(m));
  }
  if (!history.damaged.empty()) {
    log::Warn().Str("sessionID", session_id).Str("damaged", history.damaged)
        .Msg("the turn carries the messages of its history that read");
  }
  log::Debug().Int("historyCount", static_cast<int64_t>(history.messages.size())).Str("sessionID", session_id)
      .Msg("loaded chat history from messages.json");
  return history;
}

// facts.bot is a plain pointer to the caller's object, so the caller must keep the BotContext
// alive for as long as a contributor may use it.
Context buildTurnContext(const Context& parent, const workspace::BotContext* bot, std::string_view bot_id,
                         std::string_view session_id, const std::string& key,
                         const tools::TurnContextContributors* contributors, const CodeTaskAttach& code_task,
                         const std::string& turn_id) {
  Context ctx = parent;
  tools::TurnFacts facts;
  facts.bot_id = std::string(bot_id);
  facts.session_id = std::string(session_id);
  facts.owner = key;
  facts.bot = bot;
  if (bot) {
    const bool ordinary = bot->AgentType != "code";
    ctx = workspace::WithCtxValue(ctx, workspace::kWorkspaceDirKey, bot->WorkDir);
    // Stays null for a code bot or a turn without a bot, which is how a contributor can tell that
    // there is no output folder state.
    std::shared_ptr<workspace::OutputPathState> output;
    if (ordinary) {
      // The state object is made even when no folder is chosen yet; the plain path value is added
      // only when there is one. The context and facts.output share the same object, so a change
      // made through one is seen through the other.
      output = workspace::NewOutputPathState(bot->OutputPath);
      ctx = workspace::ContextWithOutputPathState(ctx, output);
      if (!bot->OutputPath.empty()) ctx = workspace::WithCtxValue(ctx, workspace::kOutputPathKey, bot->OutputPath);
    }
    if (!bot->RepoPath.empty()) ctx = workspace::WithCtxValue(ctx, workspace::kRepoPathKey, bot->RepoPath);
    ctx = workspace::WithCtxValue(ctx, workspace::kCodeModeKey, bot->CodeMode);
    // A level of blanks counts as none: " " trims to "" and no value is set, whereas the code mode
    // above is set even when false.
    std::string level(base::TrimSpace(bot->SecurityLevel));
    if (!level.empty()) ctx = workspace::WithCtxValue(ctx, workspace::kSecurityLevelKey, std::move(level));
    facts.output = std::move(output);
  }
  // The code task goes on after the bot's values and before the contributors, so their additions
  // are built on a context that already carries it.
  if (code_task) ctx = code_task(ctx, bot_id, session_id, bot, turn_id);
  return contributors ? contributors->Apply(std::move(ctx), facts) : ctx;
}

}  // namespace kelvanto::chatturn
