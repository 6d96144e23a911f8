// The configuration file "kelvanto.json": comments and trailing commas stripped,
// placeholders expanded, the text decoded over the defaults, and the record saved and read
// again.
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "config/file.h"
#include "config/jsonc.h"
#include "fuzz_check.h"

namespace kv_fuzz_config {

namespace base = kelvanto::base;
namespace config = kelvanto::config;

namespace {

// The kind of every value and the number of members, recursively: what an inserted text must
// never change.
std::string Shape(const base::Json& j) {
  std::string out(base::JsonTypeName(j));
  if (j.is_array() || j.is_object()) {
    out += "(" + std::to_string(j.size());
    for (const base::Json& item : j) out += " " + Shape(item);
    out += ")";
  }
  return out;
}

void CheckStripping(std::string_view s) {
  const std::string no_comments = config::StripComments(s);
  KV_FUZZ_CHECK(no_comments.size() == s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Line breaks and tabs stay where they were, so error positions still match the file.
    if (c == '\n' || c == '\r' || c == '\t') KV_FUZZ_CHECK(no_comments[i] == c);
    KV_FUZZ_CHECK(no_comments[i] == c || no_comments[i] == ' ');
  }
  KV_FUZZ_CHECK(config::StripComments(no_comments) == no_comments);
  const std::string stripped = config::StripJSONC(s);
  KV_FUZZ_CHECK(stripped.size() == s.size());

  // A placeholder's value never changes the document's structure when it stands inside a
  // string: with a harmless value the text parses, so it must with a hostile one too.
  KV_FUZZ_CHECK(config::ExpandPlaceholders(stripped, [](const std::string&) { return std::nullopt; }) == stripped);
  const std::string plain = config::ExpandPlaceholders(stripped, [](const std::string&) { return "x"; });
  auto plain_json = base::ParseJson(plain);
  if (!plain_json) return;
  const std::string hostile = config::ExpandPlaceholders(
      stripped, [](const std::string&) { return std::string("\"}, \"k\": [\\\n\t\x01 ${x}"); });
  auto hostile_json = base::ParseJson(hostile);
  KV_FUZZ_CHECK(hostile_json.has_value());
  KV_FUZZ_CHECK(Shape(*hostile_json) == Shape(*plain_json));
}

}  // namespace

KV_FUZZ_TARGET(config) {
  static const bool env = [] {
    // Set variables for the placeholders of the seeds, one of them full of JSON syntax.
    ::setenv("KV_FUZZ_KEY", "sk-test", 1);
    ::setenv("KV_FUZZ_QUOTED", "a\"b\\c\n}", 1);
    return true;
  }();
  (void)env;
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  CheckStripping(s);

  auto cfg = config::ParseConfigText(s);
  if (!cfg) {
    KV_FUZZ_CHECK(cfg.error().text().starts_with("parse config: "));
    return 0;
  }
  const std::string saved = config::EncodeConfig(*cfg);
  KV_FUZZ_CHECK(base::ValidUTF8(saved));
  // Saved text holding "${...}" would be expanded when read; everything else reads back as
  // it was saved, except that tables read over the defaults get back the default entries
  // the record had dropped.
  if (saved.find("${") != std::string::npos) return 0;
  auto back = config::ParseConfigText(saved);
  KV_FUZZ_CHECK(back.has_value());
  const config::Config defaults = config::DefaultConfig();
  config::Config same = *back;
  for (const auto& [name, entry] : defaults.mcpServers) {
    if (!cfg->mcpServers.contains(name)) same.mcpServers.erase(name);
  }
  for (const auto& [name, entry] : defaults.mcpServices) {
    if (!cfg->mcpServices.contains(name)) same.mcpServices.erase(name);
  }
  KV_FUZZ_CHECK(config::EncodeConfig(same) == saved);
  return 0;
}

}  // namespace kv_fuzz_config
