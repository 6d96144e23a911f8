// Model replies to the query analysis on arbitrary bytes: the extracted JSON is a trimmed
// part of the reply, and a reply that reads gives only known node kinds, a non-empty intent
// and terms without blanks or repeats.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "fuzz_check.h"
#include "treeindex/query.h"

namespace kv_fuzz_query_reply {

namespace ti = kelvanto::treeindex;
namespace base = kelvanto::base;

KV_FUZZ_TARGET(query_reply) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const std::string json = ti::ExtractJSON(s);
  KV_FUZZ_CHECK(base::TrimSpace(json) == json);
  KV_FUZZ_CHECK(s.find(json) != std::string_view::npos);

  const ti::QueryAnalysis a = ti::ParseQueryAnalysisJSON(s, "q");
  if (!a.query.empty()) {
    KV_FUZZ_CHECK(!a.intent.empty());
    for (const std::string& k : a.preferredNodeKinds) KV_FUZZ_CHECK(ti::ParseNodeKind(k) == k);
    std::set<std::string> seen;
    for (const std::string& t : a.terms) {
      KV_FUZZ_CHECK(!t.empty() && base::TrimSpace(t) == t);
      KV_FUZZ_CHECK(seen.insert(t).second);
    }
  }
  const ti::QueryAnalysis rule = ti::RuleQueryAnalysis(s);
  for (const std::string& t : rule.terms) KV_FUZZ_CHECK(!t.empty());
  KV_FUZZ_CHECK(!rule.intent.empty());
  return 0;
}

}  // namespace kv_fuzz_query_reply
