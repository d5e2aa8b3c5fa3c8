// Waiting primitives: one-shot events, bounded closable queues, hand-offs,
// and a wait for the first of several of them.
//
// Every waitable source owns a Signal. A thread that must wait for "the first
// of several events" subscribes one Waiter to each source's Signal, tries its
// alternatives, and sleeps on the Waiter until some source changes state; the
// sleep ends as soon as any source fires, with no polling and no timeout.
// WaitFirst() packages that loop.
//
// All types here are safe for concurrent use by any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/base/mutex.h"
#include "runtime/base/thread_annotations.h"

namespace rt {

// The wake-up target of one multi-source wait. Notify() may be called any
// number of times from any thread; Wait() returns once a Notify() happened
// since the previous Wait() returned (or since construction).
class Waiter {
 public:
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      signaled_ = true;
    }
    cv_.Signal();
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!signaled_) cv_.Wait(&mu_);
    signaled_ = false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool signaled_ GUARDED_BY(mu_) = false;
};

// The set of waiters interested in one source's state changes. A source calls
// NotifyAll() after every change that could let a waiter proceed.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Subscribe(Waiter* w) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    waiters_.push_back(w);
  }
  void Unsubscribe(Waiter* w) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      *it = waiters_.back();
      waiters_.pop_back();
    }
  }
  void NotifyAll() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (Waiter* w : waiters_) w->Notify();
  }

 private:
  Mutex mu_;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

// Calls try_all() until it gives a non-negative value and returns that value.
// try_all() attempts each alternative once without blocking (a TrySend, a
// TryRecv, an IsSet, a Done ...) and gives the index of the one it took, or
// -1 when none was ready. Between attempts the caller sleeps until one of the
// sources changes state.
template <typename TryAll>
int WaitFirst(std::initializer_list<Signal*> sources, TryAll&& try_all) {
  int r = try_all();
  if (r >= 0) return r;
  Waiter w;
  for (Signal* s : sources) s->Subscribe(&w);
  while ((r = try_all()) < 0) w.Wait();
  for (Signal* s : sources) s->Unsubscribe(&w);
  return r;
}

// A one-shot event: unset at construction, set once, never reset.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; later calls do nothing. Wakes every waiter.
  void Set() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (set_.load(std::memory_order_relaxed)) return;
      set_.store(true, std::memory_order_release);
    }
    cv_.SignalAll();
    signal_.NotifyAll();
  }
  // One atomic load.
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Blocks until the event is set.
  void Wait() EXCLUDES(mu_) {
    if (IsSet()) return;
    MutexLock lock(&mu_);
    while (!set_.load(std::memory_order_relaxed)) cv_.Wait(&mu_);
  }
  Signal& signal() { return signal_; }

 private:
  // Orders Set() against a Wait() that is about to sleep, so no wake is lost.
  Mutex mu_;
  CondVar cv_;
  std::atomic<bool> set_{false};
  Signal signal_;
};

enum class SendStatus { kSent, kFull, kClosed };

// A first-in first-out queue holding at most `capacity` items, which can be
// closed once. After Close() no item can be added; items already in it can
// still be received, and a receive on a closed, empty queue reports the close.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds v (moved from only when kSent) if there is room and the queue is open.
  SendStatus TrySend(T& v) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_) return SendStatus::kClosed;
      if (items_.size() >= capacity_) return SendStatus::kFull;
      items_.push_back(std::move(v));
    }
    signal_.NotifyAll();
    return SendStatus::kSent;
  }

  // Takes the oldest item. Gives nullopt when the queue is empty; *closed then
  // tells whether it is also closed (so nothing will ever arrive).
  std::optional<T> TryRecv(bool* closed) EXCLUDES(mu_) {
    std::optional<T> out;
    {
      MutexLock lock(&mu_);
      *closed = closed_;
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      *closed = false;
    }
    signal_.NotifyAll();
    return out;
  }

  // Closes the queue; later calls do nothing.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
    }
    signal_.NotifyAll();
  }

  // Blocking send: waits for room. Gives false when the queue is closed.
  bool Send(T v) {
    bool sent = false;
    WaitFirst({&signal_}, [&] {
      SendStatus s = TrySend(v);
      if (s == SendStatus::kFull) return -1;
      sent = s == SendStatus::kSent;
      return 0;
    });
    return sent;
  }

  // Blocking receive: gives nullopt once the queue is closed and empty.
  std::optional<T> Recv() {
    std::optional<T> out;
    WaitFirst({&signal_}, [&] {
      bool closed = false;
      out = TryRecv(&closed);
      return (out || closed) ? 0 : -1;
    });
    return out;
  }

  size_t size() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }

  Signal& signal() { return signal_; }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Signal signal_;
};

// A hand-off: a send completes only when a receiver is waiting to take the
// value (an unbuffered channel). Receivers block in Recv(); TrySend succeeds
// exactly when one of them is waiting and no other value is pending for it.
template <typename T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  SendStatus TrySend(T& v) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_) return SendStatus::kClosed;
      if (waiting_ == 0 || slot_) return SendStatus::kFull;
      slot_.emplace(std::move(v));
    }
    cv_.Signal();
    return SendStatus::kSent;
  }

  // Waits for a value; gives nullopt once the hand-off is closed and no value
  // is pending.
  std::optional<T> Recv() EXCLUDES(mu_) {
    bool announce = false;
    {
      MutexLock lock(&mu_);
      ++waiting_;
      announce = !slot_ && !closed_;
    }
    if (announce) signal_.NotifyAll();  // a sender may now proceed
    std::optional<T> out;
    MutexLock lock(&mu_);
    while (!slot_ && !closed_) cv_.Wait(&mu_);
    --waiting_;
    if (slot_) {
      out.emplace(std::move(*slot_));
      slot_.reset();
    }
    return out;
  }

  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      closed_ = true;
    }
    cv_.SignalAll();
    signal_.NotifyAll();
  }

  Signal& signal() { return signal_; }

 private:
  Mutex mu_;
  CondVar cv_;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::optional<T> slot_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Signal signal_;
};

}  // namespace rt
