/*
 * Tests the secret references against an in-memory credential backend and a log sink that records
 * what is written. The RefsTest fixture gives each test its own store, backend and sink, and the
 * backend can be told to fail so that the fallback to plain values is exercised. Records are
 * migrated, resolved, blanked for the user interface and repaired afterwards, and several tests
 * compare whole records to catch unwanted changes. The account-name and JSON tests need no store
 * and use plain TEST.
 */
#include "secrets/refs.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"

namespace kelvanto::secrets {
namespace {

using config::Config;
using platform::MemoryCredentialBackend;

// Keeps the JSON lines the logger writes while a test runs.
class RecordingSink : public log::Sink {
 public:
  // A line that does not parse as JSON is dropped and Ok is still returned, so tests that count
  // records count only the parsed ones.
  Status Write(std::string_view line) override {
    auto j = base::ParseJson(line);
    if (j) records.push_back(*j);
    return Ok();
  }
  std::vector<base::Json> records;
};

// Holds a store over a memory backend and routes the logger to a recording sink for the length of
// one test.
class RefsTest : public ::testing::Test {
 protected:
  // The members have initializers, so sink_ already exists when the constructor body installs it.
  // The logger is global to the test program, which is why it is reset first and again in the
  // destructor.
  RefsTest() {
    log::Reset();
    log::Install(sink_);
  }
  ~RefsTest() override { log::Reset(); }

