// The readers of the structures a credential stands in (addresses, DSNs, header lines,
// command lines, known key prefixes, JSON, configuration files, markup), which gather what
// the name and the value say is a credential.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "base/secret_rules.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::base {

namespace secret_rules {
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

// The parts of a value joined by "/", ":" or "@" when some of them are a region or a host
// ("AKIA.../20240101/eu-west-1/s3/aws4_request", "db01.corp.example:5432:app:ana:pw"); none
// for any other value.
std::vector<std::string> PartsBesideAPlace(std::string_view v) {
  if (v.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  std::vector<std::string> parts(1);
  std::string separators;  // the one before each part but the first
  for (char c : v) {
    if (c == '/' || c == ':' || c == '@') {
      parts.emplace_back();
      separators += c;
    } else {
      parts.back() += c;
    }
  }
  // A host begins the value or stands beside ":" or "@"; a part after "/" alone is a file's
  // name ("exports/2024/orders.csv"), whatever dots it holds.
  bool any = false;
  for (size_t i = 0; i < parts.size() && !any; ++i) {
    const bool host_place = i == 0 || separators[i - 1] != '/' || (i < separators.size() && separators[i] != '/');
    any = IsRegion(parts[i]) || (host_place && IsHost(parts[i]));
  }
  if (parts.size() < 2 || !any) return {};
  return parts;
}

std::string EmbeddedPassword(std::string_view v);

// The words of a value under a name that says nothing of a credential that read as credentials
// all the same (a token under "PINATA_JWT_VALUE", a key pasted into "NOTES"): each hidden.
void GeneratedWords(SecretSet& set, std::string_view v) {
  // Split at markup's brackets too: an element's text is a word of its own, not one with its tags.
  for (std::string_view w : ValueWords(v, ",;<>")) {
    // A structure whose password is one part of it (a DSN) gives that part alone.
    if (!EmbeddedPassword(w).empty()) continue;
    // "name=value": the value ("AccountKey=...", but not a base64 text's padding).
    const auto name_byte = [](char c) { return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '-' || c == '.'; };
    if (const size_t eq = w.find('='); eq != std::string_view::npos && eq > 0 &&
        std::all_of(w.begin(), w.begin() + eq, name_byte) && w.substr(eq).find_first_not_of('=') != std::string_view::npos) {
      w = w.substr(eq + 1);
    }
    if (!LooksLikeCredential(w)) continue;
    const std::vector<std::string> parts = PartsBesideAPlace(w);
    for (const std::string& p : parts) {
      if (LooksLikeCredential(p)) set.Value(p);
    }
    if (parts.empty()) set.Value(w);
  }
}

bool BlankByte(char c);

// What the body of a key after its service's prefix is made of.
enum class KeyBody { kHex, kAlnum, kUpperAlnum, kToken, kDotted };

bool InKeyBody(char c, KeyBody body) {
  switch (body) {
    case KeyBody::kHex: return AsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case KeyBody::kAlnum: return AsciiLetter(c) || AsciiDigit(c);
    case KeyBody::kUpperAlnum: return (c >= 'A' && c <= 'Z') || AsciiDigit(c);
    case KeyBody::kToken: return AsciiLetter(c) || AsciiDigit(c) || c == '-' || c == '_';
    case KeyBody::kDotted: return AsciiLetter(c) || AsciiDigit(c) || c == '-' || c == '_' || c == '.';
  }
  return false;
}

// The prefixes services document for the keys and tokens users configure, longest first where
// one begins another, with the least a body after one holds.
struct KeyPrefix {
  std::string_view prefix;
  size_t min_body;
  KeyBody body;
};

constexpr KeyPrefix kKeyPrefixes[] = {
    {"sk-or-v1-", 32, KeyBody::kHex},      {"sk-ant-", 20, KeyBody::kToken},      {"sk-proj-", 20, KeyBody::kToken},
    {"sk-svcacct-", 20, KeyBody::kToken},  {"sk-admin-", 20, KeyBody::kToken},    {"sk-", 20, KeyBody::kAlnum},
    {"sk_live_", 16, KeyBody::kAlnum},     {"sk_test_", 16, KeyBody::kAlnum},     {"rk_live_", 16, KeyBody::kAlnum},
    {"rk_test_", 16, KeyBody::kAlnum},     {"whsec_", 16, KeyBody::kAlnum},       {"xoxb-", 16, KeyBody::kToken},
    {"xoxp-", 16, KeyBody::kToken},        {"xoxa-", 16, KeyBody::kToken},        {"xoxr-", 16, KeyBody::kToken},
    {"xoxs-", 16, KeyBody::kToken},        {"xoxe-", 16, KeyBody::kToken},        {"xapp-", 16, KeyBody::kToken},
    {"key-", 24, KeyBody::kHex},           {"shpat_", 24, KeyBody::kHex},         {"shpss_", 24, KeyBody::kHex},
    {"shpca_", 24, KeyBody::kHex},         {"shppa_", 24, KeyBody::kHex},         {"ghp_", 30, KeyBody::kAlnum},
    {"gho_", 30, KeyBody::kAlnum},         {"ghu_", 30, KeyBody::kAlnum},         {"ghs_", 30, KeyBody::kAlnum},
    {"ghr_", 30, KeyBody::kAlnum},         {"github_pat_", 40, KeyBody::kToken},  {"glpat-", 20, KeyBody::kToken},
    {"hf_", 30, KeyBody::kAlnum},          {"npm_", 30, KeyBody::kAlnum},         {"pypi-", 40, KeyBody::kToken},
    {"AKIA", 16, KeyBody::kUpperAlnum},    {"ASIA", 16, KeyBody::kUpperAlnum},    {"AIza", 35, KeyBody::kToken},
    {"SG.", 40, KeyBody::kDotted},         {"gsk_", 40, KeyBody::kAlnum},         {"pplx-", 40, KeyBody::kAlnum},
    {"r8_", 30, KeyBody::kAlnum},          {"dop_v1_", 40, KeyBody::kHex},        {"xai-", 40, KeyBody::kAlnum},
    {"tvly-", 20, KeyBody::kToken},        {"fc-", 32, KeyBody::kHex},            {"lin_api_", 30, KeyBody::kAlnum},
    {"ntn_", 30, KeyBody::kAlnum},         {"glsa_", 30, KeyBody::kToken},        {"figd_", 30, KeyBody::kToken},
};

// Each key in a text that begins with a service's documented prefix ("sk-or-v1-...",
// "xoxp-...", "shpat_...", "key-..."), whatever stands around it: a prefix at a word's start,
// then a body long enough of the bytes that service writes, with a digit in it.
void PrefixedKeys(SecretSet& set, std::string_view v) {
  static const auto kFirstBytes = [] {
    std::array<bool, 256> first{};
    for (const KeyPrefix& k : kKeyPrefixes) first[static_cast<unsigned char>(k.prefix[0])] = true;
    return first;
  }();
  for (size_t i = 0; i < v.size(); ++i) {
    if (!kFirstBytes[static_cast<unsigned char>(v[i])]) continue;
    if (i > 0 && (AsciiLetter(v[i - 1]) || AsciiDigit(v[i - 1]) || v[i - 1] == '_' || v[i - 1] == '-')) continue;
    for (const KeyPrefix& k : kKeyPrefixes) {
      if (v.compare(i, k.prefix.size(), k.prefix) != 0) continue;
      size_t end = i + k.prefix.size();
      while (end < v.size() && InKeyBody(v[end], k.body)) ++end;
      const std::string_view body = v.substr(i + k.prefix.size(), end - i - k.prefix.size());
      if (body.size() >= k.min_body && std::any_of(body.begin(), body.end(), AsciiDigit)) {
        set.Value(v.substr(i, end - i));
        i = end - 1;
        break;
      }
    }
  }
}

// Whether a header's name says its value is a credential and reads as a header's: letters,
// digits and "-" ("Authorization", "Proxy-Authorization", "X-Api-Key", "Cookie").
bool IsCredentialHeaderName(std::string_view name) {
  return (name.find('-') != std::string_view::npos || EqualFold(name, "authorization") || EqualFold(name, "cookie")) &&
         IsCredentialName(name);
}

// Each header line that carries a credential in a text, with or without a blank after its
// colon ("Authorization:Bearer t", "Proxy-Authorization: Basic dXNlcjpwdw==", "X-Api-Key:k",
// as a command's "--header" argument or inside a setting): its value as a header's (the
// credential after a scheme word; of a Basic credential, its password).
void HeaderLineCredentials(SecretSet& set, std::string_view v) {
  const auto name_byte = [](char c) { return AsciiLetter(c) || AsciiDigit(c) || c == '-'; };
  const auto value_byte = [](char c) {
    return !BlankByte(c) && c != '\n' && c != '"' && c != '\'' && c != ',' && c != ';' && c != '}' && c != ']' &&
           c != ')' && c != '<';
  };
  for (size_t colon = v.find(':'); colon != std::string_view::npos; colon = v.find(':', colon + 1)) {
    size_t start = colon;
    while (start > 0 && name_byte(v[start - 1])) --start;
    const bool begins_word = start == 0 || BlankByte(v[start - 1]) ||
                             std::string_view("\n\"'=([{,;").find(v[start - 1]) != std::string_view::npos;
    if (start == colon || !begins_word) continue;
    const std::string_view name = v.substr(start, colon - start);
    if (!IsCredentialHeaderName(name)) continue;
    size_t at = colon + 1;
    while (at < v.size() && BlankByte(v[at])) ++at;
    if (at < v.size() && (v[at] == '"' || v[at] == '\'')) ++at;
    size_t end = at;
    while (end < v.size() && value_byte(v[end])) ++end;
    std::string_view value = v.substr(at, end - at);
    // An auth scheme's word and the credential after it ("Bearer t", "Basic b64").
    size_t next = end;
    while (next < v.size() && v[next] == ' ') ++next;
    size_t last = next;
    while (last < v.size() && value_byte(v[last])) ++last;
    const bool scheme = last > next && AnyOf(ToLower(value), {"bearer", "basic", "token", "bot", "digest", "dpop",
                                                              "apikey", "api-key", "key", "ssws", "splunk", "geniekey",
                                                              "oauth", "jwt", "sharedkey", "hmac"});
    if (scheme) value = v.substr(at, last - at);
    const std::string_view credential = scheme ? v.substr(next, last - next) : value;
    // Given as a header (the value is the header line, or it follows "-H" or "--header"), or
    // after a scheme's word, the name decides as any name does; in prose a word or a switch
    // after the colon is none ("authorization: required").
    std::string_view lead = TrimSpace(v.substr(0, start));
    while (!lead.empty() && (lead.back() == '"' || lead.back() == '\'' || lead.back() == '=')) lead.remove_suffix(1);
    lead = TrimSpace(lead);
    const bool given = lead.empty() || lead.ends_with("-H") || lead.ends_with("--header") || lead.ends_with("--headers");
    const NameSays says = scheme || given ? NameSaysOf(name) : NameSays::kMaybe;
    if (credential.empty() || ValueShown(credential, says, SubjectWords(name))) continue;
    set.Header(value);
  }
}

// The command-line clients whose one-letter options give a password, and how: redis-cli's
// "-a pw", mysql's "-ppw" (written together: "-p" alone asks), sshpass's and mongosh's "-p pw",
// sqlcmd's "-P pw", curl's "-u user:pw".
enum class Client { kNone, kRedis, kMysql, kSshpass, kMongo, kSqlcmd, kCurl };

Client ClientOf(std::string_view w) {
  const std::string_view base = w.substr(w.find_last_of('/') == std::string_view::npos ? 0 : w.find_last_of('/') + 1);
  if (AnyOf(base, {"redis-cli", "valkey-cli", "keydb-cli"})) return Client::kRedis;
  if (AnyOf(base, {"mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlshow", "mysqlcheck", "mysqlpump", "mariadb",
                   "mariadb-dump", "mariadb-admin"})) {
    return Client::kMysql;
  }
  if (base == "sshpass") return Client::kSshpass;
  if (AnyOf(base,
            {"mongo", "mongosh", "mongodump", "mongorestore", "mongoexport", "mongoimport", "mongostat", "mongotop"})) {
    return Client::kMongo;
  }
  if (AnyOf(base, {"sqlcmd", "bcp"})) return Client::kSqlcmd;
  if (base == "curl") return Client::kCurl;
  return Client::kNone;
}

// The password a client's option at `i` gives ("" for none); `used` tells whether it took the
// next word.
std::string_view ClientPassword(Client client, const std::vector<std::string_view>& words, size_t i, bool& used) {
  const std::string_view w = words[i];
  const bool has_next = i + 1 < words.size() && !words[i + 1].starts_with("-");
  const std::string_view next = has_next ? words[i + 1] : std::string_view();
  used = false;
  auto following = [&](std::string_view option) -> std::string_view {
    if (w == option && has_next) {
      used = true;
      return next;
    }
    return w.size() > option.size() && w.starts_with(option) ? w.substr(option.size()) : std::string_view();
  };
  switch (client) {
    case Client::kRedis: return following("-a");
    case Client::kMysql: return w.size() > 2 && w.starts_with("-p") ? w.substr(2) : std::string_view();
    case Client::kSshpass:
    case Client::kMongo: return following("-p");
    case Client::kSqlcmd: return following("-P");
    case Client::kCurl: {
      const std::string_view login = following("-u");
      const size_t colon = login.find(':');
      return colon == std::string_view::npos ? std::string_view() : login.substr(colon + 1);
    }
    case Client::kNone: break;
  }
  return {};
}

// Go's MySQL DSN, "user:password@net(address)/database?params" or "user:password@/database":
// its password. Empty for any other value.
std::string DsnPassword(std::string_view v) {
  if (v.find("://") != std::string_view::npos) return {};
  for (size_t at = v.rfind('@'); at != std::string_view::npos && at > 0; at = v.rfind('@', at - 1)) {
    size_t i = at + 1;
    while (i < v.size() && AsciiLower(v[i])) ++i;
    bool fits = i < v.size() && v[i] == '/' && i == at + 1;
    if (!fits && i > at + 1 && i < v.size() && v[i] == '(') {
      const size_t close = v.find(')', i);
      fits = close != std::string_view::npos && close + 1 < v.size() && v[close + 1] == '/';
    }
    if (!fits) continue;
    const std::string_view info = v.substr(0, at);
    const size_t colon = info.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == info.size()) return {};
    return std::string(info.substr(colon + 1));
  }
  return {};
}

// A mailbox and its password, "alerts@corp.example:Pw...": the password; not a port, and not
// a repository's place ("git@github.com:acme/app.git"). Empty for any other value.
std::string MailboxPassword(std::string_view v) {
  const size_t at = v.find('@');
  if (at == 0 || at == std::string_view::npos) return {};
  const size_t colon = v.find(':', at);
  if (colon == std::string_view::npos || !IsHost(v.substr(at + 1, colon - at - 1))) return {};
  const std::string_view password = v.substr(colon + 1);
  const std::string_view mailbox = v.substr(0, at);
  if (password.empty() || IsNumber(password) || password.find('/') != std::string_view::npos ||
      password.ends_with(".git") || mailbox.find_first_of(":/") != std::string_view::npos) {
    return {};
  }
  return std::string(password);
}

// Whether what follows the "@" of "user/password@..." names an Oracle database: an Easy
// Connect address ("//db:1521/ORCL", "db01.corp.example:1521:ORCL", "localhost/XEPDB1"), a
// descriptor ("(DESCRIPTION=...") or a TNS alias written as one is ("ORCL", "PROD_DB"). A
// version or a digest after a repository's name ("actions/checkout@v4",
// "mcp/fetch@sha256:...") is none.
bool IsOracleConnectIdentifier(std::string_view c) {
  if (c.starts_with("//") || c.starts_with("(")) return c.size() > 2;
  const size_t end = std::min(c.find_first_of(":/"), c.size());
  const std::string_view host = c.substr(0, end);
  if (IsHost(host) || host == "localhost") return true;
  if (end < c.size() && c[end] == ':') {
    size_t port = end + 1;
    while (port < c.size() && AsciiDigit(c[port])) ++port;
    return port > end + 1 && (port == c.size() || c[port] == '/' || c[port] == ':');
  }
  return end == c.size() && !c.empty() && c.size() <= 64 && c[0] >= 'A' && c[0] <= 'Z' &&
         std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || AsciiDigit(ch) || ch == '_'; });
}

