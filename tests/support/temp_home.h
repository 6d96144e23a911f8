#pragma once
// A throw-away home for one test: a fresh folder that HOME, XDG_CONFIG_HOME and APPDATA
// point into while the object lives, so data folders never touch the real user's files.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelvanto::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The folder APPDATA points to; the base folder is appdata()/"kelvanto".
  std::filesystem::path appdata() const { return root_ / "appdata"; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh empty folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvanto::testing