  // Any failed lookup gives "<missing>", so a comparison with the expected secret fails with
  // readable text instead of reading an absent value.
  std::string Stored(std::string_view account) { return store_.Get(account).value_or("<missing>"); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records) out.push_back(r.value("message", ""));
    return out;
  }
  // The failure lasts until FailWith(std::nullopt) is called. Its kind is not kSecretNotFound, so
  // resolveSecret logs it, unlike a deleted secret.
  void StoreFails() { backend_->FailWith(Error("secret service unavailable: locked", ErrorKind::kUnavailable)); }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Must be declared before store_, which takes it when constructed; members are initialized in
  // declaration order. The test keeps its own pointer to make the store fail or to count entries.
  std::shared_ptr<MemoryCredentialBackend> backend_ = std::make_shared<MemoryCredentialBackend>();
  Store store_{"kelvanto", backend_};
};

config::ProviderConfig Provider(std::string name, std::string key, std::string ref = "") {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.apiKey = std::move(key);
  p.apiKeyRef = std::move(ref);
  return p;
}

// Fills every setting that migrateConfigSecrets moves, each with a different value, so a secret
// filed under the wrong account shows up. A new secret setting needs a line here and a row in the
// table of the migration test.
Config WithEverySecret() {
  Config cfg;
  // The spaces check trimming of both name and key, and the second name is blank so that it falls
  // back to "unnamed".
  cfg.providers.list = {Provider(" OpenAI ", " sk-openai "), Provider("  ", "sk-anon")};
  cfg.app.wechatOss.accessKeyId = "AKID";
  cfg.app.wechatOss.accessKeySecret = "AKSECRET";
  cfg.app.gateway.remote.token = "remote-tok";
  cfg.app.gateway.cloud.refreshToken = "refresh-tok";
  cfg.gateway.auth.token = "auth-tok";
  // The connector's key keeps its spaces in the map while its account name is trimmed. EMPTY is
  // there to show that a blank variable is passed over.
  cfg.channelConnectors[" feishu "].env = {{"APP_SECRET", "fs-secret"}, {"EMPTY", ""}};
  cfg.literature.vector.embeddingApiKey = "lit-embed";
  cfg.literature.treeIndex.llmApiKey = "lit-llm";
  cfg.literature.pipeline.ocrToken = "lit-ocr";
  cfg.literature.pipeline.markdownApiKey = "lit-md";
  cfg.literature.translation.apiKey = "lit-tr";
  return cfg;
}

// Outer whitespace is removed from each part separately, tabs included, and a name of nothing but
// whitespace becomes "unnamed".
TEST(AccountNames, Formats) {
  EXPECT_EQ(providerAPIKeyRef(" OpenAI "), "provider/OpenAI/apiKey");
  EXPECT_EQ(providerAPIKeyRef(" \t"), "provider/unnamed/apiKey");
  EXPECT_EQ(botChannelCredentialRef(" bot-1 ", " dingtalk", "appSecret "), "bot/bot-1/channel/dingtalk/appSecret");
  EXPECT_EQ(connectorEnvRef(" feishu ", " APP_SECRET "), "connector/feishu/env/APP_SECRET");
}

TEST(AccountNames, Placeholders) {
  struct Case {
    std::string_view value;
    bool placeholder;
  };
  // The cases probe both ends: "${X" lacks the closing brace, "sk-${X}" has text in front, and
  // "${}" passes although nothing stands between the braces.
  for (const auto& c : {Case{"${OPENAI_API_KEY}", true}, Case{"  ${X}\n", true}, Case{"${}", true},
                        Case{"$OPENAI_API_KEY", false}, Case{"${X", false}, Case{"sk-${X}", false},
                        Case{"", false}}) {
    EXPECT_EQ(looksLikeEnvPlaceholder(c.value), c.placeholder) << c.value;
  }
}

// One pass must blank, reference and store each secret, and a second pass must find nothing to do.
TEST_F(RefsTest, MigrationMovesEveryPlainSecretOnce) {
  Config cfg = WithEverySecret();
  ASSERT_TRUE(migrateConfigSecrets(store_, &cfg));

  // The value and reference members are C++ references into cfg, so a row reads the migrated
  // record itself and not a copy made earlier.
  struct Moved {
    std::string_view what;
    const std::string& value;
    const std::string& ref;
    std::string_view account, secret;
  };
  const auto& conn = cfg.channelConnectors.at(" feishu ");
  const Moved moved[] = {
      {"provider", cfg.providers.list[0].apiKey, cfg.providers.list[0].apiKeyRef, "provider/OpenAI/apiKey",
       "sk-openai"},
      {"blank-named provider", cfg.providers.list[1].apiKey, cfg.providers.list[1].apiKeyRef,
       "provider/unnamed/apiKey", "sk-anon"},
      {"oss id", cfg.app.wechatOss.accessKeyId, cfg.app.wechatOss.accessKeyIdRef, "wechatOss/accessKeyId", "AKID"},
      {"oss secret", cfg.app.wechatOss.accessKeySecret, cfg.app.wechatOss.accessKeySecretRef,
       "wechatOss/accessKeySecret", "AKSECRET"},
      {"remote token", cfg.app.gateway.remote.token, cfg.app.gateway.remote.tokenRef, "gateway/remote/token",
       "remote-tok"},
      {"cloud refresh", cfg.app.gateway.cloud.refreshToken, cfg.app.gateway.cloud.refreshTokenRef,
       "auth/refreshToken", "refresh-tok"},
      {"gateway auth", cfg.gateway.auth.token, cfg.gateway.auth.tokenRef, "gateway/auth/token", "auth-tok"},
      {"connector env", conn.env.at("APP_SECRET"), conn.envRefs.at("APP_SECRET"), "connector/feishu/env/APP_SECRET",
       "fs-secret"},
      {"literature embedding", cfg.literature.vector.embeddingApiKey, cfg.literature.vector.embeddingApiKeyRef,
       "literature/embeddingApiKey", "lit-embed"},
      {"literature llm", cfg.literature.treeIndex.llmApiKey, cfg.literature.treeIndex.llmApiKeyRef,
       "literature/llmApiKey", "lit-llm"},
      {"literature ocr", cfg.literature.pipeline.ocrToken, cfg.literature.pipeline.ocrTokenRef,
       "literature/ocrToken", "lit-ocr"},
      {"literature markdown", cfg.literature.pipeline.markdownApiKey, cfg.literature.pipeline.markdownApiKeyRef,
       "literature/markdownApiKey", "lit-md"},
      {"literature translation", cfg.literature.translation.apiKey, cfg.literature.translation.apiKeyRef,
       "literature/translation/apiKey", "lit-tr"},
  };
  // Checks all three effects together, since a blanked field whose secret never reached the store
  // would be a lost secret.
  for (const auto& m : moved) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(m.value, "");
    EXPECT_EQ(m.ref, m.account);
    EXPECT_EQ(Stored(m.account), m.secret);
  }
  EXPECT_FALSE(conn.envRefs.contains("EMPTY")) << "a blank variable gets no reference";
  // The table has 13 rows, so exactly 13 stored entries means that nothing else, such as the blank
  // variable, was written.
  EXPECT_EQ(backend_->size(), std::size(moved));

