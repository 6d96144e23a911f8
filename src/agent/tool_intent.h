#pragma once
// The "intent" of a tool call on the turn's timeline: one line of Chinese saying what the call
// is about to do, built from the tool name and its arguments. Pure functions.
//
// Arguments are read only when they are texts (trimmed), unless a function says otherwise.
// "Shortened to n" is truncateForIntent with n: the first n characters plus "...".
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace kelvanto::agent {

using base::Json;

// The intent of a call of `tool_name` with `args` (an object, or null for none). Known tools
// have their own text; any other name gives "调用 <name>，获取完成当前任务所需的信息。".
std::string buildToolIntent(std::string_view tool_name, const Json& args);

// The per-tool builders behind buildToolIntent.
std::string browserToolIntent(const Json& args);
std::string scheduleToolIntent(const Json& args);
std::string memoryWriteToolIntent(const Json& args);
std::string workspaceReadToolIntent(const Json& args);
std::string workspaceWriteToolIntent(const Json& args);
std::string repoGlobToolIntent(const Json& args);
std::string repoSymbolsToolIntent(const Json& args);
std::string repoSearchToolIntent(const Json& args);
std::string processStartToolIntent(const Json& args);
// `with_path` holds one "{}" for the argument "path" shortened to 56; `plain` without a path.
std::string repoPathToolIntent(const Json& args, std::string_view plain, std::string_view with_path);
// `with_symbol` holds one "{}" for "symbol" (else "query") shortened to 48.
std::string repoSymbolToolIntent(const Json& args, std::string_view plain, std::string_view with_symbol);

// The intent of a shell command (trimmed), by what the command begins with.
std::string systemRunToolIntent(std::string_view command);
// The intent of a "git ..." command: `lower` is the lower-cased command, `desc` its
// describeCommand form.
std::string gitCommandIntent(std::string_view lower, std::string_view desc);
// The command with white space collapsed, shortened to 86, between backquotes.
std::string describeCommand(std::string_view command);
// The first web address in the command without trailing punctuation; "".
std::string firstURLFromCommand(std::string_view command);
// The first field after the program name that is not an option (quote marks around it
// removed); "".
std::string firstSearchTerm(std::string_view command);
// The same, searched from the last field backwards; never the program name.
std::string lastCommandToken(std::string_view command);
// Trimmed, every white-space run one blank.
std::string compactWhitespace(std::string_view text);

// The search query an address carries: the first non-blank value of "q", "wd", "query" or
// "keyword" (decoded, trimmed); "" when there is none or the address does not parse.
std::string searchQueryFromURL(std::string_view address);
// A short form of an address: the host in lower case without "www." and the first two path
// segments ("example.com/docs/api"); an address without host shortened to 48.
std::string describeURL(std::string_view address);
// Trimmed; above `max_chars` characters the first `max_chars` plus "..." (0: no limit).
std::string truncateForIntent(std::string_view text, size_t max_chars);

}  // namespace kelvanto::agent
