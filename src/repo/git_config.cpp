// What Run makes of a repository's own configuration (its local and worktree files and what
// they include). Whoever wrote those files is not the user: a cloned project, a downloaded
// archive, a folder a model prepared. What the user set in their global or system files, or
// on a command line, is theirs and stays in force.
//
// Every variable git documents (`git help --config` of the installed git) is sorted below into
// one of three kinds, by what git does with it:
//   inert     display, bookkeeping, names, paths git reads only as data, sizes: kept;
//   replaced  names a program, an editor, a key or an ssh command: git gets the user's own
//             value, or git's default, on every command;
//   refused   transports, proxies, helpers, drivers, hooks and other repositories' data: the
//             repository is not plain and every command is refused, naming the key and why.
// One row stands apart: `alias.*` names commands the tools never start, but a hook's `git st`
// runs the repository's alias of that name over the user's own, so while a hook of the user's
// is unseen it is refused for the commands that run hooks, as a replaced key is.
// git's own list leaves out sections git reads (trailer.*, read by interpret-trailers): the
// table is completed from git's manual pages. A variable of git's section that the table does
// not name is refused: git may read it. A section that is not git's belongs to another tool
// and is the folder's data unless a program the tools' commands start is known to read it.
// What a program reads is known from its documentation, and only for a program known to be
// started: git-lfs (its filter, or a hook that runs it) reads the lfs rows, a remote's LFS
// server and the folder's .lfsconfig, and reads a name holding "=" and each further line of a
// value as other settings (it reads `git config -l` line by line, split at the first "=");
// every command gives it the origin's own LFS server (git_lfs.cpp), and a server the folder
// names is allowed only when it is that one; git-secrets reads the secrets rows; pre-commit reads
// its configuration file. A hook of the user's is known only when recognised whole
// (hook_reach.cpp): one that reads a section itself (`git config <key>`) makes that section
// refused, and one not recognised may start any program and clear any variable, so every
// section that is not git's needs the same proof as git's own, a key Run would replace is
// refused instead, and a refusal names that hook. A
// program one of the user's keys names (a credential helper) is known by its command line's
// words: a section named like it (<name>, or <name> and git-<name> for git-<name>) is refused.
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "repo/git.h"

namespace kelvanto::repo {

namespace {

// Scopes the user set up themselves; everything else came with the repository.
bool UserScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// The parts of a canonical key: "remote.origin.url" is {"remote", "origin", "url"}; a
// two-part key has no subsection, and a subsection itself may hold dots
// ("lfs.https://a.b/.access").
struct KeyParts {
  std::string_view section, subsection, variable;
  bool has_subsection = false;
};
KeyParts Split(std::string_view key) {
  const size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}, false};
  if (first == last) return {key.substr(0, first), {}, key.substr(last + 1), false};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1), true};
}

// kHookCommand: inert for the tools' own commands, but it changes what a git command run by a
// hook of the user's starts (git takes the repository's value over the user's own), so it is
// refused for the commands that run hooks while one of them is unseen, as a replaced key is.
enum class Kind { kInert, kReplaced, kRefused, kHookCommand };

// One row: a section, a kind, why, and the variables it covers, blank-separated, in lower
// case. A variable is "name" (a two-part key), "sub.name" (a fixed subsection, as in
// "color.diff.new"), "<x>.name" (any named subsection), with "*" for any name. In a replaced
// row "name=value" gives git's default when the user has no value; a name without "=" is one
// Run sets itself (on its command line, in git's environment, or the helper list). In an
// inert row "name=value" is inert with exactly that value only. Within a section, rows that
// name a variable come before "*".
struct Row {
  std::string_view section;
  Kind kind;
  std::string_view why;
  std::string_view variables;
  // Another program's section: its rows apply only while that program may run.
  std::string_view program = {};
};

constexpr std::string_view kPartialClone =
    "a partial clone: objects it lacks are fetched from its remote on demand, with its settings";

