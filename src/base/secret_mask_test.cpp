#include "base/secret_mask.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"

namespace kelvanto::base {
namespace {

// Each case: the secrets a configuration holds, what a peer echoed, and bytes of the echo
// that must not survive the masking.
TEST(SecretMask, EverySpellingAPeerEchoesIsHidden) {
  struct Case {
    std::string name;
    SecretSet set;
    std::string echo;
    std::vector<std::string> gone;
  };
  const std::string long_value(5000, 'k');
  const std::vector<Case> cases = {
      {"bare token of a bearer header", SecretSet().Header("Bearer sk-live-0123456789"),
       "401: Incorrect API key provided: sk-live-0123456789.", {"sk-live-0123456789", "0123456789"}},
      {"basic credential decoded and split", SecretSet().Header("Basic " + Base64Encode("alice:hunter2pw")),
       "user alice:hunter2pw / pw hunter2pw / raw " + Base64Encode("alice:hunter2pw"),
       {"hunter2pw", Base64Encode("alice:hunter2pw")}},
      {"url password percent-decoded and as Basic", SecretSet().URL("http://bob:p%40ss%2Fw0rd@h.example/x"),
       "you sent p@ss/w0rd, Authorization: Basic " + Base64Encode("bob:p@ss/w0rd"),
       {"p@ss/w0rd", Base64Encode("bob:p@ss/w0rd")}},
      {"leniently decoded query value", SecretSet().URL("http://h.example/x?token=ab%zzcd%41efgh"),
       "token ab%zzcdAefgh is not valid", {"ab%zzcdAefgh"}},
      {"plus as a blank", SecretSet().Value("open+sesame+42"), "secret was 'open sesame 42'", {"open sesame 42"}},
      {"value over 4 KiB", SecretSet().Header("Token " + long_value), "echo: " + long_value + " end",
       {std::string(kSecretPieceBytes, 'k')}},
      {"secret cut short by the peer", SecretSet().Value("ghp_abcdefghijklmnopqrstuvwxyz0123"),
       "token ghp_abcdefghijkl... rejected", {"ghp_abcdefghijkl"}},
      {"overlapping secrets", SecretSet().Value("abcdefghij").Value("ghijklmnop"), "<abcdefghijklmnop>",
       {"abcdefghij", "ghijklmnop", "klmnop"}},
  };
  for (const Case& c : cases) {
    const std::string out = c.set.Mask(c.echo);
    for (const std::string& g : c.gone) EXPECT_EQ(out.find(g), std::string::npos) << c.name << ": " << out;
    EXPECT_LT(out.size(), c.echo.size()) << c.name;  // something was hidden
  }
}

TEST(SecretMask, KeepsTheRestOfTheTextAndOneMarkPerRun) {
  EXPECT_EQ(MaskSecrets("a key-12345678 b", {"key-12345678"}), "a xxxxx b");
  EXPECT_EQ(MaskSecrets("<abcdefghijklmnop>", {"abcdefghij", "ghijklmnop"}), "<xxxxx>");
  // Values too short to tell from ordinary words are left alone.
  EXPECT_EQ(MaskSecrets("the abc of it", {"abc", ""}), "the abc of it");
  EXPECT_EQ(MaskSecrets("nothing here", {"s3cr3t-value"}), "nothing here");
}

TEST(SecretMask, TheMarkNeverSpellsASecretWithTheTextBesideIt) {
  // With "xxxxx" the first two would read "xxxxxabc" and "QQQQQQQx", secrets themselves.
  EXPECT_EQ(MaskSecrets("QQQQQQQQabc!", {"QQQQQQQQ", "xxxxxabc"}), "!!!!!abc!");
  EXPECT_EQ(MaskSecrets("QQQQQQQQQQQQQQQx.", {"QQQQQQQx"}), "QQQQQQQQ!!!!!.");
  // Secrets holding every printable byte leave nothing to mark with: the text goes whole.
  std::string all;
  for (char c = '!'; c <= '~'; ++c) all += c;
  EXPECT_EQ(MaskSecrets("say " + all.substr(10, 8) + " now", {all}), "xxxxx");
  EXPECT_EQ(MaskSecrets("nothing here", {all}), "nothing here");
}

TEST(SecretMask, SpellingsOfAConfiguration) {
  SecretSet s;
  s.URL("https://u%3Aser:pw%21x@h.example/p?k=v%20wx&flag").Header("Bearer  tok-1 ").Value(" env-value ");
  const std::vector<std::string>& v = s.values();
  const std::vector<std::string> wanted = {"pw%21x", "pw!x", "v wx", "flag", "tok-1", "env-value", Base64Encode("u:ser:pw!x")};
  for (const std::string& want : wanted) {
    EXPECT_NE(std::find(v.begin(), v.end(), want), v.end()) << want;
  }
  // The user name beside a password is no secret, alone or with it.
  for (const std::string not_secret : {"u%3Aser", "u:ser", "u%3Aser:pw%21x", "u:ser:pw!x"}) {
    EXPECT_EQ(std::find(v.begin(), v.end(), not_secret), v.end()) << not_secret;
  }
  // No blank or short spelling, and none twice.
  for (const std::string& x : v) EXPECT_GE(x.size(), kMinSecretBytes) << x;
  EXPECT_EQ(std::count(v.begin(), v.end(), "tok-1"), 1);
}

// A peer that escapes what it echoes, as encoders do: every reading of the masked text is free
// of the secret, the bytes that spelled it are gone whole, and the text around them stays.
TEST(SecretMask, EscapedSpellingsAreHiddenWhereTheyStand) {
  const std::string key = "ab/cd+ef=gh-0123456789";
  const std::string amp = "p&ss<w0rd>12";
  const std::string short_key = "sk-ab12cd34";  // 11 bytes: each half of a broken line is no piece
  SecretSet set;
  set.Value(key).Value(amp).Value(short_key);
  struct Case {
    std::string name, spelled;
  };
  const std::vector<Case> cases = {
      {"JSON slash", R"(ab\/cd+ef=gh-0123456789)"},
      {"JSON \\u00XX", R"(\u0061\u0062\u002fcd\u002Bef\u003dgh-0123456789)"},
      {"percent-encoded", "ab%2Fcd%2Bef%3Dgh-0123456789"},
      {"percent-encoded, lower case", "ab%2fcd%2bef%3dgh-0123456789"},
      {"HTML entities", "ab&#x2F;cd&#43;ef&equals;gh-0123456789"},
      {"HTML named entities", "p&amp;ss&lt;w0rd&gt;12"},
      {"base64", Base64Encode(key)},
      {"percent inside JSON", R"(ab\u00252Fcd%2Bef%3Dgh-0123456789)"},
      {"line break", "sk-ab12\ncd34"},
      {"folded line", "sk-ab\r\n  12cd34"},
      {"escaped line break", R"(sk-ab12\ncd34)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = set.Mask("key=" + c.spelled + "&next=1");
    EXPECT_EQ(out, "key=xxxxx&next=1");
    for (const std::string& reading : TextReadings(out)) {
      for (const std::string& secret : {key, amp, short_key}) {
        for (size_t i = 0; i + kSecretPieceBytes <= secret.size(); ++i)
          EXPECT_EQ(reading.find(secret.substr(i, kSecretPieceBytes)), std::string::npos) << reading;
      }
    }
  }
  // Escapes and line breaks that spell no secret are ordinary text.
  const std::string plain = "{\"path\":\"a\\/b\\u0041\",\"q\":\"x%20y\",\"h\":\"&amp; &#x2F;\"}\nsk-ab12 and cd34";
  EXPECT_EQ(set.Mask(plain), plain);
  // A masker made once for many texts masks as the one-off function does.
  const SecretMask mask = set.Masker();
  for (const Case& c : cases) EXPECT_EQ(mask.Mask(c.spelled), MaskSecrets(c.spelled, set.values())) << c.name;
}

// A short secret that holds a quote or a backslash and a "%XX" of its own is found in every
// form it can travel in: as written, written in JSON, percent-encoded, and either inside the
// other. Undoing every kind of escape at once would read "%41" as "A" inside the JSON string,
// where it stands as written.
TEST(SecretMask, ASecretHoldingEscapesIsFoundInEveryForm) {
  auto json = [](const std::string& v) {
    const std::string quoted = DumpJson(Json(v));
    return quoted.substr(1, quoted.size() - 2);
  };
  auto percent = [](const std::string& v) {
    std::string out;
    for (unsigned char c : v) out += fmt::format("%{:02X}", c);
    return out;
  };
  for (const std::string secret : {R"(\%41")", R"(a"%41\b)", R"(p\%2F"w%4)", R"("%25\u)"}) {
    SCOPED_TRACE(secret);
    const SecretMask mask(std::vector<std::string>{secret});
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"as written", secret},
        {"JSON", json(secret)},
        {"percent", percent(secret)},
        {"JSON of percent", json(percent(secret))},
        {"percent of JSON", percent(json(secret))},
        {"JSON of JSON", json(json(secret))},
    };
    for (const auto& [name, form] : forms) {
      const std::string text = R"({"error":"bad password )" + json(form) + R"(","code":401})";
      const std::string out = mask.Mask(text);
      EXPECT_EQ(out, R"({"error":"bad password xxxxx","code":401})") << name << ": " << text;
    }
  }
}

// Ordinary values are found only as they stand: spread over words they are words. A value long
// and random enough to be a credential is still found across a blank or a line break.
TEST(SecretMask, OnlyACredentialIsFoundAcrossBlanks) {
  struct Case {
    std::string secret, text, want;
  };
  const std::vector<Case> cases = {
      {"true", "at rue Royale", "at rue Royale"},
      {"production", "the product ion line", "the product ion line"},
      {"test", "the best estimate", "the best estimate"},
      {"/home/user", "cd /home /user", "cd /home /user"},
      {"production", "NODE_ENV=production", "NODE_ENV=xxxxx"},
      {"sk-ab12cd34", "key sk-ab\n12cd34.", "key xxxxx."},
      {"AbCdEfGhIjKlMnOp", "AbCdEfGh IjKlMnOp", "xxxxx"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text, {c.secret}), c.want) << c.secret << " in " << c.text;
  for (const char* ordinary : {"production", "/home/user", "3000", "abcdefghijklmnopqrst", "aaaa1111aaaa1111"}) {
    EXPECT_FALSE(SpansBlanksWhenMasked(ordinary)) << ordinary;
  }
  for (const char* credential : {"sk-ab12cd34", "hunter2pw", "AbCdEfGhIjKlMnOp", "ghp_abcdefghijklmnopqrstuvwxyz0123"}) {
    EXPECT_TRUE(SpansBlanksWhenMasked(credential)) << credential;
  }
}

// A JSON text, or one ending in JSON after a prefix, stays JSON when a secret is a number of it
// or a hidden run would cross its quotes; one that masks cleanly keeps its bytes.
TEST(SecretMask, AMaskedJsonTextStaysJson) {
  const std::vector<std::string> secrets = {"48151623", "s3cr3t-k3y\",\"n"};
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"({"ok":false, "pin":48151623})", R"({"ok":false,"pin":"xxxxx"})"},
      {R"(error 400: [1, 48151623, {"pin": 48151623}])", R"(error 400: [1,"xxxxx",{"pin":"xxxxx"}])"},
      {R"({"k":"s3cr3t-k3y","n":1})", R"({"k":"xxxxx","n":1})"},
      {R"({"key": "a 48151623 b"} )", R"({"key": "a xxxxx b"} )"},
      {"pin 48151623, not JSON {", "pin xxxxx, not JSON {"},
  };
  for (const Case& c : cases) {
    const std::string out = MaskSecrets(c.text, secrets);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(SecretMask, CredentialsOfAConfigurationNotItsSettings) {
  for (const std::string name : {"API_KEY", "apiKey", "OPENAI_API_KEY", "GITHUB_PERSONAL_ACCESS_TOKEN", "X-Auth-Token",
                                 "Authorization", "Proxy-Authorization", "DB_PASSWORD", "client_secret", "Cookie",
                                 "sessionId", "session_id", "OAUTH", "PGPASS", "PASS", "PASSWD", "DB_PWD", "key", "API_KEYS",
                                 "SSH_KEY", "BASIC_AUTH", "SESSION_SECRET", "GPG_PASSPHRASE", "signature", "SECRET_KEY_BASE",
                                 "API_KEY_2", "GITHUB_TOKEN_PROD", "AWS_ACCESS_KEY_ID", "AUTH_HEADER", "TOKEN", "SECRET",
                                 "PASSWORD", "apikey", "Password", "REDIS_PASSWORD", "SEED_PHRASE", "X-Hub-Signature",
                                 "GOOGLE_CREDENTIALS_JSON"}) {
    // A number or an index after a credential's name changes nothing.
    for (const std::string& numbered : {name, name + "2", name + "1", name + "_2", name + "-3", name + "_V2"}) {
      EXPECT_TRUE(IsCredentialName(numbered)) << numbered;
    }
  }
  // Counts, switches, modes, paths and time-outs about a credential are settings, and so is a
  // name that holds a credential's word before its last.
  for (const std::string name : {"NODE_ENV", "DEBUG", "ALLOWED_DIR", "PORT", "X-Org", "lang", "HOME", "PATH", "TOKENIZER_DIR",
                                 "MAX_TOKENS", "MAX_OUTPUT_TOKENS", "SESSION_TIMEOUT", "ENABLE_AUTH", "SORT_KEY", "AUTH_MODE",
                                 "SSH_KEY_PATH", "TOKEN_LIMIT", "PASSWORD_FILE", "PUBLIC_KEY", "DATA_DIR", "PWD", "BYPASS",
                                 "AUTH_TYPE", "TOKEN_PREFIX", "SESSION_COOKIE_NAME", "CLIENT_ID", "AUTH_ENABLED",
                                 "SESSION_DRIVER", "AUTH_DB", "SECRETS_MANAGER", "SECRET_ARN", "KEY_SERIALIZER",
                                 "TOKENIZERS_PARALLELISM", "KEYBOARD_LAYOUT", "PRIMARY_KEY", "CACHE_KEY_PREFIX", "KEY_PATH",
                                 "TOKEN_FILE", "AUTHOR", "OAUTH_REDIRECT_URI", "PASSWORD_MIN_LENGTH", "LEADER_KEY",
                                 "RANGE_KEY", "TOPOLOGY_KEY"}) {
    for (const std::string& numbered : {name, name + "_2"}) EXPECT_FALSE(IsCredentialName(numbered)) << numbered;
  }
  SecretSet s;
  s.NamedValue("NODE_ENV", "production")
      .NamedValue("MAX_TOKENS", "4096")
      .NamedValue("SESSION_TIMEOUT", "3600")
      .NamedValue("ENABLE_AUTH", "true")
      .NamedValue("SORT_KEY", "created_at")
      .NamedValue("AUTH_MODE", "oauth")
      .NamedValue("SSH_KEY_PATH", "/home/user/.ssh/id_ed25519")
      .NamedValue("DB_PASSWORD", "db-pw-0042")
      .NamedValue("API_KEY", "k-0123456789")
      .NamedValue("DATABASE_URL", "postgres://app:db-pw-77@db.example/main?sslmode=require")
      .NamedHeader("X-Org", "acme-research")
      .NamedHeader("Authorization", "Bearer tok-9x8y7z")
      .URLCredentials("https://h.example/mcp?lang=en-GB&access_token=at-5566");
  const std::vector<std::string>& v = s.values();
  for (const char* want : {"k-0123456789", "db-pw-0042", "db-pw-77", "tok-9x8y7z", "at-5566"}) {
    EXPECT_NE(std::find(v.begin(), v.end(), want), v.end()) << want;
  }
  for (const char* not_secret : {"production", "acme-research", "en-GB", "require", "main", "4096", "3600", "true",
                                 "created_at", "oauth", "/home/user/.ssh/id_ed25519", "app", "app:db-pw-77"}) {
    EXPECT_EQ(std::find(v.begin(), v.end(), not_secret), v.end()) << not_secret;
  }
}

// Whether any reading of the text shows the secret whole or any kSecretPieceBytes piece of it.
bool ShowsAnyPiece(const std::string& text, const std::string& secret) {
  for (const std::string& reading : TextReadings(text, /*blanks_kept=*/true)) {
    if (reading.find(secret) != std::string::npos) return true;
    for (size_t i = 0; i + kSecretPieceBytes <= secret.size(); ++i) {
      if (reading.find(secret.substr(i, kSecretPieceBytes)) != std::string::npos) return true;
    }
  }
  return false;
}

// A peer's JSON that echoes a secret stays JSON, whether the secret holds a quote (escaped in
// a string, or cut just before it so that its run meets the string's closing quote) or is
// JSON itself and comes back as structure; no run of the secret shows, and what is no secret
// stays as it was.
TEST(SecretMask, JsonThatEchoesASecretStaysJson) {
  const std::string password = R"(Xy7!kq2"Lm9#)";
  const std::string credential = R"({"client_id":"svc-4411","client_secret":"Zq8vP2mK7xW1rT9y"})";
  SecretSet set;
  set.NamedValue("DB_PASSWORD", password).NamedValue("GOOGLE_CREDENTIALS_JSON", credential);
  struct Case {
    std::string name, text, kept;
  };
  const std::vector<Case> cases = {
      {"a password escaped in an error", R"({"error":"authentication failed for Xy7!kq2"Lm9#","code":401})", R"("code":401)"},
      {"a password cut before its quote", R"({"error":"bad password Xy7!kq2","code":401})", R"("code":401)"},
      {"a password ending a key", R"({"Xy7!kq2":true,"code":401})", R"("code":401)"},
      {"after a prefix", R"(tool error: {"detail":["pw",{"given":"Xy7!kq2"Lm9#"}],"retry":false})", "tool error: "},
      {"a credential echoed as structure", R"({"error":"invalid credentials","config":)" + credential + "}",
       R"({"error":"invalid credentials","config":)"},
      {"a credential in an array, written with blanks",
       R"([1, {"client_id": "svc-4411", "client_secret": "Zq8vP2mK7xW1rT9y"}, "end"])", R"("end"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = set.Mask(c.text);
    const size_t json = out.find_first_of("{[");
    ASSERT_NE(json, std::string::npos) << out;
    EXPECT_TRUE(ParseJson(std::string_view(out).substr(json))) << out;
    EXPECT_FALSE(ShowsAnyPiece(out, password)) << out;
    EXPECT_FALSE(ShowsAnyPiece(out, credential)) << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
  }
  // JSON without a secret keeps its bytes, blanks included.
  const std::string plain = R"({"error": "authentication failed", "code": 401})";
  EXPECT_EQ(set.Mask(plain), plain);
}

