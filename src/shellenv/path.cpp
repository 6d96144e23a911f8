#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "shellenv/shellenv.h"

extern char** environ;

namespace kelvanto::shellenv {

std::vector<std::string> pathFolders(const std::optional<std::string>& home) {
  std::vector<std::string> folders;
  if (home && !home->empty()) {
    std::filesystem::path h(*home);
    folders.push_back((h / ".npm-global" / "bin").string());  // npm prefix set to a user folder
    folders.push_back((h / ".local" / "bin").string());       // pipx, user installs, shims
  }
  folders.push_back("/usr/local/bin");  // Node.js from the official tarballs
  return folders;
}

std::string normalizePathEntry(std::string_view folder) {
  std::string out = std::filesystem::path(folder).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool pathEntriesEqual(std::string_view a, std::string_view b) {
  return normalizePathEntry(a) == normalizePathEntry(b);
}

std::string appendUniquePathEntry(std::string_view path_value, std::string_view folder) {
  std::string normalized = normalizePathEntry(folder);
  if (normalized.empty() || normalized == ".") return std::string(path_value);
  for (const std::string& entry : base::Split(path_value, ":")) {
    if (!entry.empty() && pathEntriesEqual(entry, normalized)) return std::string(path_value);
  }
  if (path_value.empty()) return normalized;
  return std::string(path_value) + ":" + normalized;
}

std::string extendPath(std::string_view path_value, const std::optional<std::string>& home) {
  std::string out(path_value);
  for (const std::string& folder : pathFolders(home)) out = appendUniquePathEntry(out, folder);
  return out;
}

namespace {

std::optional<std::string> HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  // Started without HOME (some service managers): the account database knows it.
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* current = std::getenv("PATH");
    std::string extended = extendPath(current ? current : "", HomeFolder());
    ::setenv("PATH", extended.c_str(), 1);
  });
}

std::vector<std::string> Environ() {
  Init();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace kelvanto::shellenv
