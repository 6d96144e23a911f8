/*
 * Each client call becomes one REST request through the injected request function, and the reply
 * is decoded into the library's records. A failed request returns its error before any decoding.
 * The decoders are free functions, so a reply can be decoded without a client; search accepts two
 * reply shapes, the paper calls one each.
 */
#include "literature/cloud_client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "cloud/values.h"

namespace kelvanto::literature {

namespace {

// Decoding straight from the reply value gives what encoding and decoding again would:
// the value is plain JSON already.
template <class T>
Result<T> Remarshal(const base::Json& reply, std::string_view what) {
  using base::DecodeJson;
  T out{};
  if (auto s = DecodeJson(reply, out, what); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

Result<std::vector<SearchResult>> DecodeCloudSearchReply(const base::Json& reply) {
  // The error of this first attempt is dropped: when neither shape fits, the caller gets the error
  // of the paper decoding below.
  if (auto results = Remarshal<std::vector<SearchResult>>(reply, "search results")) return results;
  auto papers = Remarshal<std::vector<Paper>>(reply, "search papers");
  if (!papers) return std::unexpected(papers.error());
  std::vector<SearchResult> out;
  out.reserve(papers->size());
  for (Paper& p : *papers) {
    // Copied before p is moved on the next line, since the moved-from abstract can no longer be
    // relied on.
    std::string snippet = p.Abstract;
    out.push_back({std::move(p), 1.0, std::move(snippet)});
  }
  return out;
}

Result<Paper> DecodeCloudPaper(const base::Json& reply) { return Remarshal<Paper>(reply, "paper"); }

Result<PaperInput> DecodeCloudPaperInput(const base::Json& reply) {
  return Remarshal<PaperInput>(reply, "paper");
}

Result<std::vector<SearchResult>> LiteratureCloudClient::SearchLiterature(const Context& ctx,
                                                                          const SearchOptions& opts) {
  const base::Json body = opts;
  base::Json reply = KV_TRY(cloudJSON_(ctx, "POST", "/api/v1/literature/search", &body));
  return DecodeCloudSearchReply(reply);
}

Result<Paper> LiteratureCloudClient::UploadLiterature(const Context& ctx, const Paper& paper) {
  const base::Json body = paper;
  base::Json reply = KV_TRY(cloudJSON_(ctx, "POST", "/api/v1/literature/papers", &body));
  return DecodeCloudPaper(reply);
}

Result<PaperInput> LiteratureCloudClient::DownloadLiterature(const Context& ctx, const std::string& remote_id) {
  // Escaping keeps the id one path segment: "a b/c+d" becomes a%20b%2Fc%2Bd. An id that
  // PathSegment refuses returns here, before any request.
  const std::string path = "/api/v1/literature/papers/" + KV_TRY(cloud::PathSegment("paper id", remote_id, cloud::SegmentEscape::kQuery));
  base::Json reply = KV_TRY(cloudJSON_(ctx, "GET", path, nullptr));
  return DecodeCloudPaperInput(reply);
}

}  // namespace kelvanto::literature
