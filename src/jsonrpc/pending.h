#pragma once
// Request identifiers and the calls waiting for their replies, for clients that send
// JSON-RPC requests over one connection and read the replies on a reader thread of their own.
//
//   int64_t id = ids.Next();
//   auto call = pending.Add(id);           // before the write, so no reply arrives unclaimed
//   KV_TRY(write(jsonrpc::EncodeRequest(id, method, &params)));
//   jsonrpc::Message reply = KV_TRY(call->Wait(ctx, std::chrono::seconds(60), "timeout ..."));
//
//   // reader thread, per message:
//   if (msg.id && !pending.Deliver(std::move(msg))) log unexpected id;
//   // at the end of the connection:
//   pending.Shut(Error("connection closed"));
//
// Each call has a one-slot mailbox: the first reply or error handed to it stays, later ones
// are dropped, so a reader never blocks on a slow caller. A call leaves the table when its
// handle is destroyed, so a reply that comes after its caller gave up finds nobody and
// Deliver answers false.
//
// Threads: all members of IdSource and PendingCalls may be called from any thread at once.
// A Call handle belongs to the thread that waits on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jsonrpc/message.h"

namespace kelvanto::jsonrpc {

// 1, 2, 3, ... per connection.
class IdSource {
 public:
  int64_t Next() { return next_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<int64_t> next_{0};
};

class PendingCalls {
 public:
  struct State;
  struct Slot;

  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    int64_t id() const { return id_; }
    // Waits for the first of: the mailbox (a reply or an error handed to this call), the end
    // of the table (its Shut error), the end of the context (its error) and, when given, the
    // limit (an error with limit_text). A filled mailbox wins over the others.
    Result<Message> Wait(const Context& ctx, std::optional<std::chrono::nanoseconds> limit = std::nullopt,
                         std::string_view limit_text = "timeout waiting for response");

   private:
    friend class PendingCalls;
    Call(std::shared_ptr<State> state, std::shared_ptr<Slot> slot, int64_t id)
        : state_(std::move(state)), slot_(std::move(slot)), id_(id) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Slot> slot_;
    int64_t id_;
  };

  PendingCalls();
  ~PendingCalls();
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  // Enters the identifier with an empty mailbox. An identifier already waiting is replaced
  // (the older handle then only sees the end of the table or of its context).
  std::unique_ptr<Call> Add(int64_t id);
  // Puts the reply into the mailbox of the call waiting for its id. False when the message is
  // no reply (no id, or a method: the peer's own request) or no call waits for it; true also
  // when the mailbox was full and it was dropped.
  bool Deliver(Message message);
  // Puts the error into the mailbox of the call waiting for this id, for a reply that came
  // but cannot be read. False when no call waits for it.
  bool Fail(int64_t id, const Error& err);
  // Puts the error into the mailbox of every call waiting now. Later calls are not affected.
  void FailAll(const Error& err);
  // The same; but before the first call was ever added, the error is kept for that call,
  // whose mailbox then holds it from the start (the first such error stays). A peer's stray
  // words that came before anything was asked fail the first call at once, however the
  // threads were ordered, instead of being lost.
  void FailAllOrFirst(const Error& err);
  // Ends the table: every call waiting now and every later Wait fails with this error unless
  // its mailbox is already filled. The first Shut's error stays.
  void Shut(Error err);
  bool IsShut() const;
  size_t size() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvanto::jsonrpc
