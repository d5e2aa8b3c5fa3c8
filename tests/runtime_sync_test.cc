// Contexts, errors, events, queues and hand-offs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/format.h"
#include "runtime/base/sync.h"

namespace rt {
namespace {

TEST(ErrorTest, WrapJoinAndIs) {
  const Error sentinel = Error::New("invalid input");
  const Error other = Error::New("invalid input");  // same text, other identity
  Error wrapped = Errorf("text must not be empty: %w", sentinel);
  EXPECT_EQ(wrapped.message(), "text must not be empty: invalid input");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, other));

  Error cause = Error::New("open x: no such file or directory");
  Error two = Errorf("read input %q: %w: %w", "a\"b", sentinel, cause);
  EXPECT_EQ(two.message(), "read input \"a\\\"b\": invalid input: open x: no such file or directory");
  EXPECT_TRUE(Is(two, sentinel));
  EXPECT_TRUE(Is(two, cause));

  Error joined = Join({Error(), wrapped, Error::New("close failed")});
  EXPECT_EQ(joined.message(), "text must not be empty: invalid input\nclose failed");
  EXPECT_TRUE(Is(joined, sentinel));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Sprintf("words=%d bytes=%d runes=%d", int64_t{2}, 11, 11u), "words=2 bytes=11 runes=11");
  EXPECT_EQ(Sprintf("%s-%v-%v", "a", true, Error::New("boom")), "a-true-boom");
  EXPECT_EQ(Sprintf("100%% %d"), "100% %!d(MISSING)");
}

TEST(FormatTest, QuoteTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"task[1]", "\"task[1]\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ContextTest, ParentCancelReachesChildren) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, std::chrono::hours(1));
  EXPECT_FALSE(grandchild->Err());
  cancel_parent();
  EXPECT_TRUE(grandchild->Err().same(Canceled()));
  EXPECT_TRUE(child->Done());
  cancel_child();  // harmless after the fact
  cancel_grandchild();
  EXPECT_TRUE(child->Err().same(Canceled()));

  // A child made from a canceled parent is canceled at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late->Err().same(Canceled()));
  cancel_late();
}

// A thread woken by a context's end finds everything derived from it ended:
// a server that stops on a signal context may rely on its children (the
// executor's) refusing work by then. Many children make the cancellation
// long enough that a waiter woken first would see some of them live.
TEST(ContextTest, WakeOnParentFindsDescendantsDone) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::vector<ContextAndCancel> children;
  for (int i = 0; i < 20000; ++i) children.push_back(WithCancel(parent));
  std::atomic<int> live_seen{-1};
  std::thread waiter([&, parent = parent] {
    parent->Wait();
    int live = 0;
    for (const auto& c : children) live += c.ctx->Done() ? 0 : 1;
    live_seen = live;
  });
  cancel_parent();
  waiter.join();
  EXPECT_EQ(live_seen.load(), 0);
  for (auto& c : children) c.cancel();
}

TEST(ContextTest, ChildCancelLeavesParentLive) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel_parent();
}

// A deadline still ahead when its context is made is fired by the timer
// thread, never before it, and wakes the context's waiters and its children.
// On a busy machine a short deadline may pass before WithDeadline looks at
// it, which then cancels the context at once and tests nothing of the timer:
// such a round is checked for what it shows and run again with twice the
// time, until a context is made live.
TEST(ContextTest, DeadlineFiresFromTimerAndWakesWaiters) {
  for (std::chrono::milliseconds timeout(20);; timeout *= 2) {
    ASSERT_LT(timeout, std::chrono::minutes(1)) << "no context was made before its deadline";
    const Clock::time_point deadline = Clock::now() + timeout;
    auto [ctx, cancel] = WithDeadline(Background(), deadline);
    auto [child, cancel_child] = WithCancel(ctx);
    const bool live = !ctx->Done();
    ctx->Wait();  // only the timer can end a live one
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_TRUE(ctx->Err().same(DeadlineExceeded()));
    EXPECT_TRUE(Is(ctx->Err(), DeadlineExceeded()));
    // A child of an expiring parent inherits its deadline error.
    child->Wait();
    EXPECT_TRUE(child->Err().same(DeadlineExceeded()));
    cancel();  // the first cancellation stays
    EXPECT_TRUE(ctx->Err().same(DeadlineExceeded()));
    cancel_child();
    if (live) break;
  }

  auto [past, cancel_past] = WithTimeout(Background(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(past->Err().same(DeadlineExceeded()));
  auto [neg, cancel_neg] = WithTimeout(Background(), -std::chrono::seconds(1));
  EXPECT_TRUE(neg->Err().same(DeadlineExceeded()));
  cancel_past();
  cancel_neg();
}

// A deadline far ahead leaves its context live until it is canceled, which
// ends it with Canceled(), not the deadline's error.
TEST(ContextTest, FarDeadlineEndsByCancel) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::hours(1));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx->Err());
  EXPECT_FALSE(child->Done());
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(child->Deadline(), ctx->Deadline());
  cancel();
  EXPECT_TRUE(ctx->Err().same(Canceled()));
  EXPECT_TRUE(child->Err().same(Canceled()));
  cancel_child();
}

TEST(SyncTest, WaitFirstWakesOnWhicheverFires) {
  // Three sources; each round fires a different one from another thread.
  for (int which = 0; which < 3; ++which) {
    auto [ctx, cancel] = WithCancel(Background());
    Event ev;
    BoundedQueue<int> q(1);
    int item = 7;
    ASSERT_EQ(q.TrySend(item), SendStatus::kSent);  // full: a send must wait
    std::thread firer([&, which, cancel = cancel] {
      if (which == 0) cancel();
      if (which == 1) ev.Set();
      if (which == 2) {
        bool closed = false;
        (void)q.TryRecv(&closed);
      }
    });
    int v = 9;
    int got = WaitFirst({&ctx->signal(), &ev.signal(), &q.send_signal()}, [&] {
      if (ctx->Done()) return 0;
      if (ev.IsSet()) return 1;
      if (q.TrySend(v) == SendStatus::kSent) return 2;
      return -1;
    });
    firer.join();
    EXPECT_EQ(got, which);
    cancel();
  }
}

TEST(SyncTest, QueueCloseDrainsThenReportsClosed) {
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(q.TrySend(a), SendStatus::kSent);
  EXPECT_EQ(q.TrySend(b), SendStatus::kSent);
  EXPECT_EQ(q.TrySend(c), SendStatus::kFull);
  q.Close();
  EXPECT_EQ(q.TrySend(c), SendStatus::kClosed);
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(SyncTest, HandoffSendWaitsForReceiver) {
  Handoff<int> h;
  int v = 5;
  EXPECT_EQ(h.TrySend(v), SendStatus::kFull);  // nobody receiving yet
  std::atomic<int> got{0};
  std::thread receiver([&] {
    while (auto x = h.Recv()) got += *x;
  });
  int sent = 0;
  for (int i = 1; i <= 100; ++i) {
    int x = i;
    WaitFirst({&h.send_signal()}, [&] { return h.TrySend(x) == SendStatus::kSent ? 0 : -1; });
    sent += i;
  }
  h.Close();
  receiver.join();
  EXPECT_EQ(got.load(), sent);
}

}  // namespace
}  // namespace rt
