#pragma once
// Texts that quote a peer or a failure (error texts, log records, answers to outsiders) may
// echo a credential the configuration holds, in whatever spelling it travelled: as written,
// percent-decoded, inside a Basic header, without its "Bearer " word, cut short, escaped the
// way encoders escape (JSON's "\/" and "\u00XX", percent-encoding, HTML entities), in base64,
// broken over lines. SecretSet gathers the spellings of a configuration; SecretMask reads a
// text as written and with its escapes undone, and hides the bytes that spell a secret there;
// a secret long and random enough to be a credential (SpansBlanksWhenMasked) is also found
// with blanks and line breaks left out, an ordinary value only as it stands. A JSON text stays
// JSON. MaskSecrets is the one function that does it.
//
// What to gather is the caller's choice: credentials, not configuration. NamedValue and
// NamedHeader take a configured value when its name says it is a credential
// (IsCredentialName), and of any value the parts that are credentials: an address's password,
// a structured value's credential fields, a word that reads as a generated credential. A user
// name, a host or a region is never gathered for standing inside a credential, so hiding one
// never hides ordinary text elsewhere.
//
//   base::SecretSet s;
//   s.URL(cfg.url);
//   for (const auto& [name, value] : cfg.headers) s.Header(value);
//   log(s.Mask(reply_body));  // mask first, cut afterwards
//
//   const base::SecretMask mask = s.Masker();  // once, for a stream of lines
//   for (...) log(mask.Mask(line));
//
// Threads: SecretSet and SecretMask are plain values (a const SecretMask may be used from
// any number of threads); MaskSecrets is a pure function.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::base {

// Shorter values are left alone: they would blank ordinary words of the text.
inline constexpr size_t kMinSecretBytes = 4;
// Every run of this many bytes of a longer secret is hidden wherever it stands, so a secret
// echoed in part, cut short or overlapping another is hidden as well.
inline constexpr size_t kSecretPieceBytes = 8;
// What stands in for each run of hidden bytes. When a secret holds an "x", five of a printable
// byte no secret holds stand in instead (never a quote, which JSON would have to escape), so
// that the mark never spells a secret together with the text beside it.
inline constexpr std::string_view kMaskedText = "xxxxx";

// The secrets (each also in base64, Base64Spellings), prepared once for masking any number of
// texts.
class SecretMask {
 public:
  SecretMask() = default;
  // Implicit: wherever secrets are expected, a list of them does.
  SecretMask(const std::vector<std::string>& secrets);  // NOLINT(google-explicit-constructor)

  // The text with every secret (of at least kMinSecretBytes) and every kSecretPieceBytes piece
  // of one (of one without blanks of its own that HidesItsPieces) replaced by the mark, one per run of hidden bytes, in every reading of the text
  // (TextReadings: with blanks kept, and left out for the secrets that span blanks); the result
  // shows none of them. A JSON object or array (the whole text, or its end after a prefix)
  // whose masking broke it is masked value by value instead (a number or literal that spells a
  // secret becomes the mark as a string) and written compact. Cut a text only after masking it, or keep Reach() bytes beyond the cut.
  std::string Mask(std::string_view text) const;
  // The error with its text masked; its kind stays.
  Error Mask(const Error& err) const;
  // For a text masked piece by piece as it arrives: the largest cut at or before `want` that
  // splits no run of hidden bytes, so the part before it masks alone as it would in the whole.
  size_t SafeCut(std::string_view text, size_t want) const;
  // How many bytes of a text one secret may take when escaped: a stream keeps this much back
  // until more arrives.
  size_t Reach() const { return reach_; }
  // What stands in for a run of hidden bytes; empty when no byte is left to mark with.
  const std::string& mark() const { return mark_; }

