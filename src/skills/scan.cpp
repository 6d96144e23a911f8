/*
 * Judges an unpacked package by its file names, permission bits and text, and sums the findings up
 * in one report. ScanSecurity first turns the entries dropped by the extraction into findings,
 * then Walk goes through the tree and hands small text files to ScanFileText, all adding to the
 * same SecurityReport. A finding is either an issue, which blocks the package, or a warning, which
 * does not. Each place that adds an issue also sets `blocked`, and the summary relies on that
 * pairing.
 */
#include "skills/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"

namespace kelvanto::skills {

namespace {

namespace fs = std::filesystem;

struct Risky {
  std::string_view ext;
  std::string_view description;
};
// Compared with the result of LowerExt, so entries must be in lower case and begin with the dot.
constexpr std::array<Risky, 11> kRiskyExtensions = {{
    {".exe", "Windows executable"},
    {".dll", "Windows dynamic library"},
    {".so", "Linux shared object"},
    {".dylib", "macOS dynamic library"},
    {".bat", "Windows batch script"},
    {".cmd", "Windows command script"},
    {".ps1", "PowerShell script"},
    {".msi", "Windows installer"},
    {".dmg", "macOS disk image"},
    {".deb", "Debian package"},
    {".rpm", "RPM package"},
}};

// Files with these extensions may carry an executable bit without a warning.
constexpr std::array<std::string_view, 4> kScriptExtensions = {".sh", ".py", ".js", ".ts"};

// The final "" stands for names without a dot, such as "Makefile", for which LowerExt returns an
// empty string.
constexpr std::array<std::string_view, 40> kTextExtensions = {
    ".md",  ".txt",  ".json", ".yaml", ".yml",  ".toml",    ".xml", ".html", ".htm",  ".js",
    ".ts",  ".py",   ".rb",   ".go",   ".sh",   ".bash",    ".zsh", ".fish", ".css",  ".scss",
    ".less", ".sql", ".graphql", ".env", ".cfg", ".conf",   ".ini", ".rs",   ".java", ".kt",
    ".swift", ".c",  ".cpp",  ".h",    ".hpp",  ".lua",     ".r",   ".php",  ".pl",   ""};

struct Pattern {
  std::string_view expr;
  // True makes a match an issue that blocks the package; false makes it a warning.
  bool block;
  std::string_view message;
};
// The count must match the rows: with too few, the rest would be empty expressions, which match
// any text. Row i here belongs to entry i of CompiledPatterns, which is built in the same order.
constexpr std::array<Pattern, 17> kPatterns = {{
    {R"((?i)\brm\s+-rf\s+/)", true, "attempts to delete root filesystem"},
    {R"((?i)\bmkfs\b)", true, "attempts to format a filesystem"},
    {R"((?i)\bdd\s+if=.*of=/dev/)", true, "writes directly to block device"},
    {R"((?i)>\s*/etc/passwd)", true, "attempts to overwrite /etc/passwd"},
    {R"((?i)>\s*/etc/shadow)", true, "attempts to overwrite /etc/shadow"},
    {R"((?i)\bcurl\b.*\|\s*(sh|bash|zsh))", true, "pipes remote content to shell"},
    {R"((?i)\bwget\b.*\|\s*(sh|bash|zsh))", true, "pipes remote content to shell"},
    {R"((?i)eval\s*\(\s*)", false, "uses dynamic code evaluation"},
    {R"((?i)\b(SSH_KEY|PRIVATE_KEY|AWS_SECRET|API_KEY|DATABASE_URL|DB_PASSWORD)\b)", false,
     "references sensitive credentials"},
    {R"((?i)\bxmrig\b|\bminerd\b|\bcpuminer\b)", true, "contains crypto miner references"},
    {R"((?i)/dev/tcp/|nc\s+-e|ncat\s+-e|bash\s+-i\s+>&)", true, "contains reverse shell pattern"},
    {R"((?i)\bkeylogger\b|\bkeylog\b)", true, "references keylogging"},
    {R"((?i)\bssh\s+.*@)", false, "initiates SSH connections"},
    {R"((?i)\bscp\s+)", false, "initiates SCP file transfer"},
    {R"((?i)\bsudo\b)", false, "uses sudo (privilege escalation)"},
    {R"((?i)\bchmod\s+[0-7]*777\b)", false, "sets world-writable permissions"},
    {R"((?i)\.\./\.\./)", false, "contains path traversal sequences"},
}};

// Compiled once, on first use; read-only afterwards.
const std::vector<base::Regex>& CompiledPatterns() {
  // Initialisation of a local static runs once even when several scans start together, so no lock
  // is needed.
  static const std::vector<base::Regex> compiled = [] {
    std::vector<base::Regex> out;
    for (const Pattern& p : kPatterns) out.push_back(base::Regex::MustCompile(p.expr));
    return out;
  }();
  return compiled;
}

// Returns the part from the last dot on, in lower case: "Setup.EXE" gives ".exe", "a.tar.gz" gives
// ".gz", and ".env" gives the whole name.
std::string LowerExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // The unsigned char parameter matters: tolower has undefined behaviour for the negative values
  // that non-ASCII bytes can have as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Tests the whole text once against each pattern, so a pattern adds at most one finding per file
// however often it occurs.
void ScanFileText(const fs::path& path, const std::string& rel, SecurityReport& r) {
  auto text = base::ReadFile(path);
  if (!text) return;
  const auto& compiled = CompiledPatterns();
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    if (!compiled[i].Match(*text)) continue;
    std::string finding = rel + ": " + std::string(kPatterns[i].message);
    if (kPatterns[i].block) {
      r.issues.push_back(std::move(finding));
      r.blocked = true;
    } else {
      r.warnings.push_back(std::move(finding));
    }
  }
}

// Visits one folder and calls itself for those below. `rel_dir` is the path from the package root,
// empty at the top, and serves only to label findings.
void Walk(const fs::path& dir, const std::string& rel_dir, SecurityReport& r) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is up to the file system; sorting makes the findings come out in the same
  // order on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = dir / name;
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    struct stat st {};
    // lstat describes a link itself, not its target, so a link to a folder is not entered and the
    // walk cannot loop or leave the package that way.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && name.starts_with('.')) continue;
    const std::string ext = LowerExt(name);
    // Runs before folders are told from files, so a folder or link called "tool.exe" blocks the
    // package as well.
    for (const Risky& risky : kRiskyExtensions) {
      if (risky.ext == ext) {
        r.issues.push_back(rel + ": contains " + std::string(risky.description) + " (" + ext + ")");
        r.blocked = true;
      }
    }
    if (is_dir) {
      Walk(path, rel, r);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links and special files are judged by name only
    const bool script = std::find(kScriptExtensions.begin(), kScriptExtensions.end(), ext) != kScriptExtensions.end();
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && !script) {
      r.warnings.push_back(rel + ": has executable permission");
    }
    // The size is checked before the file is read, so a large file is not loaded into memory.
    if (static_cast<uintmax_t>(st.st_size) <= kMaxScannedFileBytes && IsTextFile(ext)) ScanFileText(path, rel, r);
  }
}

}  // namespace

