// JSON as every reader of outside input parses it: parse, then write back (compact and
// indented) and parse again. Writing must give valid UTF-8 and read back as the same value,
// also for text that was never parsed.
#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace kv_fuzz_json {

using kelvanto::base::DumpJson;
using kelvanto::base::Json;
using kelvanto::base::ParseJson;

// Same kinds of value and number at every depth, and keys in the same order.
bool SameKinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameKinds(*ia, *ib)) return false;
    }
  } else if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameKinds(a[i], b[i])) return false;
    }
  }
  return true;
}

KV_FUZZ_TARGET(json) {
  const std::string_view text = kelvanto::fuzz::AsText(data, size);
  auto parsed = ParseJson(text);
  auto limited = ParseJson(text, kelvanto::base::kMaxInputDepth);
  // The lower limit refuses more, never less, and changes nothing else.
  if (limited) {
    KV_FUZZ_CHECK(parsed && *parsed == *limited);
  }
  // Text from elsewhere (a model stream, a file name) may hold invalid UTF-8: written as JSON,
  // each bad byte becomes U+FFFD, as if the text had been made valid first.
  const std::string fixed = kelvanto::base::ToValidUTF8(text);
  Json raw = Json::object();
  raw[std::string(text)] = Json::array({std::string(text)});
  Json clean = Json::object();
  clean[fixed] = Json::array({fixed});
  const std::string written = DumpJson(raw, 2);
  KV_FUZZ_CHECK(kelvanto::base::ValidUTF8(written));
  KV_FUZZ_CHECK(written == DumpJson(clean, 2));

  // The same document as the library's own parser builds from the same text, kinds of number
  // and key order included; what it refuses is refused.
  if (text.find('\0') == std::string_view::npos) {
    const Json theirs = Json::parse(fixed, nullptr, /*allow_exceptions=*/false);
    if (theirs.is_discarded()) KV_FUZZ_CHECK(!parsed);
    // Refused in the library's words, at the same line and column; only a long string it
    // quotes is quoted by its ends.
    if (theirs.is_discarded() && parsed.error().text() != "exceeded max depth") {
      std::string words;
      try {
        const Json unused = Json::parse(fixed);
        (void)unused;
      } catch (const Json::exception& e) {
        words = e.what();
      }
      words = kelvanto::base::ToValidUTF8(std::string_view(words).substr(words.find("] ") + 2));
      const std::string& said = parsed.error().text();
      const size_t quote = words.find("; last read: '");
      if (quote == std::string::npos) {
        KV_FUZZ_CHECK(said == words);
      } else {
        KV_FUZZ_CHECK(said.compare(0, quote + 14, words, 0, quote + 14) == 0);
      }
    }
    if (parsed) {
      KV_FUZZ_CHECK(!theirs.is_discarded() && *parsed == theirs);
      KV_FUZZ_CHECK(DumpJson(*parsed) == DumpJson(theirs));
      KV_FUZZ_CHECK(SameKinds(*parsed, theirs));
    }
  }

  if (!parsed) return 0;
  for (int indent : {-1, 2}) {
    const std::string out = DumpJson(*parsed, indent);
    KV_FUZZ_CHECK(kelvanto::base::ValidUTF8(out));
    auto back = ParseJson(out);
    KV_FUZZ_CHECK(back.has_value());
    KV_FUZZ_CHECK(*back == *parsed);
    KV_FUZZ_CHECK(DumpJson(*back, indent) == out);
  }
  return 0;
}

}  // namespace kv_fuzz_json
