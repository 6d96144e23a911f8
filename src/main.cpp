// Entry point. Until the desktop shell exists, starting the program prepares the data
// folders and the default configuration of the current user and says where they are.
#include <cstdio>

#include <fmt/format.h>

#include "config/file.h"
#include "config/paths.h"

int main() {
  using namespace kelvanto;
  auto config_path = config::EnsureSetup();
  if (!config_path) {
    fmt::print(stderr, "Error: {}\n", config_path.error().text());
    return 1;
  }
  auto user = config::DefaultUserUUID();
  fmt::print("kelvanto: data folder {}\n", config::BaseDir().string());
  fmt::print("kelvanto: current user {}\n", user ? *user : std::string("(none)"));
  fmt::print("kelvanto: configuration {}\n", config_path->string());
  auto cfg = config::Load(*config_path);
  if (!cfg) {
    fmt::print(stderr, "kelvanto: the configuration does not load: {}\n", cfg.error().text());
    return 1;
  }
  fmt::print("kelvanto: default model {}\n", cfg->agents.defaults.model.primary);
  return 0;
}