constexpr Row kTable[] = {
    {"add", Kind::kInert, "how git add reports", "ignoreerrors interactive.usebuiltin"},
    {"advice", Kind::kInert, "hints git prints", "*"},
    // Run starts only git's own commands, and git never takes an alias named like one; a hook's
    // `git <name>` runs the repository's alias of that name, the user's own set aside.
    {"alias", Kind::kHookCommand,
     "names a command that a hook's git runs in place of the user's own alias of that name (git takes the "
     "repository's alias over the user's)",
     "* <x>.*"},
    {"am", Kind::kInert, "git am's own options", "keepcr threeway"},
    {"apply", Kind::kInert, "whitespace handling", "ignorewhitespace whitespace"},
    {"author", Kind::kInert, "names", "email name"},
    {"blame", Kind::kInert, "display, and a list of commits to skip", "*"},
    {"branch", Kind::kInert, "a branch's upstream and description, display; other tools' marks", "* <x>.*"},
    {"browser", Kind::kReplaced, "names a browser program", "<x>.cmd= <x>.path="},
    {"bundle", Kind::kRefused, "fetches bundles from other places", "* <x>.*"},
    {"checkout", Kind::kInert, "which remote branch to guess, parallelism", "*"},
    {"clean", Kind::kInert, "a safety switch", "requireforce"},
    {"clone", Kind::kInert, "read by clone only", "*"},
    {"color", Kind::kInert, "display", "* <x>.*"},
    {"column", Kind::kInert, "display", "*"},
    {"commit", Kind::kReplaced, "whether the user's signing program runs", "gpgsign=false"},
    {"commit", Kind::kInert, "display, the message template", "*"},
    {"commitgraph", Kind::kInert, "bookkeeping", "*"},
    {"completion", Kind::kInert, "shell completion", "*"},
    {"committer", Kind::kInert, "names", "email name"},
    {"core", Kind::kReplaced, "names a program, an ssh command or a hooks folder",
     "sshcommand=ssh askpass= hookspath editor pager fsmonitor quotepath"},
    // Switched off, they let a checkout write into .git through names NTFS or HFS+ treat alike.
    {"core", Kind::kReplaced, "one of git's protections", "protectntfs=true protecthfs=false"},
    {"core", Kind::kRefused, "runs a program to list another repository's refs", "alternaterefscommand"},
    {"core", Kind::kRefused, "reaches the network through a program", "gitproxy"},
    {"core", Kind::kRefused, "moves the work tree outside the folder", "worktree"},
    {"core", Kind::kRefused, "replaces the user's own ignore file", "excludesfile"},
    {"core", Kind::kRefused, "replaces the user's own attributes file", "attributesfile"},
    {"core", Kind::kInert, "the work tree's shape, file handling, sizes and git's own bookkeeping",
     "abbrev alternaterefsprefixes autocrlf bare bigfilethreshold checkroundtripencoding checkstat commentchar "
     "commitgraph compression createobject deltabasecachelimit eol filemode filesreflocktimeout fsmonitorhookversion "
     "fsync fsyncmethod fsyncobjectfiles hidedotfiles ignorecase ignorestat logallrefupdates loosecompression "
     "multipackindex notesref packedgitlimit packedgitwindowsize packedrefstimeout precomposeunicode "
     "prefersymlinkrefs preloadindex repositoryformatversion restrictinheritedhandles "
     "safecrlf sharedrepository sparsecheckout sparsecheckoutcone splitindex symlinks trustctime unsetenvvars "
     "untrackedcache usereplacerefs warnambiguousrefs whitespace"},
    // Git for Windows' own: nothing reads them on this system (a repository shared with Windows).
    {"core", Kind::kInert, "read by Git for Windows only", "longpaths fscache"},
    {"credential", Kind::kReplaced, "a helper is a program, and is handed the user's passwords",
     "helper <x>.helper"},
    // Off, a carriage return in an address splits what a helper reads, and another host's
    // password is handed over; or the prompt shows what the address hides.
    {"credential", Kind::kReplaced, "one of git's protections of the user's passwords",
     "protectprotocol=true sanitizeprompt=true <x>.protectprotocol=true <x>.sanitizeprompt=true"},
    {"credential", Kind::kInert, "which account to ask for; whether the credential manager checks a stored one",
     "username usehttppath validate <x>.username <x>.usehttppath <x>.validate"},
    {"credential", Kind::kRefused, "another setting of the user's credential helpers", "* <x>.*"},
    {"credentialcache", Kind::kInert, "the user's cache daemon", "*"},
    {"credentialstore", Kind::kInert, "a lock time-out", "*"},
    {"diff", Kind::kRefused, "runs a program in place of git's diff", "external <x>.command"},
    {"diff", Kind::kRefused, "runs a program on a file's contents before they are compared", "<x>.textconv"},
    {"diff", Kind::kRefused, "keeps a textconv program's output in the repository's notes", "<x>.cachetextconv"},
    {"diff", Kind::kReplaced, "names a diff tool", "tool= guitool= ignoresubmodules"},
    // "funcname" is the older spelling of "xfuncname", which git still reads.
    {"diff", Kind::kInert, "how a diff is computed and shown",
     "* <x>.binary <x>.wordregex <x>.xfuncname <x>.funcname"},
    {"difftool", Kind::kReplaced, "names a program", "<x>.cmd= <x>.path="},
    {"difftool", Kind::kInert, "prompts", "prompt trustexitcode guidefault"},
    {"extensions", Kind::kRefused, kPartialClone, "partialclone"},
    {"extensions", Kind::kInert, "the object format; a worktree's own settings (a sparse checkout)",
     "objectformat worktreeconfig"},
    {"fastimport", Kind::kInert, "sizes", "*"},
    {"feature", Kind::kInert, "switches for groups of defaults", "*"},
    {"fetch", Kind::kInert, "read by fetch, which Run never starts", "* <x>.*"},
    {"filter", Kind::kRefused, "a filter driver runs a program on every file it names", "* <x>.*"},
    {"format", Kind::kInert, "read by format-patch, which Run never starts", "*"},
    {"fsck", Kind::kInert, "object checks", "* <x>.*"},
    {"fsmonitor", Kind::kInert, "the built-in monitor's options", "*"},
    {"gc", Kind::kInert, "housekeeping, which Run never starts (gc.auto=0 on every command)", "* <x>.*"},
    {"gitcvs", Kind::kInert, "read by cvsserver, which Run never starts", "*"},
    {"gitweb", Kind::kInert, "read by gitweb, display", "*"},
    {"gpg", Kind::kReplaced, "names the signing program or its key command",
     "format=openpgp program=gpg openpgp.program=gpg x509.program=gpgsm ssh.program=ssh-keygen "
     "ssh.defaultkeycommand= <x>.program="},
    {"gpg", Kind::kInert, "how signatures are checked", "mintrustlevel ssh.allowedsignersfile ssh.revocationfile"},
    {"grep", Kind::kInert, "how git grep matches and shows", "*"},
    {"gui", Kind::kInert, "git gui's own window and display state", "* <x>.*"},
    {"guitool", Kind::kReplaced, "names a program git gui runs", "<x>.cmd="},
    {"guitool", Kind::kInert, "git gui's prompts", "<x>.*"},
    {"help", Kind::kReplaced, "names a browser", "browser="},
    {"help", Kind::kInert, "display", "*"},
    {"http", Kind::kInert, "sizes, time-outs and the protocol version",
     "postbuffer lowspeedlimit lowspeedtime maxrequests minsessions version useragent emptyauth noepsv "
     "<x>.postbuffer <x>.lowspeedlimit <x>.lowspeedtime <x>.maxrequests <x>.minsessions <x>.version "
     "<x>.useragent <x>.emptyauth <x>.noepsv"},
    {"http", Kind::kRefused, "a proxy is handed the user's credentials",
     "proxy proxyauthmethod proxysslcainfo proxysslcert proxysslcertpasswordprotected proxysslkey "
     "<x>.proxy <x>.proxyauthmethod <x>.proxysslcainfo <x>.proxysslcert "
     "<x>.proxysslcertpasswordprotected <x>.proxysslkey"},
    {"http", Kind::kRefused, "decides which server is trusted with the user's credentials",
     "sslverify sslcainfo sslcapath pinnedpubkey sslbackend sslversion sslcipherlist ssltry "
     "schannelcheckrevoke schannelusesslcainfo <x>.sslverify <x>.sslcainfo <x>.sslcapath "
     "<x>.pinnedpubkey <x>.sslbackend <x>.sslversion <x>.sslcipherlist <x>.ssltry "
     "<x>.schannelcheckrevoke <x>.schannelusesslcainfo"},
    {"http", Kind::kRefused, "names the client certificate and key the user's server gets",
     "sslcert sslkey sslcertpasswordprotected <x>.sslcert <x>.sslkey <x>.sslcertpasswordprotected"},
    {"http", Kind::kRefused, "cookies are sent to the server, or the server's written to a file",
     "cookiefile savecookies <x>.cookiefile <x>.savecookies"},
    {"http", Kind::kRefused, "a header is sent with every request, credentials in it or not",
     "extraheader <x>.extraheader"},
    {"http", Kind::kRefused, "lets a server send the request, credentials and all, on to another",
     "followredirects <x>.followredirects"},
    {"http", Kind::kRefused, "decides where a host name leads, and with it who gets the user's credentials",
     "curloptresolve <x>.curloptresolve"},
    {"http", Kind::kRefused, "hands the user's Kerberos ticket on to the server", "delegation <x>.delegation"},
    {"http", Kind::kRefused, "how git reaches a server, and with it who gets the user's credentials", "* <x>.*"},
    {"i18n", Kind::kInert, "encodings", "*"},
    {"imap", Kind::kReplaced, "names a tunnel program", "tunnel="},
    {"imap", Kind::kInert, "read by imap-send, which Run never starts", "*"},
    {"include", Kind::kRefused, "reads settings from another file", "*"},
    {"includeif", Kind::kRefused, "reads settings from another file", "<x>.*"},
    {"index", Kind::kInert, "the index format", "*"},
    {"init", Kind::kRefused, "copies files from another folder into the git folder", "templatedir"},
    {"init", Kind::kInert, "the first branch's name", "defaultbranch"},
    {"instaweb", Kind::kReplaced, "names a program", "browser= httpd="},
    {"instaweb", Kind::kInert, "read by instaweb, which Run never starts", "*"},
    {"interactive", Kind::kReplaced, "names a filter program", "difffilter="},
    {"interactive", Kind::kInert, "prompts", "*"},
    {"log", Kind::kReplaced, "runs the signing program on every commit shown", "showsignature"},
    {"log", Kind::kInert, "display", "*"},
    {"lsrefs", Kind::kInert, "server options", "*"},
    {"mailinfo", Kind::kInert, "read by am", "*"},
    {"mailmap", Kind::kInert, "a list of names", "*"},
    {"maintenance", Kind::kInert, "housekeeping, which Run never starts", "* <x>.*"},
    {"man", Kind::kReplaced, "names a program", "viewer= <x>.cmd= <x>.path="},
    {"merge", Kind::kRefused, "a merge driver runs a program", "<x>.driver"},
    {"merge", Kind::kReplaced, "names a merge tool", "tool= guitool="},
    {"merge", Kind::kInert, "how merges are made and shown", "* <x>.name <x>.recursive"},
    {"mergetool", Kind::kReplaced, "names a program", "<x>.cmd= <x>.path="},
    {"mergetool", Kind::kInert, "prompts and files kept",
     "* <x>.trustexitcode <x>.hideresolved <x>.hasoutput <x>.useautomerge <x>.layout"},
    {"notes", Kind::kInert, "which notes are shown and kept", "* <x>.*"},
    {"pack", Kind::kInert, "packing, sizes", "*"},
    {"pager", Kind::kReplaced, "names a pager (Run never pages)", "*"},
    {"pretty", Kind::kInert, "formats", "*"},
    {"protocol", Kind::kRefused, "which transports git may use; Run decides that", "allow <x>.allow"},
    {"protocol", Kind::kInert, "the version of git's wire protocol", "version"},
    {"pull", Kind::kInert, "read by pull, which Run never starts", "*"},
    // A push sends the one branch it names: no tags, no server options of the repository's.
    {"push", Kind::kReplaced, "whether the user's signing program runs; submodules, tags or options a push sends",
     "gpgsign=false recursesubmodules followtags=false pushoption"},
    {"push", Kind::kInert, "which branch a push names by default", "*"},
    {"rebase", Kind::kInert, "read by rebase, which Run never starts", "*"},
    {"receive", Kind::kInert, "the receiving side of a push into this repository, which Run never starts",
     "* <x>.*"},
    {"remote", Kind::kRefused, kPartialClone, "<x>.promisor <x>.partialclonefilter"},
    {"remote", Kind::kRefused, "a push refspec decides what a push overwrites", "<x>.push"},
    {"remote", Kind::kRefused, "a mirror remote has a push send every ref", "<x>.mirror"},
    {"remote", Kind::kRefused, "names the program run on the other side", "<x>.uploadpack <x>.receivepack"},
    {"remote", Kind::kRefused, "names a remote helper, a program", "<x>.vcs"},
    {"remote", Kind::kRefused, "a proxy is handed the user's credentials", "<x>.proxy <x>.proxyauthmethod"},
    {"remote", Kind::kInert, "a remote's addresses and fetch refspec; other tools' marks on a remote",
     "pushdefault <x>.*"},
    {"remotes", Kind::kInert, "groups of remotes for fetch", "*"},
    {"repack", Kind::kInert, "packing", "*"},
    {"rerere", Kind::kInert, "recorded resolutions", "*"},
    {"revert", Kind::kInert, "the message's wording", "*"},
    {"safe", Kind::kInert, "read from the user's own files only", "*"},
    {"sendemail", Kind::kReplaced, "names a program", "tocmd= cccmd= smtpserver= <x>.tocmd= <x>.cccmd= <x>.smtpserver="},
    {"sendemail", Kind::kInert, "read by send-email, which Run never starts", "* <x>.*"},
    {"sequence", Kind::kReplaced, "names an editor", "editor"},
    {"showbranch", Kind::kInert, "display", "*"},
    {"sparse", Kind::kInert, "a sparse checkout's options", "*"},
    {"splitindex", Kind::kInert, "the index format", "*"},
    {"ssh", Kind::kReplaced, "how the ssh command is called", "variant=auto"},
    {"stash", Kind::kInert, "display", "*"},
    {"status", Kind::kInert, "display", "*"},
    {"submodule", Kind::kReplaced, "enters submodules", "recurse"},
    // An update command ("!...") is refused by its value, in JudgeRepositoryKey.
    {"submodule", Kind::kInert, "what `git submodule init` records (Run never enters a submodule)",
     "* <x>.active <x>.branch <x>.fetchrecursesubmodules <x>.ignore <x>.update <x>.url <x>.shallow"},
    {"tag", Kind::kReplaced, "whether the user's signing program runs", "gpgsign=false forcesignannotated=false"},
    {"tag", Kind::kInert, "display", "*"},
    {"tar", Kind::kInert, "archive modes", "*"},
    {"trace2", Kind::kInert, "read from the user's own files only", "*"},
    // Not in git's list: git interpret-trailers reads it, and a commit hook of the user's may
    // call that on the agent's commit.
    {"trailer", Kind::kRefused, "runs a program whenever git interpret-trailers runs", "<x>.command <x>.cmd"},
    {"trailer", Kind::kInert, "where trailers go and how they are spelt",
     "* <x>.key <x>.where <x>.ifexists <x>.ifmissing"},
    {"transfer", Kind::kInert, "object checks and sizes", "*"},
    {"uploadarchive", Kind::kInert, "server options", "*"},
    {"uploadpack", Kind::kRefused, "names a program", "packobjectshook"},
    {"uploadpack", Kind::kInert, "server options", "*"},
    {"uploadpackfilter", Kind::kInert, "server options", "* <x>.*"},
    {"url", Kind::kRefused, "rewrites addresses, and with them where a push goes", "<x>.*"},
    {"user", Kind::kReplaced, "names the key the user's signing program signs with", "signingkey"},
    {"user", Kind::kInert, "names", "*"},
    {"versionsort", Kind::kInert, "display", "*"},
    {"web", Kind::kReplaced, "names a browser", "browser="},
    {"worktree", Kind::kInert, "how worktrees are added", "*"},
    // Not git's, read by programs the user's configuration may have git start: git-lfs from a
    // filter and its hooks, git-secrets from hooks (git-lfs-config(5), git-secrets' manual).
    {"lfs", Kind::kInert, "git-lfs's bookkeeping, lock checks and which files it fetches",
     "repositoryformatversion locksverify fetchinclude fetchexclude <x>.access <x>.locksverify", "git-lfs"},
    {"lfs", Kind::kRefused, "read by git-lfs, which runs programs and reaches servers from it", "* <x>.*", "git-lfs"},
    {"secrets", Kind::kInert, "git-secrets' patterns, and its own AWS provider",
     "patterns allowed providers=git\x1fsecrets\x1f--aws-provider", "git-secrets"},
    {"secrets", Kind::kRefused, "a setting git-secrets reads that this tool does not know", "* <x>.*", "git-secrets"},
    {"svn", Kind::kInert, "read by git svn, which Run never starts", "*"},
    {"svn-remote", Kind::kInert, "read by git svn, which Run never starts", "<x>.*"},
    {"git-p4", Kind::kInert, "read by git p4, which Run never starts", "*"},
    {"cvsimport", Kind::kInert, "read by git cvsimport, which Run never starts", "*"},
};