// The password a value holds in a form of its own, whatever its name: a ".pgpass" line
// ("host:port:database:user:password", ":" and "\" escaped with "\"), an Oracle connection
// ("scott/tiger@//db:1521/ORCL", also after "jdbc:oracle:thin:"), Go's MySQL DSN or a
// mailbox's login. Empty for any other value.
std::string EmbeddedPassword(std::string_view v) {
  v = TrimSpace(v);
  if (v.empty() || v.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  if (std::string password = DsnPassword(v); !password.empty()) return password;
  if (std::string password = MailboxPassword(v); !password.empty()) return password;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      fields.back() += v[++i];
    } else if (v[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back() += v[i];
    }
  }
  if (fields.size() == 5 && (fields[1] == "*" || (IsNumber(fields[1]) && fields[1].find('.') == std::string::npos)) &&
      !fields[4].empty()) {
    return fields[4];
  }
  if (v.find("://") != std::string_view::npos) return {};
  const size_t at = v.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view before = v.substr(0, at);
  const size_t slash = before.find('/');
  if (slash == std::string_view::npos) return {};
  const size_t colon = before.substr(0, slash).rfind(':');
  const size_t user_start = colon == std::string_view::npos ? 0 : colon + 1;
  const std::string_view user = before.substr(user_start, slash - user_start);
  const std::string_view password = before.substr(slash + 1);
  const bool user_name = !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
    return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '$' || c == '#';
  });
  if (!user_name || password.empty() || password.find('/') != std::string_view::npos ||
      !IsOracleConnectIdentifier(v.substr(at + 1))) {
    return {};
  }
  return std::string(password);
}

