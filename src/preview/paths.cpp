/*
 * Turns the paths and URLs a preview request carries into clean local paths, and decides whether a
 * file may be served from a web root. CleanPath is the base of it: it works on text alone, and the
 * normalising, folder and containment functions build on it. A request target is split first, then
 * its ticket and file part are cut out and percent-decoded, and the decoded part must still pass
 * resolveUnderWebRoot, since decoding can bring ".." parts to light. Symlinks are followed in
 * authorizePreviewPath, the one step here that asks the file system.
 */
#include "preview/paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/text.h"

namespace kelvanto::preview {

base::SysTime StatModTime(const struct stat& st) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}
namespace {

// Takes an unsigned char and compares ASCII ranges, so the answer does not depend on the locale
// and bytes of 128 and above are not unreserved.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Folds ASCII letters of s but not of prefix, so the prefix must be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Builds the result part by part in out, which serves as a stack: a name is pushed, ".." pops the
// last one. dotdot is the length below which nothing may be popped. The result ends in "/" only
// when it is the root.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer be cancelled
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A lone "." at the end was taken by the branch above, so reading path[r + 1] stayed in
      // range.
      r += 2;
      // Removes the last part and the slash before it: "/a/b" becomes "/a", and "/a" stops at the
      // floor of 1 and becomes "/". At the floor, a rooted path drops the "..".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path has to keep a ".." it cannot cancel, and the floor moves behind it:
        // "a/../.." empties out, then leaves ".." with dotdot at 2.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root's own slash already separates the first part, so "/" gets no second one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Searches backwards and stops at either kind of slash, so "/a.d/file" has no extension, while
// ".env" is all extension.
std::string PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Unlike BaseName, this does not strip a trailing slash first: "/a/b/" gives "/a/b", "/a/b" gives
// "/a".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text so that "/a" leaves "/" and not an empty path, which CleanPath
  // would turn into ".".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> normalizePathFromPreviewBridge(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  // Must come before CleanPath, which turns empty text into "." and would lead to the wrong
  // message.
  if (trimmed.empty()) return Err("path is required");
  // The system would read the path only up to the NUL, not the path that was checked.
  if (trimmed.find('\0') != std::string_view::npos) return ErrKind(ErrorKind::kInvalid, "path contains a NUL byte");
  // Drive letters ("/C:/...") mean nothing here: on Linux a path is absolute when it starts
  // at the root, and "/x:" is an ordinary folder name.
  std::string clean = CleanPath(trimmed);
  if (clean.empty() || clean[0] != '/') return Err("path must be absolute");
  return clean;
}

// Grants nothing by itself: callers must check the returned path. Any realpath failure gives the
// input back, so a result does not prove that the file exists. realpath allocates the buffer here,
// and the unique_ptr frees it.
std::string authorizePreviewPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : path;
}

Result<std::string> normalizeLocalPreviewCandidate(std::string_view target) {
  std::string candidate(target);
  if (StartsWithFold(target, "file://")) {
    std::string_view rest = target.substr(7);
    // Query and fragment are not part of the file's path.
    size_t end = rest.find_first_of("?#");
    // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name.
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    // The authority (usually empty or "localhost") stands before the path.
    size_t slash = rest.find('/');
    // Without a slash there is only an authority; the empty path then fails below as "path is
    // required".
    std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto decoded = PathUnescape(raw_path);
    if (!decoded) {
      return Err("invalid file url: parse {}: invalid URL escape {}", base::Quote(target),
                 base::Quote(base::FirstBadPercentEscape(raw_path)));
    }
    candidate = std::move(*decoded);
  }
  std::string clean = KV_TRY(normalizePathFromPreviewBridge(candidate));
  return authorizePreviewPath(clean);
}

