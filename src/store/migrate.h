#pragma once
// Numbered schema migrations. A migration's version is the decimal number before the first
// "_" of its name ("001_init.sql" is version 1); every applied version is recorded in
// "schema_version". The program's migrations are the .sql files of src/store/migrations,
// embedded at build time: adding a file there is all it takes to ship a new one.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

namespace kelvanto::store {

struct Migration {
  std::string_view name;
  std::string_view sql;
};

// The migrations built into the program, in no particular order.
std::vector<Migration> EmbeddedMigrations();

// The version of a migration name; nullopt when the name does not start with a number.
std::optional<int64_t> MigrationVersion(std::string_view name);

// The largest recorded version, 0 when none is recorded or the table cannot be read.
int64_t CurrentSchemaVersion(Database& db);

// Brings the schema up to date: applies, in ascending name order, each migration whose
// version is above the recorded one, each in its own transaction together with its
// "schema_version" row. Stops at the first failure; earlier migrations stay applied.
// Returns how many migrations this call applied.
Result<int> Migrate(Database& db, std::span<const Migration> migrations);

}  // namespace kelvanto::store
