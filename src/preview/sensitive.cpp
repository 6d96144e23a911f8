#include "preview/sensitive.h"

#include <stdlib.h>

#include <array>
#include <memory>

#include "preview/paths.h"

namespace kelvanto::preview {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> Parts(std::string_view clean) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i) parts.emplace_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

constexpr std::array<std::string_view, 18> kSecretNames = {
    "id_rsa", "id_rsa.pub", "id_ed25519", "id_ed25519.pub", "known_hosts",
    ".netrc", ".git-credentials", ".npmrc", ".pypirc",
    // Tokens and passwords of command-line tools kept in the home folder.
    ".vault-token", ".pgpass", ".my.cnf", ".s3cfg", ".boto",
    // Histories a shell or an editor keeps besides the "*_history" files: typed commands
    // carry passwords and tokens.
    ".history", ".lesshst", ".viminfo", ".wget-hsts"};
constexpr std::array<std::string_view, 4> kSecretExts = {".pem", ".key", ".pfx", ".p12"};
// Folders whose every file is private.
constexpr std::array<std::string_view, 4> kSecretFolders = {".ssh", ".gnupg", ".azure", ".password-store"};

// Runs of path elements (lower case) that name credentials or a browser's profile data.
struct Run {
  std::array<std::string_view, 3> parts;
  size_t n;
};
constexpr std::array<Run, 33> kSecretRuns = {{
    {{".aws", "credentials"}, 2},
    // Command-line tools that keep their sign-in tokens in files of their own.
    {{".config", "gh"}, 2},
    {{".config", "glab-cli"}, 2},
    {{".config", "hub"}, 2},
    {{".config", "gcloud"}, 2},
    {{".config", "doctl"}, 2},
    {{".config", "hcloud"}, 2},
    {{".config", "op"}, 2},
    {{".config", "rclone"}, 2},
    {{".config", "git", "credentials"}, 3},
    {{".config", "containers", "auth.json"}, 3},
    {{".terraform.d", "credentials.tfrc.json"}, 2},
    {{".cargo", "credentials"}, 2},
    {{".cargo", "credentials.toml"}, 2},
    {{".gem", "credentials"}, 2},
    {{".huggingface", "token"}, 2},
    {{".cache", "huggingface", "token"}, 3},
    {{".docker", "config.json"}, 2},
    {{".kube", "config"}, 2},
    {{".mozilla"}, 1},
    {{".librewolf"}, 1},
    {{".config", "google-chrome"}, 2},
    {{".config", "google-chrome-beta"}, 2},
    {{".config", "google-chrome-unstable"}, 2},
    {{".config", "chromium"}, 2},
    {{".config", "bravesoftware"}, 2},
    {{".config", "microsoft-edge"}, 2},
    {{".config", "vivaldi"}, 2},
    {{".config", "opera"}, 2},
    {{"snap", "chromium"}, 2},
    {{"snap", "firefox"}, 2},
    {{".var", "app", "org.mozilla.firefox"}, 3},
    {{".var", "app", "org.chromium.chromium"}, 3},
}};

bool HasRun(const std::vector<std::string>& lower, const Run& run) {
  if (lower.size() < run.n) return false;
  for (size_t i = 0; i + run.n <= lower.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < run.n && match; ++k) match = lower[i + k] == run.parts[k];
    if (match) return true;
  }
  return false;
}

// What of a user folder the previews may show: bot folders (with the files their agents
// write), documents and the literature files apart from the vector database.
bool UserContentAllowed(const std::vector<std::string>& rel) {
  // rel[0] is the user folder, rel[1] what lies in it.
  if (rel.size() < 2) return true;  // the user folder itself (a listing shows names only)
  const std::string& top = rel[1];
  if (top == "workspace" || top == "special-assistants") {
    // A bot profile may still hold channel credentials when no credential store was there.
    return !(rel.size() == 4 && rel[3] == "bot.json");
  }
  if (top == "doc") return true;
  if (top == "literature") return rel.size() < 3 || rel[2] != "vector";
  return false;
}

bool InDataDir(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  std::string root = CleanPath(dir);
  if (!isPathWithinRoot(path, root)) return false;
  std::string rest = path.size() > root.size() ? path.substr(root.size()) : std::string();
  std::vector<std::string> rel = Parts(rest);
  if (rel.empty()) return false;  // the base folder itself
  if (rel.size() == 1) return rel[0] == "default.user" || rel[0] == "instance.json";
  return !UserContentAllowed(rel);
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

bool isSensitivePath(std::string_view path, const SensitivePolicy& policy) {
  std::string clean = CleanPath(path);
  std::string base = AsciiLower(BaseName(clean));
  if (base.starts_with(".env")) return true;
  // .bash_history, .zsh_history, fish_history, .python_history, .psql_history, ...
  if (base.ends_with("_history")) return true;
  for (auto name : kSecretNames)
    if (base == name) return true;
  std::string ext = AsciiLower(PathExt(base));
  for (auto e : kSecretExts)
    if (ext == e) return true;

  std::vector<std::string> lower = Parts(AsciiLower(clean));
  for (const auto& part : lower)
    for (auto folder : kSecretFolders)
      if (part == folder) return true;
  for (const Run& run : kSecretRuns)
    if (HasRun(lower, run)) return true;

  for (const std::string& dir : policy.data_dirs)
    if (InDataDir(clean, dir)) return true;
  return false;
}

bool IsSensitiveTarget(const std::string& path, const SensitivePolicy& policy) {
  if (isSensitivePath(path, policy)) return true;
  std::string real = RealPath(path);
  return !real.empty() && real != path && isSensitivePath(real, policy);
}

}  // namespace kelvanto::preview