// Which configured values hold secrets: what a name calls a key, token or password does, unless
// the value only says where one lies or goes (a path, a header's name), names something that is
// published anyway (a publishable key, a key's id or fingerprint), or is a user or a domain. A
// webhook's address and a list of headers carry keys.
TEST(SecretMask, ValuesThatNameNoSecretStayShown) {
  struct Ordinary {
    std::string name, value, echo;
  };
  const std::vector<Ordinary> ordinary = {
      {"GOOGLE_APPLICATION_CREDENTIALS", "/home/ana/.config/gcloud/service-account-1234.json",
       "could not read /home/ana/.config/gcloud/service-account-1234.json: no such file"},
      {"GOOGLE_APPLICATION_CREDENTIALS", "C:\\Users\\ana\\keys\\sa.json", "open C:\\Users\\ana\\keys\\sa.json failed"},
      {"SSH_AUTH_SOCK", "/tmp/ssh-XKq81mZpT0aB/agent.4242", "agent at /tmp/ssh-XKq81mZpT0aB/agent.4242 refused"},
      {"STRIPE_PUBLISHABLE_KEY", "pk_test_51H8abcdEFGH1234ijkl", "publishable key pk_test_51H8abcdEFGH1234ijkl in use"},
      {"KEY_ID", "2X9R4HXF34", "unknown key id 2X9R4HXF34"},
      {"API_KEY_HEADER", "X-Api-Key", "missing X-Api-Key header; send X-Api-Key"},
      {"COOKIE_DOMAIN", ".example-shop.com", "cookie set for .example-shop.com"},
      {"BASIC_AUTH_USER", "admin-ops", "user admin-ops is locked"},
      {"GPG_KEY_FINGERPRINT", "3AA5C34371567BD2", "signed by 3AA5C34371567BD2"},
  };
  for (const Ordinary& o : ordinary) {
    SecretSet set;
    set.NamedValue(o.name, o.value);
    const std::vector<std::string>& v = set.values();
    EXPECT_EQ(std::find(v.begin(), v.end(), o.value), v.end()) << o.name;
    EXPECT_EQ(set.Mask(o.echo), o.echo) << o.name;
  }
  // Beside each: the same names with values that are secrets are still hidden.
  struct Secret {
    std::string name, value, echo, gone;
  };
  const std::string slack = "https://hooks.slack.com/services/T024BE7LD/B0A1B2C3D4E/abcDEF123ghiJKL456mnoPQR";
  const std::vector<Secret> secrets = {
      {"SLACK_WEBHOOK_URL", slack, "post to " + slack + " failed; see https://hooks.slack.com/docs",
       "abcDEF123ghiJKL456mnoPQR"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x-honeycomb-team=hcaik_01j9xyz8abc7def6ghi5jkl4,x-honeycomb-dataset=checkout",
       "401 for x-honeycomb-team: hcaik_01j9xyz8abc7def6ghi5jkl4 (dataset checkout)", "hcaik_01j9xyz8abc7def6ghi5jkl4"},
      {"OTEL_EXPORTER_OTLP_HEADERS", R"({"Authorization":"Bearer tok-9x8y7z6w"})", "token tok-9x8y7z6w expired", "tok-9x8y7z6w"},
      {"GOOGLE_APPLICATION_CREDENTIALS", R"({"type":"service_account","private_key_id":"a1b2c3d4e5f6a7b8"})",
       R"(bad "private_key_id":"a1b2c3d4e5f6a7b8")", "a1b2c3d4e5f6a7b8"},
      {"AWS_SECRET_ACCESS_KEY", "/Ab3Xy9Kq2Lm8Np4Rs7Tu1Vw5Yz0Bc6De2Fg8Hi", "key /Ab3Xy9Kq2Lm8Np4Rs7Tu1Vw5Yz0Bc6De2Fg8Hi refused",
       "Ab3Xy9Kq2Lm8Np4Rs7Tu1Vw5"},
      {"AUTH_HEADER", "Bearer tok-9x8y7z6w", "sent Bearer tok-9x8y7z6w", "tok-9x8y7z6w"},
      {"AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE", "key AKIAIOSFODNN7EXAMPLE unknown", "AKIAIOSFODNN7EXAMPLE"},
  };
  for (const Secret& c : secrets) {
    const std::string out = SecretSet().NamedValue(c.name, c.value).Mask(c.echo);
    EXPECT_FALSE(ShowsAnyPiece(out, c.gone)) << c.name << ": " << out;
  }
  // What of them is no secret stays: the webhook service's own address, the header's name and
  // the dataset.
  const std::string webhook_out = SecretSet().NamedValue("SLACK_WEBHOOK_URL", slack).Mask("see https://hooks.slack.com/docs");
  EXPECT_EQ(webhook_out, "see https://hooks.slack.com/docs");
  SecretSet headers;
  headers.NamedValue("OTEL_EXPORTER_OTLP_HEADERS", secrets[1].value);
  EXPECT_EQ(headers.Mask("401 for x-honeycomb-team: hcaik_01j9xyz8abc7def6ghi5jkl4 (dataset checkout)"),
            "401 for x-honeycomb-team: " + headers.Masker().mark() + " (dataset checkout)");
}

