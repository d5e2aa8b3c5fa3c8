// Signals as the cancellation of a context: a signal cancels it, and every
// signal that arrives before stop() is absorbed, including one still
// pending when stop() runs.
#include "runtime/diag/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace rt::diag {
namespace {

// Each case runs in a child process of its own: the signals would end the
// test process if they were not absorbed.
TEST(SignalsDeathTest, SignalsBeforeStopAreAbsorbed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // Directed at the thread that set the handling up, the signal stays
  // pending for that thread, where the watcher cannot take it; stop() runs
  // on that thread and must take it before the signal is unblocked.
  EXPECT_EXIT(
      {
        SignalContext s = NotifyContext(Background(), {SIGUSR2});
        pthread_kill(pthread_self(), SIGUSR2);
        s.stop();
        std::exit(s.ctx->Done() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // Directed at the process: the first cancels the context, the second is
  // absorbed whether or not the watcher took it before stop().
  EXPECT_EXIT(
      {
        SignalContext s = NotifyContext(Background(), {SIGUSR2, SIGUSR1});
        kill(getpid(), SIGUSR2);
        s.ctx->Wait();
        kill(getpid(), SIGUSR1);
        s.stop();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rt::diag
