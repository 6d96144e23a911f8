#pragma once
// The process environment as immutable snapshots.
//
// The C environment is read once, before any thread starts (InitEnv, first thing in main),
// and never written afterwards: setenv while another thread reads a variable or starts a
// child is undefined behaviour. Lookups (PATH, ${VAR} placeholders, the data folders) and
// every child process use the current snapshot instead, which is built from two layers:
//   - the process layer: the environment captured at start-up plus start-up additions
//     (PATH folders for child processes), changed only through UpdateProcessEnv;
//   - the file layer: values read from ".env" files, each filled in only where the process
//     layer does not set the variable (an empty value counts as set).
// Changing a layer publishes a new snapshot; a reader keeps a consistent copy for as long as
// it holds the pointer, and children started later get the new one.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto::base {

class EnvSnapshot {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  EnvSnapshot() = default;
  // From "NAME=value" entries. An entry without "=" or with an empty name is skipped; the
  // first entry of a name wins, as getenv reads it.
  static EnvSnapshot FromEntries(const std::vector<std::string>& entries);
  // From a NULL-terminated C environment such as `environ`.
  static EnvSnapshot FromEnviron(char** env);

  // The value of a set variable (also an empty one). A name holding '=' or a NUL byte, or an
  // empty name, is never set.
  std::optional<std::string> Get(std::string_view name) const;
  // "NAME=value" for each variable, in the order the variables were first set.
  std::vector<std::string> Entries() const;
  const Pairs& Vars() const { return vars_; }
  size_t size() const { return vars_.size(); }

  // Copies with one variable set (replaced in place, or appended) or removed. A name that can
  // never be set (see Get) leaves the copy unchanged.
  EnvSnapshot With(std::string_view name, std::string_view value) const;
  EnvSnapshot Without(std::string_view name) const;
  // A copy with each pair added whose name is not set yet; set variables keep their values.
  // Among the pairs, the first of a name wins.
  EnvSnapshot WithDefaults(const Pairs& pairs) const;

  bool operator==(const EnvSnapshot&) const = default;

 private:
  Pairs vars_;
};

using EnvPtr = std::shared_ptr<const EnvSnapshot>;

// Captures the C environment as the process layer. Call it first thing in main, before any
// thread starts; later calls do nothing. The accessors below capture on first use when it
// was not called.
void InitEnv();

// What lookups and children use now: the process layer with the file layer filled in.
EnvPtr CurrentEnv();
// The process layer alone: the environment captured at start-up plus start-up additions.
EnvPtr ProcessEnv();
// The file layer as last set.
EnvSnapshot::Pairs EnvFileValues();

// Replaces the process layer by update(process layer) and publishes the new current
// snapshot; concurrent updates are applied one after another. update must not call the
// functions of this file.
void UpdateProcessEnv(const std::function<EnvSnapshot(const EnvSnapshot&)>& update);
// Replaces the whole file layer (values an earlier call set and these lack disappear) and
// publishes the new current snapshot, which it returns.
EnvPtr SetEnvFileValues(EnvSnapshot::Pairs values);

}  // namespace kelvanto::base
