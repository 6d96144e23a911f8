// repo_pr: the working tree's changes as a branch and a commit, pushed and offered as a pull
// request only when asked.
//
// Results (all success values; only the repository check is an error), keys in order:
//   "failed" (switch, create, add, status)  status, steps, branch, startBranch
//   "failed" (commit, its check or push)    status, steps, branch, startBranch, git
// ("git" is the status after the run, or {"error"} when git could not give it). One run at a
// time per repository; a push sends the commit the run made by its name.
//   "no_changes"                            status, branch, startBranch, steps, git
//   "pushed_no_gh", "push_ok_pr_failed"     status, branch, steps, git
//   "committed", "pushed", "pr_created"     status, branch, startBranch, prURL, steps, git
// and last, on any of them but "no_changes", "replacedSettings": the repository's own keys
// whose values git did not get (its signing, ssh command, hooks path), when there are any.
// A push git ran is followed by a step "check_push" that asks the origin where the branch is.
// "pushed" needs both: git's success (its pre-push hook uploaded the git-lfs files the push
// carried) and the origin holding the commit. A push git did not see succeed is "failed"
// whatever the origin holds (a gateway may lose the origin's answer after the origin took the
// branch: the check says so, but what else the push carried is not known to have arrived).
//
// The switch, the staging, the commit and the push run the user's hooks (a linter, a test
// run, a dependency install, git-lfs's uploads): they take the user's time, as in a terminal,
// ended only by the turn's stop; while one of the user's hooks may run, the code task's phase
// says the tool waits on it. The reads and the settings written keep git's bound.
//
// git runs through repo::Run, so it runs only on a plain repository, the repository's own
// hooks (pre-commit, pre-push) do not run on the agent's commit and push while the user's own
// hooks path does; gh gets the same guards.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "executil/executil.h"
#include "repo/git.h"
#include "repo/tools_git.h"
#include "tools/code_task_port.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/frame.h"
#include "tools/repo/pr_support.h"
#include "tools/system/shell_command.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;

namespace {

constexpr std::string_view kDefaultCommitMessage = "Code Agent changes";
constexpr std::chrono::seconds kGhTimeout{60};

struct Step {
  std::string name, command, output, error;
};

Json StepsJson(const std::vector<Step>& steps) {
  Json out = Json::array();
  for (const Step& s : steps) {
    out.push_back({{"name", s.name}, {"command", s.command}, {"output", s.output}, {"error", s.error}});
  }
  return out;
}

std::string gitOutputOrEmpty(const Context& ctx, const std::string& root, const std::vector<std::string>& args) {
  auto out = kr::runGit(ctx, root, args);
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}

// The program's combined output, and "<program> <args>: <cause>: <output>" when it failed.
struct CommandRun {
  std::string output;
  Status status;
};
CommandRun runCommandOutput(const Context& ctx, const std::string& dir, const std::string& program,
                            const std::vector<std::string>& args, std::vector<std::string> env) {
  CommandRun out;
  const Context bounded = ctx.WithTimeout(kGhTimeout);
  executil::Cmd cmd = executil::Command(program, args);
  system::configureSystemCommandCancel(cmd);
  cmd.SetDir(dir).SetEnv(std::move(env));
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::ToStdout());
  Status run = system::runSystemCommand(bounded, cmd);
  out.output = cmd.CapturedStdout();
  if (!run) {
    out.status = Err("{} {}: {}: {}", program, base::Join(args, " "), run.error().text(), base::TrimSpace(out.output));
  }
  return out;
}

// repo_pr switches, stages, commits and pushes on one repository's HEAD and index: two runs
// at once would stage each other's changes and commit on each other's branch. One at a time
// per repository (its common git folder: linked worktrees share their branches), waiting
// within the caller's context.
std::shared_ptr<std::mutex> RepositoryLock(const std::string& common_dir) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::weak_ptr<std::mutex>>();
  std::lock_guard lock(mu);
  std::erase_if(*locks, [](const auto& kv) { return kv.second.expired(); });
  std::weak_ptr<std::mutex>& slot = (*locks)[common_dir];
  std::shared_ptr<std::mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// Polled rather than a timed wait: the wait ends as soon as the caller's context does.