 private:
  struct Needles {
    std::vector<std::string> whole;  // shorter than a piece, or not generated: found whole
    // The same by length, then by a rolling hash of their bytes: a text is read once per
    // length, however many values share it.
    std::map<size_t, std::unordered_map<uint64_t, std::vector<uint32_t>>> whole_by_length;
    std::unordered_set<uint64_t> pieces;  // every piece of the longer ones
    void Add(const std::string& needle, bool pieced);
    bool empty() const { return whole.empty() && pieces.empty(); }
  };
  std::vector<char> Hidden(std::string_view text) const;
  std::string MaskFlat(std::string_view text) const;
  // `prefix` + `json` (compact) masked with the JSON kept JSON; `flat` when that cannot be.
  std::string MaskJsonText(std::string_view prefix, std::string_view json, std::string_view flat) const;

  Needles spaced_;    // ordinary values: found as they stand
  Needles unspaced_;  // credential-like values: also across blanks and line breaks
  std::string mark_;                // empty when no byte is left to mark with
  bool any_ = false;
  size_t reach_ = 0;
};

// The same as SecretMask's, for one text and secrets not prepared beforehand.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);
Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets);
size_t MaskSafeCut(std::string_view text, const std::vector<std::string>& secrets, size_t want);
std::string MaskSecrets(std::string_view text, const SecretMask& mask);
Error MaskSecrets(const Error& err, const SecretMask& mask);
size_t MaskSafeCut(std::string_view text, const SecretMask& mask, size_t want);

// How masking reads a text: as written, then with layers of escapes undone one kind at a time
// (JSON's backslash escapes, %XX, HTML entities), up to three layers in every order that
// changes it; each with blanks and line breaks left out, or, with `blanks_kept`, as they stand.
std::vector<std::string> TextReadings(std::string_view text, bool blanks_kept = false);
// Whether a secret is long and random enough to be looked for across blanks and line breaks:
// no blank of its own, at least 8 bytes with letters and digits, or 16 with both cases of
// letters, and 6 distinct bytes at least.
bool SpansBlanksWhenMasked(std::string_view value);
// Whether a secret's every kSecretPieceBytes piece is hidden wherever it stands (an echo cut
// short, a part of it): only when it reads as generated, long and random enough to be a
// credential (SpansBlanksWhenMasked) and no words joined (a class's name, a path of words,
// whose pieces stand in ordinary text). Any other secret is hidden whole.
bool HidesItsPieces(std::string_view value);
// How a secret is spelled inside base64 text whatever stands beside it there (a Basic
// credential "user:" + secret, encoded whole): its own encoding, and for each of the three
// alignments the characters that encode its bytes alone (when at least kSecretPieceBytes).
std::vector<std::string> Base64Spellings(std::string_view secret);
// Whether a configured name (an environment variable, a header, a query parameter) says that
// its value is or may be a credential, by its last word, a number, an index, a stage or a
// form after it changing nothing ("PASSWORD2", "API_KEY_2", "GITHUB_TOKEN_PROD",
// "SECRET_KEY_BASE"). It says so for a password, passphrase, pass, pwd, PIN or passcode (a
// word of its own: "PKCS11_PIN", "SoftHsmUserPin", never "SPINNER"), secret, token,
// credential, JWT, recovery words, a webhook, a session's id and a key named as a secret's
// (API, access, secret, private, signing, encryption, master, client, app ...), alone or
// ending a word as in "APIKEY" and "PGPASS". It may be one for a key of anything else
// ("OBJECT_KEY", "PTT_KEY", "KEY"), a seed, an auth, a cookie, a session, a signature and
// tokens counted ("CONTEXT_TOKENS"): there the value's look decides (NamedValue). A count or a
// switch ("MAX_TOKENS", "ENABLE_AUTH"), an existing secret's name ("EXISTING_SECRET"), a key
// of a record, a map or a shortcut ("SORT_KEY", "LEADER_KEY"), a published key, or a last
// word that names a setting of its own, such as a path, a mode, a time-out, a type, a name, a
// reference or a driver ("SSH_KEY_PATH", "AUTH_MODE", "SESSION_TIMEOUT", "SESSION_DRIVER"),
// but for the id of a session or an access key, says nothing. So "OPENAI_API_KEY",
// "X-Auth-Token", "Authorization", "DB_PASSWORD" are credentials; "NODE_ENV", "PORT",
// "DATA_DIR", "SORT_KEY", "AUTH_DB" are not.
bool IsCredentialName(std::string_view name);