// A variable of a row, split: subsection ("" for none, "<" for any) and name ("*" for any),
// and the value after "=" (the 0x1f byte stands for a blank).
struct Variable {
  std::string_view sub, name;
  bool has_value = false;
  std::string value;
};
Variable ParseVariable(std::string_view word) {
  Variable v;
  const size_t eq = word.find('=');
  if (eq != std::string_view::npos) {
    v.has_value = true;
    v.value = std::string(word.substr(eq + 1));
    std::replace(v.value.begin(), v.value.end(), '\x1f', ' ');
    word = word.substr(0, eq);
  }
  const size_t dot = word.rfind('.');
  v.name = dot == std::string_view::npos ? word : word.substr(dot + 1);
  v.sub = dot == std::string_view::npos ? std::string_view() : word.substr(0, dot);
  if (v.sub.starts_with('<')) v.sub = "<";
  return v;
}

bool Matches(const Variable& v, const KeyParts& k) {
  if (v.sub.empty() ? k.has_subsection : !k.has_subsection) return false;
  if (v.sub == "<" ? k.subsection.empty() : (!v.sub.empty() && v.sub != k.subsection)) return false;
  return v.name == "*" || v.name == k.variable;
}

template <typename F>
void ForEachWord(std::string_view words, F f) {
  for (size_t i = 0; i < words.size();) {
    const size_t end = std::min(words.find(' ', i), words.size());
    if (end > i) f(words.substr(i, end - i));
    i = end + 1;
  }
}

