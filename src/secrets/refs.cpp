/*
 * Keeps secret settings out of the plain configuration by moving them into a Store and leaving an
 * account name beside each blanked field. Migration builds an account name, stores the trimmed
 * value and clears the field; the "effective" functions go the other way and resolve references
 * into a copy for use. Before a record goes to the user interface its secrets are blanked, and
 * preserveSecretRefs mends the record that comes back. References are trimmed whenever they are
 * looked up, and a blank one counts as none. The functions hold no state of their own, so what
 * they change lies in the caller's records and the store.
 */
#include "secrets/refs.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::secrets {
namespace {

// Whitespace alone counts as blank, so a field holding "  " is treated like an empty one.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Moves every plain value of a (values, refs) pair of maps; the shape shared by connector
// variables and channel credentials.
template <class AccountFn>
bool MigrateSecretMap(const Store& store, std::map<std::string, std::string>& values,
                      std::map<std::string, std::string>& refs, AccountFn account_for) {
  // The two maps share their keys, but refs may lack an entry. Work is done on copies of both
  // strings, so a variable with nothing to move never gains an empty entry in refs.
  bool changed = false;
  for (auto& [key, value] : values) {
    auto it = refs.find(key);
    std::string ref = it == refs.end() ? std::string() : it->second;
    std::string field = value;
    // An entry is written back only when migrateSecretField reports a change. That includes a
    // refused store write under a new account, where field still holds the plain text and only ref
    // is new.
    if (migrateSecretField(store, account_for(key), ref, field)) {
      refs[key] = ref;
      value = field;
      changed = true;
    }
  }
  return changed;
}

// One secret setting of a record sent back by the user interface.
void PreservePair(const Store& store, const std::string& before_value, const std::string& before_ref,
                  std::string& value, std::string& ref) {
  // This must come before the value check, which looks up the reference just restored. A typed
  // value with a blank reference is left without one, so the next migration files it under the
  // default account. A reference the caller did send is kept.
  if (Blank(value) && Blank(ref)) ref = before_ref;
  // A blank reference counts as missing too: a plain value with no reference (an unexpanded
  // placeholder, which is never moved) would otherwise be lost by every save, since the user
  // interface only ever sees it blanked.
  if (Blank(value) && !Blank(before_value) && (Blank(ref) || secretMissing(store, ref))) value = before_value;
}

}  // namespace

std::string providerAPIKeyRef(std::string_view provider_name) {
  // Trimming makes " OpenAI " and "OpenAI" name the same account, provider/OpenAI/apiKey. Case is
  // kept, so "openai" is a different one.
  std::string_view name = base::TrimSpace(provider_name);
  if (name.empty()) name = "unnamed";
  return fmt::format("provider/{}/apiKey", name);
}

std::string botChannelCredentialRef(std::string_view bot_id, std::string_view channel, std::string_view field) {
  return fmt::format("bot/{}/channel/{}/{}", base::TrimSpace(bot_id), base::TrimSpace(channel),
                     base::TrimSpace(field));
}

std::string connectorEnvRef(std::string_view connector, std::string_view variable) {
  return fmt::format("connector/{}/env/{}", base::TrimSpace(connector), base::TrimSpace(variable));
}

bool looksLikeEnvPlaceholder(std::string_view value) {
  // Only the two ends are tested: "${A}-${B}" counts as a placeholder, while "sk-${X}" does not
  // and would be stored as an ordinary secret.
  std::string_view v = base::TrimSpace(value);
  return v.starts_with("${") && v.ends_with("}");
}

Result<std::string> getSecret(const Store& store, std::string_view ref) { return store.Get(ref); }

std::string resolveSecret(const Store& store, std::string_view ref, std::string_view plain) {
  std::string_view r = base::TrimSpace(ref);
  // Whatever value Get returns ends the search, even if trimming leaves it empty. The plain text
  // is used only when there is no reference or the lookup fails.
  if (!r.empty()) {
    auto value = store.Get(r);
    if (value) return std::string(base::TrimSpace(*value));
    // A deleted secret is an ordinary case and falls back quietly; other errors, such as a locked
    // store, are logged first and then fall back the same way.
    if (!is(value.error(), ErrorKind::kSecretNotFound)) {
      log::Warn().Err(value.error()).Str("ref", r).Msg("secret lookup failed");
    }
  }
  return std::string(base::TrimSpace(plain));
}

bool secretMissing(const Store& store, std::string_view ref) {
  std::string_view r = base::TrimSpace(ref);
  if (r.empty()) return false;
  // The kind of error is not looked at, so an unreachable store also reports the secret as
  // missing. PreservePair then puts the earlier plain value back rather than risk losing it.
  return !store.Get(r).has_value();
}

