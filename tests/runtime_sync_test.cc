// Contexts, errors, events, queues and hand-offs, and the wake-ups between
// them: one waiter per value or free place, none lost when waiters leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/format.h"
#include "runtime/base/futex.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"

namespace rt {
namespace {

// Waits until e is set or `within` passed; gives whether it is set.
bool WaitFor(Event& e, std::chrono::seconds within = std::chrono::seconds(10)) {
  auto [timeout, cancel] = WithTimeout(Background(), within);
  WaitFirst({&e.signal(), &timeout->signal()}, [&] { return e.IsSet() || timeout->Done() ? 0 : -1; });
  cancel();
  return e.IsSet();
}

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

// A receiver woken for a value that leaves through another alternative
// (its context, which it checks first) passes the wake on, and the other
// receiver gets the value; otherwise that one would sleep beside a value in
// the queue. The first receiver subscribes first, so the value's single wake
// is its.
TEST(SyncTest, WakeForAValueLeftBehindIsPassedOn) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Background());
  Event firstSubscribed, firstWoken, goOn, secondSubscribed, secondGot;

  int firstTries = 0, firstLeft = -1;
  std::thread first([&, ctx = ctx] {
    firstLeft = WaitFirst({&ctx->signal(), &q.recv_signal()}, [&] {
      ++firstTries;
      if (firstTries == 2) firstSubscribed.Set();  // the first try while subscribed
      if (firstTries == 3) {                       // the try after the value's wake
        firstWoken.Set();
        goOn.Wait();
      }
      if (ctx->Done()) return 0;
      bool closed = false;
      return q.TryRecv(&closed) ? 1 : -1;
    });
  });
  ASSERT_TRUE(WaitFor(firstSubscribed));

  std::optional<int> secondValue;
  std::thread second([&] {
    int tries = 0;
    WaitFirst({&q.recv_signal()}, [&] {
      if (++tries == 2) secondSubscribed.Set();
      bool closed = false;
      secondValue = q.TryRecv(&closed);
      return secondValue || closed ? 0 : -1;
    });
    secondGot.Set();
  });
  ASSERT_TRUE(WaitFor(secondSubscribed));

  int v = 7;
  ASSERT_EQ(q.TrySend(v), SendStatus::kSent);
  ASSERT_TRUE(WaitFor(firstWoken));
  cancel();
  goOn.Set();
  first.join();
  EXPECT_EQ(firstLeft, 0);

  EXPECT_TRUE(WaitFor(secondGot));
  q.Close();  // ends the second receiver if the wake was lost
  second.join();
  EXPECT_EQ(secondValue, 7);
}

