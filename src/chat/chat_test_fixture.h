/*
 * Gives each test its own Chat whose outside effects land in vectors the test can read. The
 * constructor prepares the home and the configuration and builds the Chat last, from the callbacks
 * of Deps(). Those callbacks reach back into the fixture and may run on worker threads, so mu_
 * guards the recorders, and Events() and StoppedOwners() hand out copies.
 */
#pragma once
// A chat data object over a temporary home: a fixed clock, an in-memory secret store, a
// configuration with one provider, and recorders for events, stopped process owners, reset
// agent sessions and opened folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "chat/chat.h"
#include "config/paths.h"
#include "platform/credential_store.h"
#include "secrets/store.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_home.h"

namespace kelvanto::chat::testing {

namespace fs = std::filesystem;
using base::Json;

inline std::string ReadText(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// The assertions return from this helper only: a failed write is recorded as a fatal failure, but
// the calling test goes on.
inline void WriteText(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(p.parent_path()));
  ASSERT_TRUE(base::WriteFile(p, text));
}

// Every file and folder under root with its content ("/" for folders), for "nothing changed".
inline std::vector<std::pair<std::string, std::string>> Tree(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // The error-code overloads keep a missing root from throwing: it gives an empty list, and an
  // error on the way ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    out.emplace_back(rel, it->is_directory() ? "/" : ReadText(it->path()));
  }
  // Directory iteration has no fixed order; sorted, two snapshots can be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() {
    auto setup = config::EnsureSetup();
    EXPECT_TRUE(setup) << setup.error().text();
    auto user = config::DefaultUserUUID();
    EXPECT_TRUE(user);
    user_ = user ? *user : "";
    cfg_ = std::make_shared<config::Config>(config::DefaultConfig());
    config::ProviderConfig provider;
    provider.name = "openai";
    provider.models = {"gpt-a", "gpt-b"};
    cfg_->providers.list.push_back(provider);
    cfg_->agents.defaults.model.primary = "openai/gpt-a";
    cfg_->mcpServices.clear();
    cfg_->mcpServers.clear();
    cfg_->mcpServers["filesystem"] = config::McpServerConfig{};
    chat_ = std::make_unique<Chat>(Deps());
  }

  // The current user, bot_deleting and the removal hook stay empty, so the Chat takes its user
  // from DefaultUserUUID(), the same call that filled user_.
  ChatDeps Deps() {
    ChatDeps d;
    d.config = [this] {
      // Hands out the object behind cfg_ itself, not a copy, so a test's later edits to it show
      // through.
      std::lock_guard lock(mu_);
      return std::shared_ptr<const config::Config>(cfg_);
    };
    d.secrets = [this] { return store_; };
    d.clock = &clock_;
    d.emit = [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
    };
    d.open_path = [this](const fs::path& p) {
      std::lock_guard lock(mu_);
      opened_.push_back(p.string());
      return Ok();
    };
    d.stop_processes = [this](const std::string& owner, bool force) {
      std::lock_guard lock(mu_);
      // A forced stop is marked with "!": owner "b1:s1" is recorded as "b1:s1!".
      stopped_owners_.push_back(owner + (force ? "!" : ""));
    };
    d.reset_agent_session = [this](const std::string& key) {
      std::lock_guard lock(mu_);
      reset_keys_.push_back(key);
    };
    return d;
  }

  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> StoppedOwners() {
    std::lock_guard lock(mu_);
    return stopped_owners_;
  }

  fs::path UserDir() const { return config::UserDir(user_); }
  fs::path Workspace() const { return config::WorkspacePath(user_); }
  fs::path Special() const { return config::SpecialAssistantsPath(user_); }

  // A bot made through CreateBot with the given name and agent type.
  BotConfig MakeBot(std::string name = "Helper", std::string agent_type = "") {
    CreateBotParams p;
    p.name = std::move(name);
    p.agentType = std::move(agent_type);
    auto bot = chat_->bots().CreateBot(p);
    EXPECT_TRUE(bot) << bot.error().text();
    return bot ? *bot : BotConfig{};
  }
  ChatSessionConfig MakeSession(const std::string& bot_id, std::string title = "") {
    auto s = chat_->sessions().CreateChatSession({.bot_id = bot_id, .title = std::move(title), .desc = ""});
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : ChatSessionConfig{};
  }

  // Members are built in this order and destroyed in reverse, so the home is there before the
  // constructor body touches the disk and outlives the rest.
  kelvanto::testing::TempHome home_;
  base::ManualClock clock_{kelvanto::testing::LocalTime(2026, 5, 1, 10, 0, 0)};
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  std::shared_ptr<secrets::Store> store_ = std::make_shared<secrets::Store>("kelvanto", creds_);
  std::string user_;
  std::mutex mu_;
  std::shared_ptr<config::Config> cfg_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> opened_;
  std::vector<std::string> stopped_owners_;
  std::vector<std::string> reset_keys_;
  // Last, so it is destroyed first: its callbacks and its clock pointer use the members above, and
  // its remover's worker is joined while they still exist.
  std::unique_ptr<Chat> chat_;
};

}  // namespace kelvanto::chat::testing
