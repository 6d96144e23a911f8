/*
 * Answers questions about local files for the previews: what a path is, what a folder holds, how a
 * text file begins, what an image looks like as a data URL. Each bridge first normalizes the raw
 * path, and a path that fails there goes back as an error before the disk is touched. The listings
 * and reads then stat the path, check its kind and ask the sensitivity policy, all before they
 * open it; the plain file information takes no policy. No state is kept between calls, so a page
 * of a folder is cut from a listing read and sorted anew.
 */
#include "preview/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "preview/mime.h"
#include "preview/paths.h"

namespace kelvanto::preview {
namespace {

using base::Json;

// Folds ASCII letters only, so the result does not depend on the locale and bytes of UTF-8
// characters pass unchanged: "Notes.TXT" gives ".txt".
std::string LowerExt(std::string_view name) {
  std::string ext = PathExt(name);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Follows symbolic links, so kind and size are those of the target; EntryObjects uses lstat and
// describes the link itself.
Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  return st;
}

// Opens for reading without waiting on a pipe that has no writer.
Result<base::UniqueFd> OpenRead(const std::string& path) {
  // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal. With
  // O_NONBLOCK a pipe without a writer reads as empty, and one whose writer has sent nothing yet
  // fails with EAGAIN in ReadPrefix.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
  return base::UniqueFd(fd);
}

// Up to `limit` bytes from the start of the file.
Result<std::string> ReadPrefix(const std::string& path, int fd, size_t limit) {
  std::string out;
  // The whole limit is allocated up front and shrunk to the bytes received at the end, so callers
  // must clamp the limit first.
  out.resize(limit);
  size_t got = 0;
  // One read may return less than asked for, so the loop goes on until the limit or the end of the
  // file; a read interrupted by a signal is repeated.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Turns the policy's verdict into the kPermission error that callers pass on. It has to run before
// the file or folder is opened.
Status CheckSensitive(const std::string& path, const SensitivePolicy& policy) {
  if (IsSensitiveTarget(path, policy)) return ErrKind(ErrorKind::kPermission, "{}", kSensitiveBlocked);
  return Ok();
}

// The length of the text without a multi-byte character that the cut left incomplete.
size_t WithoutCutCharacter(std::string_view s) {
  size_t n = s.size();
  // Step back over at most three continuation bytes to the character's first byte.
  size_t lead = n;
  // The fourth step is needed for a four-byte character: three continuation bytes, then its first
  // byte. If four continuation bytes in a row turn up, or the text is empty, lead stays at n and
  // nothing is cut.
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) != 0x80) {
      lead = n - back;
      break;
    }
  }
  if (lead == n) return n;
  unsigned char c = static_cast<unsigned char>(s[lead]);
  // The first byte tells the character's full length. For "ab" followed by E4 B8, lead is 2 and
  // want is 3, but only 2 bytes are there, so the result is 2. A byte that can start no character,
  // such as FF, counts as length 1 and stays, which leaves it for the UTF-8 check to refuse.
  size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return n - lead < want ? lead : n;
}

// The lower-cased name is stored so that sorting need not compute it again for each comparison. A
// symbolic link to a folder has dir false and sorts among the files.
struct DirEntry {
  std::string name;
  std::string lower;
  bool dir;
};

// 0 and -1 give 200, 3 stays 3, and 800 gives 500. The result is at least 1, so callers can cast
// it to size_t.
int64_t ClampLimit(int64_t limit) {
  if (limit <= 0) return kDefaultListLimit;
  return std::min(limit, kMaxListLimit);
}

