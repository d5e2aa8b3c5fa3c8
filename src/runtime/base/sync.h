// Waiting primitives: one-shot events, bounded closable queues, hand-offs,
// and a wait for the first of several of them.
//
// Every waitable source owns one Signal per kind of thread it can let go on:
// an Event (and so a Context) one, fired when it is set; a BoundedQueue and
// a Handoff two, recv_signal() ("a value can be received") and
// send_signal() ("a value can be sent"). A thread that must wait for "the
// first of several events" subscribes to the Signal of each, tries its
// alternatives, and sleeps until a source notifies it; the sleep ends as soon
// as any source fires, with no polling and no timeout. WaitFirst() packages
// that loop.
//
// One wake per event: a source wakes only as many waiters as can go on. A
// value sent to a queue wakes one receiver, a value received one sender, a
// receiver arriving at a hand-off one sender (Signal::NotifyOne); closing,
// setting or canceling wakes every waiter (Signal::NotifyAll).
//
// No wake is lost. NotifyOne() claims a waiter atomically and skips waiters
// already claimed by another source or on their way out, as Go's select
// does, so a notification always lands on a waiter that will re-check its
// alternatives afterwards. A waiter resets its claim before it re-checks, so
// whatever changes after that check claims it again. The one way a
// notification could still be swallowed is a waiter that leaves through
// another alternative than the one it was woken for: the sources tell the
// wait in progress on the calling thread what a try took (TrySend and
// TryRecv do), and a waiter leaving with a notification of a source it took
// nothing from passes that notification on to the next waiter of the source.
//
// Ordering: a source changes its state (under its own lock, or with a
// sequentially consistent store) before it notifies; waiters and notifiers
// agree on a waiter's state with sequentially consistent operations, so a
// waiter either sees the change when it re-checks or is claimed by it.
//
// All types here are safe for concurrent use by any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <utility>

#include "runtime/base/mutex.h"
#include "runtime/base/thread_annotations.h"

namespace rt {

class Signal;
template <typename TryAll>
int WaitFirst(std::initializer_list<Signal*> sources, TryAll&& try_all);

// The place where one thread sleeps until a Signal it subscribed to notifies
// it. Notifications do not queue up: one that arrives while the waiter is
// already notified is merged with it (NotifyAll) or goes to another waiter
// (NotifyOne).
class Waiter {
 public:
  // What a Wait() gives: woken by a NotifyAll(), or kNotifiedOne plus the
  // index of the Subscription whose Signal's NotifyOne() claimed the waiter.
  static constexpr uint32_t kNotifiedAll = 3;
  static constexpr uint32_t kNotifiedOne = 4;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Sleeps until a notification arrived since the previous Wait() returned
  // (or since construction) and gives it. The waiter can be claimed again as
  // soon as this returns.
  uint32_t Wait();

 private:
  friend class Signal;
  friend class WaitInProgress;

  static constexpr uint32_t kIdle = 0;     // awake, claimable
  static constexpr uint32_t kAsleep = 1;   // claimable; a claim must wake it
  static constexpr uint32_t kLeaving = 2;  // no longer claimable

  // Takes the waiter for a notification; false when another notification
  // holds it or it is leaving. *asleep tells whether it must be woken.
  bool Claim(uint32_t note, bool* asleep);
  // Refuses every later claim; gives the notification that claimed the
  // waiter since the last Wait(), or kIdle.
  uint32_t Leave();

  std::atomic<uint32_t> state_{kIdle};  // a futex word
};

// One waiter's entry in one Signal's list. It must stay at its address
// while it is subscribed.
struct Subscription {
  Waiter* waiter = nullptr;
  uint32_t index = 0;  // reported to the waiter by NotifyOne()
  Subscription* prev = nullptr;
  Subscription* next = nullptr;
};

// The waiters interested in one kind of state change of one source, in the
// order they subscribed. A source calls NotifyOne() for a change that lets
// one waiter go on and NotifyAll() for a change that lets every one go on.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Subscribe(Subscription* s) EXCLUDES(mu_);
  void Unsubscribe(Subscription* s) EXCLUDES(mu_);
  // Claims and wakes the first subscribed waiter that is neither notified
  // already nor leaving; does nothing when there is none.
  void NotifyOne() EXCLUDES(mu_);
  // Wakes every subscribed waiter.
  void NotifyAll() EXCLUDES(mu_);

 private:
  Mutex mu_;
  Subscription* head_ GUARDED_BY(mu_) = nullptr;
  Subscription* tail_ GUARDED_BY(mu_) = nullptr;
  // The number of subscriptions, read without mu_ so that a notification
  // with nobody to wake takes no lock.
  std::atomic<uint32_t> subscribed_{0};
};

// The wait for the first of several sources that is in progress on one
// thread (see WaitFirst); sources report to it what a try took.
class WaitInProgress {
 public:
  static constexpr size_t kMaxSources = 8;

  // Tells the wait in progress on the calling thread, if any, that its try
  // took what `signal` announces (a value, a free place, a waiting
  // receiver), so that a notification of it was used. Called by sources.
  static void NoteTaken(const Signal* signal);

 private:
  template <typename TryAll>
  friend int WaitFirst(std::initializer_list<Signal*> sources, TryAll&& try_all);