struct Found {
  const Row* row = nullptr;
  Variable variable;
};

// The row that covers a canonical key: first a row naming its variable, then one with "*".
Found Lookup(std::string_view key) {
  const KeyParts k = Split(key);
  Found found, wildcard;
  if (k.variable.empty() || (k.has_subsection && k.subsection.empty())) return found;
  for (const Row& row : kTable) {
    if (row.section != k.section) continue;
    ForEachWord(row.variables, [&](std::string_view word) {
      if (found.row) return;
      Variable v = ParseVariable(word);
      if (!Matches(v, k)) return;
      Found& slot = v.name == "*" ? wildcard : found;
      if (!slot.row) slot = Found{&row, std::move(v)};
    });
    if (found.row) return found;
  }
  return wildcard;
}

// A section of git's own in the table.
bool GitTableSection(std::string_view section) {
  return std::any_of(std::begin(kTable), std::end(kTable),
                     [&](const Row& r) { return r.section == section && r.program.empty(); });
}

// Words of a program's text: a command line, a script. Names of programs and their paths.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-' || c == '/') {
      word += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The program in `text` that reads `section`, "" for none: git-<name> (or "git <name>") reads
// <name> and git-<name>; any other program reads a section of its own name.
std::string ProgramReading(std::string_view text, std::string_view section) {
  const std::vector<std::string> words = Words(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::string_view base = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
    if (base == section) return std::string(base);
    if (base.starts_with("git-") && base.substr(4) == section) return std::string(base);
    if (base == "git" && i + 1 < words.size() &&
        (words[i + 1] == section || "git-" + words[i + 1] == section)) {
      return "git " + words[i + 1];
    }
  }
  return {};
}

