// The code task's files as they are read back from disk: a session's "state.json", a
// checkpoint's "manifest.json" and the managed projects' "projects.json". Any of them may be
// damaged or hand-edited; whatever reads, written again, must read back the same.
#include "base/json.h"
#include "chat/managed_projects.h"
#include "codestate/state.h"
#include "fuzz_check.h"

namespace kv_fuzz_code_state {

namespace base = kelvanto::base;
namespace codestate = kelvanto::codestate;

KV_FUZZ_TARGET(code_state) {
  const std::string_view text = kelvanto::fuzz::AsText(data, size);

  codestate::CodeTaskState state;
  if (codestate::ParseState(text, state)) {
    base::Json once = state;
    codestate::CodeTaskState again;
    KV_FUZZ_CHECK(codestate::ParseState(base::DumpJson(once, 2), again));
    base::Json twice = again;
    KV_FUZZ_CHECK(once == twice);
  }

  if (auto manifest = codestate::ParseManifest(text)) {
    base::Json once = *manifest;
    KV_FUZZ_CHECK(once["files"].is_array());
    for (const base::Json& f : once["files"]) KV_FUZZ_CHECK(f.contains("missing"));
    auto again = codestate::ParseManifest(base::DumpJson(once, 2));
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(base::Json(*again) == once);
  }

  if (auto projects = kelvanto::chat::ParseManagedCodeProjects(text)) {
    base::Json list = base::Json::array();
    for (const auto& p : *projects) list.push_back(p);
    base::Json doc = {{"version", 1}, {"projects", list}};
    auto again = kelvanto::chat::ParseManagedCodeProjects(base::DumpJson(doc, 2));
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(again->size() == projects->size());
    for (size_t i = 0; i < again->size(); ++i) KV_FUZZ_CHECK((*again)[i].id == (*projects)[i].id);
  }
  return 0;
}

}  // namespace kv_fuzz_code_state
