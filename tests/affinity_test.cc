// Threads kept on one CPU: the caller and the threads it starts afterwards
// share one CPU, and no other thread of the process is affected.
#include "runtime/base/affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

TEST(StayOnCurrentCpuTest, TheCallerAndItsLaterThreadsShareOneCpu) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t caller, child;
  CPU_ZERO(&caller);
  CPU_ZERO(&child);
  bool stayed = false;
  std::thread t([&] {
    stayed = rt::StayOnCurrentCpu();
    sched_getaffinity(0, sizeof caller, &caller);
    std::thread later([&] { sched_getaffinity(0, sizeof child, &child); });
    later.join();
  });
  t.join();
  ASSERT_TRUE(stayed);
  EXPECT_EQ(CPU_COUNT(&caller), 1);
  EXPECT_TRUE(CPU_EQUAL(&caller, &child));
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
