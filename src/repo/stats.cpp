/*
 * Classifies paths by name and extension, and sums up a repository in one walk of its tree. The
 * helpers each settle one question about a path from its text alone, without touching the disk.
 * collectRepoStats puts these questions to each file it counts and gathers the answers in local
 * maps and sets, so calls share nothing that changes. The git state is read after the walk, so a
 * failed walk returns before that git status is asked for.
 */
#include "repo/stats.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "repo/paths.h"
#include "repo/tools_git.h"
#include "repo/walk.h"

namespace kelvanto::repo {

namespace {

// The last component is cut out first, so a dot in a folder name is never taken for an extension:
// "v1.2/LICENSE" gives "". The result keeps its dot, as the tables it is compared with do, and a
// leading dot counts, so ".env" is all extension.
std::string LowerExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // std::tolower is undefined for negative values, which the bytes of a non-ASCII name are where
  // char is signed; hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

const char* PackageManager(std::string_view name) {
  if (name == "go.mod") return "go modules";
  if (name == "package.json" || name == "package-lock.json") return "npm";
  if (name == "yarn.lock") return "yarn";
  if (name == "pnpm-lock.yaml") return "pnpm";
  if (name == "Cargo.toml") return "cargo";
  if (name == "pyproject.toml" || name == "requirements.txt") return "python";
  return nullptr;
}

bool BuildFile(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "go.mod",         "Makefile",         "makefile",       "yarn.lock",      "Cargo.toml",
      "package.json",   "tsconfig.json",    "vite.config.js", "vite.config.ts", "pnpm-lock.yaml",
      "pyproject.toml", "requirements.txt", "package-lock.json", "webpack.config.js"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The names match in any folder, but package.json only at the top: "web/main.ts" counts,
// "web/package.json" does not.
bool EntryPoint(std::string_view name, std::string_view rel) {
  return name == "main.go" || name == "main.ts" || name == "main.tsx" || name == "main.js" || name == "App.vue" ||
         rel == "package.json";
}

}  // namespace

std::string languageForPath(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kLang = {
      {".go", "Go"},         {".js", "JavaScript"}, {".jsx", "JavaScript"}, {".mjs", "JavaScript"},
      {".cjs", "JavaScript"}, {".ts", "TypeScript"}, {".tsx", "TypeScript"}, {".vue", "Vue"},
      {".py", "Python"},     {".rs", "Rust"},       {".java", "Java"},        {".md", "Markdown"},
      {".mdx", "Markdown"},  {".json", "JSON"},     {".yml", "YAML"},         {".yaml", "YAML"},
      {".sql", "SQL"},       {".html", "HTML"},     {".css", "CSS"},          {".scss", "CSS"},
      {".sass", "CSS"},      {".less", "CSS"}};
  auto it = kLang.find(LowerExt(path));
  return it == kLang.end() ? "Other" : it->second;
}

// Only the file name is lower-cased; the folder test keeps its case and needs a slash on both
// sides, so a "__tests__" folder that begins the path does not match.
bool repoTestFile(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.ends_with("_test.go") || name.find(".test.") != std::string::npos ||
         name.find(".spec.") != std::string::npos || p.find("/__tests__/") != std::string::npos;
}

bool repoSourceFile(std::string_view path) {
  static constexpr std::string_view kExt[] = {".go", ".js", ".ts", ".tsx", ".jsx", ".mjs", ".cjs", ".vue"};
  std::string ext = LowerExt(path);
  return std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt);
}

Result<base::Json> collectRepoStats(const Context& ctx, std::string_view root) {
  struct Lang {
    int64_t files = 0, bytes = 0;
  };
  std::map<std::string, Lang> langs;
  std::set<std::string> managers, build, entries;
  std::vector<std::string> tests;
  size_t counted = 0;
  bool truncated = false;
  const std::string root_s = CleanSlashPath(std::string(root));
  Status walked = Walk(root_s, root_s, [&](const WalkEntry& e) {
    // Tested before the folder's name, so the starting entry is entered even if that name is an
    // ignored one.
    if (e.start) return WalkAction::kContinue;
    if (e.dir) return IsIgnoredDirName(e.name) ? WalkAction::kSkipDir : WalkAction::kContinue;
    // Exactly kMaxStatsFiles files leave "truncated" false; the next one sets it. Folders are
    // still entered after that, but their files add nothing.
    if (counted >= kMaxStatsFiles) {
      truncated = true;
      return WalkAction::kContinue;
    }
    ++counted;
    Lang& l = langs[languageForPath(e.rel)];
    ++l.files;
    l.bytes += e.st.st_size;
    if (BuildFile(e.name)) build.insert(e.rel);
    if (const char* m = PackageManager(e.name)) managers.insert(m);
    if (EntryPoint(e.name, e.rel)) entries.insert(e.rel);
    // The list keeps walk order, and reaching its limit does not set "truncated".
    if (tests.size() < kMaxStatsTestFiles && repoTestFile(e.rel)) tests.push_back(e.rel);
    return WalkAction::kContinue;
  });
  if (!walked) return std::unexpected(walked.error());
  std::vector<std::pair<std::string, Lang>> rows(langs.begin(), langs.end());
  // The rows come from the map in name order, and a stable sort keeps that order between languages
  // of equal size, so the output is repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
  base::Json languages = base::Json::array();
  for (const auto& [name, l] : rows) languages.push_back({{"language", name}, {"files", l.files}, {"bytes", l.bytes}});
  // A folder outside a work tree is no error here: it gives an empty branch and "dirty" false. A
  // status that git fails ends the whole call.
  base::Json git = KV_TRY(repoStatus(ctx, root));
  base::Json out = {{"root", std::string(root)},
                    {"branch", git["branch"]},
                    {"dirty", git["dirty"]},
                    {"languages", std::move(languages)},
                    {"packageManagers", managers},
                    {"buildFiles", build},
                    {"testFiles", tests},
                    {"entrypoints", entries},
                    {"git", git},
                    {"truncated", truncated}};
  return out;
}

}  // namespace kelvanto::repo
