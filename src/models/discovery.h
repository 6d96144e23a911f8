#pragma once
// Lists the model identifiers a provider endpoint offers, for the settings screen: providers
// named "anthropic" in the Anthropic API's form (GET <base>/v1/models with "x-api-key"),
// every other in the OpenAI-compatible form (GET <base>/models with a bearer key).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kelvanto::models {

inline constexpr std::chrono::seconds kDiscoveryTimeout{20};
// Of a failing reply only this much of the body is read and shown in the error text.
inline constexpr size_t kDiscoveryMaxErrorBodyBytes = 64 * 1024;
// A listing larger than this fails.
inline constexpr size_t kDiscoveryMaxReplyBytes = 16 * 1024 * 1024;

// The stored key of a configured provider: its key reference through the secret store
// first, then its plain key (the application binds the secret store here).
using ProviderKeyResolver = std::function<std::string(const config::ProviderConfig& provider)>;

// The identifiers, sorted and without repeats. With a blank key the configured provider of
// that name (any letter case) lends its stored key and, for a blank base URL, its base URL.
// The stored key is sent only to the provider's own address: a given base URL that differs
// from it (compared trimmed, without trailing "/") needs a given key. The request ends when
// `ctx` is cancelled (the page that asked went away, the application quits).
Result<std::vector<std::string>> DiscoverProviderModels(const Context& ctx, const config::ProvidersConfig& providers,
                                                        const ProviderKeyResolver& resolve_key,
                                                        std::string_view provider, std::string_view base_url,
                                                        std::string_view api_key);
// The same for callers that have no context to cancel it with.
Result<std::vector<std::string>> DiscoverProviderModels(const config::ProvidersConfig& providers,
                                                        const ProviderKeyResolver& resolve_key,
                                                        std::string_view provider, std::string_view base_url,
                                                        std::string_view api_key);

Result<std::vector<std::string>> discoverOpenAICompatibleModels(const Context& ctx, std::string_view base_url,
                                                                std::string_view api_key);
Result<std::vector<std::string>> discoverAnthropicModels(const Context& ctx, std::string_view base_url,
                                                         std::string_view api_key);
// The same without a caller's context.
Result<std::vector<std::string>> discoverOpenAICompatibleModels(std::string_view base_url, std::string_view api_key);
Result<std::vector<std::string>> discoverAnthropicModels(std::string_view base_url, std::string_view api_key);

// Without repeats, in ascending byte order.
std::vector<std::string> uniqueSorted(std::vector<std::string> values);

}  // namespace kelvanto::models
