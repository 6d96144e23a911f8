// Which configured values are credentials, told by their names and, where a name leaves it
// open, by the value itself (a path names where a secret lies, a header name where it goes).
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::base {

namespace {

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

bool AnyOf(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// A webhook's address is the credential that lets anyone post to it.
bool IsWebhookWord(std::string_view w) { return w.ends_with("webhook") || w.ends_with("webhooks"); }

// Whether the word at `i` of a name names a credential: a key (but a key of a record, a map
// or a shortcut, or one made to be published), token, secret, password, pass, auth, cookie ...
// alone or ending a word ("APIKEY", "PGPASS"), a webhook, or a session or its id.
bool IsCredentialWord(const std::vector<std::string>& words, size_t i) {
  const std::string_view w = words[i];
  const std::string_view before = i > 0 ? std::string_view(words[i - 1]) : std::string_view();
  // A session id in an address is a bearer credential ("session", "sessionId", "session_id").
  if (w == "session" || w == "sessionid") return true;
  if (w == "pwd") return words.size() > 1;  // alone, it is the shell's working folder
  if (IsWebhookWord(w)) return true;
  if (w.ends_with("key") || w.ends_with("keys")) {
    return !AnyOf(before, {"sort", "primary", "foreign", "partition", "routing", "cache", "index", "group", "hot",
                           "shortcut", "public", "publishable", "idempotency", "lookup", "hash", "join"}) &&
           !AnyOf(w, {"monkey", "hockey", "turkey", "whiskey", "jockey", "donkey", "hotkey", "turnkey", "pubkey",
                      "publickey", "publishablekey"});
  }
  static constexpr std::string_view kEndings[] = {
      "token",  "tokens", "secret", "secrets",       "password", "passwords", "passwd",      "passphrase",
      "pass",   "auth",   "authorization", "cookie", "cookies",  "credential", "credentials", "signature",
  };
  for (std::string_view e : kEndings) {
    if (w.ends_with(e)) return w != "bypass" && w != "compass";
  }
  return false;
}

// Whether a value is one random string, as generated keys are: 16 bytes or more with letters
// of both cases and digits. Names people give (folders, files, users) rarely are.
bool LooksGenerated(std::string_view v) {
  const bool lower = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool upper = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool digit = std::any_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  return v.size() >= 16 && lower && upper && digit;
}

// Whether a value names a file or a socket ("/home/ana/key.json", "~/.ssh/id_ed25519",
// "C:\keys\sa.json"): an absolute or relative path none of whose parts is one random string,
// so that a generated key that happens to begin with "/" stays a secret.
bool IsFilePath(std::string_view v) {
  v = TrimSpace(v);
  size_t start = 0;
  if (v.starts_with("/")) {
    start = 1;
  } else if (v.starts_with("~/") || v.starts_with("./")) {
    start = 2;
  } else if (v.starts_with("../")) {
    start = 3;
  } else if (v.size() > 3 && ((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z')) && v[1] == ':' &&
             (v[2] == '\\' || v[2] == '/')) {
    start = 3;
  } else {
    return false;
  }
  const std::string_view rest = v.substr(start);
  if (rest.empty() || rest.find_first_of("\n\r\"{}") != std::string_view::npos) return false;
  size_t parts = 0;
  for (size_t at = 0; at <= rest.size();) {
    const size_t end = std::min(rest.find_first_of("/\\", at), rest.size());
    const std::string_view part = rest.substr(at, end - at);
    if (LooksGenerated(part)) return false;
    parts += part.empty() ? 0 : 1;
    at = end + 1;
  }
  // One part alone is a path when it names a file by its extension ("/key.json").
  const size_t dot = rest.rfind('.');
  return parts > 1 || (dot != std::string_view::npos && dot > 0 && dot + 1 < rest.size());
}

// Whether a value reads as the name of a header ("X-Api-Key", "Authorization"): letters and
// hyphens, which no credential is made of.
bool IsHeaderName(std::string_view v) {
  v = TrimSpace(v);
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

bool IsCredentialName(std::string_view name) {
  const std::vector<std::string> words = NameWords(name);
  if (words.empty()) return false;
  // A count or a switch about a credential ("MAX_TOKENS", "ENABLE_AUTH") is a setting.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (AnyOf(words[i], {"max", "min", "num", "number", "count", "total", "limit", "enable", "enabled", "disable",
                         "disabled", "use", "require", "required", "skip", "no", "allow", "has", "is", "with", "without"})) {
      return false;
    }
  }
  const std::string_view last = words.back();
  const std::string_view before = words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  // A webhook's address is its credential ("SLACK_WEBHOOK_URL").
  if (std::any_of(words.begin(), words.end(), IsWebhookWord) &&
      (IsWebhookWord(last) || AnyOf(last, {"url", "uri", "endpoint", "address", "addr"}))) {
    return true;
  }
  // An access key's id pairs with its secret; a session id is a bearer credential. Any other
  // key's id (the id of a signing key, a key pair) names the key, as its fingerprint does.
  if (last == "id" && (before == "session" || (before == "key" && words.size() > 2 && words[words.size() - 3] == "access"))) {
    return true;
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
                   "users", "fingerprint", "fingerprints", "thumbprint"})) {
    return false;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (IsCredentialWord(words, i)) return true;
  }
  return false;
}