// Values larger than this are not read for the credentials they hold as fields.
constexpr size_t kMaxStructuredBytes = 64 << 10;

// How deep structured values are followed (a connection string inside a JSON object ...).
constexpr int kMaxStructuredDepth = 4;

void NamedValueAt(SecretSet& set, std::string_view name, std::string_view value, bool field, int depth);

// The body of each private key written in PEM within a value (a service account's JSON, a key
// pasted into a variable with its line breaks written "\n"): its base64 without the lines
// around it or its breaks, so that an echo cut short or folded differently is still found.
void PrivateKeyBodies(SecretSet& set, std::string_view v) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----", kEnd = "-----END ";
  for (size_t at = v.find(kBegin); at != std::string_view::npos; at = v.find(kBegin, at + 1)) {
    const size_t label_end = v.find(kDashes, at + kBegin.size());
    if (label_end == std::string_view::npos) return;
    const std::string_view label = v.substr(at + kBegin.size(), label_end - at - kBegin.size());
    const size_t end = v.find(kEnd, label_end);
    if (end == std::string_view::npos) return;
    if (label.find("PRIVATE KEY") == std::string_view::npos) continue;
    // Its lines of base64, without the headers of an encrypted key ("Proc-Type: ...").
    std::string body, line;
    const std::string_view raw = v.substr(label_end + kDashes.size(), end - label_end - kDashes.size());
    auto line_ends = [&] {
      if (line.find(':') == std::string::npos) body += line;
      line.clear();
    };
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 'r')) {
        ++i;
        line_ends();
      } else if (raw[i] == '\n' || raw[i] == '\r') {
        line_ends();
      } else if (raw[i] != ' ' && raw[i] != '\t') {
        line += raw[i];
      }
    }
    line_ends();
    set.Value(body);
  }
}

