#pragma once
// What tests replace about the user switch and its warm-up; empty members keep the real
// behaviour.
#include <functional>
#include <string_view>

namespace kelvanto::app {

struct UserSessionHooks {
  // Runs on a warm-up task's thread right before the task.
  std::function<void(std::string_view task, std::string_view user)> before_task;
};

}  // namespace kelvanto::app
