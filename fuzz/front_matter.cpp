// The fixed front matter on arbitrary text: every quoted value reads back unchanged, written
// metadata reads back as written, and the preamble step run on its own result keeps its
// front matter.
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/front_matter.h"

namespace kv_fuzz_front_matter {

namespace base = kelvanto::base;
namespace ingest = kelvanto::ingest;

KV_FUZZ_TARGET(front_matter) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const std::string valid = base::ToValidUTF8(s);
  KV_FUZZ_CHECK(ingest::yamlScalarValue(ingest::yamlQuoted(s)) == base::TrimSpace(valid));

  // Scalar fields cut from the input: written and read back.
  const size_t third = valid.size() / 3;
  const std::string_view first = base::CutBytesAtRune(valid, third);
  const std::string a = base::TrimmedString(first);
  const std::string b = base::TrimmedString(base::CutBytesAtRune(std::string_view(valid).substr(first.size()), third));
  ingest::MarkdownMetadata m{.title = a, .journal = b, .publishedAt = a, .abstract = valid};
  const auto split = ingest::splitMarkdownFrontMatter(ingest::buildFixedMarkdownFrontMatter(m) + "\n\nbody");
  const ingest::MarkdownMetadata back = ingest::parseMarkdownFrontMatterMetadata(split.front_matter);
  KV_FUZZ_CHECK(back.title == a && back.journal == b && back.publishedAt == a);
  KV_FUZZ_CHECK(back.abstract == base::TrimSpace(valid));
  (void)ingest::parseMarkdownFrontMatterMetadata(s);

  const std::string once = ingest::ensureMarkdownMetadataPreambleWithMetadata(s, {});
  const std::string twice = ingest::ensureMarkdownMetadataPreambleWithMetadata(once, {});
  KV_FUZZ_CHECK(ingest::splitMarkdownFrontMatter(once).front_matter ==
                ingest::splitMarkdownFrontMatter(twice).front_matter);
  return 0;
}

}  // namespace kv_fuzz_front_matter