  // The fields are blank now, so storeSecretAndClear stops before it writes. The equality check
  // also shows that the recorded references are not rewritten.
  Config again = cfg;
  EXPECT_FALSE(migrateConfigSecrets(store_, &again));
  EXPECT_EQ(again, cfg);
  EXPECT_FALSE(migrateConfigSecrets(store_, nullptr));
}

// A placeholder is expanded elsewhere, so storing its literal text as the secret would break the
// setting. It must keep even its outer spaces.
TEST_F(RefsTest, PlaceholdersStayInTheRecord) {
  Config cfg;
  cfg.providers.list = {Provider("openai", " ${OPENAI_API_KEY} ")};
  cfg.gateway.auth.token = "${GATEWAY_TOKEN}";
  cfg.channelConnectors["c"].env["TOKEN"] = "${C_TOKEN}";
  const Config before = cfg;
  // No reference may be recorded either: the result is false and the record is equal to its copy.
  EXPECT_FALSE(migrateConfigSecrets(store_, &cfg));
  EXPECT_EQ(cfg, before);
  EXPECT_EQ(backend_->size(), 0u);

  // Also beside an existing reference: nothing is stored, the value is not blanked.
  cfg.providers.list[0].apiKeyRef = "provider/openai/apiKey";
  // With a reference present the call takes the other path, through storeSecretAndClear, which
  // repeats the placeholder check.
  EXPECT_FALSE(migrateConfigSecrets(store_, &cfg));
  EXPECT_EQ(cfg.providers.list[0].apiKey, " ${OPENAI_API_KEY} ");
}

// This is how a key typed anew reaches the store: the reference stays and the secret under it is
// overwritten.
TEST_F(RefsTest, PlainValueBesideAnExistingReferenceReplacesTheStoredOne) {
  ASSERT_TRUE(store_.Set("custom/openai", "old"));
  Config cfg;
  // The reference has outer spaces on purpose. They are trimmed to find the account custom/openai,
  // but the field is not rewritten.
  cfg.providers.list = {Provider("openai", " new ", "  custom/openai ")};
  ASSERT_TRUE(migrateConfigSecrets(store_, &cfg));
  EXPECT_EQ(cfg.providers.list[0].apiKey, "");
  EXPECT_EQ(cfg.providers.list[0].apiKeyRef, "  custom/openai ") << "an existing reference is kept as written";
  EXPECT_EQ(Stored("custom/openai"), "new");
}

// Follows a secret through a refused write, use of the plain value meanwhile, and a later retry
// that succeeds.
TEST_F(RefsTest, StoreFailureKeepsThePlainValueBesideItsReference) {
  Config cfg;
  cfg.providers.list = {Provider("openai", "sk-secret-value")};
  cfg.channelConnectors["c"].env["TOKEN"] = "tok-secret-value";
  StoreFails();
  // True although nothing was stored, because the caller has to save the new references for the
  // retry to find them.
  ASSERT_TRUE(migrateConfigSecrets(store_, &cfg)) << "the recorded reference is a change";
  EXPECT_EQ(cfg.providers.list[0].apiKey, "sk-secret-value");
  EXPECT_EQ(cfg.providers.list[0].apiKeyRef, "provider/openai/apiKey");
  EXPECT_EQ(cfg.channelConnectors["c"].env["TOKEN"], "tok-secret-value");
  EXPECT_EQ(cfg.channelConnectors["c"].envRefs["TOKEN"], "connector/c/env/TOKEN");

  // One warning for each refused secret, in the order of migration: providers come before
  // connectors. The assertion also guards the indexing below, which would otherwise read past the
  // end.
  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_EQ(sink_->records[0]["level"], "warn");
  EXPECT_EQ(sink_->records[0]["message"], "secret store failed; keeping plaintext config value");
  EXPECT_EQ(sink_->records[0]["ref"], "provider/openai/apiKey");
  EXPECT_EQ(sink_->records[0]["error"], "secret service unavailable: locked");
  EXPECT_EQ(sink_->records[1]["ref"], "connector/c/env/TOKEN");
  // Both secrets contain "secret-value", so one search over the dumped records proves that neither
  // reached the log.
  for (const auto& r : sink_->records) EXPECT_EQ(r.dump().find("secret-value"), std::string::npos) << r.dump();

  // Meanwhile the plain value keeps working.
  EXPECT_EQ(resolveSecret(store_, cfg.providers.list[0].apiKeyRef, cfg.providers.list[0].apiKey), "sk-secret-value");

  // The next migration retries under the recorded reference, then there is nothing left to do.
  backend_->FailWith(std::nullopt);
  // True this time because the values were really stored; the references were already in place and
  // did not change.
  EXPECT_TRUE(migrateConfigSecrets(store_, &cfg));
  EXPECT_EQ(cfg.providers.list[0].apiKey, "");
  EXPECT_EQ(Stored("provider/openai/apiKey"), "sk-secret-value");
  EXPECT_EQ(Stored("connector/c/env/TOKEN"), "tok-secret-value");
  EXPECT_FALSE(migrateConfigSecrets(store_, &cfg));
}

