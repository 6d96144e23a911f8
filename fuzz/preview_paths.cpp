// Request targets of the preview server (paths and query strings from any local program or
// page): whatever a request names, a file it resolves to lies under the ticket's web root and
// is not a secret; the path helpers, ranges and dates keep their properties.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fuzz_check.h"
#include "preview/http_rules.h"
#include "preview/paths.h"
#include "preview/sensitive.h"

namespace kv_fuzz_preview_paths {

namespace fuzz = kelvanto::fuzz;
namespace preview = kelvanto::preview;

namespace {

struct Site {
  std::string root;  // the web root, symlink-resolved
  preview::SensitivePolicy policy;
};

// A web root with a page, a sub-folder, a secret, a link out of the root and a data folder.
const Site& TheSite() {
  static const Site site = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::canonical(fuzz::ScratchDir());
    const fs::path root = base / "site";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "appdata" / "u1" / "logs");
    fs::create_directories(base / "outside");
    std::ofstream(root / "index.html") << "<p>x</p>";
    std::ofstream(root / "sub" / "a b.css") << "x";
    std::ofstream(root / ".env.local") << "K=1";
    std::ofstream(root / "appdata" / "u1" / "kelvanto.json") << "{}";
    std::ofstream(base / "outside" / "secret.txt") << "s";
    std::error_code ec;
    fs::create_symlink(base / "outside", root / "out", ec);
    fs::create_symlink(base / "outside" / "secret.txt", root / "link.txt", ec);
    return Site{root.string(), preview::SensitivePolicy{{(root / "appdata").string()}}};
  }();
  return site;
}

void CheckResolved(const Site& site, std::string_view rel) {
  auto r = preview::resolveUnderWebRoot(site.root, rel, site.policy);
  if (!r) {
    const std::string& e = r.error().text();
    KV_FUZZ_CHECK(e == "path traversal denied" || e == "path out of preview root" || e == "sensitive file is blocked");
    return;
  }
  KV_FUZZ_CHECK(r->find('\0') == std::string::npos);
  KV_FUZZ_CHECK(preview::isPathWithinRoot(*r, site.root));
  KV_FUZZ_CHECK(!preview::isSensitivePath(*r, site.policy));
  KV_FUZZ_CHECK(preview::CleanPath(*r) == *r);
}

}  // namespace

KV_FUZZ_TARGET(preview_paths) {
  const std::string_view s = fuzz::AsText(data, size);
  const Site& site = TheSite();

  // The request target as the routes read it.
  preview::RequestTarget target = preview::SplitTarget(s);
  KV_FUZZ_CHECK(target.path.find('?') == std::string::npos);
  for (std::string_view segment : {"text", "dir", "web", "raw"}) {
    auto ref = preview::extractTicketID(target.path, segment);
    if (!ref) continue;
    KV_FUZZ_CHECK(!ref->id.empty());
    KV_FUZZ_CHECK(ref->raw.find('/') == std::string::npos);
    if (segment == "web") CheckResolved(site, preview::extractVirtualWebPath(target.path, ref->raw));
  }
  if (auto rel = preview::QueryValue(target.query, "path")) CheckResolved(site, *rel);
  CheckResolved(site, s);

  // Lexical clean-up settles in one step and leaves no empty, "." or inner ".." parts.
  const std::string clean = preview::CleanPath(s);
  KV_FUZZ_CHECK(preview::CleanPath(clean) == clean);
  KV_FUZZ_CHECK(clean.find("//") == std::string::npos);
  KV_FUZZ_CHECK(clean.find("/./") == std::string::npos);
  if (clean.starts_with('/')) KV_FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));

  // An entry path survives its encoding.
  if (s.find('\\') == std::string_view::npos) {
    std::string_view trimmed = s;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto back = preview::PathUnescape(preview::encodePreviewPath(s));
    KV_FUZZ_CHECK(back.has_value() && *back == trimmed);
  }

  // A Range header: a partial answer lies inside the file.
  for (uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}}) {
    preview::RangeResult r = preview::EvaluateRange(s, file_size);
    if (r.outcome == preview::RangeOutcome::kPartial) {
      KV_FUZZ_CHECK(r.range.length > 0);
      KV_FUZZ_CHECK(r.range.start < file_size && r.range.length <= file_size - r.range.start);
    }
  }

  // A date header reads back as the same instant.
  if (auto t = preview::ParseHTTPDate(s)) {
    auto back = preview::ParseHTTPDate(preview::FormatHTTPDate(*t));
    KV_FUZZ_CHECK(back.has_value() && *back == *t);
  }
  return 0;
}

}  // namespace kv_fuzz_preview_paths
