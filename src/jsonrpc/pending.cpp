/*
 * Hands replies read on one thread to callers blocked on others, through a table from id to slot
 * guarded by one mutex. Add enters a slot, the delivering and failing methods fill its mailbox and
 * notify, and Wait loops over mailbox, shutdown, replacement, context and limit until one of them
 * ends it. The table and its handles share ownership of the state, so a handle may outlive the
 * PendingCalls that made it. Destroying a handle takes its entry out of the table.
 */
#include "jsonrpc/pending.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

namespace kelvanto::jsonrpc {

struct PendingCalls::Slot {
  // Waited on with State::mu held; having one per call lets a reply wake its own caller and leave
  // the others asleep.
  std::condition_variable cv;
  std::optional<Result<Message>> mailbox;
};

struct PendingCalls::State {
  mutable std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<PendingCalls::Slot>> calls;
  std::optional<Error> shut;
  bool added = false;           // a call has been added
  std::optional<Error> before;  // kept by FailAllOrFirst for the first call
};

PendingCalls::PendingCalls() : state_(std::make_shared<State>()) {}
PendingCalls::~PendingCalls() = default;

std::unique_ptr<PendingCalls::Call> PendingCalls::Add(int64_t id) {
  auto fresh = std::make_shared<Slot>();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->added) {
      state_->added = true;
      // The exchange empties the kept error as it is used, and the mailbox is filled before the
      // slot enters the table, so the first Wait returns without sleeping.
      if (state_->before) fresh->mailbox.emplace(std::unexpected(*std::exchange(state_->before, std::nullopt)));
    }
    auto& slot = state_->calls[id];
    // Wakes the replaced caller, which then finds a different slot under its id and returns an
    // error instead of sleeping on.
    if (slot) slot->cv.notify_all();
    slot = fresh;
  }
  return std::unique_ptr<Call>(new Call(state_, std::move(fresh), id));
}

bool PendingCalls::Deliver(Message message) {
  // A peer's request never answers a call, whatever id it carries.
  if (!IsReply(message)) return false;
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(*message.id);
  if (it == state_->calls.end()) return false;
  Slot& slot = *it->second;
  if (!slot.mailbox) {
    slot.mailbox.emplace(std::move(message));
    slot.cv.notify_all();
  }
  return true;
}

bool PendingCalls::Fail(int64_t id, const Error& err) {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(id);
  if (it == state_->calls.end()) return false;
  Slot& slot = *it->second;
  if (!slot.mailbox) {
    slot.mailbox.emplace(std::unexpected(err));
    slot.cv.notify_all();
  }
  return true;
}

void PendingCalls::FailAll(const Error& err) {
  std::lock_guard lock(state_->mu);
  for (auto& [id, slot] : state_->calls) {
    if (slot->mailbox) continue;
    slot->mailbox.emplace(std::unexpected(err));
    slot->cv.notify_all();
  }
}

void PendingCalls::FailAllOrFirst(const Error& err) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->added) {
      if (!state_->before) state_->before = err;
      return;
    }
  }
  // Called after the block has released the mutex, because FailAll locks it again and std::mutex
  // is not recursive.
  FailAll(err);
}

void PendingCalls::Shut(Error err) {
  std::lock_guard lock(state_->mu);
  if (state_->shut) return;
  state_->shut = std::move(err);
  // Mailboxes are left alone here: Wait looks at the mailbox before the shut error, so a reply
  // that is already in still reaches its caller.
  for (auto& [id, slot] : state_->calls) slot->cv.notify_all();
}

bool PendingCalls::IsShut() const {
  std::lock_guard lock(state_->mu);
  return state_->shut.has_value();
}

size_t PendingCalls::size() const {
  std::lock_guard lock(state_->mu);
  return state_->calls.size();
}

PendingCalls::Call::~Call() {
  std::lock_guard lock(state_->mu);
  // Only our own entry: a later Add of the same id may have replaced it.
  auto it = state_->calls.find(id_);
  if (it != state_->calls.end() && it->second == slot_) state_->calls.erase(it);
}

Result<Message> PendingCalls::Call::Wait(const Context& ctx, std::optional<std::chrono::nanoseconds> limit,
                                         std::string_view limit_text) {
  std::shared_ptr<Slot> slot = slot_;
  // Registered before the lock is taken: the callback runs at once when the context has
  // already been cancelled, and it takes the lock itself.
  std::stop_callback wake(ctx.StopToken(), [this, slot] {
    // Without the lock, a cancellation could fall between Wait's check of the context and its
    // sleep, and the notification would be lost.
    std::lock_guard lock(state_->mu);
    slot->cv.notify_all();
  });

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> limit_at;
  // Fixed once before the loop, so repeated wakeups do not extend the limit.
  if (limit) limit_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(*limit);
  std::optional<Clock::time_point> ctx_at = ctx.Deadline();

  // Declared after the stop callback so that it unlocks first on return; the callback's destructor
  // waits for a running callback, which may itself need this mutex.
  std::unique_lock lock(state_->mu);
  while (true) {
    if (slot->mailbox) return std::move(*slot->mailbox);
    if (state_->shut) return std::unexpected(*state_->shut);
    auto it = state_->calls.find(id_);
    if (it == state_->calls.end() || it->second != slot) return Err("jsonrpc: call {} was replaced", id_);
    if (ctx.Done()) {
      Status st = ctx.Err();
      if (!st) return std::unexpected(st.error());
    }
    auto now = Clock::now();
    if (limit_at && now >= *limit_at) return std::unexpected(Error(std::string(limit_text), ErrorKind::kDeadline));
    std::optional<Clock::time_point> until = limit_at;
    // Sleeps until the earlier moment: with a limit of 60 s and a context deadline in 5 s, it
    // wakes after 5 s, and the next pass picks the error.
    if (ctx_at && (!until || *ctx_at < *until)) until = ctx_at;
    if (until) {
      slot->cv.wait_until(lock, *until);
    } else {
      slot->cv.wait(lock);
    }
  }
}

}  // namespace kelvanto::jsonrpc
