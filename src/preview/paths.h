#pragma once
// Paths and URLs of the preview: normalising what the page sends, the ticket and file parts of
// the server's request paths, and keeping every served file under its ticket's web root.
// Everything here works on text and the file system only (no server), so it can be fuzzed.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "preview/sensitive.h"

struct stat;

namespace kelvanto::preview {

// A file's modification time with its nanoseconds.
base::SysTime StatModTime(const struct stat& st);

// Lexical clean-up of a slash-separated path: repeated "/" joined, "." parts dropped, ".."
// parts applied ("/.." stays "/"); "" gives ".". No file system access.
std::string CleanPath(std::string_view path);
// The extension from the last "." to the end, dot included; "" when there is none or a "/"
// stands after that dot. Not lower-cased.
std::string PathExt(std::string_view path);
// The last element of a path ("/" for the root, "." for an empty path).
std::string BaseName(std::string_view path);
// The folder of a path ("/" for "/a", "." for "a").
std::string DirName(std::string_view path);

// Trimmed, cleaned and absolute: "path is required" for blank text, "path must be absolute"
// otherwise ("path contains a NUL byte" for a path no file can have). Symlinks are not
// resolved.
Result<std::string> normalizePathFromPreviewBridge(std::string_view path);
// A "file://" URL (scheme in any case, path percent-decoded once; "invalid file url: ..." on
// a bad escape) or a plain path, normalised, then replaced by its symlink-resolved form when
// that exists.
Result<std::string> normalizeLocalPreviewCandidate(std::string_view target);
// The symlink-resolved form of an absolute path, or the path itself when it cannot be
// resolved (a missing file).
std::string authorizePreviewPath(const std::string& path);

// Percent-decoding. Path form keeps "+"; query form reads it as a blank. nullopt on a bad
// escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// One URL path segment, percent-encoded as RFC 3986 asks ("/", ";", ",", "?" included).
std::string EscapePathSegment(std::string_view s);
// "\" becomes "/", "/" trimmed at both ends, each part escaped, parts joined with "/".
std::string encodePreviewPath(std::string_view rel);

// A request target ("/preview/text/ID?maxBytes=10") as its raw path and raw query.
struct RequestTarget {
  std::string path;
  std::string query;
};
RequestTarget SplitTarget(std::string_view target);
// The first value of a query parameter, decoded; pairs that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// The ticket part of "/preview/<segment>/<ticket>[/...]".
struct TicketRef {
  std::string raw;  // as it stands in the path
  std::string id;   // decoded and trimmed
};
// nullopt for another prefix or a blank ticket.
std::optional<TicketRef> extractTicketID(std::string_view raw_path, std::string_view segment);
// The file part of "/preview/web/<ticket>/_/<relative path>", decoded (kept as it is when it
// does not decode); "" means the entry page.
std::string extractVirtualWebPath(std::string_view raw_path, std::string_view raw_ticket);

// The candidate is the root or lies below it. Compared exactly: file names on Linux are case
// sensitive, so "/srv/Site" is not inside "/srv/site".
bool isPathWithinRoot(std::string_view candidate, std::string_view root);
// The file to serve for a path relative to a web root, or a refusal (kind kPermission):
// "path traversal denied" (the path climbs above the root or holds a NUL byte), "path out of
// preview root" (a
// symlink leads out of it), "sensitive file is blocked".
Result<std::string> resolveUnderWebRoot(const std::string& root_dir, std::string_view rel,
                                        const SensitivePolicy& policy);

}  // namespace kelvanto::preview
