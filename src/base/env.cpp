/*
 * Keeps the environment as two layers under one mutex and publishes an immutable snapshot merged
 * from them. Changing either layer builds a new snapshot and swaps the pointer, so readers need
 * the lock just long enough to copy that pointer. The snapshot operations work on copies and leave
 * the original as it was. The shared state is created on first use, which is when the C
 * environment gets read.
 */
#include "base/env.h"

#include <algorithm>
#include <mutex>

extern char** environ;

namespace kelvanto::base {

namespace {

// In a "NAME=value" C string the first '=' ends the name and a NUL ends the whole entry, so a name
// holding either could not be read back.
bool SettableName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The two layers and the snapshot published from them, replaced together under mu.
struct EnvState {
  std::mutex mu;
  EnvPtr process;
  EnvSnapshot::Pairs file_values;
  EnvPtr current;

  // `process` is declared before `current`, so it is already set when `current` copies it.
  explicit EnvState(EnvSnapshot captured)
      : process(std::make_shared<const EnvSnapshot>(std::move(captured))), current(process) {}

  // The caller holds mu. With no file values, `current` shares the process snapshot instead of
  // copying it.
  void PublishLocked() {
    current = file_values.empty() ? process
                                  : std::make_shared<const EnvSnapshot>(process->WithDefaults(file_values));
  }
};

EnvState& State() {
  // Capturing is the only read of the C environment; InitEnv makes it happen before threads.
  static EnvState state(EnvSnapshot::FromEnviron(environ));
  return state;
}

}  // namespace

EnvSnapshot EnvSnapshot::FromEntries(const std::vector<std::string>& entries) {
  EnvSnapshot out;
  for (const std::string& entry : entries) {
    // Splits at the first '=', so "C=x=y" gives the name C and the value "x=y".
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    if (out.Get(name)) continue;
    out.vars_.emplace_back(std::string(name), entry.substr(eq + 1));
  }
  return out;
}

EnvSnapshot EnvSnapshot::FromEnviron(char** env) {
  std::vector<std::string> entries;
  // A null `env` yields no entries and thus an empty snapshot.
  for (char** e = env; e && *e; ++e) entries.emplace_back(*e);
  return FromEntries(entries);
}

std::optional<std::string> EnvSnapshot::Get(std::string_view name) const {
  if (!SettableName(name)) return std::nullopt;
  for (const auto& [n, v] : vars_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> EnvSnapshot::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [n, v] : vars_) out.push_back(n + "=" + v);
  return out;
}

EnvSnapshot EnvSnapshot::With(std::string_view name, std::string_view value) const {
  EnvSnapshot out = *this;
  if (!SettableName(name)) return out;
  for (auto& [n, v] : out.vars_) {
    if (n == name) {
      v = value;
      return out;
    }
  }
  out.vars_.emplace_back(std::string(name), std::string(value));
  return out;
}

EnvSnapshot EnvSnapshot::Without(std::string_view name) const {
  EnvSnapshot out = *this;
  std::erase_if(out.vars_, [&](const auto& var) { return var.first == name; });
  return out;
}

EnvSnapshot EnvSnapshot::WithDefaults(const Pairs& pairs) const {
  EnvSnapshot out = *this;
  for (const auto& [name, value] : pairs) {
    // Looks in `out`, not in the original, so a pair added earlier in this loop already counts as
    // set.
    if (SettableName(name) && !out.Get(name)) out.vars_.emplace_back(name, value);
  }
  return out;
}

void InitEnv() { (void)State(); }

EnvPtr CurrentEnv() {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  return s.current;
}

EnvPtr ProcessEnv() {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  return s.process;
}

EnvSnapshot::Pairs EnvFileValues() {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  return s.file_values;
}

void UpdateProcessEnv(const std::function<EnvSnapshot(const EnvSnapshot&)>& update) {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  // `update` runs with mu held, and the mutex is not recursive, so calling an accessor from inside
  // it would lock mu twice. If it throws, both layers and the current snapshot stay as they were.
  s.process = std::make_shared<const EnvSnapshot>(update(*s.process));
  s.PublishLocked();
}

EnvPtr SetEnvFileValues(EnvSnapshot::Pairs values) {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  s.file_values = std::move(values);
  s.PublishLocked();
  // Read while still holding the lock, so the caller gets the snapshot built from its own values
  // even if another thread publishes right afterwards.
  return s.current;
}

}  // namespace kelvanto::base
