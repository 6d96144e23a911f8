/*
 * Gives tests folders and environment values that undo themselves: constructors save the old state
 * before changing it, and destructors put it back. Variables live in two places, the C environment
 * and the process snapshot, which are saved separately because they can differ. An unset variable
 * is kept as an empty optional, so restoring removes it instead of leaving an empty string. This
 * state is shared by the whole process, so objects that touch the same variable must be destroyed
 * in reverse order of creation.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <system_error>

#include "base/env.h"

namespace kelvanto::testing {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copies the text, since a later setenv or unsetenv may invalidate the pointer from getenv.
  return std::string(v);
}
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
void SetSnapshotEnv(const std::string& name, const std::optional<std::string>& value) {
  base::UpdateProcessEnv([&](const base::EnvSnapshot& env) {
    return value ? env.With(name, *value) : env.Without(name);
  });
}
fs::path MakeTempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string that outlives
  // the call.
  std::string tmpl = (fs::temp_directory_path() / "kv-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) std::abort();
  return fs::path(made);
}
}  // namespace

TempDir::TempDir() : path_(MakeTempDir()) {}
// Uses the error_code overloads so that a failed cleanup does not throw out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may take permissions away to provoke errors; give them back so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before increment steps into the entry, so a locked subfolder is opened up before the
    // walk tries to read it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk visits only what lies below path_, so the folder itself needs its own call before its
  // entries can be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

TempHome::TempHome() : root_(MakeTempDir()) {
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "appdata");
  fs::create_directories(root_ / "cwd");
  base::InitEnv();  // captured before the C environment changes below
  base::EnvPtr process = base::ProcessEnv();
  // Both old values of each variable must be read before the loop below overwrites them.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "APPDATA"}) {
    saved_[name] = GetEnv(name);
    saved_snapshot_[name] = process->Get(name);
  }
  const std::pair<const char*, std::string> vars[] = {
      {"HOME", (root_ / "home").string()},
      {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
      {"APPDATA", (root_ / "appdata").string()},
  };
  for (const auto& [name, value] : vars) {
    SetEnv(name, value);
    SetSnapshotEnv(name, value);
  }
  // Values of ".env" files an earlier test loaded do not leak into this one.
  saved_file_values_ = base::EnvFileValues();
  (void)base::SetEnvFileValues({});
  // ".env" files of the working folder are read by the configuration loader; use an empty one.
  std::error_code ec;
  // On error this yields an empty path, which the destructor takes to mean there is no folder to
  // return to.
  old_cwd_ = fs::current_path(ec);
  fs::current_path(root_ / "cwd", ec);
}

TempHome::~TempHome() {
  std::error_code ec;
  // Leaves the temporary folder before it is deleted, so the process does not end up in a working
  // folder that no longer exists.
  if (!old_cwd_.empty()) fs::current_path(old_cwd_, ec);
  for (const auto& [name, value] : saved_) SetEnv(name, value);
  for (const auto& [name, value] : saved_snapshot_) SetSnapshotEnv(name, value);
  (void)base::SetEnvFileValues(saved_file_values_);
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

ScopedSnapshotEnv::ScopedSnapshotEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(base::ProcessEnv()->Get(name)) {
  SetSnapshotEnv(name, value);
}
ScopedSnapshotEnv::~ScopedSnapshotEnv() { SetSnapshotEnv(name_, old_); }

// The initializers save both old values, and snapshot_ changes the snapshot, before the body
// touches the C environment.
ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(GetEnv(name)), snapshot_(name, value) {
  SetEnv(name, value);
}
// The C environment is restored here; the snapshot follows when the snapshot_ member is destroyed.
ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

}  // namespace kelvanto::testing