// What starts a program that reads `section`, of the programs the user's keys name:
// "git-credential-vault, which the user's credential.helper starts ...". Hooks are read by
// what they start, never by their words.
std::string StartedReader(std::string_view section, const std::vector<StartedProgram>& programs) {
  if (section.empty()) return {};
  for (const StartedProgram& p : programs) {
    if (!p.hook.empty()) continue;
    const std::string program = ProgramReading(p.text, section);
    if (!program.empty()) return program + ", which " + p.where + " starts as the tools' commands run";
  }
  return {};
}

}  // namespace

std::string UnseenHook(const std::vector<StartedProgram>& programs) {
  for (const StartedProgram& p : programs) {
    if (!p.hook.empty() && !p.reach.unseen.empty()) {
      return p.where + " is " + p.reach.unseen + ", and may start any program";
    }
  }
  return {};
}

namespace {

// Why `program` ("git-lfs") may read the folder's settings: what starts it for certain, or a
// hook of the user's that may start anything. Empty when nothing does.
std::string MayBeReadBy(const std::vector<StartedProgram>& programs, std::string_view program) {
  for (const StartedProgram& p : programs) {
    const bool starts = p.hook.empty() ? !ProgramReading(p.text, program.substr(program.find('-') + 1)).empty()
                                       : p.reach.known.count(std::string(program)) > 0;
    if (starts) return "read by " + std::string(program) + ", which " + p.where + " starts as the tools' commands run";
  }
  return UnseenHook(programs);
}

// git-lfs's own keys on a remote: the server it sends the user's credential to, or the remote
// whose server it uses (git-lfs-config(5)).
bool LfsRemoteKey(const KeyParts& k) {
  if (k.section != "remote") return false;
  return k.has_subsection ? (k.variable == "lfsurl" || k.variable == "lfspushurl")
                          : (k.variable == "lfsdefault" || k.variable == "lfspushdefault");
}

// The keys git-lfs takes from a folder's .lfsconfig; it ignores every other (git-lfs-config(5)).
bool LfsConfigKey(const KeyParts& k) {
  if (k.section == "remote") return k.has_subsection && k.variable == "lfsurl";
  if (k.section != "lfs") return false;
  if (k.has_subsection) return k.variable == "access";
  for (std::string_view v : {"allowincompletepush", "fetchexclude", "fetchinclude", "gitprotocol", "locksverify",
                             "pushurl", "skipdownloaderrors", "url"}) {
    if (k.variable == v) return true;
  }
  return false;
}

// git-lfs's keys that name the server it sends the user's credential to, wherever git-lfs
// reads them (git-lfs-config(5)).
bool LfsServerKey(const KeyParts& k) {
  if (k.section == "lfs") return !k.has_subsection && (k.variable == "url" || k.variable == "pushurl");
  return k.section == "remote" && k.has_subsection && (k.variable == "lfsurl" || k.variable == "lfspushurl");
}

// The user's own value of a key (git keeps the last it reads), or `fallback`.
std::string UserValue(const std::vector<ConfigEntry>& entries, std::string_view key, std::string_view fallback) {
  std::string value(fallback);
  for (const ConfigEntry& e : entries) {
    if (UserScope(e.scope) && e.key == key) value = e.has_value ? e.value : "true";
  }
  return value;
}

bool HasUserValue(const std::vector<ConfigEntry>& entries, std::string_view key) {
  return std::any_of(entries.begin(), entries.end(), [&](const ConfigEntry& e) { return UserScope(e.scope) && e.key == key; });
}

bool CredentialHelper(std::string_view key) {
  return key.starts_with("credential.") && (key == "credential.helper" || key.ends_with(".helper"));
}

}  // namespace

