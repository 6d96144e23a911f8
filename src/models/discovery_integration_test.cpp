// Model discovery against loopback servers in the OpenAI-compatible and the Anthropic form.
#include "models/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_openai_server.h"

namespace kelvanto::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeHttpServer;
using testing::FakeOpenAIServer;
using testing::RecordedRequest;
using testing::ResponseWriter;

// The plain apiKey is left unset, so StoredKey yields a key only for the references it knows.
config::ProviderConfig ProviderEntry(std::string name, std::string base_url, std::string key_ref) {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.baseURL = std::move(base_url);
  p.apiKeyRef = std::move(key_ref);
  return p;
}

// Stands in for the secret store: the reference names the key.
std::string StoredKey(const config::ProviderConfig& p) {
  if (p.apiKeyRef == "ref/openai") return "sk-stored";
  if (p.apiKeyRef == "ref/anthropic") return "ak-stored";
  return p.apiKey;
}

// An Anthropic-style model list that insists on its headers.
FakeHttpServer AnthropicServer(std::string key) {
  // The key is captured by value because the handler outlives this function's argument.
  return FakeHttpServer([key](const RecordedRequest& req, ResponseWriter& w) {
    // A request in the OpenAI-compatible form is turned away too: a bearer header alone is enough
    // for a 401.
    if (req.path != "/v1/models" || req.Header("x-api-key") != key || req.Header("anthropic-version") != "2023-06-01" ||
        req.HasHeader("Authorization")) {
      w.Respond(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
      return;
    }
    // The identifiers are out of order and one is padded, so the expected result depends on both
    // trimming and sorting.
    w.Respond(200, R"({"data":[{"type":"model","id":"claude-b"},{"type":"model","id":" claude-a "}],
                       "has_more":false,"first_id":"claude-b","last_id":"claude-a"})");
  });
}

TEST(DiscoverProviderModels, OpenAICompatibleListIsTrimmedUniqueAndSorted) {
  FakeOpenAIServer server("sk-typed");
  // Five entries become three: the blank one is dropped, and the repeated "deepseek-reasoner" is
  // kept once.
  server.SetModels({"deepseek-reasoner", " deepseek-chat ", "deepseek-reasoner", "  ", "Deepseek-coder"});
  // The added slash must not show up in the path, which is checked below as exactly "/v1/models".
  auto got = DiscoverProviderModels({}, StoredKey, "deepseek", server.BaseURL() + "/", "sk-typed");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("Deepseek-coder", "deepseek-chat", "deepseek-reasoner"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].path, "/v1/models");

  server.SetModels({});
  got = DiscoverProviderModels({}, StoredKey, "deepseek", server.BaseURL(), "sk-typed");
  ASSERT_TRUE(got) << got.error().text();
  // A provider that offers nothing is a success with an empty list, not an error.
  EXPECT_THAT(*got, IsEmpty());
}

