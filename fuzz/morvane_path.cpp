// "morvane://" addresses from the page: resolution gives an absolute, clean ".md" or
// ".markdown" path, or one of its errors; never anything else.
#include "base/text.h"
#include "fuzz_check.h"
#include "preview/paths.h"
#include "wechat/article.h"

namespace kv_fuzz_morvane_path {

namespace wechat = kelvanto::wechat;

KV_FUZZ_TARGET(morvane_path) {
  const std::string_view input = kelvanto::fuzz::AsText(data, size);
  for (const std::string& address : {std::string(input), "morvane://" + std::string(input)}) {
    auto r = wechat::resolveMorvaneMarkdownPath(address);
    if (!r) {
      KV_FUZZ_CHECK(!r.error().text().empty());
      continue;
    }
    const std::string& p = *r;
    KV_FUZZ_CHECK(p.starts_with('/'));
    KV_FUZZ_CHECK(kelvanto::preview::CleanPath(p) == p);
    KV_FUZZ_CHECK(p.find('\0') == std::string::npos);
    std::string lower = p;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    KV_FUZZ_CHECK(lower.ends_with(".md") || lower.ends_with(".markdown"));
  }
  return 0;
}

}  // namespace kv_fuzz_morvane_path
