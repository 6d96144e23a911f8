// The walk over an OCR result on arbitrary bytes (hostile nesting included): the text is
// trimmed and non-empty, valid UTF-8 stays valid, a refusal's text is valid UTF-8, and every
// fragment of a JSON result is non-empty text.
#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/ocr_text.h"

namespace kv_fuzz_ocr_result {

namespace base = kelvanto::base;
namespace ingest = kelvanto::ingest;

KV_FUZZ_TARGET(ocr_result) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);
  // Text only from a result that parses, and then never empty: anything else is refused.
  const auto text = ingest::extractOCRResultText(s);
  KV_FUZZ_CHECK(!text || (!text->empty() && base::TrimSpace(*text) == *text));
  KV_FUZZ_CHECK(!text || !valid || base::ValidUTF8(*text));
  KV_FUZZ_CHECK(text || base::ValidUTF8(text.error().text()));
  if (auto doc = base::ParseJson(s, ingest::kMaxOCRResultDepth)) {
    for (const std::string& f : ingest::collectOCRFragments(*doc, "")) {
      KV_FUZZ_CHECK(!f.empty() && base::TrimSpace(f) == f);
    }
  }
  const std::string escaped = ingest::normalizeOCRTextEscapes(s);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(escaped));
  (void)ingest::ocrMetadataLineHasValue(s);
  const std::string image = ingest::formatOCRImageBlock(s);
  KV_FUZZ_CHECK(base::TrimSpace(image) == image);
  return 0;
}

}  // namespace kv_fuzz_ocr_result