TEST(DiscoverProviderModels, AnthropicFormForAnyLetterCase) {
  FakeHttpServer server = AnthropicServer("ak-stored");
  config::ProvidersConfig providers;
  // The first entry points to an address where no test server runs, so picking the wrong entry
  // would make the call fail.
  providers.list = {ProviderEntry("openai", "http://127.0.0.1:1/v1", "ref/openai"),
                    ProviderEntry("anthropic", server.BaseURL(), "ref/anthropic")};
  // The padded, capitalised name has to work twice: to find the "anthropic" entry and to choose
  // the Anthropic request form. Address and key both come from that entry.
  auto got = DiscoverProviderModels(providers, StoredKey, " Anthropic ", "", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("claude-a", "claude-b"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/models");
}

TEST(DiscoverProviderModels, StoredKeyGoesOnlyToTheStoredAddress) {
  FakeOpenAIServer home("sk-stored");
  home.SetModels({"m1"});
  // This server accepts the same key as the first. If the stored key were sent here, the call
  // would succeed and return "stolen" instead of hiding the mistake behind a 401.
  FakeOpenAIServer other("sk-stored");
  other.SetModels({"stolen"});
  config::ProvidersConfig providers;
  providers.list = {ProviderEntry("DeepSeek", home.BaseURL(), "ref/openai")};

  // Blank URL: the configured address with the stored key.
  auto got = DiscoverProviderModels(providers, StoredKey, "deepseek", "", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("m1"));

  // The same address written differently still counts as the stored one.
  got = DiscoverProviderModels(providers, StoredKey, "deepseek", home.BaseURL() + "//", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("m1"));

  // Another address needs a key of its own; the stored one is never sent there.
  got = DiscoverProviderModels(providers, StoredKey, "deepseek", other.BaseURL(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "api key is required");
  // Same host but a longer path, which already counts as another address. The key of one space
  // shows that blank is treated like empty.
  got = DiscoverProviderModels(providers, StoredKey, "deepseek", home.BaseURL() + "/other", " ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "api key is required");
  // Has to stand before the typed-key call below, which does contact this server.
  EXPECT_THAT(other.Requests(), IsEmpty());

  // With a typed key any address may be asked.
  got = DiscoverProviderModels(providers, StoredKey, "deepseek", other.BaseURL(), "sk-stored");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("stolen"));
  // Two requests in all: the one with a blank URL and the one with extra slashes. The refused
  // calls and the typed-key call never reached this server.
  EXPECT_EQ(home.Requests().size(), 2u);
}

TEST(DiscoverProviderModels, ArgumentErrors) {
  config::ProvidersConfig providers;
  providers.list = {ProviderEntry("openai", "http://127.0.0.1:1/v1", "")};
  struct Case {
    std::string name;
    std::string key;
    std::string want;
  };
  // The first row has a key but a blank name, so it fails on the name. The other two pass that
  // check and fail on the key, one because the lookup finds no entry, the other because the entry
  // has no key to lend.
  const std::vector<Case> cases = {
      {"  ", "sk", "provider name is required"},
      {"unknown", "", "api key is required"},
      {"openai", "", "api key is required"},  // configured, but its stored key is blank
  };
  for (const Case& c : cases) {
    auto got = DiscoverProviderModels(providers, StoredKey, c.name, "", c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(DiscoverProviderModels, FailingRepliesAndBadBodies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // prefix
  };
  // 20 MiB is above both limits, the 16 MiB for listings and the 64 KiB for failing replies. Sent
  // with status 502, it must come back as a shortened error text.
  const std::string huge(20 * 1024 * 1024, 'x');
  const std::vector<Case> cases = {
      {"unauthorised", 401, R"({"error":{"message":"bad key"}})",
       R"(request failed: status 401, body: {"error":{"message":"bad key"}})"},
      {"not JSON", 200, "[1, 2", "parse /models response: "},
      // A web app's page where its API was expected (the address of the site, not of its API).
      {"a web page", 200, "<!DOCTYPE html><html><head><title>Open WebUI</title></head><body></body></html>",
       "not an API: status 200 with a web page (no content type), body: <!DOCTYPE html><html><head><title>Open WebUI"},
      {"data is not a list", 200, R"({"data":{"id":"x"}})", "parse /models response: "},
      {"id is not a text", 200, R"({"data":[{"id":7}]})", "parse /models response: "},
      {"huge failing reply", 502, huge, "request failed: status 502, body: xxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current case, which is fine because the server lives only for this
    // round of the loop.
    FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(c.status, c.body); });
    auto got = discoverOpenAICompatibleModels(server.BaseURL(), "k");
    ASSERT_FALSE(got);
    // Only the start is compared: the rest is the decoder's own wording or, for the huge reply,
    // thousands of repeated bytes.
    EXPECT_THAT(got.error().text(), StartsWith(c.want));
    // The extra 100 bytes leave room for the words in front of the body, such as the status.
    EXPECT_LE(got.error().text().size(), kDiscoveryMaxErrorBodyBytes + 100);
  }
  // Said by its type, with a body that names the key it was sent.
  FakeHttpServer html([](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, "<p>signed in with sk-webpage-key-0042</p>", {{"Content-Type", "text/html; charset=utf-8"}});
  });
  auto page = discoverOpenAICompatibleModels(html.BaseURL(), "sk-webpage-key-0042");
  ASSERT_FALSE(page);
  // The body has no doctype, so the content type marks it as a page. The echoed key must appear as
  // "xxxxx".
  EXPECT_EQ(page.error().text(),
            "not an API: status 200 with a web page (text/html; charset=utf-8), body: <p>signed in with xxxxx</p>");
  // Leniencies of a typed decoder: missing list, null entries, missing ids.
  FakeHttpServer lenient([](const RecordedRequest&, ResponseWriter& w) {
    // Of the four entries, the null and the one without an id are skipped. "DATA" and "ID" must be
    // found despite their letter case, and "b" before "a" shows that the result is sorted.
    w.Respond(200, R"({"object":"list","DATA":[null,{"ID":"b"},{"owned_by":"x"},{"id":"a"}]})");
  });
  auto got = discoverOpenAICompatibleModels(lenient.BaseURL(), "k");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("a", "b"));
}

TEST(DiscoverProviderModels, TransportFailureIsReturnedAsIs) {
  std::string url;
  {
    // The server is gone once this block ends, leaving a well-formed address that nothing answers.
    // The URL is copied out first for that reason.
    FakeHttpServer gone;
    url = gone.BaseURL();
  }
  auto got = discoverAnthropicModels(url, "k");
  ASSERT_FALSE(got);
  // The error names the method and address with none of the wording used for bad statuses or
  // parsing. What follows the colon depends on the system, so it isn't compared.
  EXPECT_THAT(got.error().text(), StartsWith("Get \"" + url + "/v1/models\": "));
}

}  // namespace
}  // namespace kelvanto::models
