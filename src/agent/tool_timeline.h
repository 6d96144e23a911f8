#pragma once
// The "phase" and "meta" fields of a tool call's timeline steps: a coarse kind of the call
// from its name, and a small object with the tool name, success, the key argument and how many
// files and sources the call involved. Pure functions.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::agent {

using base::Json;

// "search", "fetch", "edit", "command" or "tool", by substrings of the lower-cased, trimmed name.
std::string toolTimelinePhase(std::string_view tool_name);
// {"toolName", "success", "query" (the key argument, shortened to 120), "files", "sources"};
// "query", "files" and "sources" only when present / above 0. `result` is null and `err` null
// for an announced call that has not run yet.
Json toolTimelineMeta(std::string_view tool_name, const Json& args, const Json& result, const Error* err);

// The key argument: the first non-blank text among the names, else the first element of the
// first non-empty list among them; "".
std::string firstTimelineParam(const Json& args, std::span<const std::string_view> keys);
// Distinct path texts found in the values (lists of texts, and "file"/"path"-like keys of
// objects at any depth).
size_t timelineFileCount(const std::vector<const Json*>& values);
// Distinct sources in the value: objects with an "http..." "url", else with a "title".
size_t timelineSourceCount(const Json& value);
// Not empty, no line feed, and holds "/", "\\" or a code or document file suffix.
bool looksLikeTimelinePath(std::string_view text);

}  // namespace kelvanto::agent
