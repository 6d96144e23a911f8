/*
 * Turns a finished tool call into the small JSON record shown on the timeline, and sorts tool
 * names into phases. The record holds the success flag, the text the call was about, and how many
 * distinct files and sources its JSON mentions. Both counts come from recursive walks that gather
 * strings into a std::set, so repeated mentions count once. The phase is worked out separately,
 * from the tool name alone. Nothing is kept between calls; the tables at the top are constant.
 */
#include "agent/tool_timeline.h"

#include <set>

#include "agent/policy_text.h"
#include "agent/tool_intent.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Phases by substrings of the tool name; the first row that matches wins.
constexpr std::string_view kSearchParts[] = {"search", "glob", "references", "grep", "rg"};
constexpr std::string_view kFetchParts[] = {"fetch", "read", "get", "outline", "definition", "snapshot"};
constexpr std::string_view kEditParts[] = {"write", "replace", "patch", "edit", "create"};
constexpr std::string_view kCommandParts[] = {"run", "verify", "diagnostic", "command", "process"};
// `parts` only refers to its list, so the list must be a named constant that outlives the row,
// like the arrays above.
struct PhaseRule {
  std::string_view phase;
  std::span<const std::string_view> parts;
};
constexpr PhaseRule kPhaseRules[] = {
    {"search", kSearchParts},
    {"fetch", kFetchParts},
    {"edit", kEditParts},
    {"command", kCommandParts},
};

// Argument names that hold what a call is about, in order of preference.
constexpr std::string_view kKeyArgumentNames[] = {"query", "q", "pattern", "symbol", "command", "cmd", "url"};
constexpr size_t kTimelineQueryChars = 120;

// Object keys (lower-cased) whose values name a file.
constexpr std::string_view kPathKeys[] = {"file", "path", "filepath", "file_path", "sourcepath", "source_path"};
// One mark anywhere is enough: "src/main" passes without an extension and "main.go" without a
// separator.
constexpr std::string_view kPathMarks[] = {"/", "\\", ".go", ".ts", ".vue", ".json", ".md"};

// A value written as text: texts as they are, a missing value as "<nil>", numbers the way a
// person writes them, anything else as compact JSON.
std::string textForm(const Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) return base::DumpJson(base::JsonNumber(v->get<double>()));
  return base::DumpJson(*v);
}

// One element of another type makes the whole list fail. collectPaths then walks the elements
// singly, where a bare text adds nothing: ["a.go", "b.go"] gives two paths, ["a.go", 1] none.
bool isListOfTexts(const Json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const Json& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

bool oneOf(std::string_view s, std::span<const std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

void collectPaths(const Json& v, std::set<std::string>& paths) {
  if (isListOfTexts(v)) {
    for (const Json& e : v) {
      const std::string& s = e.get_ref<const std::string&>();
      if (looksLikeTimelinePath(s)) paths.insert(s);
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Lists and objects under such a key are walked below like any other value.
      if (it.value().is_string() && oneOf(base::ToLower(it.key()), kPathKeys)) {
        const std::string path(base::TrimSpace(it.value().get_ref<const std::string&>()));
        if (looksLikeTimelinePath(path)) paths.insert(path);
      }
      // A text value that was just handled adds nothing here, because the walk acts only on lists
      // and objects.
      collectPaths(it.value(), paths);
    }
  } else if (v.is_array()) {
    for (const Json& e : v) collectPaths(e, paths);
  }
}

// An object adds at most one entry of its own, its address or else its title, so a result with
// both counts once. Its members are then walked as well, which finds results nested at any depth.
void collectSources(const Json& v, std::set<std::string>& sources) {
  if (v.is_object()) {
    const std::string url(base::TrimSpace(textForm(base::ExactMember(v, "url"))));
    if (url.starts_with("http")) {
      sources.insert(url);
    } else {
      const std::string title(base::TrimSpace(textForm(base::ExactMember(v, "title"))));
      // textForm gives "<nil>" for a missing or null title; without this test all such objects
      // together would count as one source.
      if (!title.empty() && title != "<nil>") sources.insert(title);
    }
    for (const auto& [key, value] : v.items()) collectSources(value, sources);
  } else if (v.is_array()) {
    for (const Json& e : v) collectSources(e, sources);
  }
}

}  // namespace

// Matching is by substring and row order decides: "search_replace" is "search", not "edit". A name
// that fits no row, such as "browser", gives "tool".
std::string toolTimelinePhase(std::string_view tool_name) {
  const std::string name = base::ToLower(base::TrimSpace(tool_name));
  for (const PhaseRule& rule : kPhaseRules) {
    if (containsAny(name, rule.parts)) return std::string(rule.phase);
  }
  return "tool";
}

// "query", "files" and "sources" are left out when empty or zero, so readers must expect them to
// be absent. Success depends only on `err` being null; the content of `result` is not looked at.
Json toolTimelineMeta(std::string_view tool_name, const Json& args, const Json& result, const Error* err) {
  Json meta = Json::object();
  meta["toolName"] = std::string(tool_name);
  meta["success"] = err == nullptr;
  const std::string query = truncateForIntent(firstTimelineParam(args, kKeyArgumentNames), kTimelineQueryChars);
  if (!query.empty()) meta["query"] = query;
  // Arguments and result share one set, so a file named in both counts once.
  const size_t files = timelineFileCount({&args, &result});
  if (files > 0) meta["files"] = files;
  const size_t sources = timelineSourceCount(result);
  if (sources > 0) meta["sources"] = sources;
  return meta;
}

// Makes two passes, so a text under a later key beats a list under an earlier one: {"query":
// ["a"], "command": "ls"} gives "ls". Only when no key holds a non-blank text does the first
// non-empty list supply its first element.
std::string firstTimelineParam(const Json& args, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = base::ExactMember(args, key);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  for (std::string_view key : keys) {
    const Json* v = base::ExactMember(args, key);
    if (v != nullptr && v->is_array() && !v->empty()) return std::string(base::TrimSpace(textForm(&(*v)[0])));
  }
  return "";
}

size_t timelineFileCount(const std::vector<const Json*>& values) {
  std::set<std::string> paths;
  for (const Json* v : values) {
    if (v != nullptr) collectPaths(*v, paths);
  }
  return paths.size();
}

size_t timelineSourceCount(const Json& value) {
  std::set<std::string> sources;
  collectSources(value, sources);
  return sources.size();
}

bool looksLikeTimelinePath(std::string_view text) {
  // Text with a line break is taken for content rather than a name, which keeps file bodies and
  // logs out of the count.
  if (text.empty() || text.find('\n') != std::string_view::npos) return false;
  return containsAny(text, kPathMarks);
}

}  // namespace kelvanto::agent