void JsonFields(SecretSet& set, const Json& doc, int depth);

// An object or array inside JSON: read member by member, or, nested deeper than that is
// followed, hidden whole.
void NestedJson(SecretSet& set, const Json& doc, int depth) {
  if (depth < kMaxStructuredDepth) {
    JsonFields(set, doc, depth + 1);
  } else {
    set.Value(DumpJson(doc));
  }
}

// The members of a JSON value: each as a field named by its member's name.
void JsonFields(SecretSet& set, const Json& doc, int depth) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it->is_string()) {
        NamedValueAt(set, it.key(), it->get_ref<const std::string&>(), /*field=*/true, depth);
      } else if (it->is_number()) {
        NamedValueAt(set, it.key(), DumpJson(*it), /*field=*/true, depth);
      } else if (it->is_object() || it->is_array()) {
        NestedJson(set, *it, depth);
      }
    }
  } else if (doc.is_array()) {
    for (const Json& item : doc) {
      if (item.is_string()) {
        NamedValueAt(set, "", item.get_ref<const std::string&>(), /*field=*/true, depth);
      } else if (item.is_object() || item.is_array()) {
        NestedJson(set, item, depth);
      }
    }
  }
}

// The pairs of a list of settings written "name=value": a connection string's, split at ";"
// ("AccountName=a;AccountKey=k", "Server=s;User ID=u;Password=p"), or, without one, at blanks
// ("host=h password=p"). A value may be quoted ('...' or "...", a quote doubled inside) or
// braced ({...}) to hold the separator. Split at blanks, a text with any word that is no
// setting is prose, not a list: it gives no pairs.
std::vector<std::pair<std::string, std::string>> SettingPairs(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  const bool semicolons = v.find(';') != std::string_view::npos;
  auto separator = [&](char c) { return semicolons ? c == ';' : (c == ' ' || c == '\t' || c == '\n' || c == '\r'); };
  for (size_t i = 0; i < v.size();) {
    while (i < v.size() && (separator(v[i]) || v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
    if (i == v.size()) break;
    size_t eq = i;
    while (eq < v.size() && v[eq] != '=' && !separator(v[eq])) ++eq;
    const std::string_view key = TrimSpace(v.substr(i, eq - i));
    const bool named = eq < v.size() && v[eq] == '=' && !key.empty() && std::all_of(key.begin(), key.end(), [&](char c) {
      return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '-' || c == '.' || (semicolons && c == ' ');
    });
    if (!named && !semicolons) return {};
    if (eq == v.size() || v[eq] != '=') {
      i = eq;
      continue;
    }
    size_t at = eq + 1;
    while (at < v.size() && (v[at] == ' ' || v[at] == '\t')) ++at;
    std::string value;
    if (at < v.size() && (v[at] == '"' || v[at] == '\'' || v[at] == '{')) {
      const char close = v[at] == '{' ? '}' : v[at];
      for (++at; at < v.size(); ++at) {
        if (v[at] == close && !(close != '}' && at + 1 < v.size() && v[at + 1] == close)) break;
        if (v[at] == close) ++at;  // a doubled quote stands for one
        value += v[at];
      }
      ++at;
      while (at < v.size() && !separator(v[at])) ++at;
    } else {
      const size_t start = at;
      while (at < v.size() && !separator(v[at])) ++at;
      value = std::string(TrimSpace(v.substr(start, at - start)));
    }
    if (named) out.emplace_back(std::string(key), std::move(value));
    i = at;
  }
  return out;
}

bool BlankByte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Whether the byte at `i` of a line ends a key: "=", or ":" before a blank or the line's end
// (YAML's "key: value"). A ":" inside a key or a value ("//registry.npmjs.org/:_authToken",
// "https://h:443") is none.
bool SeparatorAt(std::string_view line, size_t i) {
  return line[i] == '=' || (line[i] == ':' && (i + 1 == line.size() || BlankByte(line[i + 1])));
}

// The quoted text at `i` ('...' as written, "..." with backslash escapes); `i` moves past it.
std::string QuotedAt(std::string_view line, size_t& i) {
  const char quote = line[i++];
  std::string out;
  for (; i < line.size() && line[i] != quote; ++i) {
    if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  if (i < line.size()) ++i;
  return out;
}

bool QuoteAt(std::string_view line, size_t i) { return i < line.size() && (line[i] == '"' || line[i] == '\''); }

// Where the key that begins at `i` ends: the index of its separator, or npos when no key
// begins there. A key may be quoted ("jwt": ...).
size_t KeyEnd(std::string_view line, size_t i) {
  size_t j = i;
  if (QuoteAt(line, j)) {
    (void)QuotedAt(line, j);
  } else {
    while (j < line.size() && !BlankByte(line[j]) && !SeparatorAt(line, j)) ++j;
  }
  if (j == i) return std::string_view::npos;
  while (j < line.size() && BlankByte(line[j])) ++j;
  return j < line.size() && SeparatorAt(line, j) ? j : std::string_view::npos;
}

struct Settings {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> loose;  // words that are no setting's
};

// The settings of one line of a configuration file: "key = value", "key=value", "key: value",
// one or several, their values quoted or running to the line's end (but for a word that begins
// the next setting). A "[section]" before them and an "export" or a YAML item's "- " are
// dropped; a line of two words, the first a credential's name, is a setting too
// ("password hunter2").
void LineSettings(std::string_view line, Settings& out) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return;
  while (line.starts_with("[")) {
    size_t close = line.find(']');
    if (close == std::string_view::npos) break;
    while (close + 1 < line.size() && line[close + 1] == ']') ++close;
    line = TrimSpace(line.substr(close + 1));
  }
  for (std::string_view lead : {"export ", "- "}) {
    if (line.starts_with(lead)) line = TrimSpace(line.substr(lead.size()));
  }
  if (auto pairs = SettingPairs(line); !pairs.empty() && line.find(';') == std::string_view::npos) {
    out.pairs.insert(out.pairs.end(), pairs.begin(), pairs.end());
    return;
  }
  std::vector<std::string> loose;
  const size_t pairs_before = out.pairs.size();
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && BlankByte(line[i])) ++i;
  };
  while (i < line.size()) {
    const size_t sep = KeyEnd(line, i);
    if (sep == std::string_view::npos) {
      if (QuoteAt(line, i)) {
        loose.push_back(QuotedAt(line, i));
      } else {
        const size_t start = i;
        while (i < line.size() && !BlankByte(line[i])) ++i;
        loose.emplace_back(line.substr(start, i - start));
      }
      skip();
      continue;
    }
    std::string key;
    if (QuoteAt(line, i)) {
      key = QuotedAt(line, i);
    } else {
      key = std::string(TrimSpace(line.substr(i, sep - i)));
    }
    i = sep + 1;
    skip();
    std::string value;
    if (QuoteAt(line, i)) {
      value = QuotedAt(line, i);
    } else {
      size_t end = i;
      while (end < line.size() && !BlankByte(line[end])) ++end;
      for (;;) {
        size_t next = end;
        while (next < line.size() && BlankByte(line[next])) ++next;
        if (next == line.size() || KeyEnd(line, next) != std::string_view::npos) break;
        end = next;
        while (end < line.size() && !BlankByte(line[end])) ++end;
      }
      value = std::string(TrimSpace(line.substr(i, end - i)));
      i = end;
    }
    out.pairs.emplace_back(std::move(key), std::move(value));
    skip();
  }
  if (out.pairs.size() == pairs_before && loose.size() == 2 && IsCredentialName(loose[0])) {
    out.pairs.emplace_back(loose[0], loose[1]);
    return;
  }
  out.loose.insert(out.loose.end(), loose.begin(), loose.end());
}

