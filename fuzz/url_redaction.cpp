// Addresses as error texts and log records show them: whatever libcurl reads as the user, the
// password or the query of an address (and would send) must not be readable in the redacted
// text, and the redacted text must carry no credentials or query of its own.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"

namespace kv_fuzz_url_redaction {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Parts {
  std::optional<std::string> user, password, options, query;
};

std::optional<std::string> Get(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// libcurl's reading of the text with the flags a transfer uses (a scheme guessed when none
// is given, any scheme accepted); nullopt when it refuses the text.
std::optional<Parts> Parse(const std::string& text, unsigned flags) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return Parts{Get(u.get(), CURLUPART_USER), Get(u.get(), CURLUPART_PASSWORD), Get(u.get(), CURLUPART_OPTIONS),
               Get(u.get(), CURLUPART_QUERY)};
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// What the redaction put in stands apart from the text it kept, so that a secret is counted
// only where the input's own bytes survived.
std::string Unmasked(std::string redacted) {
  for (size_t at = redacted.find("xxxxx"); at != std::string::npos; at = redacted.find("xxxxx", at + 1)) {
    redacted.replace(at, 5, "\x01");
  }
  return redacted;
}

bool HiddenOrAbsent(const std::optional<std::string>& part) { return !part || *part == "xxxxx"; }

KV_FUZZ_TARGET(url_redaction) {
  const std::string in(kelvanto::fuzz::AsText(data, size));
  if (in.find('\0') != std::string::npos) return 0;  // no C string holds it
  const std::string out = kelvanto::base::RedactURL(in);
  const std::string kept = Unmasked(out);
  for (unsigned flags : {CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME,
                         CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE}) {
    const std::optional<Parts> read = Parse(in, flags);
    if (!read) continue;
    // Each secret occurs in the input at least once more than in what the redaction kept:
    // the occurrence libcurl reads as that part is gone.
    for (const auto* part : {&read->user, &read->password, &read->options, &read->query}) {
      if (!*part || (*part)->empty() || (*part)->find('\x01') != std::string::npos) continue;
      const size_t before = Count(in, **part);
      if (before == 0) continue;  // libcurl normalised it; the reparse below still checks
      KV_FUZZ_CHECK(Count(kept, **part) < before);
    }
    if (const std::optional<Parts> again = Parse(out, flags)) {
      KV_FUZZ_CHECK(HiddenOrAbsent(again->user));
      KV_FUZZ_CHECK(!again->password);
      KV_FUZZ_CHECK(!again->options);
      KV_FUZZ_CHECK(HiddenOrAbsent(again->query));
    }
  }
  return 0;
}

}  // namespace kv_fuzz_url_redaction