Status LockRepository(const Context& ctx, std::mutex& m) {
  while (!m.try_lock()) {
    if (ctx.Done()) return Wrap(ctx.Err().error(), "repo_pr: waiting for another repo_pr on this repository");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Ok();
}

// The status as the model gets it beside a result; git's failure is said, never a clean tree.
Json StatusOrError(const Context& ctx, const std::string& root) {
  auto status = kr::repoStatus(ctx, root);
  return status ? std::move(*status) : Json{{"error", status.error().text()}};
}

// Modified submodule pointers, from `git diff-files --raw -z` (the submodule's HEAD read,
// nothing run in it): `git add` leaves them out, since it would look inside each submodule.
std::vector<std::string> ChangedGitlinks(std::string_view raw_z) {
  std::vector<std::string> out;
  const std::vector<std::string> records = base::Split(raw_z, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < records.size(); i += 2) {
    // ":<old mode> <new mode> <old> <new> <status>", then the path.
    const std::vector<std::string> fields = base::Split(records[i], " ");
    if (fields.size() == 5 && fields[0] == ":160000" && fields[1] == "160000" && fields[4] == "M") {
      out.push_back(records[i + 1]);
    }
  }
  return out;
}

// How a step's git command ended: its success, a refusal before git ran (nothing was sent),
// no answer (its time-out or the context ended it) or git's failure.
enum class StepEnd { kDone, kNotRun, kNoAnswer, kGitFailed };

// The phase the code task shows while the user's hooks may run, and the one it shows after:
// the tool is changing the repository.
constexpr std::string_view kWaitingOnHookPhase = "waiting_on_hook";
constexpr std::string_view kEditingPhase = "editing";

// The hooks git runs for the commands of this tool that run any (the switch to the branch,
// staging, the commit, the push); the others (a setting written, the reads) run none.
const std::set<std::string, std::less<>>* HooksOf(std::string_view command) {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> hooks = {
      {"switch", {"post-checkout", "reference-transaction"}},
      {"add", {"post-index-change"}},
      {"update-index", {"post-index-change"}},
      {"commit",
       {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "reference-transaction", "post-index-change"}},
      {"push", {"pre-push", "reference-transaction"}},
  };
  const auto it = hooks.find(command);
  return it == hooks.end() ? nullptr : &it->second;
}

// Whether the user's hooks path holds one of `names`.
bool HasUsersHook(const kr::RepoCheck& check, const std::set<std::string, std::less<>>& names) {
  return std::any_of(check.hooks.begin(), check.hooks.end(),
                     [&](const kr::StartedProgram& h) { return names.count(h.hook) > 0; });
}

// Whether a push git ran landed, asked of the origin, which says whether it holds the commit
// pushed; recorded as the step "check_push" either way. git's success is checked too: the
// origin's word is what "pushed" promises. git's failure is no proof either way: a gateway
// that answers 504 or closes the connection once the origin has taken the branch makes git
// fail as one that closes before. The origin says what it held when asked, which is no final
// word: a receiving hook still deciding has taken nothing yet.
bool PushLanded(const Context& ctx, const std::string& root, const std::string& branch, const std::string& made,
                StepEnd end, std::vector<Step>& steps) {
  if (end == StepEnd::kNotRun || ctx.Done()) return false;
  kr::GitOptions opts;
  opts.timeout = kr::kRepoGitTimeout;
  Step check{"check_push", "git ls-remote origin refs/heads/" + branch, "", ""};
  auto tips = kr::RemoteBranchTips(ctx, root, "origin", branch, opts);
  if (!tips) {
    check.error = "whether the push landed is not known: " + tips.error().text();
    steps.push_back(std::move(check));
    return false;
  }
  // A branch that moved on since (a bot of the origin's put a commit on top) holds the push
  // when the commit pushed is in its history, as the origin's own history says.
  const bool moved_on = std::any_of(tips->begin(), tips->end(), [&](const std::string& t) { return !t.empty() && t != made; });
  std::optional<std::vector<bool>> holds;
  std::string holds_unknown;
  if (moved_on) {
    auto asked = kr::RemoteBranchHolds(ctx, root, "origin", branch, made, 100, opts);
    if (asked && asked->size() == tips->size()) {
      holds = std::move(*asked);
    } else {
      holds_unknown = asked ? "the origin's addresses changed while it was asked" : asked.error().text();
    }
  }
  bool landed = !tips->empty();
  std::vector<std::string> wrong, built_on;
  for (size_t i = 0; i < tips->size(); ++i) {
    const std::string& tip = (*tips)[i];
    const bool held = holds && tip != made && !tip.empty() && (*holds)[i];
    landed = landed && (tip == made || held);
    if (held) {
      built_on.push_back(fmt::format("origin's branch {} is {}, which has {} in its history", branch, tip, made));
    } else if (tip != made) {
      wrong.push_back(tip.empty() ? "origin has no branch " + branch
                                  : fmt::format("origin's branch {} is {}, not {}{}", branch, tip, made,
                                                holds_unknown.empty() ? std::string()
                                                                      : " (whether it holds it is not known: " +
                                                                            holds_unknown + ")"));
    }
  }
  const bool timed_out = end == StepEnd::kNoAnswer;
  if (landed) {
    const std::string where = built_on.empty()
                                  ? fmt::format("origin's branch {} is {}, the commit pushed", branch, made)
                                  : base::Join(built_on, "; ");
    check.output = end == StepEnd::kDone
                       ? fmt::format("{}: the push landed", where)
                       : fmt::format("{}: the branch landed, {}; not counted as pushed, since git did not see the "
                                     "push through (the files git-lfs uploads for it may be missing)",
                                     where,
                                     timed_out ? "though git ended before the origin finished"
                                               : "though git reported a failure");
  } else if (timed_out) {
    check.output = "the push was not yet at the origin when asked: " + base::Join(wrong, "; ") +
                   "; git ended before the origin answered, so it may still land";
  } else {
    check.output = "the push was not at the origin when asked: " + base::Join(wrong, "; ");
  }
  steps.push_back(std::move(check));
  return landed;
}

std::string DefaultBranchName() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(kDefaultBranchPrefix) + buf;
}

}  // namespace