// A credential that is a field of a structured value (a connection string's setting, a JSON
// object's member, a private key's PEM body) is hidden whatever the value's own name, in the
// forms a server echoes it: its setting quoted, the object written again, the key decoded or
// cut short. The fields that are no credential stay.
TEST(SecretMask, CredentialsInsideStructuredValuesAreHidden) {
  const std::string account_key = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo=";
  const std::string sas = "sv=2022-11-02&ss=b&srt=co&sp=rl&sig=Qk5zT0xUc1k3aW1hZ2VkX2tleQ%3D";
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7w9f3Lx1Yq2Zr";
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + pem_body.substr(0, 32) + "\n" + pem_body.substr(32) +
                          "\n-----END PRIVATE KEY-----\n";
  const std::string service_account = DumpJson(Json{{"type", "service_account"},
                                                    {"project_id", "acme-prod"},
                                                    {"private_key_id", "0f1e2d3c"},
                                                    {"private_key", pem},
                                                    {"client_email", "bot@acme-prod.iam.example.com"},
                                                    {"token_uri", "https://oauth2.example.com/token"}});
  struct Case {
    std::string name, variable, value, echo;
    std::vector<std::string> gone, kept;
  };
  const std::vector<Case> cases = {
      {"storage account key", "AZURE_STORAGE_CONNECTION_STRING",
       "DefaultEndpointsProtocol=https;AccountName=acmestore;AccountKey=" + account_key + ";EndpointSuffix=core.windows.net",
       "cannot reach acmestore: DefaultEndpointsProtocol=https;AccountName=acmestore;AccountKey=" + account_key + ";EndpointSuffix=core.windows.net",
       {account_key, account_key.substr(10, 8)}, {"DefaultEndpointsProtocol=https;AccountName=acmestore;AccountKey=", "core.windows.net"}},
      {"shared access signature", "STORAGE_CONNECTION",
       "BlobEndpoint=https://acmestore.blob.example.net/;SharedAccessSignature=" + sas,
       "403 for SharedAccessSignature=" + sas + " on https://acmestore.blob.example.net/", {"Qk5zT0xUc1k3aW1h", "srt=co&sp=rl"},
       {"https://acmestore.blob.example.net/"}},
      {"service bus key, its name shown", "SERVICEBUS_CONNECTION",
       "Endpoint=sb://acme.servicebus.example.net/;SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=k9Jx2Lm4Np6Qr8St0Uv2Wx4Yz6Ab8Cd0Ef2Gh4Ij6Kl=",
       R"({"error":"unauthorized","key":"k9Jx2Lm4Np6Qr8St0Uv2Wx4Yz6Ab8Cd0Ef2Gh4Ij6Kl=","keyName":"RootManageSharedAccessKey"})",
       {"k9Jx2Lm4Np6Qr8St"}, {"RootManageSharedAccessKey", R"({"error":"unauthorized")"}},
      {"SQL Server password", "SQLSERVER_CONNECTION",
       "Server=tcp:db.example,1433;Database=app;User ID=sa;Password=Tr0ub4dor&3x;Encrypt=true",
       "Login failed for user 'sa' (Password=Tr0ub4dor&3x; Encrypt=true)", {"Tr0ub4dor", "&3x"}, {"user 'sa'", "Encrypt=true"}},
      {"ODBC password in braces", "ODBC_DSN", "Driver={ODBC Driver 18};Server=db;Uid=app;Pwd={p;w0rd!}",
       "Pwd=p;w0rd! rejected for app", {"p;w0rd!"}, {"rejected for app"}},
      {"a list that begins with a bare name", "ODBC_DSN", "Reports;Pwd=w0rd-9x7z;Uid=app", "login w0rd-9x7z refused",
       {"w0rd-9x7z"}, {"login ", " refused"}},
      {"password quoted in a keyword list", "PG_DSN", "host=db.example port=5432 user=app password='s3 cr3t pw' dbname=main",
       "FATAL: password 's3 cr3t pw' for user app on db.example", {"s3 cr3t pw"}, {"user app on db.example"}},
      {"service account's key, decoded", "GCP_SERVICE_ACCOUNT", service_account,
       "bad key for bot@acme-prod.iam.example.com:\n" + pem, {pem_body.substr(0, 16), pem_body.substr(40, 16)},
       {"bad key for bot@acme-prod.iam.example.com:"}},
      {"service account's key, cut short in JSON", "GCP_SERVICE_ACCOUNT", service_account,
       R"({"detail":"private_key starts )" + pem_body.substr(0, 20) + R"(...","project":"acme-prod"})", {pem_body.substr(0, 16)},
       {R"("project":"acme-prod")"}},
      {"private key pasted with its breaks escaped", "GITHUB_APP_PEM",
       "-----BEGIN RSA PRIVATE KEY-----\\n" + pem_body.substr(0, 32) + "\\n" + pem_body.substr(32) + "\\n-----END RSA PRIVATE KEY-----",
       "could not parse " + pem_body.substr(8, 30), {pem_body.substr(8, 8), pem_body.substr(30, 8)}, {"could not parse "}},
      {"a member of a nested object", "APP_CONFIG", R"({"db":{"host":"db.example","password":"hunter2-Pw"},"debug":true})",
       "connect db.example as hunter2-Pw failed; debug true", {"hunter2-Pw"}, {"connect db.example as ", "; debug true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = SecretSet().NamedValue(c.variable, c.value).Mask(c.echo);
    for (const std::string& g : c.gone) EXPECT_FALSE(ShowsAnyPiece(out, g)) << g << " in " << out;
    for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " not in " << out;
    if (c.echo.starts_with("{")) {
      EXPECT_TRUE(ParseJson(out)) << out;
    }
  }
}

// A value written as a configuration file (YAML, INI, TOML, ".env", ".npmrc", ".netrc",
// ".pgpass"), a connection in a form of its own or an address holds credentials as fields,
// whatever the value's name and however its lines are laid out: each is hidden in an echo,
// also one written as JSON, while what stands beside it (hosts, ports, users, regions,
// switches, a published certificate) stays; such a value with no credential shows whole.
TEST(SecretMask, CredentialsInConfigurationFilesAreHidden) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbmEifQ.k3mP-9xQ2vL_7tRw";
  const std::string ca = Base64Encode("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQk9vZ2xlIGNhIGNlcnQgZm9yIHRlc3Q\n-----END CERTIFICATE-----\n");
  const std::string kubeconfig = "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " + ca +
                                 "\n    server: https://k8s.corp.example:6443\n  name: prod\nusers:\n- name: ci\n  user:\n"
                                 "    token: " + jwt + "\n";
  struct Case {
    std::string name, variable, value, echo;
    std::vector<std::string> gone, kept;
  };
  const std::vector<Case> cases = {
      {"kubeconfig", "KUBECONFIG_DATA", kubeconfig, "token " + jwt + " refused by https://k8s.corp.example:6443 (cluster prod, CA " + ca + ")",
       {jwt}, {"refused by https://k8s.corp.example:6443 (cluster prod, CA " + ca + ")"}},
      {".npmrc", "NPMRC",
       "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=npm_0123456789abcdef0123456789abcdef\nalways-auth=true\n",
       "401 for npm_0123456789abcdef0123456789abcdef at https://registry.npmjs.org/ (always-auth true)",
       {"npm_0123456789abcdef0123456789abcdef"}, {" at https://registry.npmjs.org/ (always-auth true)"}},
      {".pypirc", "PYPIRC",
       "[distutils]\nindex-servers =\n    pypi\n\n[pypi]\nusername = __token__\npassword = pypi-agei0123456789abcdef\n",
       "403 for user __token__ with pypi-agei0123456789abcdef at pypi.org", {"pypi-agei0123456789abcdef"},
       {"403 for user __token__ with ", " at pypi.org"}},
      {"AWS credentials file", "AWS_SHARED_CREDENTIALS",
       "[default]\nregion = eu-west-1\n\n[profile ci]\naws_access_key_id=AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = "
       "wjalrxutnfemi/k7mdeng/bpxrficyexamplekey\n",
       "SignatureDoesNotMatch for AKIAIOSFODNN7EXAMPLE (wjalrxutnfemi/k7mdeng/bpxrficyexamplekey) in eu-west-1",
       {"AKIAIOSFODNN7EXAMPLE", "wjalrxutnfemi", "bpxrficyexamplekey"}, {"SignatureDoesNotMatch for ", " in eu-west-1"}},
      {"AWS credentials on one line", "AWS_PROFILE_CI", "[profile ci] aws_access_key_id = AKIAIOSFODNN7EXAMPLE aws_secret_access_key = wjalrxutnfemi0k7mdeng",
       "key AKIAIOSFODNN7EXAMPLE secret wjalrxutnfemi0k7mdeng", {"AKIAIOSFODNN7EXAMPLE", "wjalrxutnfemi0k7mdeng"}, {"key ", " secret "}},
      {".env with export", "DOTENV", "export STRIPE_SECRET_KEY=\"sk_live_0123456789abcdefghij\"\nexport STRIPE_MODE=live",
       R"({"error":{"message":"Invalid API Key provided: sk_live_0123456789abcdefghij","mode":"live"}})",
       {"sk_live_0123456789abcdefghij"}, {R"({"error":{"message":"Invalid API Key provided: )", R"(","mode":"live"}})"}},
      {".env line", "STRIPE_ENV", "export STRIPE_SECRET_KEY=\"sk_live_0123456789abcdefghij\"",
       "Invalid API Key provided: sk_live_0123456789abcdefghij", {"sk_live_0123456789abcdefghij"}, {"Invalid API Key provided: "}},
      {"TOML", "APP_TOML",
       "[server]\nhost = \"db01.corp.example\"\nport = 5432\n\n[database]\nuser = \"report\"\npassword = \"correct horse battery\"\n",
       "password authentication failed for user \"report\" (correct horse battery) at db01.corp.example:5432",
       {"correct horse battery"}, {"failed for user \"report\" (", ") at db01.corp.example:5432"}},
      {"TOML on one line", "APP_TOML", "[database] user = \"report\" password = \"hunter2-toml\"", "user report: hunter2-toml",
       {"hunter2-toml"}, {"user report: "}},
      {".netrc", "NETRC", "machine api.github.com\n  login ana\n  password hunter2-gh\n",
       "login ana with hunter2-gh refused by api.github.com", {"hunter2-gh"}, {"login ana with ", " refused by api.github.com"}},
      {".netrc on one line", "NETRC", "machine api.github.com login ana password hunter2-gh",
       "login ana with hunter2-gh refused by api.github.com", {"hunter2-gh"}, {"login ana with ", " refused by api.github.com"}},
      {"a JWT under its name", "PINATA_JWT", jwt, "bad " + jwt.substr(0, 30) + "...", {jwt.substr(0, 30)}, {"bad "}},
      {"a JWT named JWT", "JWT", jwt, "bad " + jwt, {jwt}, {"bad "}},
      {"a JWT as a JSON member", "PINATA_CONFIG", R"({"jwt":")" + jwt + R"(","gateway":"gw.pinata.example"})",
       R"({"detail":"jwt )" + jwt + R"( expired","gateway":"gw.pinata.example"})", {jwt}, {R"("gateway":"gw.pinata.example"})"}},
      {"a JWT under any name", "PINATA_ACCESS", jwt, "bad " + jwt, {jwt}, {"bad "}},
      {"a generated key under a setting's name", "STORAGE", "blob=Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo=\nkind=blob",
       "bad Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo= for blob", {"Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFi"}, {"bad ", " for blob"}},
      {"Oracle connection", "ORACLE_CONNECT", "scott/tiger-pw@//db01.corp.example:1521/ORCL",
       "ORA-01017: logon denied for scott/tiger-pw@//db01.corp.example:1521/ORCL", {"tiger-pw"},
       {"ORA-01017: logon denied for scott/", "@//db01.corp.example:1521/ORCL"}},
      {"Oracle in JDBC", "ORACLE_JDBC", "jdbc:oracle:thin:scott/tiger-pw@db01.corp.example:1521:ORCL", "denied tiger-pw",
       {"tiger-pw"}, {"denied "}},
      {".pgpass", "PGPASS_LINES", "db01.corp.example:5432:reports:ana:s3cret-pg\n*:*:*:ana:other-pg-pw\n",
       "db01.corp.example:5432 reports ana s3cret-pg other-pg-pw", {"s3cret-pg", "other-pg-pw"}, {"db01.corp.example:5432 reports ana "}},
      {"LDAP bind password", "LDAP_URL", "ldaps://ldap.corp.example:636/dc=corp,dc=example?bindpw=s3cr3t-ldap",
       "bind with s3cr3t-ldap failed on ldap.corp.example:636", {"s3cr3t-ldap"}, {"bind with ", " failed on ldap.corp.example:636"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = SecretSet().NamedValue(c.variable, c.value).Mask(c.echo);
    for (const std::string& g : c.gone) EXPECT_FALSE(ShowsAnyPiece(out, g)) << g << " in " << out;
    for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " not in " << out;
    if (c.echo.starts_with("{")) {
      EXPECT_TRUE(ParseJson(out)) << out;
    }
  }

  // The same files without a credential show whole, and so does an echo of them.
  const std::vector<std::pair<std::string, std::string>> ordinary = {
      {"KUBECONFIG_DATA", "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " + ca +
                              "\n    server: https://k8s.corp.example:6443\n  name: prod\ncurrent-context: prod\n"},
      {"NPMRC", "registry=https://registry.npmjs.org/\nsave-exact=true\n"},
      {"PYPIRC", "[distutils]\nindex-servers =\n    pypi\n    testpypi\n[pypi]\nusername = __token__\n"},
      {"AWS_CONFIG", "[profile ci]\nregion = eu-west-1\noutput = json\nduration_seconds = 3600\n"},
      {"DOTENV", "export NODE_ENV=production\nexport PORT=3000\n"},
      {"APP_TOML", "[server]\nhost = \"db01.corp.example\"\nport = 5432\ntimeout = \"30s\"\n"},
      {"NETRC", "machine api.github.com login ana"},
      {"AUTH_REALM", "corporate"},
      {"MODEL", "Qwen2.5-72B-Instruct"},
      {"USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"},
  };
  for (const auto& [name, value] : ordinary) {
    SCOPED_TRACE(name);
    SecretSet set;
    set.NamedValue(name, value);
    EXPECT_EQ(set.values(), std::vector<std::string>{}) << value;
    const std::string echo = "config was: " + value;
    EXPECT_EQ(set.Mask(echo), echo);
  }
}

// A user name, a host or a region that stands inside a credential (an address's user
// information, an AWS credential's scope, a Basic credential) is no secret: hiding the
// credential leaves the same name readable elsewhere in the text.
TEST(SecretMask, NamesInsideACredentialStayReadableElsewhere) {
  SecretSet set;
  set.NamedValue("SMTP_URL", "smtps://alerts%40corp.example:Sm7p-pw-2024@smtp.corp.example:465")
      .NamedValue("DB_HOST", "db01.corp.example")
      .NamedValue("UPLOAD_URL",
                  "https://bucket.s3.eu-west-1.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
                  "AKIAIOSFODNN7EXAMPLE%2F20240101%2Feu-west-1%2Fs3%2Faws4_request&X-Amz-Signature=9f8e7d6c5b4a39281706")
      .NamedValue("AUTH_REALM", "corporate")
      .NamedHeader("Authorization", "Basic " + Base64Encode("deploy.bot@corp.example:b4sic-Pw-77"));
  const std::string text =
      "DB_HOST=db01.corp.example; mail as alerts@corp.example via smtp.corp.example:465; region eu-west-1, "
      "bucket in eu-west-1 not us-east-1; realm corporate; user deploy.bot@corp.example";
  EXPECT_EQ(set.Mask(text), text);
  // The credentials themselves are hidden.
  const std::string secrets = "Sm7p-pw-2024 AKIAIOSFODNN7EXAMPLE 9f8e7d6c5b4a39281706 b4sic-Pw-77";
  const std::string out = set.Mask(text + " " + secrets);
  ASSERT_TRUE(out.starts_with(text)) << out;
  for (const std::string& g : {"Sm7p-pw-2024", "AKIAIOSFODNN7EXAMPLE", "9f8e7d6c5b4a39281706", "b4sic-Pw-77"}) {
    EXPECT_FALSE(ShowsAnyPiece(out.substr(text.size()), g)) << g << " in " << out;
  }
}

// A name that holds "token", "secret", "auth" or "cookie" names a setting of the credential
// when its value is plainly no credential: an address (but for the credentials in it), a
// switch, a span of time, a region, a number. Shown whole, those values leave the text around
// them alone: no "https://" or "true" elsewhere disappears, and JSON keeps its literals. Beside
// them, values of the same shapes under a password's name, and credentials, are hidden.
TEST(SecretMask, SettingsNamedAfterCredentialsKeepTheirValues) {
  SecretSet set;
  set.NamedValue("AUTH_ISSUER", "https://auth.example.com/")
      .NamedValue("TOKEN_EXPIRES_IN", "86400s")
      .NamedValue("COOKIE_SECURE", "true")
      .NamedValue("SECRETS_MANAGER_REGION", "eu-central-1")
      .NamedValue("SECRET_ZONE", "europe-west4-b")
      .NamedValue("TOKEN_REFRESH_MARGIN", "PT5M")
      .NamedValue("SESSION_COOKIE_EVERY", "1h30m")
      .NamedValue("AUTH_RETRIES_ALLOWED", "3")
      .NamedValue("AUTH_CLOCK_SKEW", "2.5")
      .NamedValue("AUTH_DISABLED", "false")
      .NamedValue("HELP_TEXT", "mode=fast sort=name, or so");  // prose with settings of no credential
  EXPECT_EQ(set.values(), std::vector<std::string>{});
  const std::string ordinary =
      R"(issuer https://auth.example.com/ expires in 86400s, secure true, region eu-central-1, zone europe-west4-b, )"
      R"(margin PT5M every 1h30m, 3 retries, skew 2.5; {"secure":true,"disabled":false,"issuer":"https://auth.example.com/"})";
  EXPECT_EQ(set.Mask(ordinary), ordinary);

  struct Secret {
    std::string name, value;
  };
  const std::vector<Secret> secrets = {
      {"DB_PASSWORD", "48151623"},          {"ADMIN_PASS", "2046"},
      {"DB_PASSWORD", "north-star-7"},      {"LICENSE_KEY", "740215398612"},
      {"AUTH_TOKEN", "tk-9f8e7d6c5b4a3"},   {"COOKIE_SECRET", "c00kie-S3cret-value"},
      {"AUTH_CALLBACK", "https://hooks.example.com/cb/Xk29fLq81ZpT0aBv"},
  };
  for (const Secret& c : secrets) {
    SCOPED_TRACE(c.name + "=" + c.value);
    SecretSet both = set;
    both.NamedValue(c.name, c.value);
    const std::string value = c.value.substr(c.value.find_last_of('/') + 1);
    const std::string out = both.Mask(ordinary + " " + DumpJson(Json{{"value", c.value}, {"ok", true}}));
    EXPECT_EQ(out.find(value), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with(ordinary)) << out;
    EXPECT_TRUE(out.ends_with(R"(,"ok":true})")) << out;
  }
}

// Whatever bytes the secrets hold, the mark needs no escaping in JSON: a JSON text stays JSON
// also where masking it whole (the mark inside its strings) is what is kept.
TEST(SecretMask, TheMarkKeepsJsonWhole) {
  std::string printable;
  for (char c = '!'; c <= '~'; ++c) {
    if (c != '"') printable += c;
  }
  struct Case {
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {{"abcx!def12345"}},
      {{"xxxxxxxx", "!!!!!!!!"}},
      {{printable.substr(0, 40), printable.substr(40)}},  // every byte but the quote is held
  };
  for (const Case& c : cases) {
    const SecretMask mask(c.secrets);
    SCOPED_TRACE(c.secrets.front());
    if (!mask.mark().empty()) {
      EXPECT_EQ(mask.mark().find('"'), std::string::npos) << mask.mark();
    }
    // A JSON text whole, and one quoted inside a longer line, which is masked as one text.
    const std::string json = R"({"error":"rejected )" + c.secrets.front() + R"( here","n":1})";
    const std::string masked = mask.Mask(json);
    EXPECT_TRUE(ParseJson(masked)) << masked;
    EXPECT_EQ(masked.find(c.secrets.front()), std::string::npos) << masked;
    if (mask.mark().empty()) continue;  // nothing left to mark with: a masked text goes whole
    const std::string line = "tool error: " + json + " (retry later)";
    const std::string masked_line = mask.Mask(line);
    const size_t open = masked_line.find('{'), close = masked_line.rfind('}');
    ASSERT_NE(open, std::string::npos) << masked_line;
    EXPECT_TRUE(ParseJson(masked_line.substr(open, close - open + 1))) << masked_line;
  }
}

// A credential inside a base64 text it does not begin (a Basic credential of a user and a
// password, built by the server from its settings, echoed in a 401 body) is hidden at every
// alignment: no character that encodes the secret's bytes alone is left. The user's part,
// which is no secret, stays.
TEST(SecretMask, ACredentialPairInBase64IsHidden) {
  const std::string password = "hunter2-Pw-9931";
  const std::string key = "sk-live-0123456789abcdef";
  for (const std::string user : {"al", "bob", "carl", "alice", "ringo1"}) {
    for (const bool env : {true, false}) {
      SCOPED_TRACE(user + (env ? " env" : " key"));
      SecretSet set;
      const std::string secret = env ? password : key;
      if (env) {
        set.NamedValue("DB_USER", user).NamedValue("DB_PASSWORD", password);
      } else {
        set.Value(key);
      }
      const std::string prefix = user + ":";
      const std::string token = Base64Encode(prefix + secret);
      const std::string text = env ? "Authorization: Basic " + token + "\r\n"
                                   : R"({"error":"401: bad credential )" + token + R"("})";
      const std::string out = set.Mask(text);
      // Character j holds bits 6j..6j+5: only those at or past the secret's first byte matter.
      for (size_t j = 0; j < token.size(); ++j) {
        if (6 * j < 8 * prefix.size() || 6 * j + 6 > 8 * (prefix.size() + secret.size())) continue;
        const size_t from = j >= 7 ? j - 7 : 0;
        for (size_t i = from; i <= j && i + kSecretPieceBytes <= token.size(); ++i) {
          EXPECT_EQ(out.find(token.substr(i, kSecretPieceBytes)), std::string::npos) << out;
        }
      }
      // The user's part and the text around the token stay.
      EXPECT_NE(out.find(token.substr(0, 4 * (prefix.size() / 3))), std::string::npos) << out;
      EXPECT_EQ(out.substr(0, 10), text.substr(0, 10));
    }
  }
  // Base64 that holds no secret is left alone.
  const std::string other = Base64Encode("carl:not-the-secret-at-all");
  EXPECT_EQ(SecretSet().Value(key).Mask("Basic " + other), "Basic " + other);
}

// Shapes from real configuration formats: a value under a credential's name is hidden
// whatever it looks like (a base64 token that begins with "/" is no path), and a credential
// inside a structure (a JAAS line, XML, a seed phrase, a command line, a DSN, a .pgpass line, a
// mailbox's login, a WireGuard file) is hidden alone: the user, host, port, database, mailbox
// and public key beside it stay readable in the failures that quote them.
TEST(SecretMask, ConfigurationShapesHideTheSecretNotItsNeighbours) {
  const std::string slash_token = "/N24DugDo/AqCe1yIH4ut/YDtQha==";
  const std::string aws_secret = "/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string seed = "abandon ability able about above absent absorb abstract absurd abuse access accident";
  const std::string wg_private = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string wg_public = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  struct Case {
    std::string name, variable, value, echo;
    std::vector<std::string> gone, kept;
  };
  const std::vector<Case> cases = {
      {"a token that begins with a slash", "AUTH_TOKEN", slash_token, "401: token " + slash_token + " rejected",
       {slash_token}, {"401: token ", " rejected"}},
      {"the same in a .env", "DOTENV", "AUTH_TOKEN=" + slash_token + "\nAPP_PORT=8080\n",
       "token " + slash_token + " rejected on port 8080", {slash_token}, {"token ", " rejected on port 8080"}},
      {"the same in INI", "APP_INI", "[auth]\ntoken = " + slash_token + "\nhost = api.corp.example\n",
       "api.corp.example refused " + slash_token, {slash_token}, {"api.corp.example refused "}},
      {"the same in YAML", "APP_YAML", "auth:\n  token: " + slash_token + "\n  host: api.corp.example\n",
       "api.corp.example refused " + slash_token, {slash_token}, {"api.corp.example refused "}},
      {"the same in JSON", "APP_JSON", R"({"authToken":")" + slash_token + R"(","host":"api.corp.example"})",
       R"({"error":"bad token )" + slash_token + R"(","host":"api.corp.example"})", {slash_token},
       {R"("host":"api.corp.example"})"}},
      {"an AWS secret key that begins with a slash", "AWS_SECRET_ACCESS_KEY", aws_secret,
       "SignatureDoesNotMatch with " + aws_secret, {aws_secret}, {"SignatureDoesNotMatch with "}},
      {"a numeric token", "AUTH_TOKEN", "740215398612", "token 740215398612 expired", {"740215398612"}, {"token ", " expired"}},
      {"a Kafka JAAS line", "KAFKA_SASL_JAAS_CONFIG",
       R"(org.apache.kafka.common.security.plain.PlainLoginModule required username="orders" password="kafka-orders-2024";)",
       R"(SASL authentication failed for user "orders" with password "kafka-orders-2024")", {"kafka-orders-2024"},
       {R"(SASL authentication failed for user "orders" with password ")"}},
      {"a NuGet source's credentials", "NUGET_CONFIG",
       R"(<packageSourceCredentials><corp><add key="Username" value="ana" /><add key="ClearTextPassword" value="Nu-9xq-secret-77" /></corp></packageSourceCredentials>)",
       R"(401 for user ana at corp with Nu-9xq-secret-77; read <corp><add key="Username" value="ana" /><add key="ClearTextPassword" value="Nu-9xq-secret-77" /></corp>)",
       {"Nu-9xq-secret-77"},
       {"401 for user ana at corp with ", R"(read <corp><add key="Username" value="ana" /><add key="ClearTextPassword" value=")"}},
      {"Maven's settings.xml", "MAVEN_SETTINGS",
       "<settings>\n  <servers>\n    <server>\n      <id>corp-releases</id>\n      <username>deployer</username>\n"
       "      <password>mvn-Deploy-2024</password>\n    </server>\n  </servers>\n</settings>\n",
       "Return code 401 for deployer at corp-releases: mvn-Deploy-2024", {"mvn-Deploy-2024"},
       {"Return code 401 for deployer at corp-releases: "}},
      {"a wallet's seed phrase", "WALLET_MNEMONIC", seed, R"(invalid mnemonic ")" + seed + R"(" for wallet main)", {seed},
       {R"(invalid mnemonic ")", R"(" for wallet main)"}},
      {"a seed phrase named so", "SEED_PHRASE", seed, "restore from " + seed + " failed", {seed}, {"restore from ", " failed"}},
      {"addresses in a command line", "START_CMD",
       "node server.js --db postgres://orders:Pg-orders-pw1@pg01.corp.example:5432/orders --cache redis://:Rd-cache-pw2@cache.corp.example:6379",
       "connect pg01.corp.example:5432/orders as orders (Pg-orders-pw1); cache.corp.example:6379 refused Rd-cache-pw2",
       {"Pg-orders-pw1", "Rd-cache-pw2"}, {"connect pg01.corp.example:5432/orders as orders (", "cache.corp.example:6379 refused "}},
      {"a token in a clone's address", "SETUP",
       "git clone https://x-access-token:ghp_R2d4Xq9LmN7pV3kT8wZ1yB6cH0fJ5sG2aE4u@github.com/acme/orders.git /srv/orders",
       "fatal: could not read from https://github.com/acme/orders.git (ghp_R2d4Xq9LmN7pV3kT8wZ1yB6cH0fJ5sG2aE4u) as x-access-token",
       {"ghp_R2d4Xq9LmN7pV3kT8wZ1yB6cH0fJ5sG2aE4u"}, {"fatal: could not read from https://github.com/acme/orders.git (", ") as x-access-token"}},
      {"Go's MySQL DSN", "MYSQL_DSN", "orders_app:Pw7xQ2mK9vLs@tcp(db01.corp.example:3306)/orders?parseTime=true",
       "dial tcp(db01.corp.example:3306): connect: connection refused (user orders_app, database orders) Pw7xQ2mK9vLs",
       {"Pw7xQ2mK9vLs"}, {"dial tcp(db01.corp.example:3306): connect: connection refused (user orders_app, database orders) "}},
      {"the same under a credential's name", "DB_SECRET", "orders_app:Pw7xQ2mK9vLs@tcp(db01.corp.example:3306)/orders?parseTime=true",
       "dial tcp(db01.corp.example:3306): refused for orders_app Pw7xQ2mK9vLs", {"Pw7xQ2mK9vLs"},
       {"dial tcp(db01.corp.example:3306): refused for orders_app "}},
      {"a .pgpass line under its name", "PGPASS", "db01.corp.example:5432:orders:orders_app:Pg-pw-2024x",
       R"(password authentication failed for user "orders_app" (database orders) with Pg-pw-2024x)", {"Pg-pw-2024x"},
       {R"(password authentication failed for user "orders_app" (database orders) with )"}},
      {".pgpass lines under its name", "PGPASS", "db01.corp.example:5432:orders:orders_app:Pg-pw-2024x\n*:*:*:report:Rp-pw-2024y\n",
       R"(failed for user "orders_app" (database orders), then "report": Pg-pw-2024x Rp-pw-2024y)", {"Pg-pw-2024x", "Rp-pw-2024y"},
       {R"(failed for user "orders_app" (database orders), then "report": )"}},
      {"a mailbox and its password", "SMTP_AUTH", "alerts@corp.example:Sm7p-Pw-2024", "535 login failed for alerts@corp.example (Sm7p-Pw-2024)",
       {"Sm7p-Pw-2024"}, {"535 login failed for alerts@corp.example ("}},
      {"a WireGuard file", "WG_CONF",
       "[Interface]\nPrivateKey = " + wg_private + "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = " + wg_public +
           "\nEndpoint = vpn.corp.example:51820\n",
       "handshake with peer " + wg_public + " at vpn.corp.example:51820 failed; own key " + wg_private, {wg_private},
       {"handshake with peer " + wg_public + " at vpn.corp.example:51820 failed; own key "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = SecretSet().NamedValue(c.variable, c.value).Mask(c.echo);
    for (const std::string& g : c.gone) EXPECT_FALSE(ShowsAnyPiece(out, g)) << g << " in " << out;
    for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " not in " << out;
    if (c.echo.starts_with("{")) {
      EXPECT_TRUE(ParseJson(out)) << out;
    }
  }

  // Words that mix cases and digits as names do, under names that say nothing of a
  // credential, are configuration: nothing is gathered and the server's later errors keep them.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"MODEL", "Llama3ProInstruct"}, {"APP_MAIN_CLASS", "OrderService2Application"}, {"QUEUE", "KafkaConsumer01"}}) {
    SCOPED_TRACE(name);
    SecretSet set;
    set.NamedValue(name, value);
    EXPECT_EQ(set.values(), std::vector<std::string>{});
    const std::string echo = "model " + value + " not found";
    EXPECT_EQ(set.Mask(echo), echo);
  }
}

// Whether a masked text shows the secret or any piece of it, for the tables below.
struct Hidden {
  std::string name, variable, value, echo;
  std::vector<std::string> gone, kept;
};

void ExpectHidden(const std::vector<Hidden>& cases) {
  for (const Hidden& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = SecretSet().NamedValue(c.variable, c.value).Mask(c.echo);
    for (const std::string& g : c.gone) EXPECT_FALSE(ShowsAnyPiece(out, g)) << g << " in " << out;
    for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " not in " << out;
  }
}

// A credential's name with a number glued to it or after it is still a credential's: its value,
// a password of any shape, is hidden; the text around it stays.
TEST(SecretMask, ANumberedCredentialsNameHidesItsValue) {
  ExpectHidden({
      {"DB_PASSWORD2", "DB_PASSWORD2", "hunter42-pw", "Connecting to db01.corp.example with password hunter42-pw",
       {"hunter42-pw"}, {"Connecting to db01.corp.example with password "}},
      {"PASSWORD2, a passphrase", "PASSWORD2", "correct horse battery staple",
       "login failed (correct horse battery staple)", {"correct horse battery staple"}, {"login failed ("}},
      {"TOKEN1", "TOKEN1", "s3cr3t-pw", "token s3cr3t-pw refused", {"s3cr3t-pw"}, {"token ", " refused"}},
      {"SECRET1", "SECRET1", "s3cr3t-pw", "secret s3cr3t-pw refused", {"s3cr3t-pw"}, {"secret ", " refused"}},
      {"REDIS_PASSWORD1", "REDIS_PASSWORD1", "hunter42-pw", "AUTH hunter42-pw failed", {"hunter42-pw"}, {"AUTH "}},
      {"API_KEY2", "API_KEY2", "k-0123456789", "bad key k-0123456789", {"k-0123456789"}, {"bad key "}},
      {"apikey2", "apikey2", "k-0123456789", "bad key k-0123456789", {"k-0123456789"}, {"bad key "}},
      {"Password1", "Password1", "hunter42-pw", "bad hunter42-pw", {"hunter42-pw"}, {"bad "}},
  });
}

// Credentials written in shapes that say what they are, under names that say nothing: an
// authorization header with or without a blank after its colon, in a command's arguments or
// inside a setting; a proxy's Basic credential inside JSON; keys that begin with their
// service's documented prefix, in any text; the password options of command-line clients.
// What stands beside them (the addresses, hosts, users, and the same words without a
// credential) stays.
TEST(SecretMask, CredentialShapesAreHiddenUnderAnyName) {
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015";
  const std::string basic = Base64Encode("proxyuser:Pr0xy-pass-77");
  const std::string openrouter = "sk-or-v1-" + hex + hex;
  const std::string slack = "xoxp-2048133769-2048133770-4096266517-" + hex;
  const std::string deepseek = "sk-" + hex;
  const std::string mailgun = "key-" + hex;
  const std::string shopify = "shpat_" + hex;
  ExpectHidden({
      {"a header without a blank in arguments", "REMOTE_ARGS", "--header Authorization:Bearer " + hex,
       "401 at https://mcp.corp.example/sse for Authorization:Bearer " + hex, {hex},
       {"401 at https://mcp.corp.example/sse for Authorization:"}},
      {"a header with a blank", "REMOTE_ARGS", "--header \"Authorization: Bearer " + hex + "\"", "token " + hex + " expired",
       {hex}, {"token ", " expired"}},
      {"an API key header", "EXTRA", "X-Api-Key:" + hex, "key " + hex + " unknown", {hex}, {"key ", " unknown"}},
      {"a proxy's settings", "PROXY_SETTINGS",
       R"({"proxy": "http://proxy.corp.example:3128", "header": "Proxy-Authorization: Basic )" + basic + R"("})",
       "407 from http://proxy.corp.example:3128: Proxy-Authorization: Basic " + basic + " (Pr0xy-pass-77)",
       {basic, "Pr0xy-pass-77"}, {"407 from http://proxy.corp.example:3128: Proxy-Authorization: "}},
      {"a provider's key in a note", "NOTES", "nightly export runs with " + openrouter + " until March",
       "quota exceeded for " + openrouter, {openrouter}, {"quota exceeded for "}},
      {"a chat token", "SLACK", slack, "invalid_auth: " + slack, {slack}, {"invalid_auth: "}},
      {"a key in lower-case hex", "LLM", deepseek, "Authentication Fails, Your api key: " + deepseek + " is invalid",
       {deepseek}, {"Authentication Fails, Your api key: ", " is invalid"}},
      {"a mail service's key", "MAILGUN", mailgun, "Forbidden for " + mailgun, {mailgun}, {"Forbidden for "}},
      {"a shop's token", "SHOP", shopify, "401 for " + shopify + " at acme.myshopify.com", {shopify},
       {"401 for ", " at acme.myshopify.com"}},
      {"redis-cli's -a", "CACHE_CHECK", "redis-cli -h cache.corp.example -a hunter42-rd ping",
       "WRONGPASS for hunter42-rd at cache.corp.example", {"hunter42-rd"}, {"WRONGPASS for ", " at cache.corp.example"}},
      {"mysql's -p", "DUMP", "mysqldump -u report -pRep0rt-pw orders > /tmp/o.sql",
       "Access denied for user 'report' (using password: Rep0rt-pw)", {"Rep0rt-pw"}, {"Access denied for user 'report'"}},
      {"sshpass's -p, not ssh's", "DEPLOY", "sshpass -p hunter42-ssh ssh -p 2222 deploy@web01.corp.example",
       "denied hunter42-ssh for deploy on port 2222", {"hunter42-ssh"}, {"denied ", " for deploy on port 2222"}},
      {"curl's -u", "PROBE", "curl -u ana:Cu-rl-pw-9 https://api.corp.example/health", "401 for ana with Cu-rl-pw-9",
       {"Cu-rl-pw-9"}, {"401 for ana with "}},
  });
  // The same shapes as arguments of a configured command.
  SecretSet args;
  args.CommandLine("npx", {"mcp-remote", "https://mcp.corp.example/sse", "--header", "Authorization:Bearer " + hex})
      .CommandLine("redis-cli", {"-h", "cache.corp.example", "-a", "hunter42-rd", "ping"});
  const std::string out = args.Mask("Authorization:Bearer " + hex + " at https://mcp.corp.example/sse; hunter42-rd");
  EXPECT_FALSE(ShowsAnyPiece(out, hex)) << out;
  EXPECT_FALSE(ShowsAnyPiece(out, "hunter42-rd")) << out;
  EXPECT_NE(out.find(" at https://mcp.corp.example/sse; "), std::string::npos) << out;

  // The same words with no credential after them are ordinary text.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"HELP", "errors say authorization:required or X-Api-Key:missing"},
           {"NOTES", "uses sk-learn and key-value stores; skip-the-line"},
           {"CACHE_CHECK", "redis-cli -h cache.corp.example ping"},
           {"DUMP", "mysqldump -u report -p orders"},
           {"PROBE", "curl -u ana https://api.corp.example/health"},
       }) {
    SCOPED_TRACE(name);
    SecretSet set;
    set.NamedValue(name, value);
    EXPECT_EQ(set.values(), std::vector<std::string>{});
  }
}

// Settings whose names hold a credential's word, or whose values cannot be a credential, are
// never gathered: the words a server later writes stay as it wrote them. Beside them, the
// credentials of the same names and shapes are hidden, and a value not generated is hidden
// whole, not by its pieces in other text.
TEST(SecretMask, OrdinarySettingsKeepTheirWordsEverywhere) {
  const std::string digest = "sha256:4a7d1ed414474e4033ac29ccb8653d9b";
  struct Ordinary {
    std::string name, value, echo;
  };
  const std::vector<Ordinary> ordinary = {
      {"CONTEXT_TOKENS", "8192", "the context window of 8192 tokens (2048 reserved for output)"},
      {"OUTPUT_TOKENS", "2048", "the context window of 8192 tokens (2048 reserved for output)"},
      {"CHUNK_TOKENS", "1000", "chunks of 1000 tokens"},
      {"BUDGET_TOKENS", "10000", "budget 10000 exceeded"},
      {"SEED", "3407", "CUDA out of memory at step 3407"},
      {"SEED", "42", "seed 42"},
      {"SESSION_DRIVER", "database", "check the database connection"},
      {"AUTH_DB", "admin", "not authorized on admin to execute command"},
      {"LEADER_KEY", "space", "No space left on device"},
      {"RANGE_KEY", "created_at", "missing created_at in item"},
      {"TOPOLOGY_KEY", "kubernetes.io/hostname", "node has no label kubernetes.io/hostname"},
      {"SECRETS_MANAGER", "vault", "vault sealed"},
      {"SECRET_ARN", "arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-AbCdEf",
       "AccessDenied on arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-AbCdEf"},
      {"KEY_SERIALIZER", "org.apache.kafka.common.serialization.StringSerializer",
       "org.apache.kafka.common.errors.TimeoutException: topic orders"},
      {"MAX_TOKENS", "4096", "max 4096"},
      {"TOKEN_LIMIT", "1000", "limit 1000"},
      {"TOKENIZERS_PARALLELISM", "false", "parallelism false"},
      {"KEYBOARD_LAYOUT", "us", "layout us"},
      {"PRIMARY_KEY", "id", "no id"},
      {"CACHE_KEY_PREFIX", "app:cache:", "key app:cache:7 missing"},
      {"KEY_PATH", "/etc/ssl/private/server.key", "cannot open /etc/ssl/private/server.key"},
      {"TOKEN_FILE", "/run/secrets/token", "cannot read /run/secrets/token"},
      {"AUTHOR", "Ana Lima", "written by Ana Lima"},
      {"OAUTH_REDIRECT_URI", "http://localhost:3000/callback", "redirect to http://localhost:3000/callback refused"},
      {"PASSWORD_MIN_LENGTH", "12", "at least 12 characters"},
      {"API_KEY", "os.environ/AZURE_API_KEY", "read os.environ/AZURE_API_KEY"},
      {"WORKFLOW", "steps:\n  - uses: actions/checkout@v4\n  - run: make test\n", "checkout failed in actions/checkout@v4"},
      {"IMAGE", "mcp/fetch@" + digest, "pulling mcp/fetch@" + digest + ": not found"},
      {"MANIFEST",
       "env:\n- name: DB_PASSWORD\n  valueFrom:\n    secretKeyRef:\n      name: db-secret\n      key: password\n",
       "password authentication failed; see secret db-secret"},
      // A secret object's name and a key inside it, given as such.
      {"EXISTING_SECRET", "orders-redis", "couldn't find key redis-password in Secret default/orders-redis"},
      {"existingSecretPasswordKey", "redis-password", "couldn't find key redis-password in Secret default/orders-redis"},
      {"MANIFEST",
       "env:\n- name: REDIS_PASSWORD\n  valueFrom:\n    secretKeyRef:\n      name: orders-redis\n      key: redis-password\n",
       "couldn't find key redis-password in Secret default/orders-redis"},
      // A model's special tokens.
      {"EOS_TOKEN", "</s>", "the reply never ended with </s>"},
      {"PAD_TOKEN", "<pad>", "padded with <pad>"},
      {"THINK_START_TOKEN", "<think>", "the reply began with <think> and never closed it with </think>"},
      {"THINK_END_TOKEN", "</think>", "the reply began with <think> and never closed it with </think>"},
      {"SEP_TOKEN", "[SEP]", "split at [SEP]"},
      {"IMAGE_TOKEN", "<image>", "2 <image> markers for 1 image"},
      {"EOT_TOKEN", "<|endoftext|>", "stopped at <|endoftext|>"},
      // An object's key is a path: neither its first word nor its file's name is gathered.
      {"OBJECT_KEY", "exports/2024/orders.csv", "NoSuchKey: exports/2024/orders.csv (the exports of orders.csv)"},
      {"OBJECT_KEY", "reports/q3/summary.pdf", "reports/q3/summary.pdf is missing from the reports"},
      {"KMS_KEY", "alias/orders-prod", "AccessDeniedException for alias/orders-prod"},
      {"KEY_ID", "orders-signing-2024", "no key orders-signing-2024"},
      // What an auth setting chooses, a cookie's name, a signature written by a person.
      {"AUTH", "oauth2", "oauth2 is not enabled"},
      {"SMTP_AUTH", "CRAM-MD5", "535 CRAM-MD5 authentication failed"},
      {"SMTP_AUTH", "LOGIN PLAIN", "offered LOGIN PLAIN"},
      {"POSTGRES_HOST_AUTH_METHOD", "trust", "auth method trust is unsafe"},
      {"CSRF_COOKIE", "csrftoken", "CSRF cookie csrftoken not set"},
      {"EMAIL_SIGNATURE", "Best regards, Ana Ruiz", "signed: Best regards, Ana Ruiz"},
      {"API_TOKEN_REF", "orders/api-token", "no secret orders/api-token"},
  };
  for (const Ordinary& o : ordinary) {
    SCOPED_TRACE(o.name + "=" + o.value);
    SecretSet set;
    set.NamedValue(o.name, o.value);
    EXPECT_EQ(set.values(), std::vector<std::string>{});
    EXPECT_EQ(set.Mask(o.echo), o.echo);
  }
  SecretSet args;
  args.CommandLine("docker", {"run", "-i", "--rm", "mcp/fetch@" + digest});
  EXPECT_EQ(args.values(), std::vector<std::string>{});

  ExpectHidden({
      {"a numeric token", "AUTH_TOKEN", "740215398612", "token 740215398612 expired", {"740215398612"}, {"token ", " expired"}},
      {"a numbered password that is a number", "DB_PASSWORD2", "3407", "password 3407 rejected", {"3407"},
       {"password ", " rejected"}},
      {"a password that is a word", "DB_PASSWORD", "database", "password database rejected", {"database"}, {" rejected"}},
      {"a generated key", "LEADER_KEY", "Zk3vQ9mL2xW7pR4t", "key Zk3vQ9mL2xW7pR4t", {"Zk3vQ9mL2xW7pR4t"}, {"key "}},
      {"a generated key of small letters only", "API_KEY", "qwhvbzkeplrtyxnm", "key qwhvbzkeplrtyxnm refused",
       {"qwhvbzkeplrtyxnm"}, {"key ", " refused"}},
      {"a generated token of capitals only", "SLACK_TOKEN", "KXQZTRWPLMNBVCDF", "token KXQZTRWPLMNBVCDF revoked",
       {"KXQZTRWPLMNBVCDF"}, {"token ", " revoked"}},
      {"an Oracle login", "ORACLE", "scott/tiger-pw@ORCL", "logon denied for scott/tiger-pw@ORCL", {"tiger-pw"},
       {"logon denied for scott/", "@ORCL"}},
      {"an auth that names no method", "AUTH", "choodaiw", "auth choodaiw refused", {"choodaiw"}, {"auth ", " refused"}},
      {"a basic auth", "BASIC_AUTH", "ana:choodaiw", "login ana:choodaiw refused", {"choodaiw"}, {"login ", " refused"}},
      {"a signature of one word", "WEBHOOK_SIGNATURE", "sha256=4a7d1ed414474e4033ac29ccb8653d9b",
       "bad signature sha256=4a7d1ed414474e4033ac29ccb8653d9b", {"4a7d1ed414474e4033ac29ccb8653d9b"}, {"bad signature "}},
      {"a key header given as an argument", "REMOTE_ARGS", "--header X-Api-Key:choodaiw", "401 for X-Api-Key:choodaiw",
       {"choodaiw"}, {"401 for X-Api-Key:"}},
      {"a key header given alone", "EXTRA_HEADER_LINE", "X-Api-Key: biekaeBohdie", "401 for biekaeBohdie", {"biekaeBohdie"},
       {"401 for "}},
      {"a token after its scheme", "NOTES", "send Authorization: Bearer choodaiw", "401 for choodaiw", {"choodaiw"}, {"401 for "}},
      {"a Maven server under a credential's name", "MAVEN_CREDENTIALS",
       "<server><id>corp-releases</id><username>deployer</username><password>mvn-Deploy-2024</password></server>",
       "401 for deployer at corp-releases: mvn-Deploy-2024", {"mvn-Deploy-2024"}, {"401 for deployer at corp-releases: "}},
  });
  // A credential that reads as no generated string is hidden where it stands whole; its pieces
  // elsewhere are other words.
  SecretSet words;
  words.NamedValue("DB_PASSWORD", "StringSerializer").NamedValue("SESSION_SECRET", "Zk3vQ9mL2hW7pR4tYb8n");
  EXPECT_EQ(words.Mask("StringSerializer; the StringSerial ran; Zk3vQ9mL2h cut"), "xxxxx; the StringSerial ran; xxxxx cut");
}

// What a name says decides, on every structure a name and its value stand in (a variable, a
// JSON member, an INI, .env or YAML setting, an XML element or attribute, a command-line flag,
// a connection string's setting, an address's query parameter): a
// name that says credential hides its value whatever it looks like (a word, a number, a
// passphrase, a string made to be said) and shows only what cannot be a secret (a reference
// to where it is kept, a switch). Where the name may mean something else the value's look
// decides; under an ordinary name only a generated look is hidden.
TEST(SecretMask, ANameThatSaysCredentialHidesItsValueWhateverItLooksLike) {
  struct Value {
    std::string kind, text;
  };
  const std::vector<Value> values = {
      {"generated", "Zk3vQ9mL2xW7pR4tYb8n"},            // pwgen -s
      {"pronounceable", "choodaiw"},                    // pwgen -A -0
      {"pronounceable in two cases", "biekaeBohdie"},   // pwgen -0 12
      {"word", "database"},
      {"passphrase", "correct_horse_battery_staple"},
      {"number", "60988053"},
      {"auth method", "oauth2"},
      {"reference", "${VAULT_VALUE}"},
      {"file", "/run/secrets/value"},
      {"switch", "false"},
  };
  // Per name, one letter per value above: H hidden, S shown.
  struct Name {
    std::string name, want;
  };
  const std::vector<Name> names = {
      {"API_KEY", "HHHHHHHSSS"},         {"JWT_SECRET", "HHHHHHHSSS"},      {"ACCESS_TOKEN", "HHHHHHHSSS"},
      {"WEBHOOK_SECRET", "HHHHHHHSSS"},  {"CREDENTIALS", "HHHHHHHSSS"},     {"apiKey", "HHHHHHHSSS"},
      {"API_KEY_2", "HHHHHHHSSS"},       {"Token1", "HHHHHHHSSS"},          {"ENCRYPTION_KEY", "HHHHHHHSSS"},
      {"secretKey", "HHHHHHHSSS"},       {"x-api-key", "HHHHHHHSSS"},       {"NEXTAUTH_SECRET", "HHHHHHHSSS"},
      {"DB_PASSWORD", "HHHHHHHSSS"},     {"PKCS11_PIN", "HHHHHHHSSS"},      {"MEETING_PASSCODE", "HHHHHHHSSS"},
      {"SoftHsmUserPin", "HHHHHHHSSS"},  {"VERIFY_TOKEN", "HHHHHHHSSS"},    {"WALLET_MNEMONIC", "HHHHHHHSSS"},
      // An auth shows the name of a method, nothing else.
      {"AUTH", "HHHHHHSSSS"},            {"SMTP_AUTH", "HHHHHHSSSS"},
      // A key of a named thing, a seed, a cookie, tokens counted: the look decides.
      {"OBJECT_KEY", "HSSSSSHSSS"},      {"PTT_KEY", "HSSSSSHSSS"},         {"SEED", "HSSSSSHSSS"},
      {"CSRF_COOKIE", "HSSSSSHSSS"},     {"CONTEXT_TOKENS", "HSSSSSHSSS"},
      // Ordinary names: a generated look alone is hidden.
      {"NODE_ENV", "HSSSSSSSSS"},        {"SESSION_DRIVER", "HSSSSSSSSS"},  {"AUTH_DB", "HSSSSSSSSS"},
      {"LEADER_KEY", "HSSSSSSSSS"},      {"KEY_ID", "HSSSSSSSSS"},
  };
  const auto flag = [](const std::string& name) {
    if (name.find('_') == std::string::npos) return "--" + name;
    std::string out = "--";
    for (char c : name) out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  using Build = std::function<SecretSet(const std::string&, const std::string&)>;
  const std::vector<std::pair<std::string, Build>> structures = {
      {"environment", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue(n, v); }},
      {"JSON", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("SERVER_CONFIG", DumpJson(Json{{n, v}})); }},
      {"INI", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("APP_INI", "[server]\n" + n + " = " + v + "\n"); }},
      {".env", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("DOTENV", "export " + n + "=" + v + "\nPORT=8080\n"); }},
      {"YAML", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("APP_YAML", "server:\n  " + n + ": " + v + "\n  port: 8080\n"); }},
      {"XML element", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("APP_XML", "<server><" + n + ">" + v + "</" + n + "></server>"); }},
      {"XML attribute", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("APP_XML", "<server " + n + "=\"" + v + "\" port=\"8080\"/>"); }},
      {"arguments", [&](const std::string& n, const std::string& v) { return SecretSet().CommandLine("server", {flag(n), v, "--port", "8080"}); }},
      {"an argument with =", [&](const std::string& n, const std::string& v) { return SecretSet().CommandLine("server", {flag(n) + "=" + v}); }},
      {"a connection string", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("CONNECTION", "Server=db01;" + n + "=" + v + ";Database=orders"); }},
      {"an address's query", [](const std::string& n, const std::string& v) { return SecretSet().NamedValue("SERVICE_URL", "https://api.corp.example/v1?" + n + "=" + v + "&lang=en"); }},
  };
  for (const auto& [structure, build] : structures) {
    for (const Name& n : names) {
      ASSERT_EQ(n.want.size(), values.size()) << n.name;
      for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(structure + ": " + n.name + " = " + values[i].text + " (" + values[i].kind + ")");
        const SecretSet set = build(n.name, values[i].text);
        const std::string echo = "server said: [" + values[i].text + "] while starting";
        const std::string out = set.Mask(echo);
        if (n.want[i] == 'H') {
          EXPECT_FALSE(ShowsAnyPiece(out, values[i].text)) << out;
          EXPECT_TRUE(out.starts_with("server said: [")) << out;
        } else {
          EXPECT_EQ(out, echo);
        }
      }
    }
  }
}

