#include "mcp/manager.h"

#include <mutex>

#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "mcp/sse_client.h"
#include "mcp/stdio_client.h"
#include "mcp/ws_client.h"

namespace kelvanto::mcp {

struct Manager::Entry {
  std::string name;
  config::McpServerConfig config;
  std::shared_ptr<Transport> transport;
  std::vector<ToolSchema> tools;
  std::string status;
  std::string err;
};

namespace {

std::string Names(const std::vector<ToolSchema>& tools) {
  std::vector<std::string> names;
  for (const ToolSchema& t : tools) names.push_back(t.name);
  return base::Join(names, ",");
}

void CloseQuietly(const std::shared_ptr<Transport>& t) {
  if (t) (void)t->Close();
}

// A server's texts (its replies, error messages and output, quoted in our errors) may echo what
// its configuration sends it; every error leaving the manager is masked with those values.
std::vector<std::string> ConfigSecrets(const config::McpServerConfig& cfg) {
  return SecretsOf({cfg.url}, cfg.headers, cfg.env, cfg.command, cfg.args);
}

}  // namespace

bool sameServerRuntimeConfig(const config::McpServerConfig& a, const config::McpServerConfig& b) {
  return a.EffectiveTransport() == b.EffectiveTransport() &&
         base::TrimSpace(a.command) == base::TrimSpace(b.command) && base::TrimSpace(a.url) == base::TrimSpace(b.url) &&
         a.args == b.args && a.headers == b.headers && a.env == b.env && a.enabled == b.enabled;
}

Result<std::shared_ptr<Transport>> DefaultTransport(const std::string& name, const std::string& transport,
                                                    const config::McpServerConfig& cfg) {
  if (transport == "stdio") {
    auto c = KV_TRY(Client::Start(name, cfg.command, cfg.args, cfg.env));
    return std::shared_ptr<Transport>(std::move(c));
  }
  if (transport == "sse") return std::shared_ptr<Transport>(std::make_shared<SSEClient>(cfg.url, cfg.headers));
  auto c = KV_TRY(WSClient::Connect(cfg.url, cfg.headers));
  return std::shared_ptr<Transport>(std::move(c));
}

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (!options_.factory) options_.factory = DefaultTransport;
}

Manager::~Manager() = default;

void Manager::SetError(const std::shared_ptr<Entry>& own, const std::string& text) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(own->name);
  if (it == servers_.end() || it->second != own || own->status != "starting") return;
  own->status = "error";
  own->err = text;
}

Status Manager::StartServer(const Context& ctx, const std::string& name, const config::McpServerConfig& cfg) {
  const std::string transport = cfg.EffectiveTransport();
  std::string blank;
  if (transport == "stdio") {
    if (base::IsBlank(cfg.command)) blank = "command is empty";
  } else if (transport == "sse" || transport == "websocket") {
    if (base::IsBlank(cfg.url)) blank = "url is empty";
  } else {
    return Err("server {}: unknown transport {}", base::Quote(name), base::Quote(transport));
  }
  if (!blank.empty()) {
    std::shared_ptr<Transport> old;
    {
      std::unique_lock lock(mu_);
      auto& slot = servers_[name];
      if (slot) old = std::move(slot->transport);
      slot = std::make_shared<Entry>(Entry{name, cfg, nullptr, {}, "error", blank});
    }
    CloseQuietly(old);
    return Err("server {}: {}", base::Quote(name), blank);
  }

  std::shared_ptr<Entry> own;
  std::shared_ptr<Transport> detached;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it != servers_.end() && sameServerRuntimeConfig(it->second->config, cfg)) {
      const std::string status = it->second->status;
      if (status == "starting") {
        lock.unlock();
        log::Debug().Str("server", name).Str("status", status).Msg("MCP server already starting; skipping duplicate start");
        return Ok();
      }
      if (status == "running" && it->second->transport && it->second->transport->Alive()) {
        lock.unlock();
        log::Debug().Str("server", name).Str("status", status).Msg("MCP server already started; reusing existing transport");
        return Ok();
      }
    }
    if (it != servers_.end()) {
      Entry& prev = *it->second;
      detached = std::move(prev.transport);
      prev.transport = nullptr;
      prev.tools.clear();
      prev.err.clear();
      prev.status = "stopped";
    }
    own = std::make_shared<Entry>(Entry{name, cfg, nullptr, {}, "starting", ""});
    servers_[name] = own;
  }
  CloseQuietly(detached);

  log::Info().Str("server", name).Str("transport", transport).Msg("starting MCP server");
  const std::vector<std::string> secrets = ConfigSecrets(cfg);
  auto made = options_.factory(name, transport, cfg);
  if (!made) {
    const Error masked = base::MaskSecrets(made.error(), secrets);
    SetError(own, "connect failed: " + masked.text());
    return Wrap(masked, "connect {}", name);
  }
  std::shared_ptr<Transport> conn = std::move(*made);
  // Bounds the handshake and the tool list, not the connection.
  Context start_ctx = ctx.WithTimeout(options_.start_limit);

  // Records a failure into our own entry; the transport is closed either way.
  auto fail = [&](const Error& err, std::string_view recorded, std::string_view returned) -> Status {
    CloseQuietly(conn);
    const Error masked = base::MaskSecrets(err, secrets);
    SetError(own, fmt::format("{}: {}", recorded, masked.text()));
    return Wrap(masked, "{} {}", returned, name);
  };
  if (Status st = conn->Initialize(start_ctx); !st) return fail(st.error(), "initialize failed", "initialize");
  auto tools = conn->ListTools(start_ctx);
  if (!tools) return fail(tools.error(), "list tools failed", "list tools");

  bool recorded = false;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it != servers_.end() && it->second == own && own->status == "starting") {
      own->transport = conn;
      own->tools = *tools;
      own->status = "running";
      own->err.clear();
      recorded = true;
    }
  }
  if (!recorded) {
    // A stop or a newer start came in between: ours is no longer the server's connection.
    CloseQuietly(conn);
    return Ok();
  }
  log::Info().Str("server", name).Str("transport", transport).Str("tools", Names(*tools)).Msg("MCP server started");
  return Ok();
}