// Covers the order of choice: stored value, then plain value, then empty, and which of the
// failures is logged.
TEST_F(RefsTest, ResolveSecret) {
  // Written straight to the backend under the same first argument that store_ was given, so that
  // the surrounding whitespace is part of what is stored.
  ASSERT_TRUE(backend_->Set("kelvanto", "stored", "  from-store \n"));
  EXPECT_EQ(resolveSecret(store_, " stored ", "plain"), "from-store");
  EXPECT_EQ(resolveSecret(store_, "", "  plain  "), "plain");
  // A reference whose secret was deleted falls back to the plain value without a word.
  EXPECT_EQ(resolveSecret(store_, "deleted", " plain "), "plain");
  EXPECT_EQ(resolveSecret(store_, "deleted", ""), "");
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(sink_->records.empty()) << sink_->records.front().dump();

  StoreFails();
  // The secret is still in the backend but cannot be read, so the plain value is used and, unlike
  // for a deleted secret, one warning is written.
  EXPECT_EQ(resolveSecret(store_, "stored", "fallback"), "fallback");
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(sink_->records[0]["message"], "secret lookup failed");
  EXPECT_EQ(sink_->records[0]["ref"], "stored");
  EXPECT_EQ(sink_->records[0]["error"], "secret service unavailable: locked");
}

// A blank reference names no secret and so is not "missing". PreservePair relies on that
// difference and tests for a blank reference separately.
TEST_F(RefsTest, SecretMissing) {
  ASSERT_TRUE(store_.Set("there", "v"));
  EXPECT_FALSE(secretMissing(store_, "  "));
  EXPECT_FALSE(secretMissing(store_, " there "));
  EXPECT_TRUE(secretMissing(store_, "gone"));
  StoreFails();
  EXPECT_TRUE(secretMissing(store_, "there")) << "any failure counts as missing";
  // Still false while the store fails, because a blank reference returns before the store is
  // asked.
  EXPECT_FALSE(secretMissing(store_, ""));
}

// Takes a bot's bindings through migration, a second migration and the blanking for the user
// interface.
TEST_F(RefsTest, BotChannelCredentials) {
  std::vector<ChannelBinding> bindings(2);
  bindings[0].channel = " dingtalk ";
  // One binding mixes three cases: a plain value, one that needs trimming, and a placeholder that
  // must stay and get no reference.
  bindings[0].credentials = {{"appKey", "key-1"}, {"appSecret", " sec-1 "}, {"robotCode", "${ROBOT}"}};
  bindings[0].enabled = true;
  bindings[1].channel = "feishu";
  bindings[1].credentials = {{"appSecret", "sec-2"}};
  // This reference exists beforehand, so the secret must go to custom/feishu and not to an account
  // built from the bot and channel.
  bindings[1].credentialRefs = {{"appSecret", "custom/feishu"}};

  // The bot name and the channel are both padded, and the account
  // bot/bot-7/channel/dingtalk/appKey shows that each was trimmed.
  auto [moved, changed] = migrateBotChannelSecrets(store_, " bot-7 ", bindings);
  ASSERT_TRUE(changed);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].credentials, (std::map<std::string, std::string>{
                                      {"appKey", ""}, {"appSecret", ""}, {"robotCode", "${ROBOT}"}}));
  EXPECT_EQ(moved[0].credentialRefs, (std::map<std::string, std::string>{
                                         {"appKey", "bot/bot-7/channel/dingtalk/appKey"},
                                         {"appSecret", "bot/bot-7/channel/dingtalk/appSecret"}}));
  EXPECT_TRUE(moved[0].enabled);
  EXPECT_EQ(Stored("bot/bot-7/channel/dingtalk/appSecret"), "sec-1");
  EXPECT_EQ(moved[1].credentials.at("appSecret"), "");
  EXPECT_EQ(moved[1].credentialRefs.at("appSecret"), "custom/feishu");
  EXPECT_EQ(Stored("custom/feishu"), "sec-2");

  // Passing the trimmed bot name makes no difference, as the references recorded in the first pass
  // are used and the values are already blank.
  auto [again, changed_again] = migrateBotChannelSecrets(store_, "bot-7", moved);
  EXPECT_FALSE(changed_again);
  EXPECT_EQ(again, moved);

  // The user interface shows credentials with a reference blank, others as they are.
  moved[0].credentials["robotCode"] = "${ROBOT}";
  moved[0].credentials["plainField"] = "visible";
  // A reference of spaces counts as none, so the value stays visible while the odd reference
  // itself is passed on unchanged.
  moved[0].credentialRefs["plainField"] = "  ";
  auto shown = sanitizeChannelBindingsForFrontend(moved);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].credentials.at("plainField"), "visible");
  EXPECT_EQ(shown[0].credentials.at("robotCode"), "${ROBOT}");
  // References are shown in full, since they name an account and not the secret.
  EXPECT_EQ(shown[0].credentialRefs, moved[0].credentialRefs);
  EXPECT_EQ(shown[0].channel, " dingtalk ");
  EXPECT_TRUE(shown[0].enabled);
}

