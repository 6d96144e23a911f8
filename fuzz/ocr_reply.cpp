// The OCR service's upload reply: either an identifier and result address that are not
// blank, with the reply kept whole, or an error with a text.
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/ocr.h"

namespace kv_fuzz_ocr_reply {

KV_FUZZ_TARGET(ocr_reply) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  auto got = kelvanto::ingest::parseOCRSubmission(s);
  if (got) {
    KV_FUZZ_CHECK(!kelvanto::base::IsBlank(got->id));
    KV_FUZZ_CHECK(!kelvanto::base::IsBlank(got->result_url));
    KV_FUZZ_CHECK(got->raw == s);
  } else {
    KV_FUZZ_CHECK(!got.error().text().empty());
  }
  return 0;
}

}  // namespace kv_fuzz_ocr_reply
