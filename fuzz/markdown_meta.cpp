// Metadata heuristics and the metadata of a document on arbitrary text: valid UTF-8 stays
// valid, a DOI looks like one, the abstract keeps its cap, OCR hints never name a title.
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/doi_wraps.h"
#include "ingest/front_matter.h"
#include "ingest/metadata_heuristics.h"
#include "literature/text.h"

namespace kv_fuzz_markdown_meta {

namespace base = kelvanto::base;
namespace ingest = kelvanto::ingest;

namespace {

void CheckFields(const ingest::MarkdownMetadata& m, bool valid) {
  for (const std::string* f : {&m.title, &m.authors, &m.journal, &m.doi, &m.keywords, &m.publisher, &m.articleType,
                               &m.publishedAt, &m.abstract}) {
    KV_FUZZ_CHECK(!valid || base::ValidUTF8(*f));
  }
}

}  // namespace

KV_FUZZ_TARGET(markdown_meta) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);
  const ingest::MarkdownMetadata body = ingest::extractMarkdownBodyMetadata(s);
  CheckFields(body, valid);
  KV_FUZZ_CHECK(body.doi.empty() || body.doi.starts_with("10."));
  KV_FUZZ_CHECK(body.doi.empty() || !kelvanto::literature::NormalizeDOIForDedupe(body.doi).empty());
  KV_FUZZ_CHECK(base::RuneCount(body.abstract) <= 1603);
  KV_FUZZ_CHECK(body.title.find('\n') == std::string::npos);

  const ingest::MarkdownMetadata hints = ingest::extractOCRMetadataHints(s);
  CheckFields(hints, valid);
  KV_FUZZ_CHECK(hints.title.empty() && hints.authors.empty() && hints.articleType.empty());
  KV_FUZZ_CHECK(hints.publishedAt.empty() || hints.publishedAt.size() == 10);

  CheckFields(ingest::extractMarkdownMetadata(s), valid);

  // The paper's own DOI stands where a model's answer would count too, and is never a
  // funder's or a data repository's.
  const std::string own = ingest::extractDOI(s);
  if (!own.empty()) {
    KV_FUZZ_CHECK(ingest::doiInFrontMatter(s, own));
    for (std::string_view prefix : {"10.13039/", "10.5281/", "10.5061/"}) KV_FUZZ_CHECK(!own.starts_with(prefix));
  }

  // Each reader of the page stays linear in it: ten copies of the text cost the first-page
  // readers at most a generous multiple of ten times what one costs (counted in bytes read,
  // not in time).
  const auto work = [](std::string_view text) {
    const size_t before = ingest::FirstPageReaderWork();
    (void)ingest::extractDOI(text);
    (void)ingest::doiInFrontMatter(text, "10.5555/fuzz.1");
    (void)ingest::extractOCRMetadataHints(text);
    return ingest::FirstPageReaderWork() - before;
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) (ten += s) += '\n';
  const size_t one = work(s);
  KV_FUZZ_CHECK(work(ten) <= 10 * 8 * (one + s.size() + 64));
  return 0;
}

}  // namespace kv_fuzz_markdown_meta