// A plain value can stand beside a reference after a refused write. It must be hidden all the
// same, while a value without a reference is shown.
TEST_F(RefsTest, SanitizedBindingsBlankReferencedValues) {
  ChannelBinding b;
  b.channel = "slack";
  b.credentials = {{"botToken", "xoxb-stale"}, {"signingSecret", "plain"}};
  b.credentialRefs = {{"botToken", "bot/b/channel/slack/botToken"}};
  auto shown = sanitizeChannelBindingsForFrontend({b});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].credentials, (std::map<std::string, std::string>{{"botToken", ""}, {"signingSecret", "plain"}}));
  EXPECT_EQ(b.credentials.at("botToken"), "xoxb-stale") << "the source is not changed";
}

// Fixed secret settings are blanked with or without a reference; connector variables only with
// one. The record mixes both so that the two rules can be told apart.
TEST_F(RefsTest, SanitizeConfigForFrontend) {
  Config live = config::DefaultConfig();
  live.providers.list = {Provider("openai", "sk-plain", "provider/openai/apiKey")};
  live.app.wechatOss.accessKeyId = "AKID";
  live.app.wechatOss.accessKeyIdRef = "wechatOss/accessKeyId";
  live.app.wechatOss.accessKeySecret = "AKSECRET";
  live.app.gateway.remote.token = "remote-tok";
  live.app.gateway.cloud.refreshToken = "refresh-tok";
  live.gateway.auth.token = "auth-tok";
  live.gateway.auth.tokenRef = "gateway/auth/token";
  live.literature.vector.embeddingApiKey = "lit-embed-key";
  live.literature.translation.apiKey = "lit-translate-key";
  live.hooks.token = "hooks-tok";
  auto& conn = live.channelConnectors["wecom"];
  // SECRET has a usable reference, REGION has none, and BLANKREF has one of spaces only, so just
  // the first may be blanked.
  conn.env = {{"SECRET", "s"}, {"REGION", "cn"}, {"BLANKREF", "b"}};
  conn.envRefs = {{"SECRET", "connector/wecom/env/SECRET"}, {"BLANKREF", " "}};
  const Config before = live;

  Config shown = sanitizeConfigForFrontend(&live);
  EXPECT_EQ(live, before) << "the live record is not changed";
  EXPECT_EQ(shown.providers.list.at(0).apiKey, "");
  EXPECT_EQ(shown.providers.list.at(0).apiKeyRef, "provider/openai/apiKey");
  EXPECT_EQ(shown.app.wechatOss.accessKeyId, "");
  EXPECT_EQ(shown.app.wechatOss.accessKeyIdRef, "wechatOss/accessKeyId");
  EXPECT_EQ(shown.app.wechatOss.accessKeySecret, "");
  EXPECT_EQ(shown.app.gateway.remote.token, "");
  EXPECT_EQ(shown.app.gateway.cloud.refreshToken, "");
  EXPECT_EQ(shown.gateway.auth.token, "");
  EXPECT_EQ(shown.gateway.auth.tokenRef, "gateway/auth/token");
  EXPECT_EQ(shown.literature.vector.embeddingApiKey, "");
  EXPECT_EQ(shown.literature.translation.apiKey, "");
  // The hook token has no reference from which it could be restored, so it is passed on as it is.
  EXPECT_EQ(shown.hooks.token, "hooks-tok");
  const auto& c = shown.channelConnectors.at("wecom");
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"BLANKREF", "b"}, {"REGION", "cn"}, {"SECRET", ""}}));
  EXPECT_EQ(c.envRefs, conn.envRefs);

  // Everything that is not a secret passes through.
  Config expect = live;
  // The expected record is the live one with just the secrets cleared. Comparing it whole would
  // reveal any other field lost in the round trip through JSON, which checks of single fields
  // could not.
  expect.providers.list[0].apiKey.clear();
  expect.app.wechatOss.accessKeyId.clear();
  expect.app.wechatOss.accessKeySecret.clear();
  expect.app.gateway.remote.token.clear();
  expect.app.gateway.cloud.refreshToken.clear();
  expect.gateway.auth.token.clear();
  expect.channelConnectors["wecom"].env["SECRET"].clear();
  expect.literature.vector.embeddingApiKey.clear();
  expect.literature.translation.apiKey.clear();
  EXPECT_EQ(shown, expect);
}

