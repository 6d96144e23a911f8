#pragma once
// The user's bots: create, list, read, update and delete their profiles and folders.
//
// Threads: safe from any thread; it keeps no state of its own. Profile writes are atomic
// file replacements but are not serialised per bot: of two concurrent updates of one bot
// the later write wins whole.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "chat/bot_config.h"
#include "chat/chat_core.h"
#include "chat/turns.h"

namespace kelvanto::chat {

struct CreateBotParams {
  std::string name;
  std::string desc;
  std::string type;
  std::string icon;
  std::string avatar;  // a data URL or empty
  std::string model;
  std::string agentType;
  std::string repoPath;
  std::string agents;  // the texts of AGENTS.md, SOUL.md, IDENTITY.md and USER.md
  std::string soul;
  std::string identity;
  std::string user;
  std::vector<std::string> mcpServers;
  std::map<std::string, std::string> mcpPolicy;
  std::vector<secrets::ChannelBinding> channelBindings;
  std::string securityLevel;
};
// The same fields without "type", after the bot's "id".
struct UpdateBotParams {
  std::string id;
  CreateBotParams fields;
};
Status DecodeJson(const base::Json& j, CreateBotParams& p, std::string_view path);
Status DecodeJson(const base::Json& j, UpdateBotParams& p, std::string_view path);

class Bots {
 public:
  Bots(ChatCore& core, Turns& turns) : core_(core), turns_(turns) {}

  // Results carry the avatar as a data URL.
  Result<BotConfig> CreateBot(const CreateBotParams& p);
  // Newest activity first; special assistants and managed projects are never listed.
  std::vector<BotConfig> ListBots();
  // The 17-key object the bot editor shows.
  Result<base::Json> GetBot(std::string_view bot_id);
  Result<BotConfig> UpdateBot(const UpdateBotParams& p);
  // Stops the bot's running turns first, then removes its folder.
  Status DeleteBot(std::string_view bot_id);
  Status TouchBotActive(std::string_view bot_id);
  // "created" or "updated"; anything else counts as "created".
  Status UpdateBotSessionSort(std::string_view bot_id, std::string_view sort_by);
  Status OpenBotWorkspace(std::string_view bot_id);

  // The profile that drives the bot, a managed code project presented as a code bot.
  Result<BotConfig> LoadBotConfig(std::string_view bot_id);
  // Keeps saved channel secrets when the editor sends a binding back with blank fields.
  std::vector<secrets::ChannelBinding> MergeChannelBindingSecretRefs(
      const std::vector<secrets::ChannelBinding>& stored, std::vector<secrets::ChannelBinding> given) const;

 private:
  // Moves plain channel credentials into the secret store; true when anything moved.
  bool migrateChannelSecrets(std::string_view bot_id, std::vector<secrets::ChannelBinding>& bindings) const;
  Result<BotConfig> touch(std::string_view bot_id, const std::function<void(BotConfig&)>& change);

  ChatCore& core_;
  Turns& turns_;
};

}  // namespace kelvanto::chat