bool storeSecretAndClear(const Store& store, std::string_view account, std::string& value) {
  std::string_view trimmed = base::TrimSpace(value);
  // Blank text must stop here: passing it on would reach Set with an empty value, which for the
  // cloud token means deletion.
  if (trimmed.empty() || looksLikeEnvPlaceholder(trimmed)) return false;
  // The write comes before the clear, and trimmed is a view into value, so clearing first would
  // lose the secret and leave the view pointing at changed text. On failure value keeps its
  // original spacing.
  if (auto stored = store.Set(account, trimmed); !stored) {
    log::Warn().Err(stored.error()).Str("ref", account).Msg("secret store failed; keeping plaintext config value");
    return false;
  }
  value.clear();
  return true;
}

bool migrateSecretField(const Store& store, std::string_view default_account, std::string& ref, std::string& value) {
  std::string_view existing = base::TrimSpace(ref);
  // With a reference already present the result is simply whether the store took the value, since
  // ref itself does not change. A refused retry therefore returns false, and the caller has
  // nothing new to save.
  if (!existing.empty()) return storeSecretAndClear(store, std::string(existing), value);
  std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty() || looksLikeEnvPlaceholder(trimmed)) return false;
  // The reference is recorded before the write and kept whatever its outcome, which is why the
  // result below is dropped and true returned. The next migration finds this reference and retries
  // under the same account.
  ref = std::string(default_account);
  (void)storeSecretAndClear(store, default_account, value);
  return true;
}

std::vector<LiteratureSecret> literatureSecrets(config::LiteratureConfig& l) {
  // The pointers lead into the caller's section, so the list must not outlive it. The order
  // matters only in that it is fixed: preserveSecretRefs pairs two of these lists by index.
  return {
      {"literature/embeddingApiKey", &l.vector.embeddingApiKeyRef, &l.vector.embeddingApiKey},
      {"literature/llmApiKey", &l.treeIndex.llmApiKeyRef, &l.treeIndex.llmApiKey},
      {"literature/ocrToken", &l.pipeline.ocrTokenRef, &l.pipeline.ocrToken},
      {"literature/markdownApiKey", &l.pipeline.markdownApiKeyRef, &l.pipeline.markdownApiKey},
      {"literature/translation/apiKey", &l.translation.apiKeyRef, &l.translation.apiKey},
  };
}

config::LiteratureConfig effectiveLiteratureConfig(const Store& store, const config::LiteratureConfig& section) {
  config::LiteratureConfig out = section;
  // The list is built from the copy, not from section, so the resolved keys are written to out and
  // the caller's record stays as it was.
  for (const LiteratureSecret& s : literatureSecrets(out)) *s.value = resolveSecret(store, *s.ref, *s.value);
  return out;
}

bool migrateLiteratureSecrets(const Store& store, config::LiteratureConfig& section) {
  bool changed = false;
  for (const LiteratureSecret& s : literatureSecrets(section)) {
    // The |= operator evaluates its right side even when changed is already true. A
    // short-circuiting || would stop migrating after the first change.
    changed |= migrateSecretField(store, s.account, *s.ref, *s.value);
  }
  return changed;
}

bool migrateConfigSecrets(const Store& store, config::Config* cfg) {
  if (!cfg) return false;
  bool changed = false;
  for (auto& p : cfg->providers.list) {
    // The account string is a temporary that lives until the call ends; migrateSecretField copies
    // it into the reference if it needs it.
    changed |= migrateSecretField(store, providerAPIKeyRef(p.name), p.apiKeyRef, p.apiKey);
  }
  auto& oss = cfg->app.wechatOss;
  changed |= migrateSecretField(store, kWechatOssAccessKeyIdAccount, oss.accessKeyIdRef, oss.accessKeyId);
  changed |= migrateSecretField(store, kWechatOssAccessKeySecretAccount, oss.accessKeySecretRef, oss.accessKeySecret);
  auto& remote = cfg->app.gateway.remote;
  changed |= migrateSecretField(store, kRemoteGatewayTokenAccount, remote.tokenRef, remote.token);
  auto& cloud = cfg->app.gateway.cloud;
  changed |= migrateSecretField(store, kCloudRefreshTokenAccount, cloud.refreshTokenRef, cloud.refreshToken);
  auto& auth = cfg->gateway.auth;
  changed |= migrateSecretField(store, kGatewayAuthTokenAccount, auth.tokenRef, auth.token);
  changed |= migrateLiteratureSecrets(store, cfg->literature);
  // The map key is used as it stands to find the connector, but connectorEnvRef trims it: " feishu
  // " gives connector/feishu/env/APP_SECRET.
  for (auto& [name, connector] : cfg->channelConnectors) {
    changed |= MigrateSecretMap(store, connector.env, connector.envRefs,
                                [&](const std::string& var) { return connectorEnvRef(name, var); });
  }
  return changed;
}

