#pragma once
// Installing a skill package into a skills folder from the skill hub ("tarselhub"), a
// code-hosting repository ("github") or a ZIP archive ("zip"): fetch into a temporary folder,
// settle the name, scan (scan.h), refuse a blocked package, swap the package into place and
// record its origin in ".tarselhub/origin.json".
//
// Thread model: Install keeps no state of its own and may run concurrently; installs into the
// same target folder take turns on a per-target lock for the swap and the origin record.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "archive/zip_extract.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "skills/scan.h"

namespace kelvanto::skills {

// Where the hub and code-hosting sources live. Neither has a built-in value: the build's
// cache variables KELVANTO_SKILL_HUB_URL and KELVANTO_CODE_HOST give the defaults (empty
// unless set), and environment variables of the same names override them at start-up.
struct SourceSettings {
  std::string hub_url;    // base address, e.g. "https://hub.example" (a trailing "/" is dropped)
  std::string code_host;  // host name, e.g. "code.example"
};
// The settings from the build and the environment snapshot.
SourceSettings SourceSettingsFromEnvironment();

inline constexpr uint64_t kMaxDownloadBytes = archive::kMaxUncompressedBytes;
inline constexpr std::chrono::nanoseconds kDownloadTimeout = std::chrono::minutes(2);

struct InstallOptions {
  SourceSettings sources;
  // Where each install makes its folder ("kelvanto-skill-install-XXXXXX"); the system's
  // temporary folder when empty.
  std::filesystem::path temp_root;
  // One download may bring at most this many bytes (an archive that big could not be
  // extracted anyway) and may take at most this long, from the request to its last byte.
  uint64_t max_download_bytes = kMaxDownloadBytes;
  std::chrono::nanoseconds download_timeout = kDownloadTimeout;
  // What one package may hold, whatever its source: entries (files and folders) and bytes
  // of file content, counted before anything reaches the skills folder.
  size_t max_entries = archive::kMaxEntries;
  uint64_t max_bytes = archive::kMaxUncompressedBytes;
  // True for a local path whose files must never be copied into a package (keys,
  // credentials, the application's own data); such a source is refused. Unset: none is.
  std::function<bool(const std::string& absolute_path)> private_path;
};

// An install's own folder in the temporary folder: this prefix and mkdtemp's six characters,
// with the mark file made first inside it. Its package and download live inside.
inline constexpr std::string_view kInstallFolderPrefix = "kelvanto-skill-install-";
inline constexpr std::string_view kInstallFolderMark = ".kelvanto-skill-install";

// Removes what installs that ended with their process (a crash, a kill) left in the temporary
// folder of `options`: folders of exactly the install's name shape, of this user, holding its
// mark, that no running install holds (each holds a lock on its folder while it runs). Nothing
// else there is touched, whatever its name. Failures are logged.
void RemoveInstallLeftovers(const InstallOptions& options);

struct InstallResult {
  std::string name;
  std::string type;
  std::string source;
  std::string path;
  SecurityReport security;
  std::string message;
};
// {"name", "type", "source", "path", "security", "message"}.
base::Json InstallResultJson(const InstallResult& r);

// Installs the package. `name` may be empty: it is then detected from the package. Errors
// follow the installer's table ("url is required", "unknown source: x", "zip download: ...",
// "security check failed: ...", "could not determine package name; please specify one", ...).
// Only http and https addresses are fetched. Only a skill installs: a package without a
// SKILL.md file at its root is refused ("not a skill package: ..."). The context cancels
// downloads and the clone.
Result<InstallResult> Install(const Context& ctx, const std::filesystem::path& skills_dir, std::string_view type,
                              std::string_view source, std::string_view url, std::string_view name,
                              const InstallOptions& options);

// The package name: package.json's "name", else SKILL.md's first "name:" line (even when its
// value is empty), else bot.json's "name", else the url's last part without ".git"/".zip".
std::string DetectName(const std::filesystem::path& package_dir, std::string_view url);

}  // namespace kelvanto::skills