// Under a credential's name, what only looks like a reference or a tag is the secret: a
// password that begins with "$" and capitals, one between angle brackets in both cases.
TEST(SecretMask, ACredentialThatLooksLikeAReferenceIsHidden) {
  for (const std::string value : {"$ABC123", "$ECRET", "<Summer2024>", "[Summer]", "%P4SS%"}) {
    const std::string echo = "password " + value + " rejected";
    EXPECT_EQ(SecretSet().NamedValue("DB_PASSWORD", value).Mask(echo), "password xxxxx rejected") << value;
  }
  for (const std::string value : {"$DB_PASSWORD", "$TOKEN", "%API_KEY%", "${DB_PASSWORD}", "<think>", "[CLS]"}) {
    EXPECT_EQ(SecretSet().NamedValue("DB_PASSWORD", value).values(), std::vector<std::string>{}) << value;
  }
}

// A PIN or a passcode is a credential's word of its own, alone or ending a name, in capitals or
// joined by its capital ("PKCS11_PIN", "SoftHsmUserPin", "--pin"): its value is hidden, the
// words around it stay. The same letters inside another word name nothing of a credential.
TEST(SecretMask, APinOrPasscodeIsACredential) {
  for (const std::string name : {"PKCS11_PIN", "YUBIKEY_PIN", "SMARTCARD_PIN", "PIN", "DEVICE_PASSCODE", "MEETING_PASSCODE",
                                 "VAULT_UNSEAL_PIN", "SoftHsmUserPin", "pin", "PIN_CODE", "PIN2", "SIM_PIN_1", "OTP"}) {
    EXPECT_TRUE(IsCredentialName(name)) << name;
    const std::string echo = "C_Login failed with 584585 for the token";
    EXPECT_EQ(SecretSet().NamedValue(name, "584585").Mask(echo), "C_Login failed with xxxxx for the token") << name;
  }
  for (const std::string name : {"PINNED", "SPINNER", "PIPELINE", "SHIPPING", "PING", "OPINION", "PINECONE_INDEX",
                                 "PIN_TIMEOUT", "MAX_PIN_ATTEMPTS", "SPIN", "PINS_DIR", "PINATA_GATEWAY", "PASSCODE_LENGTH",
                                 "COUNTRY_CODE", "EXIT_CODE"}) {
    EXPECT_FALSE(IsCredentialName(name)) << name;
  }
  SecretSet args;
  args.CommandLine("softhsm-mcp", {"--slot", "0", "--pin", "893867", "--label", "orders"});
  EXPECT_EQ(args.Mask("slot 0 label orders: bad --pin 893867"), "slot 0 label orders: bad --pin xxxxx");
}

TEST(SecretMask, AnErrorKeepsItsKind) {
  const Error e = SecretSet().Value("s3cr3t-key").Mask(Error("bad s3cr3t-key", ErrorKind::kInvalid));
  EXPECT_EQ(e.text(), "bad xxxxx");
  EXPECT_EQ(e.kind(), ErrorKind::kInvalid);
}

}  // namespace
}  // namespace kelvanto::base