  // Subscribes to every source and becomes the calling thread's wait in
  // progress.
  explicit WaitInProgress(std::initializer_list<Signal*> sources);
  // Leaves: unsubscribes, and passes on every notification of a source that
  // the last try took nothing from.
  ~WaitInProgress();
  WaitInProgress(const WaitInProgress&) = delete;
  WaitInProgress& operator=(const WaitInProgress&) = delete;

  // Before each try.
  void BeginTry();
  // After a try that found nothing: drops the notifications held (the try
  // came after them) and sleeps until the next one.
  void Sleep();

  Waiter waiter_;
  size_t count_ = 0;
  Signal* sources_[kMaxSources] = {};
  Subscription subs_[kMaxSources];
  uint8_t held_[kMaxSources] = {};   // NotifyOne() notifications not yet used
  uint8_t taken_[kMaxSources] = {};  // what the last try took, per source
  WaitInProgress* outer_ = nullptr;
};

// Calls try_all() until it gives a non-negative value and returns that value.
// try_all() attempts each alternative once without blocking (a TrySend, a
// TryRecv, an IsSet, a Done ...) and gives the index of the one it took, or
// -1 when none was ready. The first call is made before the wait subscribes
// to the sources (a ready alternative costs no subscription); every later
// call is made while subscribed, and between calls the caller sleeps until
// one of the sources notifies it, so whatever changes after a call that
// found nothing ends the sleep that follows. At most
// WaitInProgress::kMaxSources sources.
template <typename TryAll>
int WaitFirst(std::initializer_list<Signal*> sources, TryAll&& try_all) {
  int r = try_all();
  if (r >= 0) return r;
  WaitInProgress wait(sources);
  for (;;) {
    wait.BeginTry();
    r = try_all();
    if (r >= 0) return r;
    wait.Sleep();
  }
}

// A one-shot event: unset at construction, set once, never reset. An Event
// must outlive every Set() call on it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; later calls do nothing. Wakes every waiter.
  void Set();
  // One atomic load.
  bool IsSet() const { return state_.load() == kSet; }
  // Blocks until the event is set.
  void Wait();
  Signal& signal() { return signal_; }

 private:
  static constexpr uint32_t kUnset = 0;
  static constexpr uint32_t kUnsetWithSleepers = 1;  // a Wait() sleeps on state_
  static constexpr uint32_t kSet = 2;
  std::atomic<uint32_t> state_{kUnset};  // a futex word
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

  // Adds v (moved from only when kSent) if there is room and the queue is
  // open; wakes one receiver.
  SendStatus TrySend(T& v) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_) return SendStatus::kClosed;
      if (items_.size() >= capacity_) return SendStatus::kFull;
      items_.push_back(std::move(v));
    }
    WaitInProgress::NoteTaken(&send_signal_);
    recv_signal_.NotifyOne();
    return SendStatus::kSent;
  }

  // Takes the oldest item and wakes one sender. Gives nullopt when the queue
  // is empty; *closed then tells whether it is also closed (so nothing will
  // ever arrive).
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
    WaitInProgress::NoteTaken(&recv_signal_);
    send_signal_.NotifyOne();
    return out;
  }

  // Closes the queue and wakes every waiter; later calls do nothing.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
    }
    recv_signal_.NotifyAll();
    send_signal_.NotifyAll();
  }

  // Blocking send: waits for room. Gives false when the queue is closed.
  bool Send(T v) {
    bool sent = false;
    WaitFirst({&send_signal_}, [&] {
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
    WaitFirst({&recv_signal_}, [&] {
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

  // Notified when an item arrives (one receiver per item) and on Close.
  Signal& recv_signal() { return recv_signal_; }
  // Notified when an item leaves (one sender per free place) and on Close.
  Signal& send_signal() { return send_signal_; }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Signal recv_signal_;
  Signal send_signal_;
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
    WaitInProgress::NoteTaken(&send_signal_);
    cv_.Signal();
    return SendStatus::kSent;
  }

  // Waits for a value; gives nullopt once the hand-off is closed and no value
  // is pending. A receiver that finds no value pending lets one sender go on.
  std::optional<T> Recv() EXCLUDES(mu_) {
    bool announce = false;
    {
      MutexLock lock(&mu_);
      ++waiting_;
      announce = !slot_ && !closed_;
    }
    if (announce) send_signal_.NotifyOne();
    std::optional<T> out;
    bool next = false;
    {
      MutexLock lock(&mu_);
      while (!slot_ && !closed_) cv_.Wait(&mu_);
      --waiting_;
      if (slot_) {
        out.emplace(std::move(*slot_));
        slot_.reset();
        // Another receiver still waits: the place is free for one more
        // sender.
        next = waiting_ > 0 && !closed_;
      }
    }
    if (next) send_signal_.NotifyOne();
    return out;
  }

  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      closed_ = true;
    }
    cv_.SignalAll();
    send_signal_.NotifyAll();
  }

  // Notified when a receiver is ready for one more value (one sender each)
  // and on Close.
  Signal& send_signal() { return send_signal_; }

 private:
  Mutex mu_;
  CondVar cv_;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::optional<T> slot_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Signal send_signal_;
};

}  // namespace rt