// The settings of a ".netrc": words in pairs of a keyword and its value ("machine h login ana
// password p"), on one line or several; a macro's body is skipped. Empty for a value that does
// not begin as one.
bool NetrcSettings(std::string_view v, Settings& out) {
  std::vector<std::string> words;
  for (size_t at = 0; at < v.size();) {
    const size_t start = v.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(v.find_first_of(" \t\r\n", start), v.size());
    words.emplace_back(v.substr(start, end - start));
    at = end;
  }
  if (words.empty() || (words[0] != "machine" && words[0] != "default")) return false;
  for (size_t i = 0; i < words.size();) {
    const std::string& w = words[i];
    if (w == "macdef") break;
    if (w == "default") {
      ++i;
    } else if (i + 1 < words.size() && AnyOf(w, {"machine", "login", "password", "account", "port"})) {
      out.pairs.emplace_back(w, words[i + 1]);
      i += 2;
    } else {
      out.loose.push_back(w);
      ++i;
    }
  }
  return true;
}

// Whether a value is written as settings: over several lines, or with a "=", a "key: ", a
// "[section]", an "export", or as a ".netrc".
bool ReadsAsSettings(std::string_view v) {
  const std::string_view unpadded = v.substr(0, v.find_last_not_of('=') + 1);  // base64's padding is none
  if (unpadded.find_first_of("\n=") != std::string_view::npos || v.starts_with("[") || v.starts_with("export ") ||
      v.starts_with("machine ") || v.starts_with("default ")) {
    return true;
  }
  for (size_t i = v.find(':'); i != std::string_view::npos; i = v.find(':', i + 1)) {
    if (SeparatorAt(v, i)) return true;
  }
  return false;
}

