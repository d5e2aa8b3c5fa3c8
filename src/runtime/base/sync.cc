/*
 * Puts threads to sleep on futex words and wakes them when a source changes. A WaitFirst caller
 * subscribes one waiter to several Signals; a notifier claims that waiter by compare-and-swap,
 * leaving a note that says which source fired, and issues a wake only if it slept. Event::Wait
 * bypasses this and sleeps on the event's own state word, so Set has to serve both kinds of
 * sleeper.
 */
#include "runtime/base/sync.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "runtime/base/futex.h"

namespace rt {

namespace {

// The WaitFirst() in progress on this thread (innermost), or null.
thread_local WaitInProgress* current_wait = nullptr;

}  // namespace

uint32_t Waiter::Wait() {
  uint32_t s = state_.load();
  for (;;) {
    if (s >= kNotifiedAll) {
      // Claimable again before the caller re-checks its sources: whatever
      // changes after that check claims this waiter anew.
      state_.store(kIdle);
      return s;
    }
    if (s == kIdle) {
      // Announces the sleep first, so a later claimer knows to wake this thread. If a claim lands
      // before the futex call, the word no longer equals kAsleep and the call does not block.
      if (!state_.compare_exchange_weak(s, kAsleep)) continue;
      s = kAsleep;
    }
    FutexWait(&state_, kAsleep);
    s = state_.load();
  }
}

bool Waiter::Claim(uint32_t note, bool* asleep) {
  uint32_t s = state_.load();
  while (s == kIdle || s == kAsleep) {
    // A failed exchange reloads s, so the loop ends once another note or kLeaving appears.
    if (state_.compare_exchange_weak(s, note)) {
      *asleep = s == kAsleep;
      return true;
    }
  }
  return false;
}

uint32_t Waiter::Leave() {
  const uint32_t s = state_.exchange(kLeaving);
  return s >= kNotifiedAll ? s : kIdle;
}

void Signal::Subscribe(Subscription* s) {
  MutexLock lock(&mu_);
  s->prev = tail_;
  s->next = nullptr;
  if (tail_) {
    tail_->next = s;
  } else {
    head_ = s;
  }
  tail_ = s;
  subscribed_.fetch_add(1);
}

void Signal::Unsubscribe(Subscription* s) {
  MutexLock lock(&mu_);
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    head_ = s->next;
  }
  if (s->next) {
    s->next->prev = s->prev;
  } else {
    tail_ = s->prev;
  }
  s->prev = s->next = nullptr;
  subscribed_.fetch_sub(1);
}

void Signal::NotifyOne() {
  if (subscribed_.load() == 0) return;
  Waiter* sleeper = nullptr;
  {
    MutexLock lock(&mu_);
    for (Subscription* s = head_; s != nullptr; s = s->next) {
      bool asleep = false;
      if (s->waiter->Claim(Waiter::kNotifiedOne + s->index, &asleep)) {
        if (asleep) sleeper = s->waiter;
        break;
      }
    }
  }
  // Outside the lock: the waiter may have left already (see futex.h on
  // waking an address that is gone).
  if (sleeper) FutexWake(&sleeper->state_, 1);
}

void Signal::NotifyAll() {
  if (subscribed_.load() == 0) return;
  // Wakes happen under the lock here: a claimed waiter cannot finish unsubscribing meanwhile, so
  // the list stays intact during the walk.
  MutexLock lock(&mu_);
  for (Subscription* s = head_; s != nullptr; s = s->next) {
    bool asleep = false;
    if (s->waiter->Claim(Waiter::kNotifiedAll, &asleep) && asleep) FutexWake(&s->waiter->state_, 1);
  }
}

WaitInProgress::WaitInProgress(std::initializer_list<Signal*> sources) : count_(sources.size()) {
  if (count_ > kMaxSources) {
    std::fputs("fatal: WaitFirst over more sources than WaitInProgress::kMaxSources\n", stderr);
    std::abort();
  }
  size_t i = 0;
  for (Signal* s : sources) {
    sources_[i] = s;
    subs_[i].waiter = &waiter_;
    subs_[i].index = static_cast<uint32_t>(i);
    s->Subscribe(&subs_[i]);
    ++i;
  }
  outer_ = current_wait;
  current_wait = this;
}

WaitInProgress::~WaitInProgress() {
  current_wait = outer_;
  // Leaving comes before unsubscribing, so no new claim can land while the entries are being
  // unlinked. A claim that came in just before is recovered here: note 5 counts for source 1.
  const uint32_t late = waiter_.Leave();
  if (late >= Waiter::kNotifiedOne) ++held_[late - Waiter::kNotifiedOne];
  for (size_t i = 0; i < count_; ++i) sources_[i]->Unsubscribe(&subs_[i]);
  // A notification this waiter was woken or claimed for, of a source its
  // last try took nothing from, is passed on: another waiter may need it.
  for (size_t i = 0; i < count_; ++i) {
    // One notification held and nothing taken passes one on; one held and one taken passes none.
    // By now this waiter is off the lists, so it cannot receive its own.
    for (int n = held_[i] - taken_[i]; n > 0; --n) sources_[i]->NotifyOne();
  }
}

void WaitInProgress::BeginTry() {
  for (size_t i = 0; i < count_; ++i) taken_[i] = 0;
}

void WaitInProgress::Sleep() {
  for (size_t i = 0; i < count_; ++i) held_[i] = 0;
  const uint32_t note = waiter_.Wait();
  if (note >= Waiter::kNotifiedOne) ++held_[note - Waiter::kNotifiedOne];
}

void WaitInProgress::NoteTaken(const Signal* signal) {
  WaitInProgress* w = current_wait;
  if (w == nullptr) return;
  for (size_t i = 0; i < w->count_; ++i) {
    if (w->sources_[i] == signal) {
      ++w->taken_[i];
      return;
    }
  }
}

void Event::Set() {
  // The exchange lets only the first caller go on to notify, and its old value tells whether a
  // thread sleeps on the word.
  const uint32_t before = state_.exchange(kSet);
  if (before == kSet) return;
  signal_.NotifyAll();
  if (before == kUnsetWithSleepers) FutexWake(&state_, INT_MAX);
}

void Event::Wait() {
  uint32_t s = state_.load();
  for (;;) {
    if (s == kSet) return;
    if (s == kUnset) {
      // On failure s holds the new state, possibly kSet, so the loop checks again before sleeping.
      if (!state_.compare_exchange_weak(s, kUnsetWithSleepers)) continue;
      s = kUnsetWithSleepers;
    }
    FutexWait(&state_, kUnsetWithSleepers);
    s = state_.load();
  }
}

}  // namespace rt
