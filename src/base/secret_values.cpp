// What a configured value looks like: a switch, a reference to where a secret is kept, a
// path, a host, a number, words, a generated string; and whether it is shown under what its
// name says (ValueShown).
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/secret_mask.h"
#include "base/secret_rules.h"
#include "base/text.h"

namespace kelvanto::base {

namespace secret_rules {
namespace {

bool MixesCasesAndDigits(std::string_view v) {
  const bool lower = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool upper = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool digit = std::any_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  return lower && upper && digit;
}

// Whether a value is one random string, as generated keys are: 16 bytes or more with letters
// of both cases and digits. Names people give (folders, files, users) rarely are.
bool LooksGenerated(std::string_view v) { return v.size() >= 16 && MixesCasesAndDigits(v); }

// Whether a run of letters and digits reads as words joined the way names of things are
// ("Llama3ProInstruct", "OrderService2Application", "KafkaConsumer01"), not as a random
// string: split where the case or a digit changes, each part with a small letter is two
// letters or more with a vowel, at most one of them is two letters, and parts of three
// letters or more make up most of the run. A random string of letters of both cases and
// digits rarely does (about one in a hundred of 12 bytes, fewer the longer it is).
bool ReadsAsWords(std::string_view run) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  size_t worded = 0, pairs = 0, parts = 0;
  for (size_t i = 0; i < run.size();) {
    size_t end = i;
    if (upper(run[i])) {
      while (end < run.size() && upper(run[end])) ++end;
      // The last capital of a run begins the word of small letters after it ("XMLParser").
      if (end < run.size() && lower(run[end]) && end - i > 1) --end;
    }
    const size_t capitals = end - i;
    while (end < run.size() && lower(run[end])) ++end;
    if (end == i) {
      ++end;  // a digit or any other byte: a part of its own kind, read as it stands
      const auto digit = [](char c) { return c >= '0' && c <= '9'; };
      while (end < run.size() && !upper(run[end]) && !lower(run[end]) && digit(run[end]) == digit(run[i])) ++end;
      i = end;
      continue;
    }
    const std::string_view part = run.substr(i, end - i);
    i = end;
    if (part.size() == capitals) continue;  // capitals alone: an abbreviation
    ++parts;
    if (part.size() < 2 || part.find_first_of("aeiouyAEIOUY") == std::string_view::npos) return false;
    if (part.size() == 2) {
      ++pairs;
    } else {
      worded += part.size();
    }
  }
  return parts > 0 && pairs <= 1 && worded * 10 >= run.size() * 6;
}

// Whether a value spells base64 only (letters, digits, "+", "/", "="), as a token does.
bool SpellsBase64(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  });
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

// A span of time: numbers each with a unit ("86400s", "15m", "1h30m", "500 ms", "7 days"), or
// ISO 8601's ("PT1H", "P1DT12H").
bool IsDuration(std::string_view v) {
  const std::string lower = ToLower(v);
  std::string_view t = lower;
  if (t.size() > 2 && t[0] == 'p' && (AsciiDigit(t[1]) || (t[1] == 't' && AsciiDigit(t[2])))) {
    // ISO 8601: digits, each followed by a designator; "t" before the time's.
    bool any = false;
    for (size_t i = 1; i < t.size();) {
      if (t[i] == 't') {
        ++i;
        continue;
      }
      const size_t n = i;
      while (i < t.size() && (AsciiDigit(t[i]) || t[i] == '.')) ++i;
      if (i == n || i == t.size() || std::string_view("ymwdhs").find(t[i]) == std::string_view::npos) return false;
      ++i;
      any = true;
    }
    return any;
  }
  static constexpr std::string_view kUnits[] = {
      "ns", "us", "ms", "s", "sec", "secs", "second", "seconds", "m", "min", "mins", "minute", "minutes", "h", "hr",
      "hrs", "hour", "hours", "d", "day", "days", "w", "wk", "week", "weeks", "y", "yr", "year", "years"};
  bool any = false;
  for (size_t i = 0; i < t.size();) {
    while (i < t.size() && t[i] == ' ') ++i;
    if (i == t.size()) break;
    const size_t n = i;
    while (i < t.size() && (AsciiDigit(t[i]) || t[i] == '.')) ++i;
    if (i == n) return false;
    while (i < t.size() && t[i] == ' ') ++i;
    const size_t u = i;
    while (i < t.size() && AsciiLower(t[i])) ++i;
    if (std::find(std::begin(kUnits), std::end(kUnits), t.substr(u, i - u)) == std::end(kUnits)) return false;
    any = true;
  }
  return any;
}

// Whether a value is a JSON Web Token: three base64url parts joined by dots, the first a JSON
// header ("eyJ").
bool IsJwt(std::string_view v) {
  const std::vector<std::string> parts = Split(v, ".");
  if (parts.size() != 3 || !parts[0].starts_with("eyJ") || parts[1].size() < 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return AsciiLetter(c) || AsciiDigit(c) || c == '-' || c == '_' || c == '='; });
  });
}