// How a value was read: as nothing structured, as settings, or as JSON.
enum class ValueRead { kNone, kFields, kJson, kMarkup };

bool NameByte(char c) { return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '-' || c == '.' || c == ':'; }

// The pairs written name="value" (or 'value') in a text: a tag's attributes, a JAAS line's
// options ("... required username=\"orders\" password=\"...\";"). The value of one whose name
// says credential is one; so is the value="..." of a tag or a line that names its setting with
// key="..." or name="..." when that name says credential (NuGet's <add key="ClearTextPassword"
// value="..."/>). "key" and "name" there name a setting: their values are no keys.
void QuotedPairCredentials(SecretSet& set, std::string_view v, int depth) {
  if (depth > kMaxStructuredDepth || v.find('=') == std::string_view::npos) return;
  std::string_view setting, setting_value;
  auto element_ends = [&] {
    if (!setting.empty() && !setting_value.empty() && IsCredentialName(setting)) {
      NamedValueAt(set, setting, setting_value, /*field=*/true, depth + 1);
    }
    setting = setting_value = {};
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '<' || c == '>' || c == ';' || c == '\n') element_ends();
    if (c != '=') continue;
    size_t end = i;
    while (end > 0 && BlankByte(v[end - 1])) --end;
    size_t start = end;
    while (start > 0 && NameByte(v[start - 1])) --start;
    size_t open = i + 1;
    while (open < v.size() && BlankByte(v[open])) ++open;
    if (start == end || open >= v.size() || (v[open] != '"' && v[open] != '\'')) continue;
    const size_t close = v.find(v[open], open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = v.substr(start, end - start), value = v.substr(open + 1, close - open - 1);
    const std::string lower = ToLower(name);
    if (lower == "key" || lower == "name") {
      setting = value;
    } else if (lower == "value") {
      setting_value = value;
    } else if (IsCredentialName(name)) {
      NamedValueAt(set, name, value, /*field=*/true, depth + 1);
    }
    i = close;
  }
  element_ends();
}

// The text of each element of markup whose tag says credential: Maven's <password>, a
// <privateKey>, a <passphrase>.
void ElementCredentials(SecretSet& set, std::string_view v, int depth) {
  for (size_t lt = v.find('<'); lt != std::string_view::npos; lt = v.find('<', lt + 1)) {
    size_t j = lt + 1;
    while (j < v.size() && NameByte(v[j])) ++j;
    const std::string_view tag = v.substr(lt + 1, j - lt - 1);
    const size_t gt = v.find('>', j);
    if (tag.empty() || gt == std::string_view::npos || v[gt - 1] == '/' || !IsCredentialName(tag)) continue;
    const size_t close = v.find("</" + std::string(tag), gt);
    if (close == std::string_view::npos) continue;
    // An element that holds elements (NuGet's <packageSourceCredentials>) is read by its
    // children, which this loop comes to.
    const std::string_view text = v.substr(gt + 1, close - gt - 1);
    if (TrimSpace(text).starts_with("<")) continue;
    NamedValueAt(set, tag, text, /*field=*/true, depth + 1);
  }
}

// Whether a value is markup whose elements or attributes name credentials of their own.
bool MarkupHoldsCredentials(std::string_view v, int depth) {
  if (!v.starts_with("<") || !v.ends_with(">") || v.size() > kMaxStructuredBytes) return false;
  SecretSet found;
  ElementCredentials(found, v, depth);
  QuotedPairCredentials(found, v, depth);
  return !found.values().empty();
}

