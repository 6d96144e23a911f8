// Arbitrary JSON argument objects through the nine literature tools over a recording
// back-end: nothing crashes, a call without its required text never reaches the back-end and
// fails with the tool's own error, every other call reaches it exactly once with trimmed text
// and a limit that is not negative.
#include <memory>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "tools/literature/literature_tools.h"
#include "tools/literature/recording_backend.h"

namespace kv_fuzz_literature_tool_args {

namespace base = kelvanto::base;
namespace lt = kelvanto::tools::literature;
using base::Json;

namespace {

// Present as non-blank text by the tools' reading: any value but null and blank strings.
bool HasText(const Json& args, const char* key) {
  const Json* v = base::ExactMember(args, key);
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !base::IsBlank(v->get_ref<const std::string&>());
  return true;
}

// The required-text error a tool must give for these arguments, or "" when it must call.
std::string RequiredError(const std::string& tool, const Json& args) {
  if (tool == "literature_file_search") return "";
  if (tool == "literature_get_node") return HasText(args, "nodeId") ? "" : "nodeId is required";
  if (tool == "literature_get_paper") return HasText(args, "id") ? "" : "id is required";
  if (tool == "literature_get_markdown") {
    return HasText(args, "doi") || HasText(args, "id") ? "" : "doi or id is required";
  }
  return HasText(args, "query") ? "" : "query is required";
}

}  // namespace

KV_FUZZ_TARGET(literature_tool_args) {
  auto parsed = base::ParseJson(kelvanto::fuzz::AsText(data, size));
  if (!parsed) return 0;
  // The registry hands tools objects only; other values go in directly here to check that a
  // tool survives them too.
  const Json& args = *parsed;
  const kelvanto::Context ctx = kelvanto::Context::Background();
  for (size_t i = 0; i < 9; ++i) {
    // A back-end of its own per tool, so its record holds this tool's calls only.
    auto backend = std::make_shared<lt::testing::RecordingBackend>();
    const auto tools = lt::NewLiteratureTools(backend);
    KV_FUZZ_CHECK(tools.size() == 9);
    const auto& t = tools[i];
    auto r = t->Execute(ctx, args);
    const std::string want_error = RequiredError(t->Name(), args);
    const auto calls = backend->Calls();
    if (!want_error.empty()) {
      KV_FUZZ_CHECK(!r && r.error().text() == want_error);
      KV_FUZZ_CHECK(calls.empty());
      continue;
    }
    KV_FUZZ_CHECK(r.has_value());
    KV_FUZZ_CHECK(calls.size() == 1);
    for (const auto& [key, value] : calls[0].args.items()) {
      if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        KV_FUZZ_CHECK(base::TrimSpace(s) == s);
      }
      if (key == "limit") KV_FUZZ_CHECK(value.get<int64_t>() >= 0);
      if (key == "nodeKinds") {
        for (const Json& k : value) KV_FUZZ_CHECK(!base::IsBlank(k.get_ref<const std::string&>()));
      }
    }
    // The value is the back-end's, encoded: a list, an analysis, a record or null.
    KV_FUZZ_CHECK(r->is_array() || r->is_object() || r->is_null());
  }
  return 0;
}

}  // namespace kv_fuzz_literature_tool_args
