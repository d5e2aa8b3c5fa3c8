// The program's lock types, known to clang's thread-safety analysis:
//
//   rt::Mutex      a non-recursive mutex (a capability)
//   rt::MutexLock  holds a Mutex for the rest of the scope
//   rt::CondVar    a condition variable; each wait names the Mutex it releases
//
//   class Store {
//     rt::Mutex mu_;
//     std::map<K, V> records_ GUARDED_BY(mu_);
//     void Touch() REQUIRES(mu_);
//   };
//   rt::MutexLock lock(&mu_);
//   while (!ready_) cv_.Wait(&mu_);   // ready_ GUARDED_BY(mu_)
//
// Waits are written as loops over CondVar::Wait(), so the analysis sees the
// condition read with the mutex held. A CondVar wakes one waiter (Signal) or
// all of them (SignalAll); prefer Signal where any one waiter can proceed.
//
// All three are safe for concurrent use by any number of threads; none is
// copyable or movable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/base/futex.h"
#include "runtime/base/thread_annotations.h"

namespace rt {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex (no run-time check).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu, sleeps until woken (or spuriously), and takes mu again
  // before it returns. Callers loop over their condition. Every waiter of
  // one CondVar passes the same mutex.
  void Wait(Mutex* mu) REQUIRES(mu) {
    FlushHeldWakes();  // never sleeps owing a wake (futex.h)
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait(), but returns no later than deadline; gives false when the
  // deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    FlushHeldWakes();
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool woke = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woke;
  }
  // Wakes one waiter.
  void Signal() { cv_.notify_one(); }
  // Wakes every waiter.
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace rt
