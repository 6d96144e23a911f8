/*
 * Exercises the table of waiting calls through its public interface: handles come from Add,
 * outcomes go in through Deliver and the failing methods, and Wait shows which one won. Most cases
 * run on a single thread, which works because a mailbox can be filled before its caller starts to
 * wait. Threads appear where concurrent waiting, or a shutdown during a wait, is the point.
 */
#include "jsonrpc/pending.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace kelvanto::jsonrpc {
namespace {

// Sets an id and leaves the method empty, which is what makes Deliver accept the message as a
// reply.
Message Reply(int64_t id, Json result) {
  Message m;
  m.jsonrpc = "2.0";
  m.id = id;
  m.result = std::move(result);
  return m;
}

TEST(IdSource, CountsFromOne) {
  IdSource ids;
  EXPECT_EQ(ids.Next(), 1);
  EXPECT_EQ(ids.Next(), 2);
  EXPECT_EQ(ids.Next(), 3);
}

TEST(PendingCalls, EachOfManyConcurrentCallsGetsItsOwnReply) {
  PendingCalls pending;
  IdSource ids;
  constexpr int kCalls = 100;
  std::vector<std::unique_ptr<PendingCalls::Call>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(pending.Add(ids.Next()));
  // Counted down just before each Wait, so some threads may not be asleep yet when the replies
  // start; the mailbox holds a reply that comes early.
  std::latch waiting(kCalls);
  // Ids start at 1, so a -1 left over marks a call that got no usable reply. Each thread writes
  // its own element, so no lock is needed.
  std::vector<int64_t> got(kCalls, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      waiting.count_down();
      auto r = calls[i]->Wait(Context::Background());
      if (r && r->result) got[i] = (*r->result)["echo"].get<int64_t>();
    });
  }
  waiting.wait();
  // Replies in reverse order, from another thread, as a reader would hand them over.
  std::thread reader([&] {
    // The reply echoes its own id: calls[0] holds id 1 and must read 1, although its reply is
    // delivered last.
    for (int64_t id = kCalls; id >= 1; --id) EXPECT_TRUE(pending.Deliver(Reply(id, Json{{"echo", id}})));
  });
  reader.join();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], calls[i]->id());
}

TEST(PendingCalls, AReplyAfterTheCallerGaveUpFindsNobodyAndHarmsNoLaterCall) {
  PendingCalls pending;
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto first = pending.Add(1);
  // Cancelled before the wait begins, so Wait finds the context done on its first pass and never
  // sleeps.
  cancel();
  auto r = first->Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // Destroying the handle is what removes the entry; giving up in Wait alone leaves it in the
  // table.
  first.reset();
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(pending.Deliver(Reply(1, "late")));

  auto second = pending.Add(2);
  EXPECT_TRUE(pending.Deliver(Reply(2, "mine")));
  auto ok = second->Wait(Context::Background());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->result, "mine");
}

TEST(PendingCalls, MailboxKeepsTheFirstOfSeveralReplies) {
  PendingCalls pending;
  auto call = pending.Add(5);
  EXPECT_TRUE(pending.Deliver(Reply(5, "first")));
  EXPECT_TRUE(pending.Deliver(Reply(5, "second")));
  // Skips the call because its mailbox is already full, so the first reply survives an error as
  // well as a second reply.
  pending.FailAll(Error("broken"));
  auto r = call->Wait(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->result, "first");
  Message no_id;
  EXPECT_FALSE(pending.Deliver(no_id));
}

// A peer's stray words read before any call was added fail the first call the moment it is
// added, the first words kept; words that come between calls fail only the calls waiting then.
TEST(PendingCalls, StrayWordsBeforeTheFirstCallFailIt) {
  PendingCalls pending;
  pending.FailAllOrFirst(Error("stray banner"));
  pending.FailAllOrFirst(Error("second stray line"));
  auto first = pending.Add(1);
  // The limit keeps a lost error from hanging the test: the wait would then end after 30 s with
  // this other text.
  auto r = first->Wait(Context::Background(), std::chrono::seconds(30), "the stray words were lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stray banner");
  first.reset();

  auto second = pending.Add(2);
  pending.FailAllOrFirst(Error("stray while waiting"));
  auto failed = second->Wait(Context::Background(), std::chrono::seconds(30), "the stray words were lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "stray while waiting");
  second.reset();

  // No call is waiting, but one has been added before, so this error is not kept and the third
  // call starts with an empty mailbox.
  pending.FailAllOrFirst(Error("stray between calls"));
  auto third = pending.Add(3);
  EXPECT_TRUE(pending.Deliver(Reply(3, "answered")));
  auto ok = third->Wait(Context::Background());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok->result, "answered");
}

TEST(PendingCalls, APeersRequestWithAWaitingCallsIdIsNotItsReply) {
  PendingCalls pending;
  auto call = pending.Add(3);
  Message ping = Reply(3, nullptr);
  // Dropping the result and naming a method turns the reply into a peer's request with the same
  // id. Deliver must refuse it and leave the mailbox empty for the real reply.
  ping.result.reset();
  ping.method = "ping";
  EXPECT_FALSE(pending.Deliver(ping));
  EXPECT_TRUE(pending.Deliver(Reply(3, "real")));
  auto r = call->Wait(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->result, "real");
}

TEST(PendingCalls, FailAllReachesOnlyCallsWaitingNow) {
  PendingCalls pending;
  auto before = pending.Add(1);
  pending.FailAll(Error("pollution"));
  auto after = pending.Add(2);
  auto r = before->Wait(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pollution");
  EXPECT_TRUE(pending.Deliver(Reply(2, 1)));
  EXPECT_TRUE(after->Wait(Context::Background()));
}

TEST(PendingCalls, ShutEndsWaitingAndLaterCallsWithTheFirstError) {
  PendingCalls pending;
  auto waiting = pending.Add(1);
  // Either order of Wait and Shut passes: the error stays in the table, and Wait checks for it
  // before it sleeps.
  std::thread t([&] {
    auto r = waiting->Wait(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection closed");
  });
  pending.Shut(Error("connection closed"));
  pending.Shut(Error("second"));
  t.join();
  EXPECT_TRUE(pending.IsShut());
  // Add still hands out a call after Shut; it is the Wait that fails, with the first error and not
  // the second.
  auto later = pending.Add(2);
  auto r = later->Wait(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection closed");

  // A reply that came before the end still counts.
  PendingCalls other;
  auto answered = other.Add(1);
  EXPECT_TRUE(other.Deliver(Reply(1, 1)));
  other.Shut(Error("closed"));
  EXPECT_TRUE(answered->Wait(Context::Background()));
}

TEST(PendingCalls, LimitAndContextDeadlineEndTheWait) {
  PendingCalls pending;
  auto call = pending.Add(1);
  auto r = call->Wait(Context::Background(), std::chrono::milliseconds(1), "timeout waiting for ws response");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timeout waiting for ws response");

  // The same handle can wait again, because running into the limit neither fills the mailbox nor
  // removes the entry. With no limit passed this time, the context's deadline ends the sleep.
  auto r2 = call->Wait(Context::Background().WithTimeout(std::chrono::milliseconds(1)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "context deadline exceeded");
  // Wait's own limit error has this kind too, so it is the text that tells the two timeouts apart.
  EXPECT_TRUE(is(r2.error(), ErrorKind::kDeadline));
}

}  // namespace
}  // namespace kelvanto::jsonrpc
