// Model listing of provider endpoints for the settings screen.
#include "models/discovery.h"
#include "models/reply_errors.h"

#include <algorithm>
#include <set>

#include "base/context.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "httpclient/client.h"
#include "models/anthropic.h"
#include "models/openai.h"

namespace kelvanto::models {

namespace {

std::string WithoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// How addresses are compared when deciding whether the stored key may go there.
std::string AddressKey(std::string_view url) { return WithoutTrailingSlash(base::TrimSpace(url)); }

bool IsAnthropic(std::string_view provider) { return base::ToLower(base::TrimSpace(provider)) == "anthropic"; }

// One GET under the caller's context. A failing reply keeps only the start of its body; a
// reply that breaks off keeps what arrived.
Result<httpclient::Response> Fetch(const Context& ctx, const std::string& url, httpclient::Headers headers) {
  httpclient::ClientOptions options;
  options.timeout = kDiscoveryTimeout;
  // The limits are applied in on_chunk instead, because which one holds depends on the reply's
  // status.
  options.max_body_bytes = 0;
  const httpclient::Client client = httpclient::NewNoKeepAliveTransport(options);
  httpclient::Request req = httpclient::NewRequest("GET", url);
  req.headers = std::move(headers);

  // Stays empty until the headers arrive. on_chunk reads the status from it, so on_headers has to
  // run first.
  std::optional<httpclient::Response> head;
  std::string body;
  bool cut = false;
  auto on_headers = [&](const httpclient::Response& h) -> Status {
    head = h;
    return Ok();
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    const size_t cap = head->ok() ? kDiscoveryMaxReplyBytes : kDiscoveryMaxErrorBodyBytes;
    // Cannot wrap below zero: each append is clipped to the room left, so the body never grows
    // past the cap. With a cap of 65536 and 60000 bytes held, a chunk of 10000 adds only 5536.
    const size_t room = cap - body.size();
    body.append(chunk.substr(0, room));
    // A successful reply may fill its cap exactly and fails on the next byte. A failing one stops
    // as soon as the cap is reached, since its start is all the error text needs.
    if (chunk.size() > room || (!head->ok() && body.size() == cap)) {
      cut = true;
      return ErrKind(ErrorKind::kTooLarge, "response body exceeds {} bytes", cap);
    }
    return Ok();
  };
  auto sent = client.Stream(ctx, req, on_headers, on_chunk);
  // Without headers there is no status to report, so the transport's own error is passed on
  // unchanged.
  if (!head) return std::unexpected(sent ? Error("no response") : sent.error());
  // Only an oversized successful reply becomes an error here, because part of a listing must not
  // pass for the whole. A cut failing reply goes on below with the start of its body.
  if (!sent && cut && head->ok()) {
    return Wrap(sent.error(), "{} \"{}\"", httpclient::MethodForError("GET"), httpclient::RedactURL(url));
  }
  head->body = std::move(body);
  return *std::move(head);
}

// {"data": [{"id": "..."}, ...]}, decoded the lenient way a typed JSON decoder does it:
// keys in any letter case, a missing or null list is an empty one.
Result<std::vector<std::string>> DecodeModelList(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> ids;
  // A body that is just the JSON value null counts as an empty listing, not as an error.
  if (parsed->is_null()) return ids;
  if (!parsed->is_object()) return Err("response is a JSON {}, not an object", base::JsonTypeName(*parsed));
  const Json* data = base::FindMember(*parsed, "data");
  if (!data || data->is_null()) return ids;
  if (!data->is_array()) return Err("\"data\" is a JSON {}, not a list", base::JsonTypeName(*data));
  for (const Json& item : *data) {
    // Null entries and entries without an id are skipped, but a value of the wrong type fails the
    // whole listing rather than giving a partial one.
    if (item.is_null()) continue;
    if (!item.is_object()) return Err("model entry is a JSON {}, not an object", base::JsonTypeName(item));
    const Json* id = base::FindMember(item, "id");
    if (!id || id->is_null()) continue;
    if (!id->is_string()) return Err("model \"id\" is a JSON {}, not a string", base::JsonTypeName(*id));
    std::string_view trimmed = base::TrimSpace(id->get_ref<const std::string&>());
    // Identifiers are stored trimmed, so " a " and "a" later merge into one; blank ones are
    // dropped.
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

Result<std::vector<std::string>> List(const Context& ctx, const std::string& url, httpclient::Headers headers,
                                      std::string_view parse_context, std::string_view api_key) {
  // What the reply may echo of the request, masked before it reaches the page: the key the
  // settings screen never shows, and what the address carries.
  base::SecretSet secrets;
  secrets.URL(url).Value(api_key);
  auto reply = KV_TRY(Fetch(ctx, url, std::move(headers)));
  // The status is checked before any parsing, so a failing reply is reported with its body even
  // when that body is valid JSON.
  if (!reply.ok()) return Err("request failed: status {}, body: {}", reply.status, secrets.Mask(reply.body));
  auto ids = DecodeModelList(reply.body);
  const std::string_view type = reply.Header("Content-Type").value_or("");
  // Asked only after decoding has failed: a usable listing is accepted whatever content type it
  // was sent with.
  if (!ids && IsWebPage(type, reply.body)) {
    // A web app's page where its API was expected: a wrong address, not a broken list.
    return std::unexpected(WebPageError(reply.status, type, reply.body, secrets.Masker()));
  }
  // The decoding error is masked as well, in case its text quotes part of the reply.
  if (!ids) return Wrap(secrets.Mask(ids.error()), "{}", parse_context);
  return uniqueSorted(std::move(*ids));
}

}  // namespace

// The set does both jobs, sorting and dropping repeats. Order is by byte, so upper case comes
// first: "Deepseek-coder" stands before "deepseek-chat".
std::vector<std::string> uniqueSorted(std::vector<std::string> values) {
  std::set<std::string> seen(values.begin(), values.end());
  return std::vector<std::string>(seen.begin(), seen.end());
}

Result<std::vector<std::string>> discoverOpenAICompatibleModels(const Context& ctx, std::string_view base_url,
                                                                std::string_view api_key) {
  const std::string root = base::IsBlank(base_url) ? std::string(kOpenAIDefaultBaseURL) : std::string(base_url);
  return List(ctx, WithoutTrailingSlash(root) + "/models", {{"Authorization", "Bearer " + std::string(api_key)}},
              "parse /models response", api_key);
}

Result<std::vector<std::string>> discoverAnthropicModels(const Context& ctx, std::string_view base_url,
                                                         std::string_view api_key) {
  const std::string root = base::IsBlank(base_url) ? std::string(kAnthropicDefaultBaseURL) : std::string(base_url);
  return List(ctx, WithoutTrailingSlash(root) + "/v1/models",
              {{"x-api-key", std::string(api_key)}, {"anthropic-version", std::string(kAnthropicVersion)}},
              "parse /v1/models response", api_key);
}

Result<std::vector<std::string>> discoverOpenAICompatibleModels(std::string_view base_url, std::string_view api_key) {
  // There is no caller to cancel this request, but the timeout set in Fetch still applies.
  return discoverOpenAICompatibleModels(Context::Background(), base_url, api_key);
}

Result<std::vector<std::string>> discoverAnthropicModels(std::string_view base_url, std::string_view api_key) {
  return discoverAnthropicModels(Context::Background(), base_url, api_key);
}

Result<std::vector<std::string>> DiscoverProviderModels(const config::ProvidersConfig& providers,
                                                        const ProviderKeyResolver& resolve_key,
                                                        std::string_view provider, std::string_view base_url,
                                                        std::string_view api_key) {
  return DiscoverProviderModels(Context::Background(), providers, resolve_key, provider, base_url, api_key);
}

Result<std::vector<std::string>> DiscoverProviderModels(const Context& ctx, const config::ProvidersConfig& providers,
                                                        const ProviderKeyResolver& resolve_key,
                                                        std::string_view provider, std::string_view base_url,
                                                        std::string_view api_key) {
  const std::string name(base::TrimSpace(provider));
  if (name.empty()) return Err("provider name is required");
  const bool anthropic = IsAnthropic(name);
  std::string key(api_key);
  std::string url(base_url);
  // A given key skips the lookup altogether, and with it the address check: the caller may send
  // its own key anywhere.
  if (base::IsBlank(key)) {
    // The first entry whose name matches wins if several differ only in letter case or outer
    // spaces.
    auto it = std::find_if(providers.list.begin(), providers.list.end(), [&](const config::ProviderConfig& p) {
      return base::EqualFold(base::TrimSpace(p.name), name);
    });
    if (it != providers.list.end()) {
      // The stored key belongs to the provider's own address; it must not be sent to
      // another host that the caller names.
      std::string home = it->baseURL;
      // An entry without an address is really served at the default one, so a caller who types
      // that default address still matches and may use the stored key.
      if (base::IsBlank(home)) home = anthropic ? kAnthropicDefaultBaseURL : kOpenAIDefaultBaseURL;
      if (base::IsBlank(url)) {
        // May still be blank; the discover function called at the end then fills in the same
        // default.
        url = it->baseURL;
        // An empty resolver counts as having no stored key, since calling an empty std::function
        // would throw.
        key = resolve_key ? resolve_key(*it) : std::string();
      } else if (AddressKey(url) == AddressKey(home)) {
        key = resolve_key ? resolve_key(*it) : std::string();
      }
    }
  }
  // Reached with a blank key in several ways: no such provider, nothing stored for it, or an
  // address that isn't its own. All end here, before any request is made.
  if (base::IsBlank(key)) return Err("api key is required");
  return anthropic ? discoverAnthropicModels(ctx, url, key) : discoverOpenAICompatibleModels(ctx, url, key);
}

}  // namespace kelvanto::models
