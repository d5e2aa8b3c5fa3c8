// Sleeping on a 32-bit word: the kernel primitive (Linux futex) under rt's
// waits (sync.h, thread_pool.h). Builds under ThreadSanitizer sleep on
// condition variables instead, with the same semantics, so that a sleeping
// thread still takes signals (a request for its stack) there.
//
// A thread sleeps while a word holds a value it expects; another thread
// changes the word and wakes it. The word is only compared, never changed,
// by these calls: the state machine belongs to the caller, who loops over
// its own condition, since a sleep may also end without a wake.
//
// FutexWake() may be given the address of a word that no longer exists (its
// owner saw the change and went on): waking an address nobody sleeps on does
// nothing, and a thread that sleeps on a word that reuses the address merely
// re-checks its condition. So a notifier may change the word and wake after
// the sleeper has already left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rt {

// Sleeps while *word == expected; returns once woken, on a signal, or at
// once when *word differs.
void FutexWait(const std::atomic<uint32_t>* word, uint32_t expected);

// As FutexWait(), but also returns at `deadline`; gives false when the
// deadline has passed.
bool FutexWaitUntil(const std::atomic<uint32_t>* word, uint32_t expected,
                    std::chrono::steady_clock::time_point deadline);

// Wakes at most `count` threads sleeping on word; held back while a
// WakeBatch is open on the calling thread.
void FutexWake(const std::atomic<uint32_t>* word, int count);

// Wakes held back until a batch of work on this thread is done.
//
// While a WakeBatch is open on a thread, the FutexWake() calls it makes are
// collected, and made together when the outermost batch closes. A thread
// that hands out work item by item (an I/O thread running the handlers that
// are ready) then wakes each sleeping worker once per batch rather than once
// per item, and a worker it wakes does not take its processor before it has
// handed out the rest. The wakes held are also made before the thread itself
// sleeps (FutexWait, FutexWaitUntil, rt::CondVar), so that it never sleeps
// owing a wake, and as soon as kMaxHeld of them are held.
class WakeBatch {
 public:
  static constexpr int kMaxHeld = 16;

  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  friend void FutexWake(const std::atomic<uint32_t>* word, int count);
  friend void FlushHeldWakes();
  struct Held {
    const std::atomic<uint32_t>* word;
    int count;
  };
  WakeBatch* outer_;
  int held_ = 0;
  Held wakes_[kMaxHeld];
};

// Makes the wakes held by the calling thread's open batch, if any.
void FlushHeldWakes();

}  // namespace rt