// The bindings are taken by value, so a caller that passes an lvalue keeps its old vector and must
// save the returned one for the moves to take effect.
std::pair<std::vector<ChannelBinding>, bool> migrateBotChannelSecrets(const Store& store, std::string_view bot_id,
                                                                     std::vector<ChannelBinding> bindings) {
  bool changed = false;
  for (auto& b : bindings) {
    changed |= MigrateSecretMap(store, b.credentials, b.credentialRefs, [&](const std::string& field) {
      return botChannelCredentialRef(bot_id, b.channel, field);
    });
  }
  return {std::move(bindings), changed};
}

void preserveSecretRefs(const Store& store, const config::Config* before, config::Config* after) {
  if (!before || !after) return;
  for (auto& p : after->providers.list) {
    const config::ProviderConfig* match = nullptr;
    // Names are compared exactly, without trimming or folding case, so a renamed provider finds no
    // match and gets neither its reference nor its plain key back.
    for (const auto& b : before->providers.list) {
      if (b.name == p.name) match = &b;  // the last one with the name counts
    }
    if (match) PreservePair(store, match->apiKey, match->apiKeyRef, p.apiKey, p.apiKeyRef);
  }
  const auto& bo = before->app.wechatOss;
  auto& ao = after->app.wechatOss;
  PreservePair(store, bo.accessKeyId, bo.accessKeyIdRef, ao.accessKeyId, ao.accessKeyIdRef);
  PreservePair(store, bo.accessKeySecret, bo.accessKeySecretRef, ao.accessKeySecret, ao.accessKeySecretRef);
  const auto& br = before->app.gateway.remote;
  auto& ar = after->app.gateway.remote;
  PreservePair(store, br.token, br.tokenRef, ar.token, ar.tokenRef);
  const auto& bc = before->app.gateway.cloud;
  auto& ac = after->app.gateway.cloud;
  PreservePair(store, bc.refreshToken, bc.refreshTokenRef, ac.refreshToken, ac.refreshTokenRef);
  const auto& ba = before->gateway.auth;
  auto& aa = after->gateway.auth;
  PreservePair(store, ba.token, ba.tokenRef, aa.token, aa.tokenRef);
  // literatureSecrets needs a section it may write to, and before is const, hence the copy. It
  // must stay alive while b_lit is in use, as the pointers lead into it.
  config::LiteratureConfig before_lit = before->literature;
  const auto b_lit = literatureSecrets(before_lit);
  const auto a_lit = literatureSecrets(after->literature);
  // Both lists come from the same function, so index i names the same setting in each.
  for (size_t i = 0; i < a_lit.size(); ++i) {
    PreservePair(store, *b_lit[i].value, *b_lit[i].ref, *a_lit[i].value, *a_lit[i].ref);
  }
}

config::Config cloneConfig(const config::Config* cfg) {
  config::Config copy = config::DefaultConfig();
  if (!cfg) return copy;
  try {
    base::Json j = *cfg;
    // The round trip starts from the defaults, so a member the JSON does not carry keeps its
    // default value. A decoding error is passed to IgnoreError and the copy is still returned.
    base::IgnoreError(DecodeJson(j, copy, ""), "config copy incomplete; it keeps what was decoded");
  } catch (const std::exception&) {
    // Encoding errors are ignored: the copy keeps what was decoded so far.
  }
  return copy;
}

config::Config sanitizeConfigForFrontend(const config::Config* cfg) {
  config::Config copy = cloneConfig(cfg);
  // These fixed settings are blanked whether or not a reference exists. A plain value without one,
  // such as a placeholder, is therefore hidden too, and PreservePair restores it on the way back.
  for (auto& p : copy.providers.list) p.apiKey.clear();
  copy.app.wechatOss.accessKeyId.clear();
  copy.app.wechatOss.accessKeySecret.clear();
  copy.app.gateway.remote.token.clear();
  copy.app.gateway.cloud.refreshToken.clear();
  copy.gateway.auth.token.clear();
  for (const LiteratureSecret& s : literatureSecrets(copy.literature)) s.value->clear();
  for (auto& [name, connector] : copy.channelConnectors) {
    for (auto& [var, value] : connector.env) {
      // A connector's variables may be ordinary settings, such as REGION=cn, so only those with a
      // usable reference are blanked.
      auto ref = connector.envRefs.find(var);
      if (ref != connector.envRefs.end() && !Blank(ref->second)) value.clear();
    }
  }
  return copy;
}

