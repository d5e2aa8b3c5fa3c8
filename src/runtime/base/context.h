// Cancellation contexts.
//
// A Context carries a cancel signal and optionally a deadline. Contexts form
// a tree: a child made from a parent is canceled when the parent is, with the
// parent's error. A context is canceled by its cancel function, by its parent
// or by its deadline, whichever comes first; only the first cancellation
// counts and the state never changes afterwards.
//
// Err() gives "no error" while the context is live, then Canceled() or
// DeadlineExceeded() (two sentinels, told apart with rt::Is or same()). It is
// one atomic load: no clock read and no lock, so it can be asked once per
// byte of a hot loop. Deadlines fire from a shared timer thread.
//
// Every cancel function must eventually be called (or the context dropped):
// a live child stays registered with its parent until then. Calling a cancel
// function more than once is harmless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "runtime/base/error.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"

namespace rt {

// "context canceled"
const Error& Canceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

struct ContextAndCancel {
  ContextPtr ctx;
  CancelFunc cancel;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // "no error", Canceled() or DeadlineExceeded(). One atomic load
  // (sequentially consistent, as every waitable state is: see sync.h).
  const Error& Err() const {
    switch (state_.load()) {
      case kLive:
        return NoError();
      case kCanceled:
        return Canceled();
      default:
        return DeadlineExceeded();
    }
  }
  bool Done() const { return state_.load() != kLive; }

  // Blocks until the context is done (forever for a context that can never be
  // canceled). When it returns, every context derived from this one is done
  // too.
  void Wait() { done_.Wait(); }
  // The signal that fires when the context becomes done, after every context
  // derived from it is done; for WaitFirst.
  Signal& signal() { return done_.signal(); }

  // The deadline, if this context or one of its ancestors has one.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

 private:
  friend ContextPtr Background();
  friend ContextAndCancel WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  enum State : int { kLive = 0, kCanceled = 1, kDeadline = 2 };

  Context() = default;
  static const Error& NoError();
  // Cancels this context and its children with the given state.
  void CancelWith(State s) EXCLUDES(mu_);
  void AddChild(const ContextPtr& child) EXCLUDES(mu_);
  void RemoveChild(Context* child) EXCLUDES(mu_);

  // Set before the context is shared, constant afterwards.
  bool cancelable_ = true;  // false only for Background()
  ContextPtr parent_;       // keeps the parent alive while registered with it
  std::optional<Clock::time_point> deadline_;

  // Written under mu_ once (by the first cancellation); read lock-free.
  std::atomic<int> state_{kLive};
  Event done_;

  Mutex mu_;
  uint64_t timer_id_ GUARDED_BY(mu_) = 0;  // nonzero while a timer entry exists
  // Live children, dropped (and canceled) by the first cancellation.
  std::unordered_map<Context*, std::weak_ptr<Context>> children_ GUARDED_BY(mu_);
};

// The root context: never canceled, no deadline.
ContextPtr Background();

// A cancelable child of parent.
ContextAndCancel WithCancel(const ContextPtr& parent);
// A child of parent that is also canceled with DeadlineExceeded() at the
// given time (at once, if it has passed).
ContextAndCancel WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
ContextAndCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

}  // namespace rt