std::string RepoPRTool::Description() const {
  return "Code Agent only. Prepare a local pull-request branch/commit summary, optionally pushing with gh when "
         "explicitly requested.";
}
Json RepoPRTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"branch", {{"type", "string"}, {"description", "Branch name to create or reuse"}}},
                {"title", {{"type", "string"}, {"description", "PR title or commit title"}}},
                {"body", {{"type", "string"}, {"description", "PR body"}}},
                {"commitMessage", {{"type", "string"}, {"description", "Commit message"}}},
                {"push", {{"type", "boolean"}, {"default", false}}},
                {"createPR", {{"type", "boolean"}, {"default", false}}},
                {"draft", {{"type", "boolean"}, {"default", true}}}}}};
}

Result<Json> RepoPRTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  auto inside = kr::runGit(ctx, root, {"rev-parse", "--is-inside-work-tree"});
  // Inside a ".git" folder git answers "false" with success: no work tree either.
  if (!inside && is(inside.error(), ErrorKind::kInvalid)) {
    // The runner refused the repository (a setting it cannot neutralise): a repository all the
    // same, refused, and which setting made it so.
    std::string why(base::TrimSpace(inside.error().text()));
    if (why.ends_with(':')) why.pop_back();
    return Err("repo_pr: the folder's git repository is refused: {}", why);
  }
  // git's own reason and advice (a folder another user owns is refused, not absent).
  if (!inside) return Err("repo_pr requires a git repository: {}", inside.error().text());
  if (base::TrimSpace(*inside) != "true") return Err("repo_pr requires a git repository");
  const auto check = kr::CheckRepository(ctx, root);
  if (!check && is(check.error(), ErrorKind::kInvalid)) {
    return Err("repo_pr: the folder's git repository is refused: {}", check.error().text());
  }
  if (!check) return Err("repo_pr requires a git repository: {}", check.error().text());
  // The switch, the commit and the push run the user's hooks: refused before any of them.
  if (Status hooks = kr::HooksMayRun(*check); !hooks) {
    return Err("repo_pr: the folder's git repository is refused: {}", hooks.error().text());
  }
  const std::shared_ptr<std::mutex> repo_lock = RepositoryLock(check->common_dir);
  KV_TRY(LockRepository(ctx, *repo_lock));
  std::lock_guard held_repo(*repo_lock, std::adopt_lock);

  std::string branch = sanitizeBranchName(StringArg(args, "branch"));
  if (branch.empty()) branch = DefaultBranchName();
  std::string message = StringArg(args, "commitMessage");
  if (base::TrimSpace(message).empty()) message = base::TrimmedString(StringArg(args, "title"));
  if (message.empty()) message = kDefaultCommitMessage;
  const std::string body = StringArg(args, "body");
  const bool push = BoolArg(args, "push");
  const bool create_pr = BoolArg(args, "createPR");
  const Json* draft_arg = args.is_object() ? base::ExactMember(args, "draft") : nullptr;
  const bool draft = !(draft_arg && draft_arg->is_boolean() && !draft_arg->get<bool>());

  const std::string start = gitOutputOrEmpty(ctx, root, {"branch", "--show-current"});
  std::vector<Step> steps;
  // A step, its error worded as runGit words it. A command that runs hooks takes the user's
  // time for them (only `in` ends it), and the page is told while one of the user's may run;
  // the others keep git's bound. The end tells whether git ran: a push refused before git ran
  // sent nothing, and one git ran may have landed whatever git said.
  auto step = [&](std::string name, const std::vector<std::string>& git_args, const Context& in) {
    const auto* hook_names = HooksOf(git_args.front());
    kr::GitOptions opts;
    opts.timeout = kr::kRepoGitTimeout;
    opts.wait_for_hooks = hook_names != nullptr;
    opts.combine_output = true;
    opts.allow_push = git_args.front() == "push";
    const bool users_hook = hook_names && HasUsersHook(*check, *hook_names);
    if (users_hook) tools::recordCodePhase(ctx, kWaitingOnHookPhase, "");
    auto r = kr::Run(in, root, git_args, opts);
    if (users_hook) tools::recordCodePhase(ctx, kEditingPhase, "");
    const std::string shown = base::Join(git_args, " ");
    Step s{std::move(name), "git " + shown, "", ""};
    StepEnd end = StepEnd::kDone;
    if (!r) {
      s.error = fmt::format("git {}: {}: ", shown, r.error().text());
      const ErrorKind kind = r.error().kind();
      end = kind == ErrorKind::kDeadline || kind == ErrorKind::kCanceled ? StepEnd::kNoAnswer : StepEnd::kNotRun;
    } else if (r->exit_code != 0) {
      s.error = fmt::format("git {}: exit status {}: {}", shown, r->exit_code, r->Said());
      end = StepEnd::kGitFailed;
    } else {
      s.output = base::TrimSpace(r->out);
    }
    steps.push_back(std::move(s));
    return end;
  };
  auto git_step = [&](std::string name, const std::vector<std::string>& git_args) {
    return step(std::move(name), git_args, ctx) == StepEnd::kDone;
  };
  // The repository's own settings that git did not get (its signing, its ssh command, its
  // hooks): the model is told, so that it does not report them as in force.
  const std::vector<std::string> replaced = check->guard.replaced;
  auto with_replaced = [&](Json out) {
    if (!replaced.empty()) out["replacedSettings"] = replaced;
    return out;
  };
  auto failed = [&](bool with_git) {
    Json out{{"status", "failed"}, {"steps", StepsJson(steps)}, {"branch", branch}, {"startBranch", start}};
    if (with_git) out["git"] = StatusOrError(ctx, root);
    return with_replaced(std::move(out));
  };

  // Only a branch counts: a tag (or any other ref) of the same name is not one to switch to.
  if (!gitOutputOrEmpty(ctx, root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).empty()) {
    if (branch != start && !git_step("switch_branch", {"switch", branch})) return failed(false);
  } else if (!git_step("create_branch", {"switch", "-c", branch})) {
    return failed(false);
  }

  // Untracked secrets stay out of the commit (and so off the remote); tracked files keep
  // git's behaviour.
  auto untracked = kr::runGit(ctx, root, {"ls-files", "-z", "--others", "--exclude-standard", "--full-name", ":/"});
  const std::vector<std::string> held = untracked ? SensitiveUntracked(*untracked) : std::vector<std::string>{};
  if (!git_step("add", AddArgs(held))) return failed(false);
  if (!held.empty()) {
    if (!steps.back().output.empty()) steps.back().output += "\n";
    steps.back().output += HeldBackNote(held);
  }

  // A changed submodule pointer is staged from the submodule's HEAD alone.
  if (auto raw = kr::runGit(ctx, root, {"diff-files", "--raw", "-z"}); !raw) {
    steps.push_back({"add_submodules", "git diff-files --raw -z", "", raw.error().text()});
    return failed(false);
  } else if (const std::vector<std::string> links = ChangedGitlinks(*raw); !links.empty()) {
    // diff-files names them from the top, update-index from where it runs: absolute names
    // suit both.
    std::vector<std::string> update = {"update-index", "--"};
    for (const std::string& l : links) update.push_back(check->top + "/" + l);
    if (!git_step("add_submodules", update)) return failed(false);
  }

  auto got_status = kr::repoStatus(ctx, root);
  if (!got_status) {
    steps.push_back({"status", "git " + base::Join(kr::StatusArgs(), " "), "", got_status.error().text()});
    return failed(false);
  }
  Json status = std::move(*got_status);
  bool dirty = status["dirty"].get<bool>();
  // What is left dirty may be only the secrets held back: nothing is staged then.
  if (dirty && !held.empty()) {
    auto staged = kr::runGit(ctx, root, {"diff", "--cached", "--name-only"});
    dirty = !staged || !base::TrimSpace(*staged).empty();
  }
  if (!dirty) {
    return Json{{"status", "no_changes"},
                {"branch", branch},
                {"startBranch", start},
                {"steps", StepsJson(steps)},
                {"git", std::move(status)}};
  }
  if (!git_step("commit", {"commit", "-m", message})) return failed(true);
  // The commit just made, which must be what the branch names now; the push sends that commit,
  // whatever the branch becomes meanwhile.
  const std::string made = gitOutputOrEmpty(ctx, root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  const std::string tip =
      gitOutputOrEmpty(ctx, root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch + "^{commit}"});
  if (made.empty() || made != tip) {
    steps.push_back({"verify_commit", "git rev-parse HEAD refs/heads/" + branch, "",
                     fmt::format("the commit {} is not the tip of branch {} ({}): HEAD moved while repo_pr ran",
                                 made.empty() ? "(none)" : made, base::Quote(branch), tip.empty() ? "none" : tip)});
    return failed(true);
  }
  const bool pushing = push || create_pr;
  // The refspec in full: the remote's configured push refspec does not get to decide.
  const std::string refspec = made + ":refs/heads/" + branch;
  if (pushing) {
    const Context push_ctx = push_context_ ? push_context_(ctx) : ctx;
    const StepEnd end = step("push", {"push", "origin", refspec}, push_ctx);
    if (!PushLanded(ctx, root, branch, made, end, steps) || end != StepEnd::kDone) return failed(true);
    // A commit pushed by its name sets no upstream: the branch follows what it was pushed to.
    // A clone that fetches one branch only (single-branch, shallow) keeps no remote-tracking
    // branch for it: the two settings are written as `git push -u` writes them.
    if (!gitOutputOrEmpty(ctx, root, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch}).empty()) {
      git_step("set_upstream", {"branch", "--set-upstream-to=origin/" + branch, branch});
    } else if (git_step("set_upstream", {"config", "branch." + branch + ".remote", "origin"})) {
      git_step("set_upstream", {"config", "branch." + branch + ".merge", "refs/heads/" + branch});
    }
  }

  std::string pr_url;
  if (create_pr) {
    auto gh = executil::LookPath("gh");
    if (!gh) {
      return with_replaced(Json{{"status", "pushed_no_gh"},
                                {"branch", branch},
                                {"steps", StepsJson(steps)},
                                {"git", StatusOrError(ctx, root)}});
    }
    // The branch is pushed already: "--head" keeps gh from pushing on its own, and the git
    // that gh runs gets the same guards against the repository's configured programs.
    std::vector<std::string> gh_args = {"pr", "create", "--title", message, "--body", body, "--head", branch};
    if (draft) gh_args.push_back("--draft");
    auto env = kr::GuardedEnv(ctx, root, system::systemCommandEnviron());
    CommandRun run = env ? runCommandOutput(ctx, root, "gh", gh_args, std::move(*env))
                         : CommandRun{"", Err("gh {}: {}", base::Join(gh_args, " "), env.error().text())};
    steps.push_back({"create_pr", "gh " + base::Join(gh_args, " "), base::TrimmedString(run.output),
                     run.status ? "" : run.status.error().text()});
    if (!run.status) {
      return with_replaced(Json{{"status", "push_ok_pr_failed"},
                                {"branch", branch},
                                {"steps", StepsJson(steps)},
                                {"git", StatusOrError(ctx, root)}});
    }
    pr_url = base::TrimSpace(run.output);
  }
  const char* final_status = create_pr && !pr_url.empty() ? "pr_created" : pushing ? "pushed" : "committed";
  return with_replaced(Json{{"status", final_status},
                            {"branch", branch},
                            {"startBranch", start},
                            {"prURL", pr_url},
                            {"steps", StepsJson(steps)},
                            {"git", StatusOrError(ctx, root)}});
}

}  // namespace kelvanto::tools::repo