std::set<std::string> LfsServerValues(const std::vector<ConfigEntry>& entries,
                                      const std::vector<ConfigEntry>* lfsconfig) {
  std::set<std::string> out;
  auto add = [&](const ConfigEntry& e, bool lfsconfig_file) {
    std::vector<ConfigEntry> all = {e};
    for (ConfigEntry& line : LfsReadsAsKeys(e)) all.push_back(std::move(line));
    for (const ConfigEntry& one : all) {
      const KeyParts k = Split(one.key);
      if (!LfsServerKey(k) || !one.has_value || (lfsconfig_file && !LfsConfigKey(k))) continue;
      out.insert(LfsReadsAsValue(one.value));
    }
  };
  for (const ConfigEntry& e : entries) {
    if (!UserScope(e.scope)) add(e, false);
  }
  for (const ConfigEntry& e : lfsconfig ? *lfsconfig : std::vector<ConfigEntry>{}) add(e, true);
  return out;
}

std::vector<ConfigEntry> ParseScopedConfig(std::string_view z, bool with_origin) {
  std::vector<ConfigEntry> out;
  std::vector<std::string> parts = base::Split(z, std::string_view("\0", 1));
  // What follows the last NUL is a field cut short (a git ended mid-output) or nothing: only
  // whole records are read, so a value is never taken shortened.
  if (!parts.empty()) parts.pop_back();
  const size_t fields = with_origin ? 3 : 2;
  for (size_t i = 0; i + fields - 1 < parts.size(); i += fields) {
    ConfigEntry e;
    e.scope = parts[i];
    if (with_origin) e.origin = parts[i + 1];
    const std::string& kv = parts[i + fields - 1];
    const size_t nl = kv.find('\n');
    e.key = kv.substr(0, nl);
    e.has_value = nl != std::string::npos;
    if (e.has_value) e.value = kv.substr(nl + 1);
    out.push_back(std::move(e));
  }
  return out;
}

std::set<std::string> DocumentedSections(std::string_view help_config) {
  std::set<std::string> out;
  for (const std::string& line : base::Split(help_config, "\n")) {
    const size_t dot = line.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string section = base::ToLower(line.substr(0, dot));
    if (section.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos) out.insert(section);
  }
  return out;
}

KeyVerdict JudgeRepositoryKey(const ConfigEntry& e, const std::set<std::string>* documented,
                              const std::vector<StartedProgram>* programs) {
  static const std::vector<StartedProgram> kNone;
  const std::vector<StartedProgram>& started = programs ? *programs : kNone;
  const Found f = Lookup(e.key);
  const KeyParts k = Split(e.key);
  if (LfsRemoteKey(k)) {
    if (const std::string by = MayBeReadBy(started, "git-lfs"); !by.empty()) {
      return {KeyVerdict::kRefused, "names the server git-lfs sends the user's credential to; " + by};
    }
  }
  if (f.row && !f.row->program.empty()) {
    const std::string by = MayBeReadBy(started, f.row->program);
    if (by.empty()) {
      return {KeyVerdict::kInert, "another tool's data: no program the tools' commands start reads it"};
    }
    // The row's verdict, saying which program reads the key.
    const Row* row = f.row;
    KeyVerdict v = [&] {
      if (row->kind == Kind::kInert && f.variable.has_value && !(e.has_value && e.value == f.variable.value)) {
        return KeyVerdict{KeyVerdict::kRefused,
                          "of its values only " + base::Quote(f.variable.value) + " is known to be safe"};
      }
      return KeyVerdict{row->kind == Kind::kInert ? KeyVerdict::kInert : KeyVerdict::kRefused, std::string(row->why)};
    }();
    if (v.kind == KeyVerdict::kRefused) v.why += "; " + by;
    return v;
  }
  // git runs "!<command>" for `git submodule update`; the strategies name a way to check out.
  if (f.row && f.row->section == "submodule" && f.variable.name == "update" && e.value.starts_with('!')) {
    return {KeyVerdict::kRefused, "a submodule's update command runs a shell"};
  }
  if (f.row) {
    if (f.row->kind == Kind::kInert && f.variable.has_value && !(e.has_value && e.value == f.variable.value)) {
      return {KeyVerdict::kRefused, "of its values only " + base::Quote(f.variable.value) + " is known to be safe"};
    }
    if (f.row->kind == Kind::kHookCommand) return {KeyVerdict::kInert, std::string(f.row->why), true};
    return {f.row->kind == Kind::kInert ? KeyVerdict::kInert
            : f.row->kind == Kind::kReplaced ? KeyVerdict::kReplaced
                                             : KeyVerdict::kRefused,
            std::string(f.row->why)};
  }
  if (k.variable.empty() || (k.has_subsection && k.subsection.empty())) {
    return {KeyVerdict::kRefused, "a key with an empty name"};
  }
  const std::string section(k.section);
  if (GitTableSection(section) || (documented && documented->count(section))) {
    return {KeyVerdict::kRefused, "a setting of git's own that this tool does not know"};
  }
  for (const StartedProgram& p : started) {
    if (!p.hook.empty() && p.reach.sections.count(base::ToLower(section))) {
      return {KeyVerdict::kRefused,
              "read by " + p.where + " (git config), and what it does with it is not known here"};
    }
  }
  if (const std::string reader = StartedReader(section, started); !reader.empty()) {
    return {KeyVerdict::kRefused, "read by " + reader + ", and what it does with it is not known here"};
  }
  if (const std::string unseen = UnseenHook(started); !unseen.empty()) {
    return {KeyVerdict::kRefused, "another tool's setting that this tool does not know; " + unseen};
  }
  return {KeyVerdict::kInert, "another tool's data: neither git nor a program the tools' commands start reads it"};
}

