/*
 * Cleans or rejects a requested branch name, and keeps untracked credential files out of staging:
 * the paths SensitiveUntracked picks feed both AddArgs, which excludes them, and HeldBackNote,
 * which reports them.
 */
#include "tools/repo/pr_support.h"

#include "base/text.h"

namespace kelvanto::tools::repo {

std::string sanitizeBranchName(std::string_view name) {
  std::string out;
  for (char c : base::TrimSpace(name)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    out += blank ? '-' : c;
  }
  while (!out.empty() && out.front() == '/') out.erase(out.begin());
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Checked after the slashes go, so "/-x" is caught as "-x", which git would read as an option.
  if (out.empty() || out.find("..") != std::string::npos || out.front() == '-' ||
      out.find_first_of("~^:?*[]\\") != std::string::npos) {
    return {};
  }
  return out;
}

bool IsSensitiveFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // ".env/readme.md" is judged as "readme.md": a folder's name does not count.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".env" || name.starts_with(".env.") || name.ends_with(".pem") || name.ends_with(".key") ||
         name.starts_with("id_rsa") || name.starts_with("id_ed25519") || name == ".npmrc" || name == ".pypirc" ||
         name == ".netrc" || name == ".git-credentials";
}

std::vector<std::string> SensitiveUntracked(std::string_view ls_files_z) {
  std::vector<std::string> out;
  // The length 1 keeps the NUL, which a plain "\0" would lose as an empty view; git ends each path
  // with one, so an empty last piece is skipped.
  for (const std::string& path : base::Split(ls_files_z, std::string_view("\0", 1))) {
    if (!path.empty() && IsSensitiveFileName(path)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> AddArgs(const std::vector<std::string>& held) {
  std::vector<std::string> args = {"add", "-A"};
  if (held.empty()) return args;
  args.insert(args.end(), {"--", ":/"});
  // "literal" stops a held "a*.pem" from also excluding "ab.pem".
  for (const std::string& p : held) args.push_back(":(top,exclude,literal)" + p);
  return args;
}

std::string HeldBackNote(const std::vector<std::string>& held) {
  return "left unstaged (may hold credentials): " + base::Join(held, ", ");
}

}  // namespace kelvanto::tools::repo