// Equality shows that encoding and decoding keep the values; the edits after it show that the copy
// shares nothing with its source.
TEST_F(RefsTest, CloneConfig) {
  Config live = config::DefaultConfig();
  live.providers.list = {Provider("openai", "k")};
  live.channelConnectors["c"].env["A"] = "1";
  Config copy = cloneConfig(&live);
  EXPECT_EQ(copy, live);
  copy.providers.list[0].name = "changed";
  copy.channelConnectors["c"].env["A"] = "2";
  EXPECT_EQ(live.providers.list[0].name, "openai");
  EXPECT_EQ(live.channelConnectors["c"].env["A"], "1");
  // A null record gives the defaults, which are not assumed here to equal a value-initialized
  // Config.
  EXPECT_EQ(cloneConfig(nullptr), config::DefaultConfig());
}

// Provider records as the settings view sends them back: keys blank unless the user typed one.
TEST_F(RefsTest, PreserveSecretRefsOfProviders) {
  // Only this account is filled, so the other references resolve to nothing. That is what
  // separates "kept" from "lost" below.
  ASSERT_TRUE(store_.Set("provider/kept/apiKey", "sk-kept"));
  Config before;
  before.providers.list = {
      Provider("kept", "", "provider/kept/apiKey"),        // stored secret still there
      Provider("lost", "sk-lost-plain", "provider/lost/apiKey"),  // stored secret deleted since
      Provider("dup", "", "first/dup"),
      Provider("dup", "", "second/dup"),
      Provider("typed", "", "provider/typed/apiKey"),
      Provider("Case", "", "provider/Case/apiKey"),
  };
  // "Case" comes back as "case" to test exact matching, and "new" has no earlier record to take
  // anything from.
  Config after;
  after.providers.list = {Provider("kept", ""),  Provider("lost", ""),  Provider("dup", ""),
                          Provider("typed", "sk-new"), Provider("case", ""), Provider("new", "")};
  // For "lost" both steps of PreservePair act: the blank reference is restored first, its lookup
  // then fails, and the earlier plain key is put back.
  preserveSecretRefs(store_, &before, &after);

  const auto& got = after.providers.list;
  EXPECT_EQ(got[0].apiKeyRef, "provider/kept/apiKey");
  EXPECT_EQ(got[0].apiKey, "") << "the stored secret stays in use";
  EXPECT_EQ(got[1].apiKeyRef, "provider/lost/apiKey");
  EXPECT_EQ(got[1].apiKey, "sk-lost-plain") << "the earlier plain key is restored";
  EXPECT_EQ(got[2].apiKeyRef, "second/dup") << "the last provider of that name counts";
  EXPECT_EQ(got[3].apiKey, "sk-new");
  EXPECT_EQ(got[3].apiKeyRef, "") << "a typed key is not given the old reference here";
  EXPECT_EQ(got[4].apiKeyRef, "") << "names match exactly";
  EXPECT_EQ(got[5].apiKeyRef, "");
}

