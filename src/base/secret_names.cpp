// What a configured name says of its value (NameSays): nothing of a credential, that it is one
// (its value hidden whatever it looks like), or that it may be one, where the value's look
// decides (secret_values.cpp).
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_mask.h"
#include "base/secret_rules.h"

namespace kelvanto::base {

namespace secret_rules {
namespace {

// Whether a word after a credential's own says which one it is, not what it is: an index
// ("API_KEY_2", "TOKEN_V2"), a stage ("GITHUB_TOKEN_PROD") or a form ("SECRET_KEY_BASE",
// "AUTH_HEADER", "PINATA_JWT_VALUE", "GOOGLE_CREDENTIALS_JSON").
bool IsQualifierWord(std::string_view w) {
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits(w) || w == "v" || (w.size() > 1 && w[0] == 'v' && digits(w.substr(1)))) return true;
  return AnyOf(w, {"prod", "production", "dev", "development", "staging", "stage", "stg", "test", "testing", "qa",
                   "uat", "live", "sandbox", "local", "primary", "secondary", "backup", "old", "new", "next", "current",
                   "prev", "previous", "main", "default", "base", "value", "header", "raw", "plain", "plaintext", "b64",
                   "base64", "hex", "pem", "json", "yaml", "yml", "xml", "str", "string", "text", "data", "enc",
                   "encrypted", "ro", "rw", "readonly", "override", "fallback", "alt"});
}

// A webhook's address is the credential that lets anyone post to it.
bool IsWebhookWord(std::string_view w) { return w.ends_with("webhook") || w.ends_with("webhooks"); }

// The words before "key" that say it is a secret's key ("API_KEY", "secretKey",
// "ENCRYPTION_KEY"); a key after any other word is a key of that thing ("OBJECT_KEY",
// "PTT_KEY") or may be one.
bool IsSecretKeyQualifier(std::string_view q) {
  return AnyOf(q, {"api", "apis", "access", "secret", "private", "priv", "signing", "sign", "signature", "encryption",
                   "encrypt", "decryption", "decrypt", "crypt", "crypto", "cipher", "aes", "rsa", "ecdsa", "ed25519",
                   "hmac", "mac", "jwt", "master", "root", "admin", "client", "app", "application", "auth",
                   "authentication", "license", "licence", "service", "server", "account", "ssh", "gpg", "pgp", "deploy",
                   "session", "cookie", "shared", "sas", "storage", "subscription", "consumer", "integration", "ingest",
                   "write", "read", "webhook", "bot", "personal", "management", "security", "partner", "merchant",
                   "wrapping", "unseal", "recovery", "token", "password", "pass", "otp", "totp", "developer", "dev"});
}

// What the word at `i` of a name says: a password, a PIN or passcode, a secret, a token, a
// credential, a JWT, a webhook, recovery words, a key named as a secret's are credentials; a
// key of anything else, a seed, an auth, a cookie, a session, a signature and tokens counted
// may be; any other word says nothing. A word ending in a credential's word counts as it
// ("APIKEY", "PGPASS"); a PIN or a passcode is a word of its own ("PKCS11_PIN",
// "SoftHsmUserPin"), never letters inside another ("SPINNER", "PINNED").
NameSays WordSays(const std::vector<std::string>& words, size_t i) {
  const std::string_view w = words[i];
  const std::string_view before = i > 0 ? std::string_view(words[i - 1]) : std::string_view();
  // A session id in an address is a bearer credential ("sessionId"); a session may be a setting.
  if (w == "sessionid") return NameSays::kCredential;
  if (w == "session") return NameSays::kMaybe;
  if (w == "pwd") return words.size() > 1 ? NameSays::kCredential : NameSays::kNothing;  // alone, the shell's folder
  if (IsWebhookWord(w)) return NameSays::kCredential;
  // A wallet's recovery words; a random generator's seed is a setting, any other seed may be either.
  if (AnyOf(w, {"mnemonic", "mnemonics", "seedphrase"})) return NameSays::kCredential;
  if (w == "seed" || w == "seeds") {
    return AnyOf(before, {"random", "rng", "shuffle", "sampling"}) ? NameSays::kNothing : NameSays::kMaybe;
  }
  if (AnyOf(w, {"pin", "pins", "pincode", "passcode", "passcodes", "otp", "totp", "hotp"})) return NameSays::kCredential;
  if (w == "code" && AnyOf(before, {"pin", "pass", "access", "auth", "authorization", "otp", "totp", "verification",
                                     "verify", "security", "recovery", "unlock", "unseal", "mfa"})) {
    return NameSays::kCredential;
  }
  if (w.ends_with("key") || w.ends_with("keys")) {
    if (AnyOf(w, {"monkey", "hockey", "turkey", "whiskey", "jockey", "donkey", "hotkey", "turnkey", "pubkey", "publickey",
                  "publishablekey"})) {
      return NameSays::kNothing;
    }
    const std::string_view glued = w.substr(0, w.size() - (w.ends_with("keys") ? 4 : 3));
    const std::string_view qualifier = glued.empty() ? before : glued;
    if (AnyOf(qualifier, {"sort", "primary", "foreign", "partition", "routing", "cache", "index", "group", "hot",
                          "shortcut", "public", "publishable", "idempotency", "lookup", "hash", "join", "leader", "range",
                          "topology", "shard", "row", "composite", "unique", "dedup", "dedupe"})) {
      return NameSays::kNothing;
    }
    return IsSecretKeyQualifier(qualifier) ? NameSays::kCredential : NameSays::kMaybe;
  }
  if (w == "bypass" || w == "compass") return NameSays::kNothing;
  // Tokens counted ("CONTEXT_TOKENS"), an auth method ("SMTP_AUTH"), a cookie's name, a
  // signature written by a person: the value tells.
  for (std::string_view e : {"tokens", "auth", "cookie", "cookies", "signature", "signatures"}) {
    if (w.ends_with(e)) return NameSays::kMaybe;
  }
  static constexpr std::string_view kEndings[] = {
      "token",    "secret",        "secrets",    "password",    "passwords", "passwd", "passphrase", "pass",
      "authorization", "credential", "credentials", "jwt", "jwts", "pw",
  };
  for (std::string_view e : kEndings) {
    if (w.ends_with(e)) return NameSays::kCredential;
  }
  return NameSays::kNothing;
}

}  // namespace

// The words of a configured name: split at every byte that is no letter or digit and where a
// lower-case letter meets an upper-case one ("apiKey", "X-Api-Key", "OPENAI_API_KEY").
std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  char prev = 0;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool hump = c >= 'A' && c <= 'Z' && prev >= 'a' && prev <= 'z';
    if ((!alnum || hump) && !word.empty()) words.push_back(std::move(word)), word.clear();
    if (alnum) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    prev = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The words of a name that say what its value is: without the qualifiers after them, and
// without a number glued to the last ("PASSWORD2", "apikey2", "REDIS_PASSWORD1").
std::vector<std::string> SubjectWords(std::string_view name) {
  std::vector<std::string> words = NameWords(name);
  while (!words.empty()) {
    std::string& last = words.back();
    size_t end = last.size();
    while (end > 0 && last[end - 1] >= '0' && last[end - 1] <= '9') --end;
    if (end > 0) last.resize(end);
    if (words.size() == 1 || !IsQualifierWord(last)) break;
    words.pop_back();
  }
  return words;
}

// What a configured name says of its value (NameSays).
NameSays NameSaysOf(std::string_view name) {
  constexpr NameSays kNothing = NameSays::kNothing, kCredential = NameSays::kCredential;
  const std::vector<std::string> words = SubjectWords(name);
  if (words.empty()) return kNothing;
  // A count or a switch about a credential ("MAX_TOKENS", "ENABLE_AUTH") is a setting.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (AnyOf(words[i], {"max", "min", "num", "number", "count", "total", "limit", "enable", "enabled", "disable",
                         "disabled", "use", "require", "required", "skip", "no", "allow", "has", "is", "with", "without"})) {
      return kNothing;
    }
    // An existing secret's name, or a key inside it, given as such ("EXISTING_SECRET",
    // "existingSecretPasswordKey"): where the credential is kept.
    if (words[i] == "existing") return kNothing;
  }
  const std::string_view last = words.back();
  const std::string_view before = words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  // A webhook's address is its credential ("SLACK_WEBHOOK_URL").
  if (std::any_of(words.begin(), words.end(), IsWebhookWord) &&
      (IsWebhookWord(last) || AnyOf(last, {"url", "uri", "endpoint", "address", "addr"}))) {
    return kCredential;
  }
  // An access key's id pairs with its secret; a session id is a bearer credential. Any other
  // key's id (the id of a signing key, a key pair) names the key, as its fingerprint does.
  if (last == "id" && (before == "session" || (before == "key" && words.size() > 2 && words[words.size() - 3] == "access"))) {
    return kCredential;
  }
  // What the last word names when it is a setting of its own: a path, a socket, a mode, a
  // time-out, a count, a name, a user or a domain ("SSH_KEY_PATH", "SSH_AUTH_SOCK", "AUTH_MODE",
  // "SESSION_TIMEOUT", "BASIC_AUTH_USER", "COOKIE_DOMAIN"). Any other last word
  // ("SECRET_KEY_BASE", "API_KEY_2") leaves the name a credential's.
  if (words.size() > 1 &&
      AnyOf(last, {"path", "paths", "file", "files", "dir", "dirs", "directory", "folder", "mode", "type", "kind",
                   "timeout", "ttl", "expiry", "expires", "expiration", "lifetime", "age", "interval", "delay",
                   "retries", "length", "len", "size", "count", "limit", "url", "uri", "endpoint", "host", "port",
                   "name", "names", "prefix", "suffix", "format", "version", "algorithm", "alg", "location",
                   "enabled", "disabled", "required", "id", "ids", "level", "scope", "scopes", "provider", "method",
                   "strategy", "store", "storage", "backend", "source", "policy", "rotation", "env", "var", "field",
                   "param", "cmd", "command", "helper", "sock", "socket", "domain", "domains", "user", "username",
                   "users", "fingerprint", "fingerprints", "thumbprint", "realm", "issuer", "audience", "tenant",
                   "region", "zone", "ref", "refs", "reference", "references"})) {
    return kNothing;
  }
  // A wallet's recovery words named as a phrase ("SEED_PHRASE", "RECOVERY_PHRASE").
  if (AnyOf(last, {"phrase", "words"}) && AnyOf(before, {"seed", "recovery", "mnemonic", "secret", "wallet"})) {
    return kCredential;
  }
  // The last word decides: a name that only holds a credential's word names a setting of
  // something else ("SESSION_DRIVER" names a driver, "AUTH_DB" a database, "SECRETS_MANAGER"
  // where secrets are kept, "KEY_SERIALIZER" a class).
  return WordSays(words, words.size() - 1);
}

// Whether a name says its value is published anyway: a public key, a certificate, a
// fingerprint.
bool NamesAPublishedValue(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return AnyOf(w, {"public", "publishable", "pub", "pubkey", "publickey", "fingerprint", "fingerprints", "thumbprint",
                     "certificate", "certificates", "cert", "certs", "crt"});
  });
}

}  // namespace secret_rules

bool IsCredentialName(std::string_view name) {
  return secret_rules::NameSaysOf(name) != secret_rules::NameSays::kNothing;
}

}  // namespace kelvanto::base