// Many senders and receivers on a queue of two places. Again and again one
// of them is told to leave through its context while it waits (it checks the
// context first, so it may leave holding the wake of a value or of a free
// place) and comes back with a new context. Every value is received exactly
// once, and all of them before the queue closes: nobody is left asleep
// beside a value or a free place.
TEST(SyncTest, QueueWithWaitersLeavingMidRunDeliversEveryValueOnce) {
  constexpr int kSenders = 3, kPerSender = 3000, kReceivers = 12, kTotal = kSenders * kPerSender;
  BoundedQueue<int> q(2);
  // The current context of every sender and receiver.
  std::mutex mu;
  std::vector<CancelFunc> cancels(kSenders + kReceivers);
  auto fresh = [&](int who) {
    ContextAndCancel c = WithCancel(Background());
    std::lock_guard<std::mutex> lock(mu);
    cancels[who] = c.cancel;
    return c.ctx;
  };
  auto interrupt = [&](int who) {
    CancelFunc c;
    {
      std::lock_guard<std::mutex> lock(mu);
      c = cancels[who];
    }
    if (c) c();  // empty for a thread that has not started yet
  };

  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> received{0}, leaves{0};
  Event allReceived;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, who = kSenders + r] {
      ContextPtr ctx = fresh(who);
      for (;;) {
        std::optional<int> v;
        bool closed = false;
        const int how = WaitFirst({&ctx->signal(), &q.recv_signal()}, [&] {
          if (ctx->Done()) return 1;
          v = q.TryRecv(&closed);
          return v || closed ? 0 : -1;
        });
        if (how == 1) {
          ++leaves;
          ctx = fresh(who);
          continue;
        }
        if (closed) return;
        ++seen[*v];
        const int n = ++received;
        if (n == kTotal) allReceived.Set();
        if (n % 7 == 0) interrupt((n / 7) % (kSenders + kReceivers));
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      ContextPtr ctx = fresh(s);
      for (int i = 0; i < kPerSender;) {
        int v = s * kPerSender + i;
        const int how = WaitFirst({&ctx->signal(), &q.send_signal()}, [&] {
          if (ctx->Done()) return 1;
          switch (q.TrySend(v)) {
            case SendStatus::kSent:
              return 0;
            case SendStatus::kClosed:
              return 2;
            case SendStatus::kFull:
              break;
          }
          return -1;
        });
        if (how == 1) {
          ++leaves;
          ctx = fresh(s);
          continue;
        }
        if (how == 2) return;
        ++i;
      }
    });
  }

  const bool finished = WaitFor(allReceived, std::chrono::seconds(120));
  q.Close();  // ends the receivers (and, should a sender be stuck, fails it)
  if (!finished) {
    for (int s = 0; s < kSenders; ++s) interrupt(s);
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(finished) << "stuck after " << received.load() << " values";
  EXPECT_GT(leaves.load(), 100);
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// Senders offering to one receiver at a hand-off; some give up through their
// contexts while waiting, possibly holding the wake of a receiver that has
// just arrived. Every value handed over arrives once and the run ends.
TEST(SyncTest, HandoffWithSendersGivingUpDeliversEveryValueOnce) {
  constexpr int kSenders = 8, kPerSender = 500, kGivingUp = 3;
  Handoff<int> h;
  std::vector<ContextAndCancel> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(WithCancel(Background()));
  std::vector<std::vector<int>> sent(kSenders);
  std::vector<int> seen(kSenders * kPerSender, 0);
  std::atomic<int> sendersLeft{kSenders};
  Event sendersDone;

  std::thread receiver([&] {
    int n = 0;
    while (std::optional<int> v = h.Recv()) {
      ++seen[*v];
      ++n;
      if (n % 400 == 0 && n / 400 <= kGivingUp) senders[n / 400 - 1].cancel();
    }
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s, ctx = senders[s].ctx] {
      for (int i = 0; i < kPerSender; ++i) {
        int v = s * kPerSender + i;
        const int how = WaitFirst({&h.send_signal(), &ctx->signal()}, [&] {
          if (ctx->Done()) return 1;  // gives up even when the receiver waits
          return h.TrySend(v) == SendStatus::kSent ? 0 : -1;
        });
        if (how != 0) break;
        sent[s].push_back(s * kPerSender + i);
      }
      if (--sendersLeft == 0) sendersDone.Set();
    });
  }

  const bool finished = WaitFor(sendersDone, std::chrono::seconds(120));
  for (auto& c : senders) c.cancel();
  for (auto& t : threads) t.join();
  h.Close();
  receiver.join();
  ASSERT_TRUE(finished) << "senders stuck";

  std::vector<int> want(kSenders * kPerSender, 0);
  for (const auto& values : sent) {
    for (int v : values) want[v] = 1;
  }
  for (int s = kGivingUp; s < kSenders; ++s) EXPECT_EQ(sent[s].size(), size_t{kPerSender}) << s;
  for (size_t v = 0; v < want.size(); ++v) ASSERT_EQ(seen[v], want[v]) << "value " << v;
}

// Wakes held by a WakeBatch are made when it closes, and before the thread
// that holds them sleeps, whichever way it sleeps: more sleepers than a batch
// holds, each woken by an event the batch's thread sets, must all wake, and
// the batch's thread, which then waits for their answer, must not sleep
// owing them their wakes.
TEST(SyncTest, WakesHeldByABatchAreMadeBeforeItsThreadSleeps) {
  enum class Sleep { kBatchCloses, kEventWait, kWaitFirst, kCondVar };
  for (Sleep how : {Sleep::kBatchCloses, Sleep::kEventWait, Sleep::kWaitFirst, Sleep::kCondVar}) {
    SCOPED_TRACE(static_cast<int>(how));
    constexpr int kSleepers = WakeBatch::kMaxHeld + 3;
    std::vector<std::unique_ptr<Event>> go;
    for (int i = 0; i < kSleepers; ++i) go.push_back(std::make_unique<Event>());
    std::atomic<int> woken{0};
    Event allWoken;
    Mutex mu;
    CondVar cv;
    bool done = false;
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
      sleepers.emplace_back([&, i] {
        go[i]->Wait();
        if (++woken < kSleepers) return;
        allWoken.Set();
        {
          MutexLock lock(&mu);
          done = true;
        }
        cv.SignalAll();
      });
    }
    std::thread batchThread([&] {
      WakeBatch batch;
      for (auto& e : go) e->Set();
      switch (how) {
        case Sleep::kBatchCloses:
          break;
        case Sleep::kEventWait:
          allWoken.Wait();
          break;
        case Sleep::kWaitFirst:
          WaitFirst({&allWoken.signal()}, [&] { return allWoken.IsSet() ? 0 : -1; });
          break;
        case Sleep::kCondVar: {
          MutexLock lock(&mu);
          while (!done) cv.Wait(&mu);
          break;
        }
      }
    });
    batchThread.join();
    EXPECT_TRUE(WaitFor(allWoken)) << woken.load() << " of " << kSleepers << " woken";
    for (auto& e : go) e->Set();
    for (auto& t : sleepers) t.join();
  }
}

}  // namespace
}  // namespace rt
