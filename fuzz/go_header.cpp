// The head of a Go file from the user's repository, as the structured edit reads it before
// adding an import: the reader never runs past its input, and what it reads, written out
// again in Go's own quoting, reads back the same.
#include "base/text.h"
#include "fuzz_check.h"
#include "repo/go_header.h"

namespace kv_fuzz_go_header {

namespace fuzz = kelvanto::fuzz;
namespace repo = kelvanto::repo;

KV_FUZZ_TARGET(go_header) {
  const std::string_view text = fuzz::AsText(data, size);
  auto h = repo::ParseGoHeader(text);
  if (!h) {
    // "<line>:<column>: <message>"
    const std::string& e = h.error().text();
    KV_FUZZ_CHECK(!e.empty() && e.front() >= '1' && e.front() <= '9');
    KV_FUZZ_CHECK(e.find(": ") != std::string::npos);
    return 0;
  }
  KV_FUZZ_CHECK(!h->package.empty());
  std::string again = "package " + h->package + "\n\nimport (\n";
  for (const repo::GoImport& imp : h->imports) {
    KV_FUZZ_CHECK(!imp.path.empty());
    KV_FUZZ_CHECK(imp.offset < size);
    again += "\t" + (imp.name.empty() ? "" : imp.name + " ") + kelvanto::base::Quote(imp.path) + "\n";
  }
  again += ")\n";
  auto back = repo::ParseGoHeader(again);
  KV_FUZZ_CHECK(back.has_value());
  KV_FUZZ_CHECK(back->package == h->package);
  KV_FUZZ_CHECK(back->imports.size() == h->imports.size());
  for (size_t i = 0; i < back->imports.size(); ++i) {
    KV_FUZZ_CHECK(back->imports[i].name == h->imports[i].name);
    KV_FUZZ_CHECK(back->imports[i].path == h->imports[i].path);
  }
  return 0;
}

}  // namespace kv_fuzz_go_header