std::optional<std::string> PathUnescape(std::string_view s) { return base::PercentDecode(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return base::PercentDecode(s, true); }

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would give a negative index into kHex. A blank,
  // 0x20, becomes "%20".
  for (unsigned char c : s) {
    // Sub-delimiters a path segment may carry as they are; "/", ";", "," and "?" are escaped.
    if (Unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodePreviewPath(std::string_view rel) {
  std::string slashed(rel);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view s = slashed;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "";
  std::string out;
  size_t i = 0;
  while (true) {
    // Splitting before escaping keeps the separators: "a b/c#d" gives "a%20b/c%23d". A doubled
    // slash inside the path yields an empty part and is kept.
    size_t j = s.find('/', i);
    std::string_view part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out += EscapePathSegment(part);
    if (j == std::string_view::npos) break;
    out.push_back('/');
    i = j + 1;
  }
  return out;
}

RequestTarget SplitTarget(std::string_view target) {
  // The fragment goes first, so a "?" inside it does not start a query: "/a#b?c" has the path "/a"
  // and an empty query.
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  size_t i = 0;
  // The last pair sets i to size + 1, which ends the loop; an empty query makes one pass with an
  // empty pair.
  while (i <= raw_query.size()) {
    size_t amp = raw_query.find('&', i);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(i, amp - i);
    i = amp + 1;
    // A pair holding a raw ";" is dropped whole, not split there: "a=1;limit=3" yields neither
    // value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(raw_key);
    if (!k || *k != key) continue;
    auto v = QueryUnescape(raw_value);
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

std::optional<TicketRef> extractTicketID(std::string_view raw_path, std::string_view segment) {
  std::string prefix = "/preview/" + std::string(segment) + "/";
  if (!raw_path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = raw_path.substr(prefix.size());
  std::string_view raw = rest.substr(0, rest.find('/'));
  auto decoded = PathUnescape(raw);
  // An undecodable ticket is used as it stands. The raw form is returned as well because
  // extractVirtualWebPath has to strip that exact spelling from the path.
  std::string id(base::TrimSpace(decoded ? std::string_view(*decoded) : raw));
  if (id.empty()) return std::nullopt;
  return TicketRef{std::string(raw), std::move(id)};
}

std::string extractVirtualWebPath(std::string_view raw_path, std::string_view raw_ticket) {
  std::string prefix = "/preview/web/" + std::string(raw_ticket);
  // Peels from the front: for ticket T, "/preview/web/T//_//x.js" goes through "//_//x.js",
  // "_//x.js" and "/x.js" to "x.js".
  std::string_view rest = raw_path.starts_with(prefix) ? raw_path.substr(prefix.size()) : raw_path;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  if (rest.starts_with("/")) rest.remove_prefix(1);
  if (rest.starts_with("_/")) rest.remove_prefix(2);
  else if (rest == "_") rest = {};
  if (rest.starts_with("/")) rest.remove_prefix(1);
  auto decoded = PathUnescape(rest);
  return decoded ? std::move(*decoded) : std::string(rest);
}

bool isPathWithinRoot(std::string_view candidate, std::string_view root) {
  std::string c = CleanPath(candidate);
  std::string r = CleanPath(root);
  if (c == r) return true;
  // After cleaning, only the root "/" still ends in a slash, and the test below would look for a
  // second one.
  if (r.ends_with('/')) return c.starts_with(r);
  // The slash after the root's length keeps "/srv/site2" out of "/srv/site".
  return c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/';
}

// The order matters: the text is checked for climbing, then symlinks are resolved, and containment
// and sensitivity are judged on the resolved path. A harmless link name therefore cannot hide
// where it leads.
Result<std::string> resolveUnderWebRoot(const std::string& root_dir, std::string_view rel,
                                        const SensitivePolicy& policy) {
  std::string cleaned = CleanPath(rel);
  // A NUL would cut the path the system opens short of the one checked here.
  if (cleaned == ".." || cleaned.starts_with("../") || cleaned.find('\0') != std::string::npos)
    return ErrKind(ErrorKind::kPermission, "path traversal denied");
  std::string joined = CleanPath(root_dir + "/" + cleaned);
  std::string candidate = authorizePreviewPath(joined);
  // The root is resolved too; if it were reached through a symlink, the resolved candidate would
  // not start with it.
  std::string root = authorizePreviewPath(CleanPath(root_dir));
  if (!isPathWithinRoot(candidate, root)) return ErrKind(ErrorKind::kPermission, "path out of preview root");
  if (isSensitivePath(candidate, policy)) return ErrKind(ErrorKind::kPermission, "{}", kSensitiveBlocked);
  return candidate;
}

}  // namespace kelvanto::preview