void Manager::StartAll(const Context& ctx, const std::map<std::string, config::McpServerConfig>& servers) {
  for (const auto& [name, cfg] : servers) {
    if (cfg.enabled) {
      if (Status st = StartServer(ctx, name, cfg); !st) {
        log::Error().Err(st.error()).Str("server", name).Msg("failed to start MCP server");
      }
      continue;
    }
    (void)StopServer(name);
    std::unique_lock lock(mu_);
    auto& slot = servers_[name];
    std::shared_ptr<Transport> left = slot ? std::move(slot->transport) : nullptr;
    slot = std::make_shared<Entry>(Entry{name, cfg, nullptr, {}, "stopped", ""});
    lock.unlock();
    CloseQuietly(left);
  }
}

Status Manager::StopServer(const std::string& name) {
  std::shared_ptr<Transport> detached;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return Err("server {} not found", base::Quote(name));
    Entry& e = *it->second;
    detached = std::move(e.transport);
    e.transport = nullptr;
    e.tools.clear();
    e.err.clear();
    e.status = "stopped";
  }
  if (!detached) return Ok();
  return detached->Close();
}

void Manager::StopAll() {
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : servers_) names.push_back(name);
  }
  for (const std::string& name : names) {
    if (Status st = StopServer(name); !st) log::Error().Err(st.error()).Str("server", name).Msg("failed to stop MCP server");
  }
}

Status Manager::RestartServer(const Context& ctx, const std::string& name) {
  config::McpServerConfig cfg;
  {
    std::shared_lock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return Err("server {} not found", base::Quote(name));
    cfg = it->second->config;
  }
  (void)StopServer(name);
  return StartServer(ctx, name, cfg);
}

std::vector<ServerStatus> Manager::AllStatus() const {
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  for (const auto& [name, e] : servers_) {
    ServerStatus s{e->name, e->status, e->err, {}};
    if (e->status == "running" && e->transport && !e->transport->Alive()) {
      // Its calls fail at once now; the page should not show it as usable.
      s.status = "error";
      s.error = base::MaskSecrets(e->transport->Failure(), ConfigSecrets(e->config));
      if (s.error.empty()) s.error = "connection ended";
    }
    if (s.status != "error") {
      for (const ToolSchema& t : e->tools) s.tools.push_back(t.name);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ToolSchema> Manager::AllTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolSchema> out;
  for (const auto& [name, e] : servers_) {
    if (e->status == "running") out.insert(out.end(), e->tools.begin(), e->tools.end());
  }
  return out;
}

Result<Json> Manager::CallTool(const Context& ctx, const std::string& server, std::string_view tool, const Json& arguments) {
  std::shared_ptr<Transport> conn;
  config::McpServerConfig cfg;
  {
    std::shared_lock lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return Err("mcp server {} not found", base::Quote(server));
    if (!it->second->transport || it->second->status != "running") {
      return Err("mcp server {} is not running", base::Quote(server));
    }
    conn = it->second->transport;
    cfg = it->second->config;
  }
  const auto limit = options_.call_limit ? options_.call_limit(server) : std::chrono::milliseconds(0);
  const Context bounded = limit <= std::chrono::milliseconds(0)
                              ? ctx
                              : ctx.WithTimeout(limit).WithValue(std::string(kRequestLimitKey), limit);
  auto out = conn->CallTool(bounded, tool, arguments);
  if (out) return out;
  if (limit > std::chrono::milliseconds(0) && ctx.Err() && bounded.Done()) {
    // Our limit passed, not the caller's: worded like the transports' own limits.
    return ErrKind(ErrorKind::kDeadline, "tools/call {}: timeout waiting for response", tool);
  }
  // The error goes on to the model and the stored conversation.
  return std::unexpected(base::MaskSecrets(out.error(), ConfigSecrets(cfg)));
}

std::vector<ToolSchema> Manager::ServerToolSchemas(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end() || it->second->status != "running") return {};
  return it->second->tools;
}

}  // namespace kelvanto::mcp