bool MayRun(const std::vector<ConfigEntry>& entries, const std::vector<StartedProgram>& hooks,
            std::string_view program) {
  std::vector<StartedProgram> programs = ConfiguredPrograms(entries);
  programs.insert(programs.end(), hooks.begin(), hooks.end());
  return !MayBeReadBy(programs, program).empty();
}

std::vector<StartedProgram> ConfiguredPrograms(const std::vector<ConfigEntry>& entries) {
  std::vector<StartedProgram> out;
  for (const ConfigEntry& e : entries) {
    if (!UserScope(e.scope) || !e.has_value || e.value.empty()) continue;
    const KeyParts k = Split(e.key);
    const std::string_view sv = k.section, v = k.variable;
    const bool starts =
        (sv == "filter" && k.has_subsection && (v == "clean" || v == "smudge" || v == "process")) ||
        (sv == "merge" && k.has_subsection && v == "driver") || (sv == "credential" && v == "helper") ||
        (sv == "core" && !k.has_subsection && (v == "sshcommand" || v == "askpass")) ||
        (sv == "gpg" && (v == "program" || e.key == "gpg.ssh.defaultkeycommand")) ||
        (sv == "trailer" && k.has_subsection && (v == "command" || v == "cmd"));
    if (!starts) continue;
    std::string text = e.value;
    // A helper's short name is the program git-credential-<name>.
    if (v == "helper" && e.value.find_first_of("/! ") == std::string::npos) {
      text = "git-credential-" + e.value;
    }
    out.push_back({"the user's " + e.key, std::move(text)});
  }
  return out;
}

bool RepositoryKeyAllowed(std::string_view scope, std::string_view key) {
  return JudgeRepositoryKey(ConfigEntry{std::string(scope), std::string(key), "", false}).kind != KeyVerdict::kRefused;
}

