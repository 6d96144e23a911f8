/*
 * Reads a bounded part of a regular file and answers small questions about paths and text.
 * readLimitedFile does the input and hands back text, a cut flag and the file's size;
 * packageJSONHasScript parses that text. sliceLines works only on text already in memory, so given
 * a cut text it numbers the lines of that part.
 */
#include "repo/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kelvanto::repo {

Result<LimitedText> readLimitedFile(const std::string& path, int64_t limit) {
  if (limit <= 0) limit = kDefaultReadLimit;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Err("{} is not a regular file", path);
  LimitedText out;
  out.size = st.st_size;
  // One byte over the limit is asked for so that a longer file shows itself: with limit 10, 11
  // bytes read mean cut, 10 mean whole.
  const size_t want = static_cast<size_t>(limit) + 1;
  // Memory follows what the file holds, not the limit asked for (which may be huge); a file
  // that grows meanwhile is read on in pieces up to the limit.
  constexpr size_t kPiece = 1 << 16;
  size_t got = 0;
  // The spare byte lets a file of unchanged size reach end of file without another resize.
  out.text.resize(std::min(want, static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1));
  while (got < want) {
    if (got == out.text.size()) out.text.resize(std::min(want, got + kPiece));
    ssize_t n = ::read(fd.get(), out.text.data() + got, out.text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.text.resize(got);
  if (got > static_cast<size_t>(limit)) {
    out.text.resize(static_cast<size_t>(limit));
    out.truncated = true;
  }
  return out;
}

LineSlice sliceLines(std::string_view text, int64_t start, int64_t end) {
  if (text.empty()) return {};
  std::vector<std::string> lines = base::Split(text, "\n");
  const int64_t n = static_cast<int64_t>(lines.size());
  if (end <= 0 || end > n) end = n;
  if (start <= 0) start = 1;
  LineSlice out{"", static_cast<int>(start), static_cast<int>(end)};
  // A start past the last line is returned as given: of 3 lines, start 5 and end 0 give empty text
  // with 5 and 3.
  if (start > n || start > end) return out;
  for (int64_t i = start; i <= end; ++i) {
    if (i > start) out.text += '\n';
    out.text += lines[static_cast<size_t>(i - 1)];
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool packageJSONHasScript(const std::string& path, std::string_view script) {
  auto text = readLimitedFile(path, 8 << 20);
  // A file over 8 MiB counts as having no script, since its cut text would be incomplete JSON.
  if (!text || text->truncated) return false;
  auto doc = base::ParseJson(text->text);
  if (!doc || !doc->is_object()) return false;
  auto scripts = doc->find("scripts");
  return scripts != doc->end() && scripts->is_object() && scripts->contains(std::string(script));
}

}  // namespace kelvanto::repo
