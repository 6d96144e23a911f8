#include "config/file.h"

#include "base/files.h"
#include "base/json.h"
#include "config/dotenv.h"
#include "config/jsonc.h"
#include "config/paths.h"
#include "generated/config_files.h"

namespace kelvanto::config {

namespace fs = std::filesystem;

namespace {

// Working folder first, so its variables win over the user folder's.
void LoadDotEnvFiles() {
  (void)LoadDotEnv(".env");
  auto user = DefaultUserUUID();
  if (user && !user->empty() && ValidateUserID(*user)) {
    (void)LoadDotEnv(UserDir(*user) / ".env");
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

Result<Config> ParseConfigText(std::string_view text) {
  std::string expanded = ExpandPlaceholders(StripJSONC(text));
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
  LoadDotEnvFiles();
  auto text = base::ReadFile(path);
  if (!text) return Wrap(text.error(), "read config file {}", path.string());
  return ParseConfigText(*text);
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
  const EmbeddedFile* f = config_files_find("template.jsonc");
  return f ? f->data : std::string_view();
}

}  // namespace kelvanto::config