// Every entry of a folder: folders first, then by lower-cased name in byte order.
Result<std::vector<DirEntry>> SortedEntries(const std::string& path, const SensitivePolicy& policy) {
  struct stat st = KV_TRY(Stat(path));
  if (!S_ISDIR(st.st_mode)) return Err("path is not a directory");
  KV_TRY(CheckSensitive(path, policy));
  std::vector<DirEntry> entries;
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::unexpected(base::ErrnoError("open", path, errno));
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not report the type with the entry. The lookup does not follow links,
    // which matches what d_type says of a link, and a failed lookup counts as no folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat est {};
      dir = ::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    entries.push_back({std::string(name), base::ToLower(name), dir});
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared here because the work on this entry may have set it.
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(base::ErrnoError("readdirent", path, err));
  // The last comparison, by exact name, separates names such as "A.txt" and "a.txt". Without it
  // their order could change between calls, and page cursors, which are positions in this order,
  // would not fit together.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.dir != b.dir) return a.dir;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.name < b.name;
  });
  return entries;
}

// The objects of entries [start, end); entries that vanished or cannot be read are left out.
Json EntryObjects(const std::string& dir, const std::vector<DirEntry>& entries, size_t start, size_t end) {
  Json items = Json::array();
  // The root already ends in a slash; adding another would give "//etc".
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (size_t i = start; i < end; ++i) {
    const DirEntry& e = entries[i];
    std::string full = prefix + e.name;
    struct stat est {};
    if (::lstat(full.c_str(), &est) != 0) continue;
    items.push_back(Json{
        {"name", e.name},
        {"path", full},
        {"isDir", e.dir},
        {"ext", e.dir ? std::string() : LowerExt(e.name)},
        {"size", static_cast<int64_t>(est.st_size)},
        {"modTime", base::FormatRFC3339Local(StatModTime(est))},
    });
  }
  return items;
}

}  // namespace

Result<Json> StatLocalPreviewPath(std::string_view raw) {
  std::string path = KV_TRY(normalizePathFromPreviewBridge(raw));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A link whose target is gone also ends here, as stat follows it. Other failures, such as a
    // folder that may not be searched, are reported as errors and not as a missing path.
    if (errno == ENOENT) return Json{{"path", path}, {"exists", false}};
    return std::unexpected(base::ErrnoError("stat", path, errno));
  }
  std::string name = BaseName(path);
  return Json{
      {"path", path},
      {"exists", true},
      {"isDir", S_ISDIR(st.st_mode)},
      {"name", name},
      {"ext", LowerExt(name)},
      {"size", static_cast<int64_t>(st.st_size)},
      {"modTime", base::FormatRFC3339Local(StatModTime(st))},
      {"fileURL", localPathToFileURLForPreview(path)},
  };
}

Result<Json> ListLocalPreviewDirectory(std::string_view raw, int64_t limit, const SensitivePolicy& policy) {
  std::string path = KV_TRY(normalizePathFromPreviewBridge(raw));
  std::vector<DirEntry> entries = KV_TRY(SortedEntries(path, policy));
  limit = ClampLimit(limit);
  // An entry that cannot be read is left out but counts against the limit.
  return EntryObjects(path, entries, 0, std::min<size_t>(entries.size(), static_cast<size_t>(limit)));
}

Result<Json> PageLocalPreviewDirectory(std::string_view raw, int64_t cursor, int64_t limit,
                                       const SensitivePolicy& policy) {
  std::string path = KV_TRY(normalizePathFromPreviewBridge(raw));
  std::vector<DirEntry> entries = KV_TRY(SortedEntries(path, policy));
  limit = ClampLimit(limit);
  if (cursor < 0) cursor = 0;
  const size_t total = entries.size();
  // A cursor past the end is pulled back to the total: cursor 700 of 600 entries gives start and
  // end 600, an empty page and no next cursor. As start is at most the total and limit at most
  // 500, the sum below cannot overflow.
  const size_t start = std::min(static_cast<size_t>(cursor), total);
  const size_t end = std::min(start + static_cast<size_t>(limit), total);
  return Json{{"path", path},
              {"items", EntryObjects(path, entries, start, end)},
              {"cursor", static_cast<int64_t>(start)},
              {"nextCursor", end < total ? std::to_string(end) : std::string()},
              {"total", static_cast<int64_t>(total)}};
}