// The secrets of one configuration in every spelling a peer may echo back.
class SecretSet {
 public:
  // A value as configured (a key, a token, an environment value): trimmed, and also
  // percent-decoded (leniently: a malformed escape stays) with and without "+" as a blank.
  SecretSet& Value(std::string_view value);
  // A header value: the value, and the credential after an auth scheme word ("Bearer t" gives
  // "t"); of a Basic credential, also its password decoded (its user name when no password
  // follows).
  SecretSet& Header(std::string_view value);
  // An address: its password (its user name when no password follows), the Basic credential a
  // client sends for it, and each query value, every one also percent-decoded.
  SecretSet& URL(std::string_view url);
  // The credentials of an address only: its password (its user name when no password follows
  // and it reads as a credential), a part of its path that reads as a generated credential,
  // and its query values as NamedValue takes them. Nothing for a text that is no address.
  SecretSet& URLCredentials(std::string_view url);
  // A configured value with its name: the value (as Value) when the name says it is a
  // credential, whatever it looks like (a word, a number, a passphrase, a string made to be
  // said), unless it cannot be a secret: empty, a switch, a reference to where the secret is
  // kept (a variable, a secrets manager, a file's place), a markup tag or a model's special
  // token ("<think>", "[SEP]"). Where the name may mean something else, the value's look
  // decides: under an auth, anything but the names of auth methods ("oauth2", "CRAM-MD5"); under
  // a signature, anything but prose; under any other (a key of a named thing, a seed, a
  // cookie, tokens counted), anything but a count, a span of time, a region, a host, a word, a
  // path of words ("exports/2024/orders.csv") or a credential's own name ("redis-password").
  // Under either: a public key or a header's name under a header's name is none; markup, by
  // its elements; of an address, only the parts that are credentials; of a value whose structure places its password (a DSN, ".pgpass"
  // lines, a mailbox's login), only the password; of a value made of parts beside a region or
  // a host, the other parts. Whatever its name, the credentials it holds as fields of a
  // structure: an address's, a connection string's settings ("AccountKey=", "Password=",
  // "Pwd="), a JSON object's members, a configuration file's settings (INI, TOML, YAML, ".env",
  // ".npmrc", ".netrc", ".pgpass"), pairs written name="value" (a JAAS line, a tag's
  // attributes, key="..." value="..."), a tag's text (<password>), an Oracle connection's, Go's
  // MySQL DSN's or a mailbox's password, a private key's PEM body, the addresses and flags of
  // a command line; and each word that reads as a generated credential (a random string that
  // reads as no words, a JWT) unless the name says the value is published. Whatever the name,
  // also the shapes that are credentials in any text: an authorization header line with or
  // without a blank after its colon, a key that begins with its service's documented prefix,
  // the password option of a common command-line client (redis-cli -a, mysql -p, sshpass -p,
  // curl -u). A structured value too large or too deep to read is hidden whole.
  SecretSet& NamedValue(std::string_view name, std::string_view value);
  // A command line (a program and its arguments): the value after a flag that names a
  // credential ("--password X", "--token=X"), the credentials of each address and connection
  // among them, and of each argument what NamedValue takes from a value without a name.
  SecretSet& CommandLine(std::string_view command, const std::vector<std::string>& args);
  // The same for a header: the value as Header gives it when the name says it is a credential
  // ("Authorization", "X-Api-Key", "Cookie").
  SecretSet& NamedHeader(std::string_view name, std::string_view value);
  SecretSet& Add(const SecretSet& other);

  const std::vector<std::string>& values() const { return values_; }
  SecretMask Masker() const { return SecretMask(values_); }
  // For one text; a stream of texts holds a Masker().
  std::string Mask(std::string_view text) const { return Masker().Mask(text); }
  // The error with its text masked; its kind stays.
  Error Mask(const Error& err) const { return Masker().Mask(err); }

 private:
  void Keep(std::string value);
  std::vector<std::string> values_;       // in the order they were kept
  std::unordered_set<std::string> kept_;  // the same, to keep each once without a scan
};

}  // namespace kelvanto::base