// Whether a value has the form of a path (absolute, home or relative, or a drive's) of two
// parts or more, its last no random string: the place of a socket or a file, whatever random
// folder it lies in ("/tmp/ssh-XKq81mZpT0aB/agent.4242").
bool IsPathShaped(std::string_view v) {
  if (IsFilePath(v)) return true;
  v = TrimSpace(v);
  if (!(v.starts_with("/") || v.starts_with("~/") || v.starts_with("./") || v.starts_with("../")) ||
      v.find_first_of(" \t\r\n\"{}") != std::string_view::npos) {
    return false;
  }
  const std::vector<std::string> parts = Split(v, "/");
  const size_t named = std::count_if(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p != "~" && p != "." && p != "..";
  });
  return named >= 2 && !LooksGenerated(parts.back());
}

// Whether a run of letters in one case can be said as words: a short one with a vowel ("test",
// "space"); a longer one with vowels in a third of it and no more than four consonants in a
// row ("serialization", "kubernetes"). A long random run of letters, as some generated keys
// are, seldom passes, and a key's value must not be taken for a word.
bool Pronounceable(std::string_view p) {
  if (p.size() <= 8) return p.find_first_of("aeiouyAEIOUY") != std::string_view::npos;
  size_t vowels = 0, run = 0;
  for (char c : p) {
    if (std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos) {
      ++vowels;
      run = 0;
    } else if (++run > 4) {
      return false;
    }
  }
  return vowels * 3 >= p.size();
}

// Whether a part of a name reads as words: letters only, in one case or as words joined by
// their capitals ("created", "StringSerializer", "hostname").
bool PartReadsAsWords(std::string_view p) {
  if (p.empty() || p.size() > 24 || !std::all_of(p.begin(), p.end(), AsciiLetter)) return false;
  const bool lower = std::all_of(p.begin(), p.end(), AsciiLower);
  const bool upper = std::none_of(p.begin(), p.end(), AsciiLower);
  if (lower || upper) return p.size() <= 3 || Pronounceable(p);
  return ReadsAsWords(p);
}

