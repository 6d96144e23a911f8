#include "config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "config/file.h"

namespace kelvanto::config {

namespace {

constexpr const char* kAppFolder = "kelvanto";
constexpr const char* kDefaultUserFile = "default.user";

std::string Env(const base::EnvSnapshot& env, const char* name) {
  return env.Get(name).value_or(std::string());
}

// Lexically cleaned, without a trailing separator (as a joined path is written).
Path Clean(const Path& p) {
  Path out = p.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out.empty() ? Path(".") : out;
}

std::optional<Path> HomeDir(const base::EnvSnapshot& env) {
  std::string home = Env(env, "HOME");
  if (base::IsBlank(home)) return std::nullopt;
  return Path(home);
}

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<Path> UserConfigDir(const base::EnvSnapshot& env) {
  std::string xdg = Env(env, "XDG_CONFIG_HOME");
  if (!xdg.empty() && Path(xdg).is_absolute()) return Path(xdg);
  if (auto home = HomeDir(env)) return *home / ".config";
  return std::nullopt;
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Creates the file with "[]" unless it exists; O_EXCL makes "only when absent" hold even
// against a concurrent writer of the task list.
Status CreateTaskFileIfMissing(const Path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return std::unexpected(base::ErrnoError("open", path, errno));
  }
  Status result = Ok();
  if (::write(fd, "[]", 2) != 2) result = std::unexpected(base::ErrnoError("write", path, errno));
  if (::close(fd) != 0 && result) result = std::unexpected(base::ErrnoError("close", path, errno));
  return result;
}

// The fixed layout of a user folder; stops at the first failure.
Status EnsureUserDirs(std::string_view user_id) {
  KV_TRY(ValidateUserID(user_id));
  const Path user = UserDir(user_id);
  const Path workspace = WorkspacePath(user_id);
  for (const Path& dir : {user, workspace, workspace / "tmp", SpecialAssistantsPath(user_id),
                          workspace / "skills", CredentialsPath(user_id), LogsPath(user_id),
                          DocumentPath(user_id), LiteraturePath(user_id),
                          LiteratureVectorPath(user_id)}) {
    KV_TRY(base::MkdirAll(dir, base::kDirMode));
  }
  const Path tasks = LiteratureTasksPath(user_id);
  KV_TRY(base::MkdirAll(tasks.parent_path(), base::kDirMode));
  return CreateTaskFileIfMissing(tasks);
}

// Writes the template unless the configuration file exists; lookup errors are ignored.
Status WriteDefaultConfigIfMissing(const Path& config_path) {
  auto exists = base::FileExists(config_path);
  if (exists && !*exists) {
    if (auto saved = SaveDefault(config_path); !saved) {
      return Wrap(saved.error(), "write default config");
    }
  }
  return Ok();
}

}  // namespace

Path BaseDir() { return BaseDir(*base::CurrentEnv()); }

Path BaseDir(const base::EnvSnapshot& env) {
  const std::string appdata = Env(env, "APPDATA");
  std::string_view trimmed = base::TrimSpace(appdata);
  if (!trimmed.empty()) return Clean(Path(std::string(trimmed)) / kAppFolder);
  if (auto dir = UserConfigDir(env)) return Clean(*dir / kAppFolder);
  if (auto home = HomeDir(env)) return Clean(*home / ".kelvanto");
  return Path(".kelvanto");
}

Status ValidateUserID(std::string_view user_id) {
  auto invalid = [&](std::string_view why) {
    return ErrKind(ErrorKind::kInvalid, "invalid user id {}: {}", base::Quote(user_id), why);
  };
  if (base::IsBlank(user_id)) return invalid("must not be blank");
  if (user_id == "." || user_id == "..") return invalid("must not be \".\" or \"..\"");
  for (char ch : user_id) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\') return invalid("must not contain a path separator");
    if (c < 0x20 || c == 0x7f) return invalid("must not contain control characters");
  }
  return Ok();
}

Path UserDir(std::string_view user_id) {
  // An identifier names a folder directly under the base folder. One that could leave it
  // (or name it) maps to a distinct folder inside it; the set-up functions refuse such
  // identifiers, so this only keeps stray callers contained.
  if (!ValidateUserID(user_id)) return BaseDir() / ("invalid-user-" + Hex(user_id));
  return BaseDir() / std::string(user_id);
}

