#pragma once
// git-lfs as the tools' commands start it (its filters, a hook of the user's): what it reads
// and which server it is given. git-lfs reads the settings from `git config -l`, each line split
// at its first "=", and the folder's .lfsconfig; which server it sends the user's credential to
// is decided on the command line of every call (PinLfsServer), so no setting of the folder
// chooses one. The repository check (git.cpp) runs the git commands these need.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "repo/git.h"

namespace kelvanto::repo {

// Runs git commands, each a whole argv after "git", at once; results in order.
using LfsGitRunner = std::function<std::vector<Result<GitResult>>(std::vector<std::vector<std::string>> argvs,
                                                                 std::vector<std::string> extra_env)>;

// The git commands (after git's own options, run in `top`) that read the folder's .lfsconfig,
// as ReadLfsConfig runs them for that top of the work tree.
std::vector<std::vector<std::string>> LfsConfigReads(const std::string& top);

// git-lfs's .lfsconfig: the work tree's file, else the index's, else HEAD's
// (git-lfs-config(5)); none when there is none or git cannot read it. `run` runs git in the
// top of the work tree; `read` gets what a later change to it would show in.
std::vector<ConfigEntry> ReadLfsConfig(const std::string& top, const std::string& git_dir, const LfsGitRunner& run,
                                       std::vector<std::string>& read);

// An LFS server as git-lfs reports it: its address, and the ssh address it authenticates
// through ("" for none).
struct LfsServer {
  std::string url, ssh;
  std::string Said() const;
};

// The server git-lfs derives from the origin's address `origin_url`, with the user's settings
// (`config`, of which only the user's scopes count), asked of git-lfs itself in an empty folder
// and remembered for those. nullopt when git-lfs does not answer. `run` runs git anywhere.
Result<std::optional<LfsServer>> OriginLfsServer(const LfsGitRunner& run, const std::string& origin_url,
                                                 const std::vector<ConfigEntry>& config);

// Whether git-lfs is there to answer: `git lfs` is a command the installed git finds.
bool LfsInstalled(const LfsGitRunner& run);

// Whether `value`, set as one of git-lfs's server keys, names the origin's own server: the same
// address after RFC 3986's equivalences (case of scheme and host, default ports, percent-encoding,
// dot segments), a user name in it aside; the origin's https server, or for an ssh origin its
// ssh address.
bool SameLfsServer(std::string_view value, const LfsServer& origin, std::string_view origin_url);

// The server the tools' commands give git-lfs as lfs.url, which outranks every remote's and
// the folder's .lfsconfig for fetch and push: the user's own lfs.url; else none (empty) without
// an origin; else the origin's own, its ssh address for an ssh origin (git-lfs authenticates
// through ssh for it as for a remote) and otherwise the server git-lfs derives from it.
std::string PinnedLfsServer(const std::vector<ConfigEntry>& config, const std::string& origin_url,
                            const std::optional<LfsServer>& origin);

}  // namespace kelvanto::repo
