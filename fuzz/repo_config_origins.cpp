// The configuration with the file each setting came from, as
// `git config -z --show-scope --show-origin --list` prints it, read by the check Run makes
// to know which files to watch. Whatever the text: every record read is the text's own, field
// for field, and writing the records back gives the text up to its last whole record.
#include <algorithm>

#include "fuzz_check.h"
#include "repo/git.h"

namespace kv_fuzz_repo_config_origins {

namespace fuzz = kelvanto::fuzz;
namespace repo = kelvanto::repo;

KV_FUZZ_TARGET(repo_config_origins) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<repo::ConfigEntry> entries = repo::ParseScopedConfig(text, true);
  std::string back;
  for (const repo::ConfigEntry& e : entries) {
    KV_FUZZ_CHECK(e.has_value || e.value.empty());
    KV_FUZZ_CHECK(e.key.find('\n') == std::string::npos);
    for (const std::string* field : {&e.scope, &e.origin, &e.key, &e.value}) {
      KV_FUZZ_CHECK(field->find('\0') == std::string::npos);
    }
    back += e.scope + '\0' + e.origin + '\0' + e.key;
    if (e.has_value) back += '\n' + e.value;
    back += '\0';
  }
  KV_FUZZ_CHECK(text.starts_with(back));
  // What is left holds fewer than three fields: a record cut short.
  const std::string_view rest = text.substr(back.size());
  KV_FUZZ_CHECK(std::count(rest.begin(), rest.end(), '\0') < 3);
  return 0;
}

}  // namespace kv_fuzz_repo_config_origins