Path ConfigPath(std::string_view user_id) { return UserDir(user_id) / "kelvanto.json"; }
Path DBPath(std::string_view user_id) { return UserDir(user_id) / "kelvanto.db"; }
Path WorkspacePath(std::string_view user_id) { return UserDir(user_id) / "workspace"; }
Path SpecialAssistantsPath(std::string_view user_id) {
  return UserDir(user_id) / "special-assistants";
}
Path CredentialsPath(std::string_view user_id) { return UserDir(user_id) / "credentials"; }
Path LogsPath(std::string_view user_id) { return UserDir(user_id) / "logs"; }
Path LiteraturePath(std::string_view user_id) { return UserDir(user_id) / "literature"; }
Path DocumentPath(std::string_view user_id) { return UserDir(user_id) / "doc"; }
Path LiteratureTasksPath(std::string_view user_id) { return UserDir(user_id) / "tasks.json"; }
Path LiteratureVectorPath(std::string_view user_id) { return LiteraturePath(user_id) / "vector"; }
Path LiteratureVectorDBPath(std::string_view user_id) {
  return LiteratureVectorPath(user_id) / "vector.db";
}
Path InstancePath() { return BaseDir() / "instance.json"; }

Result<std::string> DefaultUserUUID() { return DefaultUserUUID(*base::CurrentEnv()); }

Result<std::string> DefaultUserUUID(const base::EnvSnapshot& env) {
  // Read at every start before anything serves: a named pipe in its place must not hang it.
  // A link is followed as it always was.
  auto text = base::ReadStateFile(BaseDir(env) / kDefaultUserFile, 64 * 1024, true);
  if (!text) return std::unexpected(text.error());
  return std::string(base::TrimSpace(*text));
}

Status SetDefaultUser(std::string_view user_id) {
  KV_TRY(ValidateUserID(user_id));
  KV_TRY(base::MkdirAll(BaseDir(), base::kDirMode));
  return base::WriteFileAtomic(BaseDir() / kDefaultUserFile, std::string(user_id) + "\n",
                               base::kFileMode);
}

Result<std::string> InitUserDir() {
  std::string id = base::NewUUID();
  KV_TRY(EnsureUserDirs(id));
  return id;
}

Status RepairUserRuntimeLayout(std::string_view user_id) {
  if (base::IsBlank(user_id)) return Err("userUUID must not be empty");
  return EnsureUserDirs(user_id);
}

Result<Path> EnsureSetupForUser(std::string_view user_id) {
  if (user_id.empty()) return Err("userUUID must not be empty");
  KV_TRY(ValidateUserID(user_id));
  if (auto made = base::MkdirAll(BaseDir(), base::kDirMode); !made) {
    return Wrap(made.error(), "create base dir");
  }
  if (auto dirs = EnsureUserDirs(user_id); !dirs) return Wrap(dirs.error(), "ensure user dirs");
  if (auto set = SetDefaultUser(user_id); !set) return Wrap(set.error(), "set default user");
  const Path config_path = ConfigPath(user_id);
  KV_TRY(WriteDefaultConfigIfMissing(config_path));
  return config_path;
}

Result<Path> EnsureSetup() {
  if (auto made = base::MkdirAll(BaseDir(), base::kDirMode); !made) {
    return Wrap(made.error(), "create base dir");
  }
  auto current = DefaultUserUUID();
  std::string user_id;
  if (!current || current->empty()) {
    auto created = InitUserDir();
    if (!created) return Wrap(created.error(), "init user dir");
    user_id = *created;
    if (auto set = SetDefaultUser(user_id); !set) return Wrap(set.error(), "set default user");
  } else {
    // An identifier that is not a plain folder name is refused rather than replaced: it is
    // the user's choice, and folders must never be created outside the base folder.
    user_id = *current;
    if (auto dirs = EnsureUserDirs(user_id); !dirs) return Wrap(dirs.error(), "ensure user dirs");
  }
  const Path config_path = ConfigPath(user_id);
  KV_TRY(WriteDefaultConfigIfMissing(config_path));
  return config_path;
}

}  // namespace kelvanto::config