// Whether a value is a word, an identifier, a class's name or a path made of words
// ("space", "created_at", "org.apache.kafka.common.serialization.StringSerializer",
// "kubernetes.io/hostname"): no digit, and every part between "_", ".", "/" and "-" reads as
// words. A "-" joins words only beside a "." or a "/" (a host, a path): words joined by "-"
// alone make a passphrase.
bool IsWordsName(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  const bool dotted = v.find_first_of("./") != std::string_view::npos;
  const std::string_view separators = dotted ? "_./-" : "_";
  for (size_t at = 0; at <= v.size();) {
    const size_t end = std::min(v.find_first_of(separators, at), v.size());
    if (!PartReadsAsWords(v.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// Whether a value tells where a secret is kept instead of holding it: a reference to a
// secrets manager or a vault ("arn:aws:secretsmanager:...", "vault:secret/data/app#token",
// "op://vault/item/field", "@Microsoft.KeyVault(...)", a KMS key's "alias/orders-prod"), or to
// a variable or a template's value ("${DB_TOKEN}", "os.environ/AZURE_API_KEY",
// "{{ secrets.TOKEN }}").
bool IsSecretReference(std::string_view v) {
  for (std::string_view start : {"arn:", "vault:", "op://", "${", "$(", "{{", "${{", "env:", "file:", "secretref:",
                                 "secretsmanager:", "secretmanager:", "keyvault:", "@microsoft.keyvault(", "os.environ/",
                                 "aws-sm:", "awssm:", "gcp-sm:", "gcpsm:", "azure-kv:", "akv:", "doppler:", "infisical:",
                                 "bws:", "projects/", "alias/"}) {
    if (v.size() > start.size() && EqualFold(v.substr(0, start.size()), start)) return true;
  }
  return false;
}

// Whether a value is a switch, which turns a credential's use on or off ("COOKIE_SECURE=true"),
// or a placeholder that says there is none.
bool IsSwitch(std::string_view v) {
  return AnyOf(ToLower(TrimSpace(v)), {"true", "false", "yes", "no", "on", "off", "enabled", "disabled", "none", "null"});
}

// Whether a value names the variable that holds the secret ("$DB_PASSWORD", "%API_KEY%"): a
// name of words in capitals joined by "_", or a credential's name ("$TOKEN"), which no
// password that begins with "$" and capitals ("$ABC123") is.
bool IsVariableReference(std::string_view v) {
  std::string_view name;
  if (v.size() > 1 && v[0] == '$') {
    name = v.substr(1);
  } else if (v.size() > 2 && v.front() == '%' && v.back() == '%') {
    name = v.substr(1, v.size() - 2);
  }
  return !name.empty() && std::none_of(name.begin(), name.end(), AsciiLower) && IsWordsName(name) &&
         (name.find('_') != std::string_view::npos || NameSaysOf(name) == NameSays::kCredential);
}

// Whether a value is a markup tag or a model's special token ("<think>", "</s>",
// "<|endoftext|>", "[SEP]", "[/INST]"): what marks text, never a secret.
bool IsMarkupTag(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() < 3 || v.size() > 48) return false;
  const char open = v.front(), close = v.back();
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.starts_with("/")) inner.remove_prefix(1);
  if (open == '<' && close == '>') {
    // In one case, as tags and special tokens are written: "<Summer2024>" is a password.
    if (inner.size() > 2 && inner.front() == '|' && inner.back() == '|') inner = inner.substr(1, inner.size() - 2);
    const bool lower = std::any_of(inner.begin(), inner.end(), AsciiLower);
    const bool upper = std::any_of(inner.begin(), inner.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return !inner.empty() && AsciiLetter(inner[0]) && !(lower && upper) && std::all_of(inner.begin(), inner.end(), [](char c) {
      return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '-' || c == '.' || c == ':' || c == '|';
    });
  }
  if (open == '[' && close == ']') {
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  }
  return false;
}

// Whether a value is a relative path of words, numbers and a file's name
// ("exports/2024/orders.csv", "reports/q3/summary.pdf", "alias/orders-prod"): the place of an
// object or a file. Every part is made of words, numbers or short runs joined by "-", "_" or
// ".", so a token that holds "/" ("N24DugDo/AqCe1yIH4ut") is none.
bool IsRelativePath(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.front() == '/' || v.find('/') == std::string_view::npos) return false;
  for (const std::string& part : Split(v, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
    for (size_t at = 0; at <= part.size();) {
      const size_t end = std::min(part.find_first_of("-_.", at), part.size());
      const std::string_view piece = std::string_view(part).substr(at, end - at);
      const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), AsciiDigit);
      const bool short_run = !piece.empty() && piece.size() <= 3 &&
                             std::all_of(piece.begin(), piece.end(), [](char c) { return AsciiLetter(c) || AsciiDigit(c); });
      if (!digits && !short_run && !PartReadsAsWords(piece)) return false;
      at = end + 1;
    }
  }
  return true;
}

// The same ending in a file's name with its extension ("keys/service-account.json").
bool IsRelativeFilePath(std::string_view v) {
  if (!IsRelativePath(v)) return false;
  const std::string_view file = v.substr(v.rfind('/') + 1);
  const size_t dot = file.rfind('.');
  return dot != std::string_view::npos && dot > 0 && file.size() - dot - 1 >= 1 && file.size() - dot - 1 <= 5;
}

// Whether a value names authentication methods, one or a list ("oauth2", "CRAM-MD5",
// "LOGIN PLAIN", "basic,bearer"): what an auth setting chooses, never its credential.
bool NamesAuthMethods(std::string_view v) {
  static constexpr std::string_view kMethods[] = {
      "none", "basic", "bearer", "digest", "ntlm", "negotiate", "kerberos", "gssapi", "spnego", "plain", "login",
      "cram-md5", "digest-md5", "scram", "scram-sha-1", "scram-sha-256", "scram-sha-512", "xoauth2", "oauthbearer",
      "oauth", "oauth1", "oauth2", "oidc", "openid", "saml", "saml2", "sso", "ldap", "ldaps", "radius", "pam", "md5",
      "password", "trust", "peer", "ident", "reject", "cert", "certificate", "mtls", "tls", "ssl", "x509", "iam",
      "aws_iam", "aws-iam", "sigv4", "aws4", "hmac", "jwt", "token", "apikey", "api_key", "api-key", "key", "header",
      "query", "cookie", "session", "form", "anonymous", "anon", "local", "external", "sasl", "sasl_ssl",
      "sasl_plaintext", "plaintext", "htpasswd", "webauthn", "passkey", "mfa", "totp", "github", "google", "azure",
      "azuread", "entra", "okta", "auth0", "keycloak", "cognito", "service-account", "workload-identity"};
  const std::string lower = ToLower(v);
  bool any = false;
  for (std::string_view method : ValueWords(lower, ",;+")) {
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return false;
    any = true;
  }
  return any;
}

// Whether a value is itself the name of a credential, in words ("redis-password",
// "csrftoken", "XSRF-TOKEN"): a key inside a secret object, a cookie's name.
bool NamesACredential(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (const std::string& piece : Split(ToLower(v), "-")) {
    for (const std::string& part : Split(piece, "_")) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), AsciiLower)) return false;
    }
  }
  return NameSaysOf(v) == NameSays::kCredential;
}

