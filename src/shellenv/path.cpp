#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/text.h"
#include "shellenv/shellenv.h"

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

std::optional<std::string> HomeFolder(const base::EnvSnapshot& env) {
  if (auto h = env.Get("HOME"); h && !h->empty()) return h;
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
    // In the process layer of the environment snapshot, so that reloading ".env" files,
    // which rebuilds the snapshot from that layer, keeps the folders.
    std::optional<std::string> home = HomeFolder(*base::ProcessEnv());
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) {
      return env.With("PATH", extendPath(env.Get("PATH").value_or(""), home));
    });
  });
}

std::vector<std::string> Environ() {
  Init();
  return base::CurrentEnv()->Entries();
}

}  // namespace kelvanto::shellenv
