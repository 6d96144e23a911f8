#include "config/file.h"

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/dotenv.h"
#include "config/endpoints.h"
#include "config/jsonc.h"
#include "config/paths.h"
#include "generated/config_files.h"

namespace kelvanto::config {

namespace fs = std::filesystem;

namespace {

// Appends the values of a file whose names are not in `into` yet; failures are ignored.
void AddDotEnvValues(const fs::path& file, base::EnvSnapshot::Pairs& into) {
  auto values = ReadDotEnv(file);
  if (!values) return;
  for (auto& [name, value] : *values) {
    bool known = false;
    for (const auto& have : into) known = known || have.first == name;
    if (!known) into.emplace_back(std::move(name), std::move(value));
  }
}

Status CreateParentDir(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = base::MkdirAll(dir, base::kDirMode); !made) {
    return Wrap(made.error(), "create config dir");
  }
  return Ok();
}

}  // namespace

base::EnvPtr ReloadDotEnvFiles() {
  // Reading the files and publishing happen together, so the last reload to finish also
  // read the files last.
  static std::mutex reload_mu;
  std::lock_guard lock(reload_mu);
  base::EnvSnapshot::Pairs values;
  // Working folder first, so its variables win over the user folder's. Its values already
  // count when the user folder is found, as they would once set in the environment.
  AddDotEnvValues(".env", values);
  const base::EnvSnapshot with_cwd = base::ProcessEnv()->WithDefaults(values);
  auto user = DefaultUserUUID(with_cwd);
  if (user && !user->empty() && ValidateUserID(*user)) {
    AddDotEnvValues(BaseDir(with_cwd) / *user / ".env", values);
  }
  return base::SetEnvFileValues(std::move(values));
}

Result<Config> ParseConfigText(std::string_view text) { return ParseConfigText(text, *base::CurrentEnv()); }

Result<Config> ParseConfigText(std::string_view text, const base::EnvSnapshot& env) {
  std::string expanded =
      ExpandPlaceholders(StripJSONC(text), [&](const std::string& name) { return env.Get(name); });
  // The file is rewritten with indentation on every save: keep its nesting small.
  auto json = base::ParseJson(expanded, base::kMaxInputDepth);
  if (!json) return Wrap(json.error(), "parse config");
  Config cfg = DefaultConfig();
  if (auto decoded = DecodeJson(*json, cfg, ""); !decoded) {
    return Wrap(decoded.error(), "parse config");
  }
  cfg.app.ui = NormalizeUIConfig(std::move(cfg.app.ui));
  return cfg;
}

Result<Config> Load(const fs::path& path) {
  base::EnvPtr env = ReloadDotEnvFiles();
  auto text = base::ReadDataFile(path);
  if (!text) return Wrap(text.error(), "read config file {}", path.string());
  return ParseConfigText(*text, *env);
}

Config LoadOrDefault(const fs::path& path) {
  auto cfg = Load(path);
  return cfg ? std::move(*cfg) : DefaultConfig();
}

std::string EncodeConfig(const Config& cfg) {
  Json j = cfg;
  return base::DumpJson(j, 2);
}

Status Save(const fs::path& path, const Config& cfg) {
  KV_TRY(CreateParentDir(path));
  std::string data;
  try {
    data = EncodeConfig(cfg);
  } catch (const std::exception& e) {
    return Err("marshal config: {}", e.what());
  }
  return base::WriteFileAtomic(path, data, base::kFileMode);
}

Status SaveDefault(const fs::path& path) {
  KV_TRY(CreateParentDir(path));
  return base::WriteFileAtomic(path, ConfigTemplate(), base::kFileMode);
}

std::string_view ConfigTemplate() {
  // The web-search address follows its override, so a new user's file never names the
  // outside host where tests and CI replaced it. Made once: the environment is fixed.
  static const std::string text = [] {
    const EmbeddedFile* f = config_files_find("template.jsonc");
    if (!f) return std::string();
    const std::string url = WebSearchMCPURL();
    if (url == kDefaultExaMCPURL) return std::string(f->data);
    return base::ReplaceAll(f->data, base::DumpJson(base::Json(std::string(kDefaultExaMCPURL))),
                            base::DumpJson(base::Json(url)));
  }();
  return text;
}

}  // namespace kelvanto::config