// The credentials a value holds as fields of a structure of its own, whatever the value's name:
// a private key in PEM, a JSON object's members, a connection string's settings, a
// configuration file's (INI, TOML, YAML, ".env", ".npmrc", ".netrc"). A structured value too
// large or too deeply nested to be read is hidden whole.
ValueRead FieldCredentials(SecretSet& set, std::string_view v, int depth) {
  PrivateKeyBodies(set, v.substr(0, kMaxStructuredBytes));
  const bool json = !v.empty() && (v.front() == '{' || v.front() == '[');
  const bool markup = v.starts_with("<") && v.ends_with(">");
  if (IsAddress(v) || (!json && !markup && !ReadsAsSettings(v))) return ValueRead::kNone;
  if (v.size() > kMaxStructuredBytes || depth > kMaxStructuredDepth) {
    set.Value(v);
    return ValueRead::kFields;
  }
  if (markup) {
    // Its attributes are read as pairs by the caller.
    ElementCredentials(set, v, depth);
    return ValueRead::kMarkup;
  }
  if (json) {
    if (auto doc = ParseJson(v); doc && (doc->is_object() || doc->is_array())) {
      JsonFields(set, *doc, depth + 1);
      return ValueRead::kJson;
    }
  }
  if (IsPublicKey(v)) return ValueRead::kFields;
  Settings settings;
  if (v.find_first_of("\r\n") == std::string_view::npos && v.find(';') != std::string_view::npos &&
      v.find('=') != std::string_view::npos) {
    settings.pairs = SettingPairs(v);  // a connection string, its settings split at ";"
  } else if (!NetrcSettings(v, settings)) {
    for (const std::string& line : Split(v, "\n")) LineSettings(line, settings);
  }
  for (const auto& [key, value] : settings.pairs) NamedValueAt(set, key, value, /*field=*/true, depth + 1);
  for (const std::string& word : settings.loose) NamedValueAt(set, "", word, /*field=*/true, depth + 1);
  return ValueRead::kFields;
}

// A credential's value, hidden. One made of parts joined by "/", ":" or "@" of which some are a region or
// a host (an AWS credential's scope, "AKIA.../20240101/eu-west-1/s3/aws4_request") is hidden
// part by part, the region and the host left, so that they stay readable wherever else they
// stand.
void CredentialValue(SecretSet& set, std::string_view value) {
  const std::vector<std::string> parts = PartsBesideAPlace(PercentDecodeLenient(TrimSpace(value)));
  for (const std::string& p : parts) {
    if (!IsRegion(p) && !IsHost(p) && !IsNumber(p)) set.Value(p);
  }
  if (parts.empty()) set.Value(value);
}

// An address's user information: its password; its user name only when no password follows
// and it reads as a credential, or when it is a generated one (a token sent as the user). A
// user name is no secret, and hiding one would hide the same name wherever else it stands.
void UserInfoCredentials(SecretSet& set, std::string_view info) {
  if (info.empty()) return;
  const size_t colon = info.find(':');
  const std::string user = PercentDecodeLenient(info.substr(0, colon));
  const bool alone = colon == std::string_view::npos;
  if (LooksLikeCredential(user) || (alone && SpansBlanksWhenMasked(user))) {
    set.Value(info.substr(0, colon));
  }
  if (colon != std::string_view::npos) set.Value(info.substr(colon + 1));
  // Clients send the user information decoded, as a Basic credential.
  set.Value(Base64Encode(PercentDecodeLenient(info)));
  set.Value(Base64Encode(info));
}

// An address's credentials: its user information's, each part of its path that reads as a
// credential, and each query value as a field named by its parameter.
void URLCredentialsAt(SecretSet& set, std::string_view url, int depth) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  UserInfoCredentials(set, URLUserInfo(url));
  const size_t end = std::min(url.find('#'), url.size());
  const size_t q = std::min(url.find('?'), end);
  const size_t path = std::min(url.find('/', scheme + 3), q);
  for (size_t at = path + 1; at < q;) {
    const size_t stop = std::min(url.find('/', at), q);
    const std::string_view part = url.substr(at, stop - at);
    if (LooksLikeCredential(PercentDecodeLenient(part))) set.Value(part);
    at = stop + 1;
  }
  if (q >= end) return;
  for (const std::string& pair : Split(url.substr(q + 1, end - q - 1), "&")) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = PercentDecodeLenient(std::string_view(pair).substr(0, eq), /*plus_is_space=*/true);
    const std::string_view raw = std::string_view(pair).substr(eq + 1);
    NamedValueAt(set, name, PercentDecodeLenient(raw, /*plus_is_space=*/true), /*field=*/true, depth + 1);
    if (const NameSays says = NameSaysOf(name);
        says != NameSays::kNothing && !ValueShown(PercentDecodeLenient(raw), says, SubjectWords(name))) {
      CredentialValue(set, raw);
    }
  }
}

// The passwords of a value whose every line places its password by its structure (".pgpass"
// lines, a DSN, a mailbox's login); none when any line is of another kind.
std::vector<std::string> LinePasswords(std::string_view v) {
  std::vector<std::string> out;
  for (const std::string& raw : Split(v, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    std::string password = EmbeddedPassword(line);
    if (password.empty()) return {};
    out.push_back(std::move(password));
  }
  return out;
}

// The words of a command line or of prose: a flag that names a credential gives its value,
// written after it or after its "=" ("--password X", "--api-key=X"); an address gives its
// credentials ("git clone https://user:token@host/..."), a DSN or a connection its password.
void CommandLineCredentials(SecretSet& set, const std::vector<std::string_view>& words, int depth) {
  Client client = Client::kNone;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (AnyOf(w, {"|", "||", "&&", "&"})) client = Client::kNone;
    if (const Client named = ClientOf(w); named != Client::kNone) client = named;
    if (w.starts_with("-") && client != Client::kNone) {
      bool used = false;
      if (const std::string_view password = ClientPassword(client, words, i, used); !password.empty()) {
        set.Value(password);
        i += used ? 1 : 0;
        // Given once: what follows is the client's or another program's ("sshpass -p pw ssh -p 2222").
        client = Client::kNone;
        continue;
      }
    }
    if (w.starts_with("-")) {
      const std::string_view flag = w.substr(std::min(w.find_first_not_of('-'), w.size()));
      const size_t eq = flag.find('=');
      const std::string_view name = flag.substr(0, eq);
      if (!name.empty() && IsCredentialName(name)) {
        if (eq != std::string_view::npos) {
          NamedValueAt(set, name, flag.substr(eq + 1), /*field=*/true, depth + 1);
        } else if (i + 1 < words.size() && !words[i + 1].starts_with("-")) {
          NamedValueAt(set, name, words[i + 1], /*field=*/true, depth + 1);
        }
      }
      continue;
    }
    if (IsAddress(w)) {
      URLCredentialsAt(set, w, depth + 1);
    } else if (const std::string password = EmbeddedPassword(w); !password.empty()) {
      set.Value(password);
    }
  }
}

