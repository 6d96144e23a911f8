/*
 * Turns a request's text and a list of changed paths into labels by looking for fixed substrings.
 * The request decides the intent and, together with the number of paths, the complexity; the paths
 * alone decide the risk. Verification follows the paths and becomes "none" only for an analysis
 * without any. The tool at the end feeds its arguments through these rules and adds the repository
 * root.
 */
#include "tools/repo/classify.h"

#include "base/json.h"
#include "base/text.h"
#include "tools/repo/frame.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {

namespace {

const std::vector<std::string_view> kExecution = {"实施", "修改", "修复", "添加", "删除",     "创建",      "替换",
                                                  "调整", "改成", "do it", "implement", "fix", "change"};
// One of these outweighs every word of kExecution: "先分析一下再修复" holds "修复" but stays an analysis.
const std::vector<std::string_view> kAnalysisOnly = {"不要生成代码", "不要写代码", "只分析", "只讨论", "先分析", "先列计划"};
const std::vector<std::string_view> kLarge = {"重构",     "架构",         "全局",     "批量",
                                              "迁移",     "refactor",     "architecture", "migration"};
const std::vector<std::string_view> kMedium = {"状态", "接口", "交互", "工具", "agent", "loop", "api"};
// Looked for in the whole path, folders included, so "src/tokens/a.css" is critical through
// "token".
const std::vector<std::string_view> kSensitive = {"auth",  "permission", "secret", "token", "delete",
                                                  "process", "model",    "provider", "agent", "loop"};

// The folders are cut off first, so a dot in one cannot count: "v1.2/makefile" gives "" and
// "a/app.test.ts" gives ".ts".
std::string Ext(std::string_view lower_path) {
  size_t slash = lower_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? lower_path : lower_path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

}  // namespace

// Only the words are lower-cased here, so the caller must pass text that already is. A match may
// sit inside a longer word.
bool containsAnyLocal(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (text.find(base::ToLower(w)) != std::string_view::npos) return true;
  }
  return false;
}

base::Json classifyCodeTask(std::string_view request, const std::optional<std::vector<std::string>>& files) {
  const std::string text = base::ToLower(base::TrimSpace(request));
  const bool execute = containsAnyLocal(text, kExecution) && !containsAnyLocal(text, kAnalysisOnly);
  const size_t n = files ? files->size() : 0;
  std::string complexity = "low";
  // Tested from the highest level down: four paths are enough without a word, while a single path
  // needs one to leave "low".
  if (n >= 4 || containsAnyLocal(text, kLarge)) {
    complexity = "high";
  } else if (n >= 2) {
    complexity = "medium";
  } else if (containsAnyLocal(text, kMedium)) {
    complexity = "medium";
  }
  std::string risk = "low";
  std::string verification = "diff_only";
  if (files) {
    for (const std::string& f : *files) {
      const std::string lower = base::ToLower(f);
      if (containsAnyLocal(lower, kSensitive)) {
        risk = "critical";
        verification = "strict_required";
        // A later ".go" path would set verification back to "required", so the first sensitive
        // path ends the loop.
        break;
      }
      const std::string ext = Ext(lower);
      if (ext == ".go" || ext == ".ts" || ext == ".tsx" || ext == ".js" || ext == ".jsx") {
        verification = "required";
        if (risk == "low") risk = "medium";
      } else if (ext == ".vue" || ext == ".css" || ext == ".html") {
        // Raises only the starting value, so "main.go" followed by "style.css" keeps "required".
        if (verification == "diff_only") verification = "recommended";
      }
    }
  }
  // A missing list and an empty one count alike here; only "changedFiles" below tells them apart.
  if (!execute && n == 0) verification = "none";
  return base::Json{{"intent", execute ? "execute" : "analysis"},
                    {"complexity", complexity},
                    {"risk", risk},
                    {"verificationRequirement", verification},
                    {"requiresRepoExecution", execute},
                    {"changedFiles", files ? base::Json(*files) : base::Json(nullptr)}};
}

std::string RepoTaskClassifyTool::Description() const {
  return "Code Agent only. Classify a user request into execution intent, complexity, risk, and verification "
         "requirement using deterministic rules.";
}
Json RepoTaskClassifyTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"request", {{"type", "string"}}},
                {"changedFiles", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
              {"required", Json::array({"request"})}};
}
Result<Json> RepoTaskClassifyTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  Json out = classifyCodeTask(StringArg(args, "request"), stringSliceParam(args, "changedFiles"));
  out["root"] = root;
  return out;
}

}  // namespace kelvanto::tools::repo