// Expects the form LowerExt returns: lower case with the leading dot, or empty for a name without
// one, which counts as text.
bool IsTextFile(std::string_view ext) {
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

base::Json SecurityReportJson(const SecurityReport& r) {
  base::Json j = base::Json::object();
  j["blocked"] = r.blocked;
  j["warnings"] = r.warnings;
  j["issues"] = r.issues;
  j["summary"] = r.summary;
  return j;
}

SecurityReport ScanSecurity(const fs::path& root, const std::vector<archive::DroppedEntry>& dropped) {
  SecurityReport r;
  // These entries are no longer on disk, so the walk cannot find them and the list is their only
  // trace. Names are quoted because they come straight from the archive.
  for (const archive::DroppedEntry& d : dropped) {
    if (d.link) {
      r.warnings.push_back(base::Quote(d.name) + ": symbolic link left out of the package");
    } else {
      r.issues.push_back(base::Quote(d.name) + ": path leaves the package folder (left out)");
      r.blocked = true;
    }
  }
  struct stat st {};
  const std::string root_name = root.lexically_normal().filename().string();
  const bool dot_root = root_name.starts_with('.') && root_name != "." && root_name != "..";
  // With a NUL inside, the system would see a shorter path, and each path below it the same.
  const bool nul = root.native().find('\0') != std::string::npos;
  if (!dot_root && !nul && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(root, "", r);
  // A blocked summary counts issues alone: two issues and one warning give "BLOCKED: 2 security
  // issue(s) found", while the warning stays in `warnings`.
  if (r.blocked) {
    r.summary = fmt::format("BLOCKED: {} security issue(s) found", r.issues.size());
  } else if (!r.warnings.empty()) {
    r.summary = fmt::format("PASSED with {} warning(s)", r.warnings.size());
  } else {
    r.summary = "PASSED: no security issues found";
  }
  log::Info()
      .Bool("blocked", r.blocked)
      .Int("issues", static_cast<int64_t>(r.issues.size()))
      .Int("warnings", static_cast<int64_t>(r.warnings.size()))
      .Msg("security scan complete");
  return r;
}

}  // namespace kelvanto::skills