std::vector<ChannelBinding> sanitizeChannelBindingsForFrontend(const std::vector<ChannelBinding>& bindings) {
  std::vector<ChannelBinding> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) {
    // The copy is filled member by member, so a new member of ChannelBinding reaches the user
    // interface only once it is copied here.
    ChannelBinding copy;
    copy.channel = b.channel;
    copy.enabled = b.enabled;
    copy.credentialRefs = b.credentialRefs;
    for (const auto& [field, value] : b.credentials) {
      auto ref = b.credentialRefs.find(field);
      // The key is kept even when its value is blanked, so the field still appears among the
      // credentials.
      copy.credentials[field] = (ref != b.credentialRefs.end() && !Blank(ref->second)) ? std::string() : value;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

config::WechatOssConfig effectiveWechatOssConfig(const Store& store, const config::Config& live) {
  config::WechatOssConfig oss = live.app.wechatOss;
  oss.accessKeyId = resolveSecret(store, oss.accessKeyIdRef, oss.accessKeyId);
  oss.accessKeySecret = resolveSecret(store, oss.accessKeySecretRef, oss.accessKeySecret);
  return oss;
}

config::ChannelConnectorConfig effectiveChannelConnectorConfig(const Store& store,
                                                               const config::ChannelConnectorConfig& connector) {
  config::ChannelConnectorConfig out = connector;
  // The loop follows envRefs rather than env, so a variable known only by its reference is added
  // to the result. It reads connector and writes out, leaving the map it walks unchanged.
  for (const auto& [var, ref] : connector.envRefs) {
    if (Blank(ref)) continue;
    auto plain = connector.env.find(var);
    std::string value = resolveSecret(store, ref, plain == connector.env.end() ? std::string() : plain->second);
    // An empty result is not written: a reference with no stored secret and no plain value must
    // not create an empty variable.
    if (!value.empty()) out.env[var] = std::move(value);
  }
  return out;
}

base::SecretSet configSecrets(const Store* store, const config::Config& cfg) {
  // Without a store only the trimmed plain value is available. With one, the lookup follows the
  // same rule as at use, so the set holds the value that is really sent.
  auto resolved = [&](const std::string& ref, const std::string& plain) {
    return store ? resolveSecret(*store, ref, plain) : std::string(base::TrimSpace(plain));
  };
  base::SecretSet out;
  for (const auto& p : cfg.providers.list) {
    out.Value(resolved(p.apiKeyRef, p.apiKey));
    out.URL(p.baseURL);
  }
  const auto& oss = cfg.app.wechatOss;
  out.Value(resolved(oss.accessKeyIdRef, oss.accessKeyId)).Value(resolved(oss.accessKeySecretRef, oss.accessKeySecret));
  out.Value(resolved(cfg.app.gateway.remote.tokenRef, cfg.app.gateway.remote.token));
  out.Value(resolved(cfg.app.gateway.cloud.refreshTokenRef, cfg.app.gateway.cloud.refreshToken));
  out.Value(resolved(cfg.gateway.auth.tokenRef, cfg.gateway.auth.token));
  // The hook token has no reference, so it is taken as written.
  out.Value(cfg.hooks.token);
  config::LiteratureConfig lit = cfg.literature;
  for (const LiteratureSecret& l : literatureSecrets(lit)) out.Value(resolved(*l.ref, *l.value));
  for (const auto& [name, connector] : cfg.channelConnectors) {
    for (const auto& [var, ref] : connector.envRefs) {
      // Variables without a reference are passed over here, as they may be ordinary settings.
      if (Blank(ref)) continue;
      auto plain = connector.env.find(var);
      out.Value(resolved(ref, plain == connector.env.end() ? std::string() : plain->second));
    }
  }
  // An MCP server's credentials, not its settings (NODE_ENV=production stays readable).
  for (const auto& [name, server] : cfg.mcpServers) {
    out.URLCredentials(server.url);
    for (const auto& [header, value] : server.headers) out.NamedHeader(header, value);
    for (const auto& [var, value] : server.env) out.NamedValue(var, value);
    out.CommandLine(server.command, server.args);
  }
  return out;
}

Status setCloudRefreshToken(const Store& store, config::Config& live, std::string_view token) {
  if (auto stored = store.Set(kCloudRefreshTokenAccount, token); !stored) {
    // As for every other secret: without a working store the value stays in the configuration
    // beside its reference, and the next migration moves it over whatever the store held.
    log::Warn().Err(stored.error()).Str("ref", kCloudRefreshTokenAccount).Msg("secret store failed; keeping plaintext config value");
    live.app.gateway.cloud.refreshToken = std::string(base::TrimSpace(token));
    live.app.gateway.cloud.refreshTokenRef = std::string(kCloudRefreshTokenAccount);
    return Ok();
  }
  // The plain copy is dropped only after the store has accepted the token. The reference is set
  // even for an empty token, and then resolves to nothing.
  live.app.gateway.cloud.refreshToken.clear();
  live.app.gateway.cloud.refreshTokenRef = std::string(kCloudRefreshTokenAccount);
  return Ok();
}

}  // namespace kelvanto::secrets
