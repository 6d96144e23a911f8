// Tool calls that a model writes into its answer as DSML markup, and the HTML character
// references inside it.
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "fuzz_check.h"
#include "models/markup.h"
#include "models/markup_html.h"

namespace kv_fuzz_markup {

namespace base = kelvanto::base;
namespace models = kelvanto::models;

KV_FUZZ_TARGET(markup) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);
  // Used in one direction only: text without the marker must come back unchanged, while text with
  // it may change or stay as it is.
  const bool marker = s.find("DSML") != std::string_view::npos;

  const std::string stripped = models::stripDsmlBlocks(s);
  KV_FUZZ_CHECK(marker || stripped == s);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(stripped));

  // A fixed instant keeps the parse independent of when the harness runs, so a failing input can
  // be replayed.
  static const base::ManualClock clock(base::FromUnixMilli(1'777'602'030'000));
  const models::DsmlCalls parsed = models::parseDeepSeekCalls(s, clock);
  KV_FUZZ_CHECK(marker || parsed.text == s);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(parsed.text));
  KV_FUZZ_CHECK(models::ContainsDsmlMarkup(s) || parsed.calls.empty());
  for (size_t i = 0; i < parsed.calls.size(); ++i) {
    const models::ToolCall& call = parsed.calls[i];
    // The suffix is the call's position counted from 1, so the first ends in "-1" and the eleventh
    // in "-11"; no two calls of one answer can share an ID.
    KV_FUZZ_CHECK(call.ID.starts_with("dsml-") && call.ID.ends_with("-" + std::to_string(i + 1)));
    KV_FUZZ_CHECK(call.Params.is_object());
    for (const auto& [name, value] : call.Params->items()) KV_FUZZ_CHECK(value.is_string());
  }

  const std::string unescaped = models::UnescapeHTML(s);
  // A character reference starts with an ampersand, so without one there is nothing to decode.
  KV_FUZZ_CHECK(s.find('&') != std::string_view::npos || unescaped == s);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(unescaped));
  return 0;
}

}  // namespace kv_fuzz_markup
