/*
 * Looks up Node.js, npm, npx and git on PATH, runs each one found with "--version" and gathers the
 * outcomes into a result that converts to JSON. Each run has its own time limit, derived from the
 * caller's context. A missing or failing program becomes an entry in the result, not an error.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "executil/executil.h"
#include "shellenv/shellenv.h"

namespace kelvanto::shellenv {
namespace {

using namespace std::chrono_literals;

// A version query that hangs (a shim waiting on the network, say) must not hold up the
// environment page for long.
constexpr auto kVersionTimeout = 10s;

std::string InstallHint(std::string_view site) {
  return fmt::format("安装方式: 访问 {} 下载安装包", site);
}

CheckItem checkCommand(const Context& parent, std::string name, const std::string& command, std::string hint) {
  CheckItem item;
  item.name = std::move(name);
  Result<std::string> found = executil::LookPath(command);
  if (!found) {
    item.hint = fmt::format("未找到 {}。{}", command, hint);
    return item;
  }
  item.path = *found;
  item.hint = std::move(hint);
  Context ctx = parent.WithTimeout(kVersionTimeout);
  // Runs the path just found, not the bare name, so that the version belongs to the file reported
  // in `path`.
  executil::Cmd cmd = executil::CommandContext(ctx, *found, {"--version"});
  // A daemon started by the program could keep the output pipe open past its exit.
  cmd.SetWaitDelay(2s);
  Result<std::string> out = cmd.Output();
  // A non-zero exit lands here too; path and hint stay filled, so the page can still show where
  // the program lies.
  if (!out) {
    item.version = "(installed but version check failed)";
    return item;
  }
  item.ok = true;
  item.version = std::string(base::TrimSpace(*out));
  return item;
}

}  // namespace

CheckResult Check() { return Check(Context::Background()); }

CheckResult Check(const Context& ctx) {
  // Must come before the lookups, which use the PATH it extends.
  Init();
  CheckResult result;
  result.items.push_back(checkCommand(ctx, "Node.js", "node", InstallHint(kNodeDownloadSite)));
  result.items.push_back(checkCommand(ctx, "npm", "npm", "随 Node.js 一起安装"));
  result.items.push_back(checkCommand(ctx, "npx", "npx", "随 npm 一起安装，升级 npm: npm install -g npm@latest"));
  result.items.push_back(checkCommand(ctx, "git", "git", InstallHint(kGitDownloadSite)));
  result.pass = true;
  for (const CheckItem& item : result.items) {
    // checkCommand leaves `required` false, so a missing node alone does not clear `pass`.
    if (item.required && !item.ok) result.pass = false;
  }
  return result;
}

void to_json(nlohmann::ordered_json& j, const CheckItem& item) {
  j = nlohmann::ordered_json{{"name", item.name},       {"ok", item.ok},     {"required", item.required},
                             {"version", item.version}, {"path", item.path}, {"hint", item.hint}};
}

void to_json(nlohmann::ordered_json& j, const CheckResult& result) {
  j = nlohmann::ordered_json::object();
  j["pass"] = result.pass;
  // Set before the loop so that an empty list is written as [] and not null.
  j["items"] = nlohmann::ordered_json::array();
  for (const CheckItem& item : result.items) j["items"].push_back(item);
}

}  // namespace kelvanto::shellenv
