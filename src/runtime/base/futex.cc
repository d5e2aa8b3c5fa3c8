#include "runtime/base/futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <condition_variable>
#include <mutex>
#endif

namespace rt {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

uint32_t* Address(const std::atomic<uint32_t>* word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(word));
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a thread blocked in a raw futex system call never
// takes an asynchronous signal: the sanitizer delivers one only at a call it
// intercepts, so such a thread would never answer a request for its stack.
// Sleeps there go through a table of condition variables keyed by the
// word's address instead, which the sanitizer knows as blocking calls. A
// wake wakes every sleeper of the word's slot; each re-checks its word, as
// after any wake, so the semantics are the futex's.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
};

Slot& SlotOf(const std::atomic<uint32_t>* word) {
  // Never destroyed: threads that outlive main's return may still sleep.
  static Slot* const slots = new Slot[64];
  return slots[(reinterpret_cast<uintptr_t>(word) >> 2) % 64];
}

void Wake(const std::atomic<uint32_t>* word, int /*count*/) {
  Slot& slot = SlotOf(word);
  // The word was changed before this call: a sleeper either saw the change
  // under the slot's lock, or is asleep on cv by the time the lock is ours.
  { std::lock_guard<std::mutex> lock(slot.mu); }
  slot.cv.notify_all();
}

bool Sleep(const std::atomic<uint32_t>* word, uint32_t expected,
           const std::chrono::steady_clock::time_point* deadline) {
  Slot& slot = SlotOf(word);
  std::unique_lock<std::mutex> lock(slot.mu);
  if (word->load(std::memory_order_acquire) != expected) return true;
  if (!deadline) {
    slot.cv.wait(lock);
    return true;
  }
  return slot.cv.wait_until(lock, *deadline) == std::cv_status::no_timeout ||
         std::chrono::steady_clock::now() < *deadline;
}
#else
void Wake(const std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, Address(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
#endif

// The innermost batch open on this thread; only the outermost holds wakes.
thread_local WakeBatch* open_batch = nullptr;

}  // namespace

WakeBatch::WakeBatch() : outer_(open_batch) {
  if (!outer_) open_batch = this;
}

WakeBatch::~WakeBatch() {
  if (outer_) return;
  FlushHeldWakes();
  open_batch = nullptr;
}

void FlushHeldWakes() {
  WakeBatch* b = open_batch;
  if (!b) return;
  // Held wakes are made in the order they were held.
  for (int i = 0; i < b->held_; ++i) Wake(b->wakes_[i].word, b->wakes_[i].count);
  b->held_ = 0;
}

void FutexWait(const std::atomic<uint32_t>* word, uint32_t expected) {
  FlushHeldWakes();
#if defined(__SANITIZE_THREAD__)
  Sleep(word, expected, nullptr);
#else
  syscall(SYS_futex, Address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#endif
}

bool FutexWaitUntil(const std::atomic<uint32_t>* word, uint32_t expected,
                    std::chrono::steady_clock::time_point deadline) {
  FlushHeldWakes();
#if defined(__SANITIZE_THREAD__)
  return Sleep(word, expected, &deadline);
#endif
  const auto since_epoch = deadline.time_since_epoch();
  if (since_epoch.count() < 0) return false;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures an
  // absolute deadline with.
  const long r = syscall(SYS_futex, Address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWake(const std::atomic<uint32_t>* word, int count) {
  WakeBatch* b = open_batch;
  if (!b) return Wake(word, count);
  if (b->held_ == WakeBatch::kMaxHeld) FlushHeldWakes();
  b->wakes_[b->held_++] = {word, count};
}

}  // namespace rt