// Each setting takes a different path through PreservePair, from a reference with no secret behind
// it to a plain value with no reference at all.
TEST_F(RefsTest, PreserveSecretRefsOfSingleSettings) {
  Config before;
  before.gateway.auth.tokenRef = "gateway/auth/token";  // nothing stored under it
  before.gateway.auth.token = "auth-plain";
  before.app.gateway.cloud.refreshTokenRef = "auth/refreshToken";
  // With the secret present only the reference comes back, and the token itself stays blank.
  ASSERT_TRUE(store_.Set("auth/refreshToken", "refresh"));
  before.app.gateway.remote.tokenRef = "gateway/remote/token";
  before.app.wechatOss.accessKeyIdRef = "wechatOss/accessKeyId";
  before.app.wechatOss.accessKeySecret = "${OSS_SECRET}";  // a placeholder is never moved

  Config after;  // every secret came back blank, without references
  after.app.wechatOss.accessKeyIdRef = "custom/id";  // a reference the user changed wins
  // For the custom/id reference nothing is stored, yet the value stays blank, because the earlier
  // record had no plain value to restore.
  preserveSecretRefs(store_, &before, &after);

  EXPECT_EQ(after.gateway.auth.tokenRef, "gateway/auth/token");
  EXPECT_EQ(after.gateway.auth.token, "auth-plain");
  EXPECT_EQ(after.app.gateway.cloud.refreshTokenRef, "auth/refreshToken");
  EXPECT_EQ(after.app.gateway.cloud.refreshToken, "");
  EXPECT_EQ(after.app.gateway.remote.tokenRef, "gateway/remote/token");
  EXPECT_EQ(after.app.gateway.remote.token, "") << "nothing to restore";
  EXPECT_EQ(after.app.wechatOss.accessKeyIdRef, "custom/id");
  EXPECT_EQ(after.app.wechatOss.accessKeySecret, "${OSS_SECRET}") << "a plain value without reference survives";

  Config untouched = after;
  // A null on either side must leave the record alone; the last check compares it with the copy
  // taken just before.
  preserveSecretRefs(store_, nullptr, &after);
  preserveSecretRefs(store_, &before, nullptr);
  EXPECT_EQ(after, untouched);
}

// Resolved settings are copies for use, so the secrets must appear in the result while the live
// record stays blank.
TEST_F(RefsTest, EffectiveSettingsResolveSecrets) {
  ASSERT_TRUE(store_.Set("wechatOss/accessKeyId", "stored-id"));
  Config live;
  live.app.wechatOss.bucket = "b";
  live.app.wechatOss.accessKeyIdRef = "wechatOss/accessKeyId";
  live.app.wechatOss.accessKeySecretRef = "wechatOss/accessKeySecret";  // deleted: plain fallback
  live.app.wechatOss.accessKeySecret = " plain-secret ";
  const Config before = live;
  // The id comes from the store. The secret's account does not exist, so the plain text beside it
  // is used, trimmed to "plain-secret".
  auto oss = effectiveWechatOssConfig(store_, live);
  EXPECT_EQ(oss.accessKeyId, "stored-id");
  EXPECT_EQ(oss.accessKeySecret, "plain-secret");
  EXPECT_EQ(oss.bucket, "b");
  EXPECT_EQ(live, before);

  ASSERT_TRUE(store_.Set("connector/c/env/TOKEN", "stored-token"));
  ASSERT_TRUE(store_.Set("connector/c/env/ONLY_REF", "from-ref"));
  config::ChannelConnectorConfig conn;
  conn.command = "node";
  // Together with the references below this gives five cases: stored, known by reference only,
  // deleted with a plain value, deleted without one, and a blank reference.
  conn.env = {{"TOKEN", ""}, {"REGION", "cn"}, {"DELETED", "keep-me"}};
  conn.envRefs = {{"TOKEN", "connector/c/env/TOKEN"},
                  {"ONLY_REF", "connector/c/env/ONLY_REF"},
                  {"DELETED", "connector/c/env/DELETED"},
                  {"GONE", "connector/c/env/GONE"},
                  {"REGION", " "}};
  auto eff = effectiveChannelConnectorConfig(store_, conn);
  // GONE is absent and not empty, as an unresolved reference adds no variable. REGION keeps its
  // plain value because its blank reference is skipped.
  EXPECT_EQ(eff.env, (std::map<std::string, std::string>{
                         {"DELETED", "keep-me"}, {"ONLY_REF", "from-ref"}, {"REGION", "cn"}, {"TOKEN", "stored-token"}}));
  EXPECT_EQ(eff.command, "node");
  EXPECT_EQ(eff.envRefs, conn.envRefs);
  EXPECT_EQ(conn.env.at("TOKEN"), "");
}

