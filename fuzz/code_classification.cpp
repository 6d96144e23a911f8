// A model's reply to the code-task classification request. Whatever the model writes, what
// passes is exactly the known keys with values of their sets and a reason of at most 200
// characters, and reading it again gives the same text.
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "chatturn/code_classification.h"
#include "fuzz_check.h"

namespace kv_fuzz_code_classification {

namespace base = kelvanto::base;
namespace chatturn = kelvanto::chatturn;

KV_FUZZ_TARGET(code_classification) {
  const std::string_view text = kelvanto::fuzz::AsText(data, size);
  auto read = chatturn::readModelClassification(text);
  if (!read) return 0;
  auto j = base::ParseJson(*read);
  KV_FUZZ_CHECK(j.has_value() && j->is_object());
  static const std::set<std::string> kKeys = {"complexity", "intent", "reason", "risk", "verificationRequirement"};
  for (auto it = j->begin(); it != j->end(); ++it) {
    KV_FUZZ_CHECK(kKeys.contains(it.key()));
    KV_FUZZ_CHECK(it.value().is_string());
  }
  const std::set<std::string> intents = {"analysis", "execute"};
  const std::set<std::string> levels = {"low", "medium", "high"};
  const std::set<std::string> risks = {"low", "medium", "critical"};
  const std::set<std::string> checks = {"none", "diff_only", "recommended", "required", "strict_required"};
  KV_FUZZ_CHECK(intents.contains((*j)["intent"].get<std::string>()));
  KV_FUZZ_CHECK(levels.contains((*j)["complexity"].get<std::string>()));
  KV_FUZZ_CHECK(risks.contains((*j)["risk"].get<std::string>()));
  KV_FUZZ_CHECK(checks.contains((*j)["verificationRequirement"].get<std::string>()));
  if (j->contains("reason")) {
    KV_FUZZ_CHECK(base::RuneCount((*j)["reason"].get<std::string>()) <= chatturn::kClassificationReasonRunes);
  }
  KV_FUZZ_CHECK(chatturn::readModelClassification(*read) == read);
  return 0;
}

}  // namespace kv_fuzz_code_classification
