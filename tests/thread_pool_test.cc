// The thread pool: parked threads reused, growth to the jobs running at once
// and no further, the cap, retirement of idle threads, and jobs handed back
// to their callers when the pool stops.
#include "runtime/base/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/sync.h"

namespace rt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits until e is set or ten seconds passed; gives whether it is set.
bool WaitFor(Event& e) {
  auto [timeout, cancel] = WithTimeout(Background(), seconds(10));
  WaitFirst({&e.signal(), &timeout->signal()}, [&] { return e.IsSet() || timeout->Done() ? 0 : -1; });
  cancel();
  return e.IsSet();
}

// Runs `callers` jobs at once, each from a thread of its own, that all wait
// until every one of them runs.
void RunTogether(ThreadPool& pool, int callers) {
  std::atomic<int> running{0};
  Event all;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      pool.Run([&] {
        if (++running == callers) all.Set();
        all.Wait();
      });
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ThreadPoolTest, RunsOneAfterAnotherReuseOneThread) {
  ThreadPool pool("pool-test", 64, seconds(60));
  std::set<std::thread::id> used;
  for (int i = 0; i < 50; ++i) {
    std::thread::id ran;
    pool.Run([&] { ran = std::this_thread::get_id(); });
    EXPECT_NE(ran, std::this_thread::get_id());
    used.insert(ran);
    // Parked again before Run returned: the next Run finds it.
    EXPECT_EQ(pool.Threads(), 1u);
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST(ThreadPoolTest, GrowsToTheJobsRunningAtOnceAndNoFurther) {
  ThreadPool pool("pool-test", 64, seconds(60));
  RunTogether(pool, 6);
  EXPECT_EQ(pool.Threads(), 6u);
  // The parked threads serve later rounds; none is added.
  RunTogether(pool, 6);
  RunTogether(pool, 3);
  EXPECT_EQ(pool.Threads(), 6u);
}

// Beyond max_threads a job waits for a thread to finish; no more than
// max_threads jobs ever run at once, and every job runs.
TEST(ThreadPoolTest, JobsBeyondTheCapWaitForAThread) {
  ThreadPool pool("pool-test", 2, seconds(60));
  std::atomic<int> running{0}, most{0}, ran{0};
  Event twoRunning, release;
  auto job = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (now == 2) twoRunning.Set();
    release.Wait();
    --running;
    ++ran;
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { pool.Run(job); });
  for (int i = 0; i < 3; ++i) pool.Submit(job);
  ASSERT_TRUE(WaitFor(twoRunning));
  release.Set();
  for (auto& t : callers) t.join();
  pool.Stop();  // waits for the running jobs; submitted ones may be dropped
  EXPECT_EQ(most.load(), 2);
  EXPECT_GE(ran.load(), 3);
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(ThreadPoolTest, IdleThreadsEndAndNewOnesStartOnDemand) {
  ThreadPool pool("pool-test", 8, milliseconds(1));
  RunTogether(pool, 3);
  Event allEnded;
  std::thread waiter([&] {
    pool.AwaitThreadsAtMost(0);
    allEnded.Set();
  });
  const bool ended = WaitFor(allEnded);
  if (!ended) pool.Stop();  // releases the waiter
  waiter.join();
  ASSERT_TRUE(ended) << pool.Threads() << " threads still alive";

  bool ran = false;
  pool.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_LE(pool.Threads(), 1u);
}

// ReleaseIdle ends the parked threads without waiting for them and leaves a
// running job alone; Runs racing with it still run their jobs, on a parked
// thread or a new one.
TEST(ThreadPoolTest, ReleasedIdleThreadsEndAndLaterJobsStillRun) {
  ThreadPool pool("pool-test", 8, seconds(60));
  RunTogether(pool, 3);
  Event holding, release;
  std::thread holder([&] {
    pool.Run([&] {
      holding.Set();
      release.Wait();
    });
  });
  ASSERT_TRUE(WaitFor(holding));
  std::atomic<int> ran{0};
  std::thread racer([&] {
    for (int i = 0; i < 20; ++i) pool.Run([&] { ++ran; });
  });
  pool.ReleaseIdle();
  racer.join();
  EXPECT_EQ(ran.load(), 20);

  Event idleGone;
  std::thread waiter([&] {
    pool.AwaitThreadsAtMost(1);  // the holder's thread stays
    idleGone.Set();
  });
  pool.ReleaseIdle();  // the racer's threads, parked again
  const bool gone = WaitFor(idleGone);
  release.Set();
  holder.join();
  if (!gone) pool.Stop();
  waiter.join();
  EXPECT_TRUE(gone) << pool.Threads() << " threads alive";
}

// A Run whose job the stopping pool drops runs it on its own thread; after
// Stop, Run runs on the caller and Submit drops its job.
TEST(ThreadPoolTest, StoppedPoolHandsJobsBackToTheirCallers) {
  ThreadPool pool("pool-test", 1, seconds(60));
  Event holding, release;
  std::thread holder([&] {
    pool.Run([&] {
      holding.Set();
      release.Wait();
    });
  });
  ASSERT_TRUE(WaitFor(holding));  // the only thread is taken

  std::thread::id queuedRanOn;
  std::thread::id queuedCaller;
  std::thread queued([&] {
    queuedCaller = std::this_thread::get_id();
    pool.Run([&] { queuedRanOn = std::this_thread::get_id(); });
  });
  std::thread stopper([&] { pool.Stop(); });
  queued.join();  // returns before the held job ends
  EXPECT_EQ(queuedRanOn, queuedCaller);
  release.Set();
  holder.join();
  stopper.join();

  std::thread::id ranOn;
  pool.Run([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  bool submitted = false;
  pool.Submit([&] { submitted = true; });
  EXPECT_FALSE(submitted);
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace rt