SecretSet& SecretSet::URLCredentials(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return *this;
  if (const std::string info = URLUserInfo(url); !info.empty()) {
    for (const std::string& part : Split(info, ":")) Value(part);
    Value(info);
    Keep(Base64Encode(PercentDecodeLenient(info)));
    Keep(Base64Encode(info));
  }
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return *this;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  for (const std::string& pair : Split(query, "&")) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (IsCredentialName(PercentDecodeLenient(std::string_view(pair).substr(0, eq), /*plus_is_space=*/true))) {
      Value(std::string_view(pair).substr(eq + 1));
    }
  }
  return *this;
}

namespace {

// The parts of an address that is a credential as a whole (a webhook): its user information,
// and each part of its path and each query value that is long and random enough to be a
// credential. Its scheme and host are not: they stand in every address of that service.
std::vector<std::string> AddressCredentials(std::string_view url) {
  std::vector<std::string> out;
  const size_t scheme = url.find("://");
  const size_t path = url.find_first_of("/?#", scheme + 3);
  if (path == std::string_view::npos) return out;
  std::string_view rest = url.substr(path);
  rest = rest.substr(0, rest.find('#'));
  for (size_t at = 0; at < rest.size();) {
    const size_t end = std::min(rest.find_first_of("/?&=", at), rest.size());
    const std::string_view part = rest.substr(at, end - at);
    if (SpansBlanksWhenMasked(PercentDecodeLenient(part))) out.emplace_back(part);
    at = end + 1;
  }
  return out;
}

}  // namespace

SecretSet& SecretSet::NamedValue(std::string_view name, std::string_view value) {
  const std::string_view v = TrimSpace(value);
  const std::vector<std::string> words = NameWords(name);
  const std::string_view last = words.empty() ? std::string_view() : std::string_view(words.back());
  // A list of headers sent with every request ("OTEL_EXPORTER_OTLP_HEADERS", "k1=v1,k2=v2" with
  // percent-encoded values, or a JSON object) carries keys: each value whose header's name says
  // it is a credential, or that reads as one.
  if (last == "headers" && words.size() > 1) {
    auto header = [&](std::string_view header_name, std::string_view header_value) {
      if (IsCredentialName(header_name)) {
        NamedHeader(header_name, header_value);
      } else if (SpansBlanksWhenMasked(PercentDecodeLenient(TrimSpace(header_value)))) {
        Value(header_value);
      }
    };
    if (auto object = ParseJson(v); object && object->is_object()) {
      for (auto it = object->begin(); it != object->end(); ++it) {
        if (it->is_string()) header(it.key(), it->get_ref<const std::string&>());
      }
    } else {
      for (const std::string& line : Split(v, "\n")) {
        for (const std::string& pair : Split(line, ",")) {
          const size_t sep = pair.find_first_of("=:");
          if (sep != std::string::npos) header(TrimSpace(std::string_view(pair).substr(0, sep)), std::string_view(pair).substr(sep + 1));
        }
      }
    }
  }
  if (IsCredentialName(name)) {
    // A path names where the credential lies, a header's name where it goes: neither is one.
    const bool names_a_place = IsFilePath(v) || (last == "header" && IsHeaderName(v));
    if (!names_a_place) {
      const bool webhook = std::any_of(words.begin(), words.end(), IsWebhookWord);
      if (webhook && v.find("://") != std::string_view::npos) {
        for (const std::string& part : AddressCredentials(v)) Value(part);
      } else {
        Value(value);
      }
    }
  }
  return URLCredentials(v);
}

SecretSet& SecretSet::NamedHeader(std::string_view name, std::string_view value) {
  if (IsCredentialName(name)) Header(value);
  return URLCredentials(TrimSpace(value));
}

}  // namespace kelvanto::base
