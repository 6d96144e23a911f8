// ".env" files: what parses has valid names, and written back in double quotes it reads the
// same again.
#include "config/dotenv.h"
#include "fuzz_check.h"

namespace kv_fuzz_dotenv {

namespace {

// ASCII letters and '_' may start a name; digits and dots may only follow, so "A1.b" passes and
// "1A" does not.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(name[0])) return false;
  for (char c : name) {
    if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// Only quotes and backslashes get a backslash: a"b is written as "a\"b". Other bytes, line breaks
// included, are copied as they are, so the parser has to take them inside quotes.
std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

KV_FUZZ_TARGET(dotenv) {
  auto parsed = kelvanto::config::ParseDotEnv(kelvanto::fuzz::AsText(data, size));
  if (!parsed) {
    KV_FUZZ_CHECK(parsed.error().text().starts_with("line "));
    return 0;
  }
  std::string written;
  for (size_t i = 0; i < parsed->size(); ++i) {
    const auto& [name, value] = (*parsed)[i];
    KV_FUZZ_CHECK(ValidName(name));
    for (size_t j = 0; j < i; ++j) KV_FUZZ_CHECK((*parsed)[j].first != name);  // one entry per name
    written += name + "=" + DoubleQuoted(value) + "\n";
  }
  auto back = kelvanto::config::ParseDotEnv(written);
  KV_FUZZ_CHECK(back.has_value());
  // Names, values and their order must all survive. An input with no entries writes an empty text,
  // which must parse to no entries again.
  KV_FUZZ_CHECK(*back == *parsed);
  return 0;
}

}  // namespace kv_fuzz_dotenv
