// git-lfs's reading of the folder's settings, and the server it is given on every call.
#include "repo/git_lfs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/text.h"

namespace kelvanto::repo {

namespace {

namespace fs = std::filesystem;

// A name git could give a setting: a section of letters, digits and "-", a variable that starts
// with a letter, a subsection (if any) not empty. git-lfs asks for settings by such names only.
bool LfsAskableKey(std::string_view key) {
  const size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return false;
  const std::string_view section = key.substr(0, first), variable = key.substr(last + 1);
  auto name_chars = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
  };
  if (!name_chars(section) || !name_chars(variable) || !std::isalpha(static_cast<unsigned char>(variable[0]))) {
    return false;
  }
  return first == last || last > first + 1;
}

// "<key>=<value>" as git-lfs splits a line of `git config -l`, its key lowered; none when the
// line gives no name git-lfs asks for.
std::optional<ConfigEntry> LfsLine(const ConfigEntry& e, std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = base::ToLower(line.substr(0, eq));
  if (!LfsAskableKey(key)) return std::nullopt;
  return ConfigEntry{e.scope, std::move(key), std::string(line.substr(eq + 1)), true, e.origin};
}

// An address as RFC 3986 makes equal addresses equal, a user name in it aside: "https://host/p",
// "ssh://host/p" or, for the scp-like form git and git-lfs take as ssh, "ssh://host:p" (its path is
// relative to the login's home, so it is not the absolute one). nullopt for what is neither.
std::optional<std::string> CanonicalAddress(std::string_view a) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Escapes of unreserved characters decoded, the others' hex digits in upper case.
  auto percent = [&](std::string_view s) -> std::optional<std::string> {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out += s[i];
        continue;
      }
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return std::nullopt;
      const char c = static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        out += '%';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 2])));
      }
      i += 2;
    }
    return out;
  };
  // RFC 3986 5.2.4.
  auto without_dots = [](std::string in) {
    std::string out;
    while (!in.empty()) {
      if (in.starts_with("../")) {
        in.erase(0, 3);
      } else if (in.starts_with("./")) {
        in.erase(0, 2);
      } else if (in.starts_with("/./")) {
        in.erase(0, 2);
      } else if (in == "/.") {
        in = "/";
      } else if (in.starts_with("/../") || in == "/..") {
        in = in == "/.." ? "/" : in.substr(3);
        const size_t cut = out.rfind('/');
        out.erase(cut == std::string::npos ? 0 : cut);
      } else if (in == "." || in == "..") {
        in.clear();
      } else {
        const size_t next = in.find('/', 1);
        out += in.substr(0, next);
        in.erase(0, next == std::string::npos ? in.size() : next);
      }
    }
    return out;
  };
  // "user@host:port" less the user, host lowered, the scheme's default port dropped.
  auto authority = [&](std::string_view auth, std::string_view default_port) -> std::optional<std::string> {
    if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth, port;
    const size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos && auth.find(']', colon) == std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    auto h = percent(host);
    if (!h) return std::nullopt;
    std::string out = lower(*h);
    if (!port.empty() && port != default_port) out += ":" + std::string(port);
    return out;
  };
  const size_t sep = a.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme = lower(a.substr(0, sep));
    std::string_view rest = a.substr(sep + 3);
    std::string_view default_port;
    std::string kind = scheme;
    if (scheme == "https") {
      default_port = "443";
    } else if (scheme == "http") {
      default_port = "80";
    } else if (scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git") {
      default_port = "22";
      kind = "ssh";
    } else {
      return std::nullopt;
    }
    const size_t slash = rest.find_first_of("/?#");
    auto auth = authority(rest.substr(0, slash), default_port);
    if (!auth) return std::nullopt;
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const size_t q = tail.find_first_of("?#");
    auto path = percent(tail.substr(0, q));
    auto query = percent(q == std::string_view::npos ? std::string_view() : tail.substr(q));
    if (!path || !query) return std::nullopt;
    std::string p = without_dots(*path);
    if (p.empty()) p = "/";
    return kind + "://" + *auth + p + *query;
  }
  // "[user@]host:path", a colon before any slash (git's own reading of an scp-like address).
  const size_t colon = a.find(':'), slash = a.find('/');
  if (colon == std::string_view::npos || colon == 0 || (slash != std::string_view::npos && slash < colon)) {
    return std::nullopt;
  }
  auto auth = authority(a.substr(0, colon), "");
  if (!auth || auth->find(':') != std::string::npos) return std::nullopt;
  return "ssh://" + *auth + ":" + std::string(a.substr(colon + 1));
}

