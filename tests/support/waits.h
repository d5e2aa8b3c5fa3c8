// How the tests wait.
//
// A test never waits for time to pass: it holds the state it checks with
// events, locks, gates of a scripted analyzer or database rows, and waits
// for the event that says the state is reached. Every such wait still has a
// bound, so that a fault which hangs the code under test fails the test
// instead of stalling the suite: kHangGuard, far beyond what the awaited work
// takes under sanitizers on a machine loaded with other work, so that only a
// hang reaches it.
//
// Deadlines under test are either already past when they are made, or far
// in the future with the context canceled explicitly; a test of the timer
// itself makes sure its deadline was still ahead when the context was made.
#pragma once

#include <chrono>

#include "runtime/base/context.h"
#include "runtime/base/sync.h"

namespace testsupport {

inline constexpr std::chrono::seconds kHangGuard{60};

// Waits until ready() holds, trying again whenever signal fires, or until
// the guard passes; gives whether ready() holds.
template <typename Ready>
bool WaitUntil(rt::Signal& signal, Ready&& ready, std::chrono::nanoseconds guard = kHangGuard) {
  rt::ContextAndCancel bound = rt::WithTimeout(rt::Background(), guard);
  rt::WaitFirst({&signal, &bound.ctx->signal()}, [&] { return ready() || bound.ctx->Done() ? 0 : -1; });
  bound.cancel();
  return ready();
}

// Waits until e is set; gives whether it is (false only at the guard).
inline bool WaitFor(rt::Event& e, std::chrono::nanoseconds guard = kHangGuard) {
  return WaitUntil(
      e.signal(), [&] { return e.IsSet(); }, guard);
}

// Waits until ctx is done; gives whether it is (false only at the guard).
inline bool WaitDone(const rt::ContextPtr& ctx, std::chrono::nanoseconds guard = kHangGuard) {
  return WaitUntil(
      ctx->signal(), [&] { return ctx->Done(); }, guard);
}

}  // namespace testsupport