// Runs the whole circle of a settings page: migrate, resolve, blank, send back, repair and resolve
// again.
TEST_F(RefsTest, LiteratureKeysResolveAndSurviveABlankedSave) {
  Config live;
  live.literature.pipeline.markdownApiKey = "md-key";
  live.literature.translation.apiKey = "${TR_KEY}";
  ASSERT_TRUE(migrateConfigSecrets(store_, &live));
  auto effective = effectiveLiteratureConfig(store_, live.literature);
  EXPECT_EQ(effective.pipeline.markdownApiKey, "md-key");
  EXPECT_EQ(effective.translation.apiKey, "${TR_KEY}") << "a placeholder stays where it is";

  // The page sends the section back with the keys blanked.
  Config back = sanitizeConfigForFrontend(&live);
  EXPECT_EQ(back.literature.pipeline.markdownApiKey, "");
  // Stands for a page that returns neither key nor reference, the case in which the link to the
  // stored secret would be lost without the repair.
  back.literature.pipeline.markdownApiKeyRef.clear();
  preserveSecretRefs(store_, &live, &back);
  EXPECT_EQ(back.literature.pipeline.markdownApiKeyRef, "literature/markdownApiKey");
  // The placeholder was blanked with the other keys and has no reference, so only the earlier
  // record can give it back.
  EXPECT_EQ(back.literature.translation.apiKey, "${TR_KEY}");
  EXPECT_EQ(effectiveLiteratureConfig(store_, back.literature).pipeline.markdownApiKey, "md-key");
}

// Covers storing, deleting and a refused write. The call succeeds in each case, so a caller cannot
// tell from the status where the token ended up.
TEST_F(RefsTest, SetCloudRefreshToken) {
  Config live;
  // An older plain token must not survive beside the reference, or it would come back into use
  // when the stored one is deleted.
  live.app.gateway.cloud.refreshToken = "old-plain";
  ASSERT_TRUE(setCloudRefreshToken(store_, live, " new-token "));
  EXPECT_EQ(Stored("auth/refreshToken"), "new-token");
  EXPECT_EQ(live.app.gateway.cloud.refreshToken, "");
  EXPECT_EQ(live.app.gateway.cloud.refreshTokenRef, "auth/refreshToken");

  ASSERT_TRUE(setCloudRefreshToken(store_, live, ""));
  EXPECT_FALSE(store_.Exists("auth/refreshToken")) << "an empty token deletes the stored one";

  // Without a working store the token stays in the configuration, with a warning, and is
  // what the configuration resolves to.
  Config other;
  other.app.gateway.cloud.refreshToken = "plain";
  StoreFails();
  // Clears earlier records so that index 0 is the warning of this call.
  sink_->records.clear();
  ASSERT_TRUE(setCloudRefreshToken(store_, other, "tok"));
  // The new token replaces the older plain one, which would otherwise be used while the store is
  // down.
  EXPECT_EQ(other.app.gateway.cloud.refreshToken, "tok");
  EXPECT_EQ(other.app.gateway.cloud.refreshTokenRef, "auth/refreshToken");
  ASSERT_FALSE(sink_->records.empty());
  EXPECT_EQ(sink_->records[0]["message"], "secret store failed; keeping plaintext config value");
  EXPECT_EQ(resolveSecret(store_, other.app.gateway.cloud.refreshTokenRef, other.app.gateway.cloud.refreshToken), "tok");
}

// Compares the exact text, so both the order of the keys and the absence of the empty credentials
// map are fixed. Decoding that text must give back an equal binding.
TEST(ChannelBindingJson, KeyOrderAndEmptyMapsLeftOut) {
  ChannelBinding b;
  b.channel = "dingtalk";
  b.credentialRefs = {{"appSecret", "bot/x/channel/dingtalk/appSecret"}};
  b.enabled = true;
  base::Json j = b;
  EXPECT_EQ(j.dump(), R"({"channel":"dingtalk","credentialRefs":{"appSecret":"bot/x/channel/dingtalk/appSecret"},)"
                      R"("enabled":true})");
  ChannelBinding back;
  ASSERT_TRUE(DecodeJson(j, back, "channelBindings"));
  EXPECT_EQ(back, b);
  // Credentials are a map, so an array in their place has to be reported as an error.
  auto bad = DecodeJson(base::Json::parse(R"({"credentials":[1]})"), back, "channelBindings");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace kelvanto::secrets