// The server `git lfs env` reports for origin: "Endpoint=<url> (auth=<how>)", followed by
// "  SSH=<address>" when git-lfs authenticates over ssh.
std::optional<LfsServer> ReportedOriginServer(std::string_view report) {
  constexpr std::string_view kPrefix = "Endpoint=";
  const std::vector<std::string> lines = base::Split(report, "\n");
  std::optional<LfsServer> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(kPrefix)) continue;
    if (out) return std::nullopt;
    std::string url = lines[i].substr(kPrefix.size());
    if (const size_t auth = url.rfind(" (auth="); auth != std::string::npos) url.resize(auth);
    LfsServer server{std::move(url), ""};
    constexpr std::string_view kSsh = "  SSH=";
    if (i + 1 < lines.size() && lines[i + 1].starts_with(kSsh)) server.ssh = lines[i + 1].substr(kSsh.size());
    if (server.url.empty()) return std::nullopt;
    out = std::move(server);
  }
  return out;
}

std::mutex origin_memo_mu;
std::map<std::string, LfsServer>& OriginMemo() {
  static auto* memo = new std::map<std::string, LfsServer>();
  return *memo;
}

bool UsersScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

}  // namespace

std::vector<ConfigEntry> LfsReadsAsKeys(const ConfigEntry& e) {
  std::vector<ConfigEntry> out;
  // The key's own line: a name holding "=" is split there (a remote named
  // `origin.lfspushurl=http://h/x` gives "remote.origin.lfspushurl").
  if (e.key.find('=') != std::string::npos) {
    const std::string line = e.key + (e.has_value ? "=" + LfsReadsAsValue(e.value) : "");
    if (auto read = LfsLine(e, line)) out.push_back(std::move(*read));
  }
  if (!e.has_value) return out;
  const std::vector<std::string> lines = base::Split(e.value, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (auto read = LfsLine(e, lines[i])) out.push_back(std::move(*read));
  }
  return out;
}

std::string LfsReadsAsValue(std::string_view value) { return std::string(value.substr(0, value.find('\n'))); }

std::vector<std::vector<std::string>> LfsConfigReads(const std::string& top) {
  const std::string file = (fs::path(top) / ".lfsconfig").string();
  std::vector<std::vector<std::string>> sources;
  struct stat st {};
  // git-lfs takes a file it cannot find (a link to nothing included) for no file and reads
  // the index's copy, whatever the index marks it (skip-worktree); so does the check. The
  // index's and HEAD's are asked at once, the first that git reads taken.
  if (::stat(file.c_str(), &st) == 0) {
    sources.push_back({"--file", file});
  } else {
    sources.push_back({"--blob", ":.lfsconfig"});
    sources.push_back({"--blob", "HEAD:.lfsconfig"});
  }
  std::vector<std::vector<std::string>> argvs;
  for (const std::vector<std::string>& source : sources) {
    std::vector<std::string> argv = {"config", "-z", "--no-includes"};
    argv.insert(argv.end(), source.begin(), source.end());
    argv.push_back("--list");
    argvs.push_back(std::move(argv));
  }
  return argvs;
}