// NamedValue, for a field of a structured value (`field`: a connection string's "Pwd" is its
// password, where a variable named PWD is the shell's folder) at `depth`.
void NamedValueAt(SecretSet& set, std::string_view name, std::string_view value, bool field, int depth) {
  const std::string_view v = TrimSpace(value);
  // Shapes that are credentials in any text, under any name.
  PrefixedKeys(set, v);
  HeaderLineCredentials(set, v);
  const std::vector<std::string> words = NameWords(name);
  const std::string_view last = words.empty() ? std::string_view() : std::string_view(words.back());
  // A list of headers sent with every request ("OTEL_EXPORTER_OTLP_HEADERS", "k1=v1,k2=v2" with
  // percent-encoded values, or a JSON object) carries keys: each value whose header's name says
  // it is a credential, or that reads as one.
  if (last == "headers" && words.size() > 1) {
    auto header = [&](std::string_view header_name, std::string_view header_value) {
      if (IsCredentialName(header_name)) {
        set.NamedHeader(header_name, header_value);
      } else if (SpansBlanksWhenMasked(PercentDecodeLenient(TrimSpace(header_value)))) {
        set.Value(header_value);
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
  const std::vector<std::string> subject = SubjectWords(name);
  const NameSays says = field && words.size() == 1 && last == "pwd" ? NameSays::kCredential : NameSaysOf(name);
  const bool credential = says != NameSays::kNothing;
  if (credential) {
    // A path names where the credential lies, a header's name where it goes: neither is one.
    // An address is the service's but for the parts of it that are credentials (a webhook's
    // key in its path, a password in its user information); a public key is published. Of a
    // value whose structure places its password (a DSN, ".pgpass" lines, a mailbox's login)
    // only the password is. Any other value is the credential's unless ValueShown: under a
    // name that says credential, whatever it looks like (a word, a number, a passphrase, a
    // token that begins with "/").
    const bool names_a_place = NamesACredentialsFile(v) || (last == "header" && IsHeaderName(v)) || IsPublicKey(v);
    const std::vector<std::string> passwords = LinePasswords(v);
    if (IsAddress(v)) {
      for (const std::string& part : AddressCredentials(v)) set.Value(part);
    } else if (!passwords.empty()) {
      for (const std::string& password : passwords) set.Value(password);
    } else if (MarkupHoldsCredentials(v, depth)) {
      // Read element by element below: a Maven <server>'s id and user stay readable.
    } else if (!names_a_place && !ValueShown(v, says, subject)) {
      CredentialValue(set, value);
    }
  }
  if (const std::string password = EmbeddedPassword(v); !password.empty()) set.Value(password);
  const ValueRead read = FieldCredentials(set, v, depth);
  QuotedPairCredentials(set, v, depth);
  if (read == ValueRead::kNone) {
    // An address's credentials; of a command line or prose, each address's and each DSN's,
    // and what a flag that names a credential gives. In JSON each member is read alone
    // ("https://" in one member and "@" in another make no address of the whole).
    const std::vector<std::string_view> value_words = ValueWords(v, "");
    if (value_words.size() > 1) {
      CommandLineCredentials(set, value_words, depth);
    } else {
      URLCredentialsAt(set, v, depth);
    }
  }
  // Whatever its name, a word that reads as a generated credential is one, but for what a
  // name says is published. A file of settings was read setting by setting, each value with
  // the name it stands under (a WireGuard "PublicKey" is published).
  if ((read == ValueRead::kNone || read == ValueRead::kMarkup) && !credential && !IsAddress(v) &&
      !NamesAPublishedValue(words)) {
    GeneratedWords(set, v);
  }
}

}  // namespace

}  // namespace secret_rules

SecretSet& SecretSet::URLCredentials(std::string_view url) {
  secret_rules::URLCredentialsAt(*this, url, 0);
  return *this;
}

SecretSet& SecretSet::NamedValue(std::string_view name, std::string_view value) {
  secret_rules::NamedValueAt(*this, name, value, /*field=*/false, 0);
  return *this;
}

SecretSet& SecretSet::CommandLine(std::string_view command, const std::vector<std::string>& args) {
  std::vector<std::string_view> words{command};
  words.insert(words.end(), args.begin(), args.end());
  secret_rules::CommandLineCredentials(*this, words, 0);
  // Each word is also a value of its own: a script, a JSON text, a generated token.
  for (std::string_view word : words) secret_rules::NamedValueAt(*this, "", word, /*field=*/false, 0);
  return *this;
}

SecretSet& SecretSet::NamedHeader(std::string_view name, std::string_view value) {
  if (IsCredentialName(name)) Header(value);
  return URLCredentials(TrimSpace(value));
}

}  // namespace kelvanto::base
