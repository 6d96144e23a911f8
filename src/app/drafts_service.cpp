#include "app/drafts_service.h"

#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "config/paths.h"
#include "rpc/binder.h"

namespace kelvanto::app {
namespace fs = std::filesystem;
using base::Json;

namespace {

// An entry's file: named by the hash of its name (any text the page chooses makes a safe file
// name), holding its name beside its value.
fs::path EntryPath(const fs::path& folder, std::string_view key) {
  return folder / (base::Sha256Hex(key) + ".json");
}

}  // namespace

void DraftsService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetPageDrafts", this, &DraftsService::GetPageDrafts);
  rpc::Bind(b, "SavePageDrafts", this, &DraftsService::SavePageDrafts);
}

Result<fs::path> DraftsService::folder() const {
  auto user = user_ ? user_() : config::DefaultUserUUID();
  if (!user) return Wrap(user.error(), "get user uuid");
  KV_TRY(config::ValidateUserID(*user));
  return config::UserDir(*user) / "drafts";
}

Result<std::map<std::string, std::string>> DraftsService::GetPageDrafts() const {
  const fs::path dir = KV_TRY(folder());
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Err("read drafts {}: {}", dir.string(), ec.message());
  }
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".json" || !entry.is_regular_file(ec)) continue;
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto json = base::ParseJson(*text);
    if (!json || !json->is_object()) continue;
    const Json* key = base::ExactMember(*json, "key");
    const Json* value = base::ExactMember(*json, "value");
    if (!key || !value || !key->is_string() || !value->is_string()) continue;
    const std::string name = key->get<std::string>();
    // A file put there under another entry's name is no entry of this one.
    if (EntryPath(dir, name) != path || value->get_ref<const std::string&>().empty()) continue;
    out[name] = value->get<std::string>();
  }
  return out;
}

Status DraftsService::SavePageDrafts(const std::map<std::string, std::string>& changes) {
  const fs::path dir = KV_TRY(folder());
  std::lock_guard lock(mu_);
  KV_TRY(base::MkdirAll(dir));
  for (const auto& [key, value] : changes) {
    if (key.empty()) return Err("save draft: an entry without a name");
    const fs::path path = EntryPath(dir, key);
    if (value.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return Err("remove draft {}: {}", path.string(), ec.message());
      continue;
    }
    Json record = Json::object();
    record["key"] = key;
    record["value"] = value;
    KV_TRY(base::WriteFileAtomic(path, base::DumpJson(record, 2)));
  }
  return Ok();
}

}  // namespace kelvanto::app
