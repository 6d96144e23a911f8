/*
 * Unpacks a zip into a folder within limits on entry count and total bytes, and undoes its work on
 * failure. ExtractZipFile opens the archive and hands it to Extract, which reads all names first,
 * then turns each into a checked relative path and makes its folders before its file. One Created
 * list is passed through every step, so an error at any depth leads to a single rollback. Refused
 * names and symbolic links are skipped, not treated as errors.
 */
#include "archive/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "archive/entry_path.h"
#include "base/files.h"

namespace kelvanto::archive {

namespace {

namespace fs = std::filesystem;

struct ZipCloser {
  // Discarding frees the handle without writing anything back to the archive.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// What one call created, removed in reverse order when the extraction fails.
class Created {
 public:
  void Add(fs::path p) { paths_.push_back(std::move(p)); }
  // Reverse order empties a folder before its own turn comes, as remove deletes only files and
  // empty folders. A folder that has gained other content therefore stays, and the error is
  // ignored.
  void RollBack() {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);
    }
    paths_.clear();
  }

 private:
  std::vector<fs::path> paths_;
};

// For entries made on Unix, the high 16 bits of the attributes hold the file mode: 0xA1FF0000
// gives 0xA1FF, octal 120777, whose type bits are S_IFLNK. If the attributes cannot be read, the
// entry counts as an ordinary one.
bool IsSymlinkEntry(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Creates the folder and its missing parents below `dest`, remembering each one made.
Status MakeDirs(const fs::path& dest, const std::string& rel, mode_t mode, Created& created) {
  // For "a/b" the loop makes dest/a, then dest/a/b, and ends with start at 4, past the size of 3.
  // The destination itself must already exist, since mkdir does not create missing parents.
  fs::path cur = dest;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    cur = fs::path(cur.string() + "/" + rel.substr(start, slash - start));
    if (::mkdir(cur.c_str(), mode) == 0) {
      created.Add(cur);
    } else if (errno != EEXIST) {
      return std::unexpected(base::ErrnoError("mkdir", cur, errno));
    } else {
      struct stat st {};
      // lstat does not follow links, so a link to a folder is refused here as "not a directory"
      // instead of being written through.
      if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(base::ErrnoError("mkdir", cur, ENOTDIR));
      }
    }
    start = slash + 1;
  }
  return Ok();
}

Status WriteEntry(zip_t* zip, zip_uint64_t index, const fs::path& out, const ExtractOptions& options,
                  uint64_t& written, Created& created) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip, index, 0));
  if (!entry) return Err("open zip entry {}: {}", out.string(), zip_strerror(zip));
  // No O_NOFOLLOW surprise: a link already at this place is never followed.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.file_mode);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", out, errno));
  // Recorded before the first write, so a half-written file is also removed on failure.
  created.Add(out);
  char buf[64 * 1024];
  Status status = Ok();
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) {
      status = Err("read zip entry {}: {}", out.string(), zip_file_strerror(entry.get()));
      break;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    // The counter is shared by all entries, and the check comes before the write. With a limit of
    // 100000, chunks of 65536 and 34464 bytes pass, but one byte more fails before its chunk
    // reaches the disk.
    if (written > options.max_bytes) {
      status = ErrKind(ErrorKind::kTooLarge, "zip too large: more than {} bytes uncompressed", options.max_bytes);
      break;
    }
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
      // interrupted call is repeated.
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        status = std::unexpected(base::ErrnoError("write", out, errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!status) break;
  }
  // A failed close can be the first sign of lost data, so it counts as an error, but it never
  // replaces an earlier one.
  if (::close(fd) != 0 && status) status = std::unexpected(base::ErrnoError("close", out, errno));
  return status;
}

Status Extract(zip_t* zip, const fs::path& dest, const ExtractOptions& options, Created& created) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return Err("open zip: cannot count entries");
  // Checked before memory is reserved for the names; folders and entries skipped later count too.
  if (static_cast<uint64_t>(count) > options.max_entries) {
    return ErrKind(ErrorKind::kTooLarge, "zip too large: more than {} entries", options.max_entries);
  }
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    names.emplace_back(n ? n : "");
  }
  const std::string root = options.strip_common_root ? DetectZipRootDir(names) : std::string();
  const std::string base = dest.lexically_normal().string();
  uint64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::string_view name = names[static_cast<size_t>(i)];
    // With root "pkg/", "pkg/a.txt" becomes "a.txt" and the entry "pkg/" becomes empty and is
    // skipped.
    name.remove_prefix(std::min(root.size(), name.size()));
    if (name.empty()) continue;
    // Must be read from the raw name, because SafeEntryPath drops the trailing separator.
    const bool is_dir = name.back() == '/' || name.back() == '\\';
    const std::optional<std::string> rel = SafeEntryPath(name);
    if (!rel) {
      // Reports the full name from the archive, root included; names such as "./" point nowhere
      // and are passed over silently.
      if (options.dropped && !IsEmptyEntryPath(name)) options.dropped->push_back({names[static_cast<size_t>(i)], false});
      continue;
    }
    if (IsSymlinkEntry(zip, index)) {
      if (options.dropped) options.dropped->push_back({names[static_cast<size_t>(i)], true});
      continue;
    }
    if (is_dir) {
      (void)MakeDirs(base, *rel, options.dir_mode, created);  // a folder that fails is skipped
      continue;
    }
    const size_t slash = rel->rfind('/');
    if (slash != std::string::npos) KV_TRY(MakeDirs(base, rel->substr(0, slash), options.dir_mode, created));
    KV_TRY(WriteEntry(zip, index, fs::path(base + "/" + *rel), options, written, created));
  }
  return Ok();
}

}  // namespace

Status ExtractZipFile(const fs::path& archive, const fs::path& dest, const ExtractOptions& options) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    // Copied into a string before zip_error_fini, which frees the text held by ze.
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Err("open zip: {}", text);
  }
  Created created;
  Status st = Extract(zip.get(), dest, options, created);
  if (!st) created.RollBack();
  return st;
}

}  // namespace kelvanto::archive
