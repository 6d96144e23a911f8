// A skill package archive: extraction into a scratch folder never writes outside it, never
// makes a link, and stays within the entry and byte caps; a refused archive leaves nothing.
#include <sys/stat.h>

#include <fstream>

#include "archive/zip_extract.h"
#include "fuzz_check.h"

namespace kv_fuzz_skill_zip {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEntries = 64;
constexpr uint64_t kBytes = 1 << 20;

}  // namespace

KV_FUZZ_TARGET(skill_zip) {
  const fs::path& scratch = kelvanto::fuzz::ScratchDir();
  const fs::path zip = scratch / "in.zip";
  const fs::path box = scratch / "box";
  const fs::path dest = box / "dest";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(dest);
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  const kelvanto::archive::ExtractOptions options{
      .strip_common_root = size % 2 == 0, .max_entries = kEntries, .max_bytes = kBytes};
  const kelvanto::Status st = kelvanto::archive::ExtractZipFile(zip, dest, options);

  // Nothing beside dest in the box, no links, caps held.
  size_t outside = 0;
  for (const auto& e : fs::directory_iterator(box)) outside += e.path() != dest;
  KV_FUZZ_CHECK(outside == 0);
  size_t files = 0;
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    struct stat s {};
    KV_FUZZ_CHECK(::lstat(e.path().c_str(), &s) == 0);
    KV_FUZZ_CHECK(!S_ISLNK(s.st_mode));
    if (S_ISREG(s.st_mode)) {
      ++files;
      bytes += static_cast<uint64_t>(s.st_size);
    }
  }
  KV_FUZZ_CHECK(files <= kEntries);
  KV_FUZZ_CHECK(bytes <= kBytes);
  if (!st) KV_FUZZ_CHECK(fs::is_empty(dest));
  fs::remove_all(box, ec);
  return 0;
}

}  // namespace kv_fuzz_skill_zip
