#pragma once
// Secret settings and their references. Each secret setting of the configuration (and each
// credential of a bot's channel binding) has a companion reference naming a secret-store
// account. Plain values are moved into the store and blanked, the reference is recorded, and
// at use the stored value wins over any plain value. When the store refuses a write, the
// plain value stays beside its reference and keeps working; the next migration retries.
//
// These work on records the caller owns (the application's live configuration); they take
// no lock. They log accounts and references, never values.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret_mask.h"
#include "config/config.h"
#include "secrets/channel_binding.h"
#include "secrets/store.h"

namespace kelvanto::secrets {

// Accounts given when a plain value is first moved.
inline constexpr std::string_view kWechatOssAccessKeyIdAccount = "wechatOss/accessKeyId";
inline constexpr std::string_view kWechatOssAccessKeySecretAccount = "wechatOss/accessKeySecret";
inline constexpr std::string_view kRemoteGatewayTokenAccount = "gateway/remote/token";
inline constexpr std::string_view kCloudRefreshTokenAccount = "auth/refreshToken";
inline constexpr std::string_view kGatewayAuthTokenAccount = "gateway/auth/token";

// The five keys of the "literature" section: account, reference member and value member.
struct LiteratureSecret {
  std::string_view account;
  std::string* ref;
  std::string* value;
};
// The five (account, reference, value) triples of a section, in the settings screen's order.
std::vector<LiteratureSecret> literatureSecrets(config::LiteratureConfig& section);

// "provider/<trimmed name or "unnamed">/apiKey".
std::string providerAPIKeyRef(std::string_view provider_name);
// "bot/<bot>/channel/<channel>/<field>", each part trimmed.
std::string botChannelCredentialRef(std::string_view bot_id, std::string_view channel, std::string_view field);
// "connector/<connector>/env/<variable>", each part trimmed.
std::string connectorEnvRef(std::string_view connector, std::string_view variable);
// True for an unexpanded environment reference: trimmed, starts with "${" and ends with "}".
bool looksLikeEnvPlaceholder(std::string_view value);

// The stored value under the reference.
Result<std::string> getSecret(const Store& store, std::string_view ref);
// The value to use for a secret setting: the trimmed stored value when the reference resolves,
// else the trimmed plain value. Failures other than a missing secret are logged.
std::string resolveSecret(const Store& store, std::string_view ref, std::string_view plain);
// False for a blank reference; true when the store cannot give its value (for any reason).
bool secretMissing(const Store& store, std::string_view ref);

// Stores the trimmed value under the account and blanks the field. Blank values and
// placeholders are left alone. False when nothing was stored.
bool storeSecretAndClear(const Store& store, std::string_view account, std::string& value);
// Moves one plain value: under the existing reference, or under default_account which is then
// written into ref (recorded even when the store refuses, so the plain value stays beside it).
bool migrateSecretField(const Store& store, std::string_view default_account, std::string& ref, std::string& value);

// Moves every plain secret of the record; true when anything changed. Nothing for nullptr.
bool migrateConfigSecrets(const Store& store, config::Config* cfg);
// Moves the plain credentials of a bot's bindings; returns them and whether anything changed.
std::pair<std::vector<ChannelBinding>, bool> migrateBotChannelSecrets(const Store& store, std::string_view bot_id,
                                                                     std::vector<ChannelBinding> bindings);

// Repairs "after", decoded from a user-interface patch, whose secret values came back blank:
// keeps the references of "before" and restores its plain values where no stored secret
// stands behind them. Nothing when either is nullptr.
void preserveSecretRefs(const Store& store, const config::Config* before, config::Config* after);

// An independent copy (a default record for nullptr), made by encoding and decoding over defaults.
config::Config cloneConfig(const config::Config* cfg);
// A copy with every secret value blanked; references stay. "hooks.token" has no reference
// and passes unchanged.
config::Config sanitizeConfigForFrontend(const config::Config* cfg);
// Copies whose credentials are blanked where a reference stands.
std::vector<ChannelBinding> sanitizeChannelBindingsForFrontend(const std::vector<ChannelBinding>& bindings);

// The section with each key resolved (the stored value wins over a plain one).
config::LiteratureConfig effectiveLiteratureConfig(const Store& store, const config::LiteratureConfig& section);
// Moves the section's plain keys into the store under their fixed accounts; true when
// anything changed.
bool migrateLiteratureSecrets(const Store& store, config::LiteratureConfig& section);

// "app.wechatOss" of the live record with its two keys resolved.
config::WechatOssConfig effectiveWechatOssConfig(const Store& store, const config::Config& live);
// The connector's settings with every referenced variable resolved into "env".
config::ChannelConnectorConfig effectiveChannelConnectorConfig(const Store& store,
                                                               const config::ChannelConnectorConfig& connector);

// Every credential the record holds, stored values resolved (plain ones without a store), in
// every spelling a peer may echo: provider keys and addresses, MCP servers' addresses, headers
// and environments, connectors' stored variables, gateway, hook, literature and OSS keys. For
// masking texts that quote a failure.
base::SecretSet configSecrets(const Store* store, const config::Config& cfg);

// Stores the cloud refresh token (an empty one deletes it) and points the live record at it.
// The store's error is returned unchanged and the record is then left alone.
Status setCloudRefreshToken(const Store& store, config::Config& live, std::string_view token);

}  // namespace kelvanto::secrets