// Whether a value cannot be a secret under any name: nothing, a switch, where the secret is
// kept (a reference to a secrets manager or a variable, a file's place), a markup tag.
bool CannotBeASecret(std::string_view v) {
  v = TrimSpace(v);
  return v.empty() || IsSwitch(v) || IsSecretReference(v) || IsVariableReference(v) || NamesACredentialsFile(v) ||
         IsMarkupTag(v);
}

}  // namespace

// Whether a value under a credential's name is the place of a file that holds the credential
// ("/home/ana/.config/gcloud/sa.json", "C:\\keys\\sa.json", "keys/sa.json"), not the
// credential itself: a relative path of words ending in a file's name, or a path with a byte
// no base64 token holds ("." "-" "_" "~" "\\" ":"), or one made of words alone. A token may
// begin with "/" and hold more of them ("/N24DugDo/AqCe1yIH4ut/YDtQha=="): one that could be
// base64 and has a part that reads as no word is a credential.
bool NamesACredentialsFile(std::string_view v) {
  v = TrimSpace(v);
  if (IsRelativeFilePath(v)) return true;
  if (!IsFilePath(v)) return false;
  if (!SpellsBase64(v)) return true;
  if (v.ends_with("=")) return false;
  for (const std::string& part : Split(v, "/")) {
    if (!part.empty() && !ReadsAsWords(part)) return false;
  }
  return true;
}

// Whether a value reads as the name of a header ("X-Api-Key", "Authorization"): letters and
// hyphens, which no credential is made of.
bool IsHeaderName(std::string_view v) {
  v = TrimSpace(v);
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A decimal number ("3600", "-1", "0.5") of a quantity's size: a count, a port, a time in
// seconds or milliseconds.
bool IsNumber(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  const size_t dot = v.find('.');
  const std::string_view whole = v.substr(0, dot), fraction = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  const auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), AsciiDigit); };
  return !whole.empty() && digits(whole) && digits(fraction) && (dot == std::string_view::npos || !fraction.empty()) &&
         whole.size() + fraction.size() <= 13;
}

// A cloud's region or zone: words of lower-case letters joined by hyphens, one of them a point
// of the compass, the last ending in the region's number ("eu-central-1", "us-gov-west-1",
// "europe-west4", "us-east-1a", "europe-west4-b").
bool IsRegion(std::string_view v) {
  std::vector<std::string> parts = Split(v, "-");
  if (parts.size() > 2 && parts.back().size() == 1 && AsciiLower(parts.back()[0])) parts.pop_back();  // a zone
  if (parts.size() < 2) return false;
  bool compass = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    size_t letters = 0;
    while (letters < p.size() && AsciiLower(p[letters])) ++letters;
    size_t end = letters;
    while (end < p.size() && AsciiDigit(p[end])) ++end;
    if (i + 1 < parts.size()) {
      if (end != letters || letters < (i == 0 ? 2u : 1u)) return false;  // a word, no number yet
    } else {
      if (end == letters) return false;  // the number ends it, a zone's letter after it
      if (end < p.size() && AsciiLower(p[end])) ++end;
    }
    if (end != p.size()) return false;
    const std::string_view word = std::string_view(p).substr(0, letters);
    for (std::string_view point : {"north", "south", "east", "west", "central"}) {
      compass = compass || word.starts_with(point) || word.ends_with(point);
    }
  }
  return compass;
}

// Whether a value is an address (a scheme, "://" and a host, no blank).
bool IsAddress(std::string_view v) {
  const size_t sep = v.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= v.size()) return false;
  const std::string_view scheme = v.substr(0, sep);
  return AsciiLetter(scheme[0]) &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return AsciiLetter(c) || AsciiDigit(c) || c == '+' || c == '.' || c == '-';
         }) &&
         std::none_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Whether a value is a host's name (two labels or more of lower-case letters, digits and
