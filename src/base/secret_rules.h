#pragma once
// The rules SecretSet applies to tell a credential from configuration, in three rooms: what a
// name says (secret_names.cpp), what a value looks like (secret_values.cpp), and the readers
// of the structures a name and its value stand in (secret_readers.cpp), which apply the two.
// Internal to those files; what each function tells is said where it is defined.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::base::secret_rules {

inline bool AnyOf(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// What a name says of its value: nothing of a credential; that it is one (a password, a PIN,
// a secret, a token, credentials, a key named as a secret's), which hides the value whatever
// it looks like; or that it may be one or a setting of something else (a key of a named
// thing, a seed, an auth method, a cookie, a session, a signature, a count of tokens), where
// the value's look decides.
enum class NameSays { kNothing, kCredential, kMaybe };

inline bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool AsciiLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool AsciiLetter(char c) { return AsciiLower(static_cast<char>(c | 0x20)); }

// What a name says (secret_names.cpp).
std::vector<std::string> NameWords(std::string_view name);
std::vector<std::string> SubjectWords(std::string_view name);
NameSays NameSaysOf(std::string_view name);
bool NamesAPublishedValue(const std::vector<std::string>& words);

// What a value looks like (secret_values.cpp).
bool NamesACredentialsFile(std::string_view v);
bool IsHeaderName(std::string_view v);
bool IsNumber(std::string_view v);
bool IsRegion(std::string_view v);
bool IsAddress(std::string_view v);
bool IsHost(std::string_view v);
bool IsPublicKey(std::string_view v);
bool LooksLikeCredential(std::string_view w);
std::vector<std::string_view> ValueWords(std::string_view v, std::string_view more = ",;");
bool ValueShown(std::string_view v, NameSays says, const std::vector<std::string>& words);

}  // namespace kelvanto::base::secret_rules