std::vector<ConfigEntry> ReadLfsConfig(const std::string& top, const std::string& git_dir, const LfsGitRunner& run,
                                       std::vector<std::string>& read) {
  const std::string file = (fs::path(top) / ".lfsconfig").string();
  read.push_back(file);
  // A link is followed, as git-lfs follows it: what it leads to is watched too, present or not.
  std::error_code ec;
  if (fs::path real = fs::weakly_canonical(fs::absolute(file, ec), ec); !ec && real.string() != file) {
    read.push_back(real.lexically_normal().string());
  }
  std::vector<std::vector<std::string>> argvs = LfsConfigReads(top);
  if (argvs.size() > 1) read.push_back(git_dir + "/index");
  for (Result<GitResult>& r : run(std::move(argvs), {})) {
    if (!r || r->exit_code != 0) continue;
    // "key\nvalue\0" records, a bare key without "\n".
    std::vector<ConfigEntry> out;
    std::vector<std::string> records = base::Split(r->out, std::string_view("\0", 1));
    if (!records.empty()) records.pop_back();
    for (const std::string& rec : records) {
      const size_t nl = rec.find('\n');
      ConfigEntry e{"local", rec.substr(0, nl), nl == std::string::npos ? "" : rec.substr(nl + 1),
                    nl != std::string::npos, "file:.lfsconfig"};
      if (!e.key.empty()) out.push_back(std::move(e));
    }
    return out;
  }
  return {};
}

std::string LfsServer::Said() const {
  return ssh.empty() ? base::Quote(url) : base::Quote(url) + " (through ssh " + base::Quote(ssh) + ")";
}

Result<std::optional<LfsServer>> OriginLfsServer(const LfsGitRunner& run, const std::string& origin_url,
                                                 const std::vector<ConfigEntry>& config) {
  // The answer depends on the address and the user's own settings (url.<base>.insteadOf, ...):
  // a change to the folder's configuration alone does not ask again.
  std::string key = origin_url;
  key += '\0';
  for (const ConfigEntry& e : config) {
    if (!UsersScope(e.scope)) continue;
    key += e.scope + '\0' + e.key + '\0' + (e.has_value ? "=" + e.value : "") + '\0';
  }
  {
    std::lock_guard lock(origin_memo_mu);
    if (auto it = OriginMemo().find(key); it != OriginMemo().end()) return std::optional<LfsServer>(it->second);
  }
  std::string tmp = base::CurrentEnv()->Get("TMPDIR").value_or("/tmp");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = (fs::path(tmp) / "kelvanto-lfs-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return Err("make a folder in {}: {}", tmp, std::strerror(errno));
  // No repository above the folder is found either.
  auto r = std::move(run({{"-C", dir, "-c", "remote.origin.url=" + origin_url, "lfs", "env"}},
                         {"GIT_CEILING_DIRECTORIES=" + fs::path(dir).parent_path().string()})
                         .front());
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::optional<LfsServer>();
  std::optional<LfsServer> origin = ReportedOriginServer(r->out);
  if (!origin) return origin;
  std::lock_guard lock(origin_memo_mu);
  if (OriginMemo().size() >= 64) OriginMemo().clear();
  OriginMemo().insert_or_assign(std::move(key), *origin);
  return origin;
}

bool LfsInstalled(const LfsGitRunner& run) {
  auto r = std::move(run({{"-C", "/", "lfs", "version"}}, {}).front());
  return r && r->exit_code == 0;
}

bool SameLfsServer(std::string_view value, const LfsServer& origin, std::string_view origin_url) {
  const std::optional<std::string> v = CanonicalAddress(value);
  if (!v) return false;
  if (v == CanonicalAddress(origin.url)) return true;
  return !origin.ssh.empty() && v == CanonicalAddress(origin_url);
}

std::string PinnedLfsServer(const std::vector<ConfigEntry>& config, const std::string& origin_url,
                            const std::optional<LfsServer>& origin) {
  std::optional<std::string> users;
  for (const ConfigEntry& e : config) {
    if (UsersScope(e.scope) && e.key == "lfs.url") users = e.has_value ? e.value : "";
  }
  if (users) return *users;
  if (origin_url.empty() || !origin) return "";
  return origin->ssh.empty() ? origin->url : origin_url;
}

}  // namespace kelvanto::repo
