#pragma once
// JSON with comments: removing comments and trailing commas so a strict JSON parser reads
// the text, and expanding "${VAR_NAME}" placeholders from the environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::config {

// Blanks line comments ("//" to the end of the line) and block comments ("/*" to "*/", or
// to the end of the text when unterminated) outside JSON strings. Tabs, carriage returns
// and line feeds inside comments stay, so line and column numbers of errors still match.
std::string StripComments(std::string_view text);
// Blanks every comma outside strings whose next non-white-space character is ']' or '}'.
std::string StripTrailingCommas(std::string_view text);
// Both passes: comments first, then trailing commas.
std::string StripJSONC(std::string_view text);

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The current environment snapshot (base/env.h); a name holding '=' or a NUL byte is never set.
std::optional<std::string> LookupEnv(const std::string& name);

// Replaces every "${NAME}" (NAME: one or more characters other than '}', looked up exactly
// as written) whose variable is set, also to an empty value; an unset one stays as written.
// Inside a JSON string the value is inserted JSON-escaped, so a quote, backslash or line
// break in it cannot break the document or change other keys; outside strings it is
// inserted as plain text. Expects text whose comments are already removed.
std::string ExpandPlaceholders(std::string_view text, const EnvLookup& lookup = LookupEnv);

// The content of a JSON string holding s (quote, backslash and control characters escaped),
// without the surrounding quotes.
std::string JSONEscapeContent(std::string_view s);

}  // namespace kelvanto::config
