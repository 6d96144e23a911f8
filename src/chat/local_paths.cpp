#include "chat/local_paths.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "repo/git.h"
#include "repo/tools_git.h"
#include "workspace/turn_context.h"

namespace kelvanto::chat {

using base::Json;

void to_json(Json& j, const SessionGitState& s) {
  j = Json::object();
  j["isRepo"] = s.isRepo;
  base::PutNonEmpty(j, "root", s.root);
  base::PutNonEmpty(j, "branch", s.branch);
  // A status git refused to give tells nothing of changes: no "dirty" beside its error.
  if (s.error.empty()) j["dirty"] = s.dirty;
  base::PutNonEmptyList(j, "branches", s.branches);
  base::PutNonEmpty(j, "refused", s.refused);
  base::PutNonEmpty(j, "error", s.error);
}

namespace {

constexpr auto kGitTimeout = std::chrono::seconds(5);

// The path of a file URL, percent-decoded once; the host is ignored. Errors read as Go's
// URL parser words them.
Result<std::string> FileURLPath(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);  // after the scheme
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto decoded = base::PercentDecode(rest);
  if (!decoded) {
    return Err("parse {}: invalid URL escape {}", base::Quote(url),
               base::Quote(base::FirstBadPercentEscape(rest)));
  }
  return std::move(*decoded);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

namespace {

// Trimmed, a file URL turned into its path, escapes repaired; not yet made absolute.
Result<std::string> DecodeLocalPathInput(std::string_view text) {
  std::string path(base::TrimSpace(text));
  if (path.empty()) return std::string();
  if (base::ToLower(path.substr(0, 7)) == "file://") {
    auto from_url = FileURLPath(base::ReplaceAll(path, "\\", "/"));
    if (!from_url) return Wrap(from_url.error(), "invalid file url");
    // No drive letters here: "/C:/x" stays an absolute path as it is.
    path = std::move(*from_url);
  }
  path = std::string(base::TrimSpace(workspace::RepairDecodedWindowsPathEscapes(path)));
  // The system sees a path only up to a NUL: "a\0b" would be stored as one path and
  // used as another.
  if (path.find('\0') != std::string::npos) return ErrKind(ErrorKind::kInvalid, "path contains a NUL byte");
  return path;
}

}  // namespace

Result<std::string> NormalizeLocalPathInput(std::string_view text) {
  std::string path = KV_TRY(DecodeLocalPathInput(text));
  if (path.empty()) return std::string();
  // Separators stay "/" on this platform.
  return AbsPath(path);
}

Result<std::string> NormalizeAbsoluteLocalPathInput(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::string();
  std::string path = KV_TRY(DecodeLocalPathInput(text));
  // Relative to what? The application's working folder means nothing to the user.
  if (path.empty() || path.front() != '/') return ErrKind(ErrorKind::kInvalid, "path {} is not absolute", base::Quote(path));
  return CleanPath(path);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof(buf))) return Err("getwd: {}", std::strerror(errno));
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

Result<std::string> RunGitCommand(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  repo::GitOptions opts;
  opts.timeout = kGitTimeout;
  repo::GitResult ran = KV_TRY(repo::Run(ctx, dir, args, opts));
  // Only stdout is the answer: a hint git prints while it succeeds would read as a change.
  if (ran.exit_code == 0) return std::string(base::TrimSpace(ran.out));
  Error failed(fmt::format("exit status {}", ran.exit_code));
  const std::string said = ran.Said();
  if (said.empty()) return std::unexpected(failed);
  return Err("{}: {}", failed.text(), said);
}

SessionGitState InspectGitState(const Context& ctx, std::string_view dir) {
  SessionGitState state;
  auto top = RunGitCommand(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!top) {
    // A repository git is not run on: the one who chose the folder learns why.
    if (is(top.error(), ErrorKind::kInvalid)) state.refused = top.error().text();
    return state;
  }
  auto branch = RunGitCommand(ctx, dir, {"branch", "--show-current"});
  auto status = RunGitCommand(ctx, dir, repo::StatusArgs());
  auto list = RunGitCommand(ctx, dir, {"branch", "--format=%(refname:short)"});
  if (!list) log::Debug().Str("path", dir).Err(list.error()).Msg("failed to list git branches");
  state.isRepo = true;
  state.root = *top;
  if (branch) state.branch = *branch;
  state.dirty = status && !status->empty();
  // A status git refused to give is said, never read as a clean tree.
  if (!status) state.error = "git status: " + status.error().text();
  if (list) {
    for (const std::string& line : base::Split(*list, "\n")) {
      std::string_view name = base::TrimSpace(line);
      if (!name.empty()) state.branches.emplace_back(name);
    }
  }
  return state;
}

}  // namespace kelvanto::chat