Result<Json> ReadLocalPreviewTextFile(std::string_view raw, int64_t max_bytes, const SensitivePolicy& policy) {
  std::string path = KV_TRY(normalizePathFromPreviewBridge(raw));
  struct stat st = KV_TRY(Stat(path));
  if (S_ISDIR(st.st_mode)) return Err("path is a directory");
  KV_TRY(CheckSensitive(path, policy));
  if (max_bytes <= 0) max_bytes = kDefaultTextBytes;
  if (max_bytes > kMaxTextBytes) max_bytes = kMaxTextBytes;

  base::UniqueFd fd = KV_TRY(OpenRead(path));
  // One byte more than the limit tells a file that goes on (its size may read 0, as in /proc).
  std::string data = KV_TRY(ReadPrefix(path, fd.get(), static_cast<size_t>(max_bytes) + 1));
  // Either sign is enough: the extra byte was read, or the size from stat exceeds the limit.
  bool truncated = static_cast<int64_t>(data.size()) > max_bytes || st.st_size > max_bytes;
  if (static_cast<int64_t>(data.size()) > max_bytes) data.resize(static_cast<size_t>(max_bytes));
  // Only a shortened text may lose its last bytes. A file read whole that ends in half a character
  // keeps them and fails the UTF-8 check.
  if (truncated) data.resize(WithoutCutCharacter(data));
  if (!base::ValidUTF8(data)) return Err("file is not valid utf-8 text");
  return Json{
      {"path", path},
      {"text", std::move(data)},
      {"truncated", truncated},
      {"size", static_cast<int64_t>(st.st_size)},
      {"maxBytes", max_bytes},
  };
}

Result<std::string> ReadLocalFileAsDataURL(std::string_view raw, const SensitivePolicy& policy) {
  std::string path = KV_TRY(normalizePathFromPreviewBridge(raw));
  struct stat st = KV_TRY(Stat(path));
  if (S_ISDIR(st.st_mode)) return Err("not a file");
  // Refuses by the size from stat, so an oversized file is turned down without being opened or
  // read.
  if (st.st_size > kMaxDataURLBytes)
    return Err("file too large for preview ({} bytes, max {})", static_cast<int64_t>(st.st_size), kMaxDataURLBytes);
  KV_TRY(CheckSensitive(path, policy));
  base::UniqueFd fd = KV_TRY(OpenRead(path));
  std::string data = KV_TRY(ReadPrefix(path, fd.get(), static_cast<size_t>(kMaxDataURLBytes) + 1));
  // The file grew after its size was read.
  if (static_cast<int64_t>(data.size()) > kMaxDataURLBytes)
    return Err("file too large for preview ({} bytes, max {})", static_cast<int64_t>(data.size()), kMaxDataURLBytes);
  std::string type = detectImageMIME(path, data);
  if (type.empty()) return Err("not a recognized image file");
  return "data:" + type + ";base64," + base::Base64Encode(data);
}

std::string detectImageMIME(std::string_view path, std::string_view data) {
  std::string ext = LowerExt(path);
  // SVG is text without a fixed signature, so the extension decides, provided the content is
  // non-empty UTF-8.
  if (ext == ".svg" && !data.empty() && base::ValidUTF8(data)) return "image/svg+xml";
  std::string by_ext = ext.empty() ? std::string() : MimeTypeByExtension(ext);
  if (by_ext.starts_with("image/")) return by_ext;
  std::string sniffed = SniffImageType(data);
  if (!sniffed.empty()) return sniffed;
  // Reached when neither the extension lookup nor the content gave an image type; an extension
  // listed here is then enough, whatever the bytes are.
  static constexpr std::pair<std::string_view, std::string_view> kFallback[] = {
      {".ico", "image/x-icon"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},  {".png", "image/png"},     {".gif", "image/gif"},   {".bmp", "image/bmp"},
      {".tiff", "image/tiff"},  {".tif", "image/tiff"},
  };
  for (const auto& [e, type] : kFallback) {
    if (ext == e) return std::string(type);
  }
  return "";
}

std::string localPathToFileURLForPreview(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return "file:///" + std::string(rest);
}

}  // namespace kelvanto::preview
