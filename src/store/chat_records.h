#pragma once
// The rows of the chat store: what the store keeps of bots, sessions, messages and code
// checkpoints. The chat layer above converts its own records into these; the store knows
// nothing of files or folders.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::store {

// One messaging channel of a bot. Only the field names of "credentials" reach the store:
// their values are written blank, so a secret that stayed in a bot file is never copied
// into the database. "credentialRefs" names the secret-store accounts.
struct ChatChannelBinding {
  std::string channel;
  std::map<std::string, std::string> credentials;
  std::map<std::string, std::string> credentialRefs;
  bool enabled = false;
  bool operator==(const ChatChannelBinding&) const = default;
};

struct ChatBotRow {
  std::string id;
  std::string name;
  std::string desc;
  std::string type;
  std::string icon;
  std::string avatar;  // as the caller gives it; the store does not read the file
  std::string model;
  std::string agentType;
  std::string repoPath;
  std::string securityLevel;
  std::string sessionSortBy;
  std::vector<std::string> mcpServers;
  std::vector<ChatChannelBinding> channelBindings;
  std::string created_at;
  std::string last_active_at;
  bool operator==(const ChatBotRow&) const = default;
};

struct ChatSessionRow {
  std::string id;
  std::string bot_id;
  std::string title;
  std::string desc;
  bool name_locked = false;
  int64_t token_total = 0;
  int64_t response_total = 0;
  std::string model;
  std::string outputPath;
  bool codeMode = false;
  std::vector<std::string> mcpServers;
  double scrollPos = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ChatSessionRow&) const = default;
};

// One model tried for a message; only what names the model is kept.
struct ChatModelCall {
  std::string provider;
  std::string model;
  std::string ref;
};

// What the message index keeps of one stored message.
struct ChatIndexedMessage {
  std::string id;
  std::string role;
  int64_t timestamp = 0;  // Unix milliseconds
  std::string model;
  std::vector<ChatModelCall> modelCalls;
  int64_t tokensUsed = 0;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

struct ChatIndexSummary {
  int64_t count = 0;
  int64_t maxTS = 0;
  bool operator==(const ChatIndexSummary&) const = default;
};

struct ChatCheckpointFile {
  std::string path;
  std::string snapshotRel;
  bool missing = false;
  int64_t mode = 0;
  int64_t size = 0;
  int64_t snapshotTime = 0;
};

struct ChatCheckpoint {
  std::string id;
  std::string type;
  std::string reason;
  std::string repoPath;
  int64_t createdAt = 0;
  std::vector<ChatCheckpointFile> files;
};

// The part of a code session's state that the store mirrors.
struct ChatCodeState {
  std::string currentTurnID;
  std::vector<ChatCheckpoint> checkpoints;
};

// The checkpoint part of a code session's "state.json" (other keys are ignored); the JSON
// reader's type errors as they are.
Status DecodeJson(const base::Json& j, ChatCodeState& s, std::string_view path);
Status DecodeJson(const base::Json& j, ChatCheckpoint& c, std::string_view path);
Status DecodeJson(const base::Json& j, ChatCheckpointFile& f, std::string_view path);

// The channel-binding list as the bot profile writes it ("channel", "credentials" and
// "credentialRefs" left out when empty, "enabled").
void to_json(base::Json& j, const ChatChannelBinding& b);
Status DecodeJson(const base::Json& j, ChatChannelBinding& b, std::string_view path);

// The entries trimmed, blank ones dropped, order and duplicates kept.
std::vector<std::string> NormalizeStringSlice(const std::vector<std::string>& list);

// The model keys of one message, once each in first-seen order: per call its trimmed ref,
// else "provider/model" when both are non-blank; without any, the message's trimmed model.
std::vector<std::string> ModelCallKeys(const ChatIndexedMessage& m);

// The tokens a message counts for: tokensUsed when positive, else input + output when
// positive, else 0.
int64_t MessageTokens(const ChatIndexedMessage& m);

}  // namespace kelvanto::store
