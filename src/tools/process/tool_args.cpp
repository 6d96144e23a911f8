/*
 * Turns loosely typed JSON arguments into plain values and reads the end of a log file. The
 * argument readers report no errors: an absent or unusable value becomes 0 or an empty text, so a
 * caller cannot tell it from one given that way. The tail is cut first by bytes, then by lines,
 * and either cut sets the truncated flag.
 */
#include "tools/process/tool_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kelvanto::tools::process {

int64_t intParam(const base::Json& args, std::string_view key) {
  const base::Json* v = base::ExactMember(args, key);
  if (!v) return 0;
  if (v->is_number_integer()) {
    // Clamped, since a plain cast would turn 18446744073709551615 into -1.
    if (v->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    // The bounds lie just inside the int64 range, because casting a double outside it is
    // undefined. -3.7 becomes -3, and 1e30 the largest value.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    // from_chars takes a minus but no plus sign, so "+5" needs its sign removed.
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be a number: "12" gives 12, but "12 " and "12x" give 0.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? out : 0;
  }
  return 0;
}

std::string stringParam(const base::Json& args, std::string_view key) {
  const base::Json* v = base::ExactMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Result<Tail> tailFile(const std::string& path, int64_t max_bytes, int64_t tail_lines) {
  Tail tail;
  std::string text;
  {
    // Only the last max_bytes are read: a log may be large.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::ErrnoError("open", path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
    off_t from = 0;
    if (max_bytes > 0 && st.st_size > max_bytes) {
      from = st.st_size - static_cast<off_t>(max_bytes);
      tail.truncated = true;
    }
    char buf[65536];
    while (true) {
      ssize_t n = ::pread(fd.get(), buf, sizeof buf, from);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("read", path, errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      from += n;
      if (max_bytes > 0 && static_cast<int64_t>(text.size()) >= max_bytes) break;
    }
    // The file may grow during the read, and the last chunk can then pass the limit; the excess is
    // cut off.
    if (max_bytes > 0 && static_cast<int64_t>(text.size()) > max_bytes) text.resize(static_cast<size_t>(max_bytes));
  }
  if (tail.truncated) {
    // Drop the partial first line, unless the only newline is the last byte.
    size_t nl = text.find('\n');
    if (nl != std::string::npos && nl + 1 < text.size()) text.erase(0, nl + 1);
  }
  if (tail_lines > 0) {
    std::vector<std::string> segments = base::Split(text, "\n");
    if (static_cast<int64_t>(segments.size()) > tail_lines) {
      segments.erase(segments.begin(), segments.end() - tail_lines);
      text = base::Join(segments, "\n");
      tail.truncated = true;
    }
  }
  tail.content = std::string(base::TrimSpace(text));
  return tail;
}

}  // namespace kelvanto::tools::process