// hyphens, the last of letters: "db01.corp.example") or an IPv4 address.
bool IsHost(std::string_view v) {
  const std::vector<std::string> labels = Split(v, ".");
  if (labels.size() < 2 || v.size() > 253) return false;
  const bool ipv4 = labels.size() == 4 && std::all_of(labels.begin(), labels.end(), [](const std::string& l) {
    return !l.empty() && l.size() <= 3 && std::all_of(l.begin(), l.end(), AsciiDigit);
  });
  if (ipv4) return true;
  for (const std::string& l : labels) {
    if (l.empty() || l.front() == '-' || l.back() == '-' ||
        !std::all_of(l.begin(), l.end(), [](char c) { return AsciiLower(c) || AsciiDigit(c) || c == '-'; })) {
      return false;
    }
  }
  return labels.back().size() >= 2 && std::all_of(labels.back().begin(), labels.back().end(), AsciiLower);
}

// Whether a value is a public key or a certificate, which are published by design: an OpenSSH
// public key, a PEM public key or certificate, or one of those in base64 (a kubeconfig's
// "certificate-authority-data"). A private key beside one is none.
bool IsPublicKey(std::string_view v) {
  v = TrimSpace(v);
  std::string decoded;
  if (v.size() >= 64 && v.find_first_of(" \t\r\n") == std::string_view::npos && Base64Decode(v, &decoded)) v = decoded;
  if (v.find("PRIVATE KEY") != std::string_view::npos) return false;
  for (std::string_view start : {"ssh-rsa ", "ssh-ed25519 ", "ssh-dss ", "ecdsa-sha2-", "sk-ssh-ed25519", "sk-ecdsa-sha2-",
                                 "-----BEGIN CERTIFICATE-----", "-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----",
                                 "-----BEGIN PGP PUBLIC KEY BLOCK-----"}) {
    if (v.starts_with(start)) return true;
  }
  return false;
}

// Whether one word of a value, whatever its name, reads as a credential made to be one (a
// random string, a token) and is none of the plainly ordinary kinds that may look random: a
// path, an address, a public key.
bool LooksLikeCredential(std::string_view w) {
  // Random: a run of 12 bytes or more between punctuation with letters of both cases and
  // digits that does not read as words, which names and versions ("Qwen2.5-72B-Instruct",
  // "AppleWebKit/537.36", "OrderService2Application") do.
  bool random = false;
  for (size_t at = 0; at < w.size() && !random;) {
    const size_t end = std::min(w.find_first_of("-._/+:=~", at), w.size());
    const std::string_view run = w.substr(at, end - at);
    random = run.size() >= 12 && MixesCasesAndDigits(run) && !ReadsAsWords(run);
    at = end + 1;
  }
  return (random || IsJwt(w)) && !IsPathShaped(w) && !IsAddress(w) && !IsPublicKey(w);
}

// The words of a value: split at blanks (and at `more`), each without the quotes and
// brackets around it.
std::vector<std::string_view> ValueWords(std::string_view v, std::string_view more) {
  std::vector<std::string_view> words;
  const std::string separators = " \t\r\n" + std::string(more);
  for (size_t at = 0; at < v.size();) {
    const size_t end = std::min(v.find_first_of(separators, at), v.size());
    std::string_view w = v.substr(at, end - at);
    at = end + 1;
    while (!w.empty() && std::string_view("\"'`([{<").find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && std::string_view("\"'`)]}>.").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

// Whether a value is shown under a name that says or may say credential. Under a name that
// says credential only a value that cannot be a secret is (CannotBeASecret): a word, a number,
// a passphrase or a string made to be said stays hidden there. Where the name may mean
// something else, the value's look decides: under an auth, an auth method's name; under a
// signature, prose; under any other (a key of a named thing, a seed, a cookie, tokens counted)
// a count, a span of time, a region, a host, a word or a path of words, a credential's own name.
bool ValueShown(std::string_view v, NameSays says, const std::vector<std::string>& words) {
  if (CannotBeASecret(v)) return true;
  if (says != NameSays::kMaybe || words.empty()) return false;
  const std::string_view last = words.back();
  if (last.ends_with("auth")) return NamesAuthMethods(v);
  if (last.starts_with("signature") && v.find_first_of(" \n") != std::string_view::npos) return true;
  if (IsNumber(v)) {
    // Shorter than a numeric token: a count or a seed.
    return v.find('.') != std::string_view::npos || std::count_if(v.begin(), v.end(), AsciiDigit) < 10;
  }
  return IsDuration(v) || IsRegion(v) || IsHost(v) || IsWordsName(v) || IsRelativePath(v) || NamesACredential(v);
}

}  // namespace secret_rules

bool HidesItsPieces(std::string_view value) {
  return SpansBlanksWhenMasked(value) && !secret_rules::IsWordsName(value);
}

}  // namespace kelvanto::base
