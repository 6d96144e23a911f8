/*
 * Keeps a record of the calls the tray makes on its backend, for a test to read, and shows no
 * icon. The backend and the test hold the same Shared, whose mutex guards the overrides. The test
 * sets fields in it beforehand to hold Create back or make it fail.
 */
#pragma once
// A TrayBackend that records what the tray asked for, for tests of the tray's logic.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/tray_icon.h"

namespace kelvanto::shell {

class FakeTrayBackend : public TrayBackend {
 public:
  struct Entry {
    size_t position;
    uint32_t id;
    std::string title;
    bool separator;
  };
  struct Record {
    bool created = false;
    int destroyed = 0;
    int menus_shown = 0;
    bool click_handler_active = false;
    std::vector<std::filesystem::path> icons;
    std::vector<std::string> tooltips;
    std::vector<Entry> inserted;
    Events events;
  };

  // Shared with the test, which keeps it after the tray took the backend.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Record rec;
    Status create_result = Ok();
    bool block_create = false;  // Create waits until this is cleared
  };

  explicit FakeTrayBackend(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  Status Create(Events events) override {
    std::unique_lock lock(s_->mu);
    // The wait releases mu, so other calls are still recorded while Create is held. Whoever clears
    // block_create has to do it under mu and then notify cv, or this thread may sleep on.
    s_->cv.wait(lock, [&] { return !s_->block_create; });
    s_->rec.created = true;
    // Kept so that a test can fire the callbacks itself; it must release mu first if one leads
    // back into this backend, as the mutex is not recursive.
    s_->rec.events = std::move(events);
    // created is already true here, even when this is an error.
    return s_->create_result;
  }
  Status SetIconFile(const std::filesystem::path& png) override {
    std::lock_guard lock(s_->mu);
    s_->rec.icons.push_back(png);
    return Ok();
  }
  Status SetTooltip(const std::string& text) override {
    std::lock_guard lock(s_->mu);
    s_->rec.tooltips.push_back(text);
    return Ok();
  }
  Status InsertItem(size_t position, uint32_t id, const std::string& title, bool separator) override {
    std::lock_guard lock(s_->mu);
    s_->rec.inserted.push_back({position, id, title, separator});
    return Ok();
  }
  void SetClickHandlerActive(bool active) override {
    std::lock_guard lock(s_->mu);
    s_->rec.click_handler_active = active;
  }
  void ShowMenu() override {
    std::lock_guard lock(s_->mu);
    ++s_->rec.menus_shown;
  }
  void Destroy() override {
    std::lock_guard lock(s_->mu);
    ++s_->rec.destroyed;
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace kelvanto::shell
