// Cloud literature replies on arbitrary bytes, decoded as the library's cloud adapter decodes
// them into search results, papers and paper inputs: wrong JSON types are errors, never
// crashes; a reply that is no list is no search result; what decodes encodes again.
#include "base/json.h"
#include "fuzz_check.h"
#include "literature/cloud_client.h"

namespace kv_fuzz_literature_cloud {

namespace lit = kelvanto::literature;
using kelvanto::base::Json;

KV_FUZZ_TARGET(literature_cloud) {
  // The cloud core parses replies with the depth limit of every outside JSON.
  auto parsed = kelvanto::base::ParseJson(kelvanto::fuzz::AsText(data, size));
  if (!parsed) return 0;
  const Json& reply = *parsed;

  auto results = lit::DecodeCloudSearchReply(reply);
  if (!reply.is_array() && !reply.is_null()) KV_FUZZ_CHECK(!results);
  if (results) {
    KV_FUZZ_CHECK(reply.is_null() || results->size() == reply.size());
    for (const lit::SearchResult& r : *results) (void)kelvanto::base::DumpJson(Json(r));
  }
  if (auto paper = lit::DecodeCloudPaper(reply)) {
    KV_FUZZ_CHECK(reply.is_object());
    (void)kelvanto::base::DumpJson(Json(lit::PaperForUpload(*paper)));
  }
  if (auto in = lit::DecodeCloudPaperInput(reply)) {
    KV_FUZZ_CHECK(reply.is_object());
    lit::DropLocalPaths(*in);
    KV_FUZZ_CHECK(in->FilePath.empty());
    const Json& m = in->Metadata;
    if (m.is_object()) KV_FUZZ_CHECK(!m.contains("markdownPath"));
  }
  return 0;
}

}  // namespace kv_fuzz_literature_cloud
