#pragma once
// The library's CloudClient over the application's authenticated cloud request: three REST
// calls whose replies (the envelope's "data") are decoded strictly into the library's records.
//
//   auto client = std::make_shared<LiteratureCloudClient>(
//       [&core](const Context& c, std::string_view m, std::string_view p, const base::Json* b) {
//         return core.cloudJSON(c, m, p, b); });
//   lib->SetCloudClient(client);
//
// Threads: as thread-safe as the request function it holds (the cloud core is).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "literature/service.h"

namespace kelvanto::literature {

// One authenticated cloud request: method, path, body (null: none) to the decoded "data".
using CloudJSONFunc =
    std::function<Result<base::Json>(const Context&, std::string_view, std::string_view, const base::Json*)>;

class LiteratureCloudClient final : public CloudClient {
 public:
  explicit LiteratureCloudClient(CloudJSONFunc cloud_json) : cloudJSON_(std::move(cloud_json)) {}
  Result<PaperInput> DownloadLiterature(const Context& ctx, const std::string& remote_id) override;
  Result<std::vector<SearchResult>> SearchLiterature(const Context& ctx, const SearchOptions& opts) override;
  Result<Paper> UploadLiterature(const Context& ctx, const Paper& paper) override;

 private:
  CloudJSONFunc cloudJSON_;
};

// Decoding of cloud replies: a value of the wrong JSON type is an error; unknown keys are
// ignored and missing ones keep their zero values.
// Search results, else papers as results (score 1, the abstract as snippet), else the error.
Result<std::vector<SearchResult>> DecodeCloudSearchReply(const base::Json& reply);
Result<Paper> DecodeCloudPaper(const base::Json& reply);
Result<PaperInput> DecodeCloudPaperInput(const base::Json& reply);

}  // namespace kelvanto::literature