// For every command:
//   a repository key the table refuses   refused, named, with the row's reason
//   replaced keys the repository sets    the user's value, or git's default from the table
//   credential.*helper, push.pushoption  the list cleared, then the user's values again in order
//   core.hookspath                       the user's own, else none: the repository's hooks never run
//   user.signingkey                      the user's own; else empty, for Run to fill in
ConfigGuard GuardConfig(const std::vector<ConfigEntry>& entries, const std::set<std::string>* documented,
                        const std::vector<StartedProgram>& hooks, const std::vector<ConfigEntry>* lfsconfig,
                        const std::set<std::string>* origin_lfs_servers) {
  ConfigGuard g;
  std::vector<StartedProgram> programs = ConfiguredPrograms(entries);
  programs.insert(programs.end(), hooks.begin(), hooks.end());
  const bool lfs_reads = !MayBeReadBy(programs, "git-lfs").empty();
  // A server git-lfs derives from the origin's own address is the one it would use anyway.
  auto origin_server = [&](const ConfigEntry& e) {
    return origin_lfs_servers && e.has_value && LfsServerKey(Split(e.key)) &&
           origin_lfs_servers->count(LfsReadsAsValue(e.value)) > 0;
  };
  auto judge = [&](const ConfigEntry& e) {
    if (origin_server(e)) return KeyVerdict{KeyVerdict::kInert, "the origin's own LFS server"};
    return JudgeRepositoryKey(e, documented, &programs);
  };
  auto refuse = [&](const std::string& key, std::string why, std::string file = {}) {
    g.refused = true;
    g.refused_key = key;
    g.refused_why = std::move(why);
    g.refused_file = std::move(file);
  };
  // git-lfs reads `git config -l` line by line, each split at its first "=": a name holding
  // "=" and each further line of a value give it settings git never has. Such a reading may
  // only say what is harmless to both, and never choose a remote or its address.
  auto refused_line = [&](const ConfigEntry& e, bool lfsconfig_file) -> std::optional<std::string> {
    const std::vector<ConfigEntry> lines = LfsReadsAsKeys(e);
    for (size_t i = 0; i < lines.size(); ++i) {
      const ConfigEntry& line = lines[i];
      const KeyParts k = Split(line.key);
      if (lfsconfig_file && !LfsConfigKey(k)) continue;
      const KeyVerdict v = judge(line);
      // A branch's remote is a setting of a named branch; "branch.<x>" alone names none.
      const bool chooses_remote =
          !lfsconfig_file && (k.section == "remote" || (k.section == "branch" && k.has_subsection));
      if (v.kind != KeyVerdict::kInert || (chooses_remote && !origin_server(line))) {
        const bool own_line = i == 0 && e.key.find('=') != std::string::npos;
        return (own_line ? "its name holds \"=\", and git-lfs reads the line as " + base::Quote(line.key + "=" + line.value) +
                               " (it splits each line of the settings at its first \"=\"): "
                         : "a line of its value is " + base::Quote(line.key + "=" + line.value) +
                               ", which git-lfs reads as a setting of its own (it reads settings line by line): ") +
               (v.kind != KeyVerdict::kInert ? v.why : "it would choose a remote or its address for git-lfs alone");
      }
    }
    return std::nullopt;
  };
  // git gets its replacement of a repository's key through the command line and the
  // environment, and a hook can clear both (env -i, unset) before its own git runs: with a hook
  // this tool does not recognise, the key is refused instead. Only the quoting of names in
  // output is left replaced: nothing runs from it.
  const std::string unseen_hook = UnseenHook(hooks);
  for (const ConfigEntry& e : entries) {
    if (UserScope(e.scope)) continue;
    const KeyVerdict v = judge(e);
    if (v.kind == KeyVerdict::kRefused) {
      refuse(e.key, v.why);
      return g;
    }
    if (v.kind == KeyVerdict::kReplaced && !unseen_hook.empty() && e.key != "core.quotepath") {
      refuse(e.key, v.why + "; a hook can clear the replacement this tool makes, and " + unseen_hook);
      return g;
    }
    if (v.hook_command && !unseen_hook.empty()) {
      refuse(e.key, v.why + "; " + unseen_hook);
      return g;
    }
    if (!lfs_reads) continue;
    if (auto why = refused_line(e, false)) {
      refuse(e.key, *why);
      return g;
    }
  }
  // Whoever wrote the folder's .lfsconfig (a clone, a model's edit), git-lfs takes these keys
  // from it; the user's own settings outrank it.
  for (const ConfigEntry& e : lfsconfig ? *lfsconfig : std::vector<ConfigEntry>{}) {
    if (auto why = refused_line(e, true)) {
      refuse(e.key, *why, ".lfsconfig");
      return g;
    }
    if (!LfsConfigKey(Split(e.key)) || HasUserValue(entries, e.key)) continue;
    const KeyVerdict v = judge(ConfigEntry{"local", e.key, e.value, e.has_value, e.origin});
    if (v.kind == KeyVerdict::kRefused) {
      refuse(e.key, v.why, ".lfsconfig");
      return g;
    }
  }
  auto last_repository_value = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (const ConfigEntry& e : entries) {
      if (!UserScope(e.scope) && e.key == key) out = e.has_value ? e.value : "true";
    }
    return out;
  };
  auto note = [&](const std::string& key) {
    if (std::find(g.replaced.begin(), g.replaced.end(), key) == g.replaced.end()) g.replaced.push_back(key);
  };
  // The repository's replaced keys, each once, in the order it set them.
  std::vector<std::string> seen;
  for (const ConfigEntry& e : entries) {
    if (UserScope(e.scope) || std::find(seen.begin(), seen.end(), e.key) != seen.end()) continue;
    const Found f = Lookup(e.key);
    if (!f.row || f.row->kind != Kind::kReplaced) continue;
    seen.push_back(e.key);
    if (CredentialHelper(e.key) || e.key == "core.hookspath" || e.key == "push.pushoption") {
      note(e.key);
    } else if (e.key == "user.signingkey") {
      const std::string user = UserValue(entries, e.key, "");
      g.config.emplace_back("user.signingKey", user);
      g.signing_key_from_ident = user.empty();
      note(e.key);
    } else if (f.variable.has_value) {
      // A protection set for one address falls back on the user's setting for all.
      const KeyParts k = Split(e.key);
      const std::string general = std::string(k.section) + "." + std::string(k.variable);
      const bool per_url = k.section == "credential" && k.has_subsection;
      std::string fallback = per_url ? UserValue(entries, general, f.variable.value) : f.variable.value;
      const std::string used = UserValue(entries, e.key, fallback);
      g.config.emplace_back(e.key, used);
      if (!HasUserValue(entries, e.key) && !(per_url && HasUserValue(entries, general))) g.defaulted.push_back(e.key);
      if (last_repository_value(e.key) != used) note(e.key);
    } else {
      // Set by Run itself on every command.
      note(e.key);
    }
  }
  if (std::any_of(entries.begin(), entries.end(), [](const ConfigEntry& e) { return !UserScope(e.scope) && CredentialHelper(e.key); })) {
    g.config.emplace_back("credential.helper", "");
    for (const ConfigEntry& e : entries) {
      if (UserScope(e.scope) && CredentialHelper(e.key)) g.config.emplace_back(e.key, e.value);
    }
  }
  // An empty value empties git's list of push options; the user's own come back after it.
  if (std::any_of(entries.begin(), entries.end(), [](const ConfigEntry& e) { return !UserScope(e.scope) && e.key == "push.pushoption"; })) {
    g.config.emplace_back("push.pushOption", "");
    for (const ConfigEntry& e : entries) {
      if (UserScope(e.scope) && e.key == "push.pushoption") g.config.emplace_back("push.pushOption", e.value);
    }
  }
  // Without a path of the user's, git would run the repository's own .git/hooks.
  g.config.emplace_back("core.hooksPath", UserValue(entries, "core.hookspath", "/dev/null"));
  return g;
}

std::vector<std::string> TableSections() {
  std::vector<std::string> out;
  for (const Row& r : kTable) {
    if (out.empty() || out.back() != r.section) out.emplace_back(r.section);
  }
  return out;
}

}  // namespace kelvanto::repo
