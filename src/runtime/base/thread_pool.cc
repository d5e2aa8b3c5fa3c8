#include "runtime/base/thread_pool.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "runtime/base/futex.h"
#include "runtime/base/thread_name.h"

namespace rt {

// One pool thread. `wake` is the futex word the thread sleeps on while
// parked; whoever hands it a job writes `job` under the pool's mutex before
// storing kHanded, and the thread reads `job` after it sees kHanded.
struct ThreadPool::Worker {
  static constexpr uint32_t kParked = 0;
  static constexpr uint32_t kHanded = 1;
  static constexpr uint32_t kStop = 2;     // Stop() joins the thread
  static constexpr uint32_t kRelease = 3;  // the thread retires itself

  std::thread thread;
  std::atomic<uint32_t> wake{kParked};
  Job job;
};

ThreadPool::ThreadPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? std::numeric_limits<size_t>::max() : max_threads),
      idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
  Stop();
}

ThreadPool::Placed ThreadPool::Place(Job& job, std::atomic<uint32_t>** woken) {
  MutexLock lock(&mu_);
  if (stopped_) return Placed::kStopped;
  if (!parked_.empty()) {
    Worker* w = parked_.back();
    parked_.pop_back();
    w->job = std::move(job);
    w->wake.store(Worker::kHanded);
    *woken = &w->wake;
    return Placed::kHanded;
  }
  if (workers_.size() < max_threads_) {
    auto w = std::make_unique<Worker>();
    w->job = std::move(job);
    w->wake.store(Worker::kHanded);
    try {
      w->thread = std::thread([this, p = w.get()] {
        SetThreadName(name_.c_str());
        Loop(p);
      });
      workers_.push_back(std::move(w));
      return Placed::kStarted;
    } catch (const std::system_error&) {
      // No thread could be started: a running one takes the job, or, with
      // none, the caller decides.
      job = std::move(w->job);
      if (workers_.empty()) return Placed::kNoThread;
    }
  }
  jobs_.push_back(std::move(job));
  return Placed::kQueued;
}

void ThreadPool::Submit(std::function<void()> fn) {
  Job job{std::move(fn), nullptr};
  std::atomic<uint32_t>* woken = nullptr;
  const Placed placed = Place(job, &woken);
  // Outside the lock; the word outlives the wake (see futex.h).
  if (woken) FutexWake(woken, 1);
  if (placed == Placed::kNoThread) job.fn();
  // kStopped: the job is dropped.
}

bool ThreadPool::RunOnThread(const std::function<void()>& fn) {
  std::atomic<uint32_t> done{kPending};
  Job job{fn, &done};
  std::atomic<uint32_t>* woken = nullptr;
  const Placed placed = Place(job, &woken);
  if (woken) FutexWake(woken, 1);
  if (placed == Placed::kStopped || placed == Placed::kNoThread) return false;
  uint32_t s = kPending;
  if (done.compare_exchange_strong(s, kCallerAsleep)) s = kCallerAsleep;
  while (s == kCallerAsleep) {
    FutexWait(&done, kCallerAsleep);
    s = done.load();
  }
  return s == kRan;
}

void ThreadPool::Complete(std::atomic<uint32_t>* done, uint32_t how) {
  // After the exchange the caller may return and `done` be gone; the wake
  // is harmless then (see futex.h).
  if (done->exchange(how) == kCallerAsleep) FutexWake(done, 1);
}

void ThreadPool::Stop() {
  std::deque<Job> dropped;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    for (Worker* w : parked_) {
      w->wake.store(Worker::kStop);
      FutexWake(&w->wake, 1);
    }
    parked_.clear();
    workers.swap(workers_);
    for (auto& w : workers) threads.push_back(std::move(w->thread));
  }
  ended_.SignalAll();
  for (Job& job : dropped) {
    if (job.done) Complete(job.done, kDropped);
  }
  dropped.clear();
  for (std::thread& t : threads) t.join();
}

void ThreadPool::ReleaseIdle() {
  MutexLock lock(&mu_);
  for (Worker* w : parked_) {
    w->wake.store(Worker::kRelease);
    FutexWake(&w->wake, 1);
  }
  // They leave parked_ when they retire.
}

size_t ThreadPool::Threads() {
  MutexLock lock(&mu_);
  return workers_.size();
}

void ThreadPool::AwaitThreadsAtMost(size_t n) {
  MutexLock lock(&mu_);
  while (workers_.size() > n) ended_.Wait(&mu_);
}

void ThreadPool::Retire(Worker* w) {
  auto parked = std::find(parked_.begin(), parked_.end(), w);
  if (parked != parked_.end()) parked_.erase(parked);
  auto it = std::find_if(workers_.begin(), workers_.end(), [w](const auto& p) { return p.get() == w; });
  // Nobody joins a retired thread: once it releases mu_ it touches nothing
  // of the pool, so the pool may be stopped and destroyed while it ends.
  (*it)->thread.detach();
  workers_.erase(it);
  ended_.SignalAll();
}

void ThreadPool::Loop(Worker* w) {
  for (;;) {
    // Parked until handed a job, told to stop, or idle for the timeout.
    uint32_t v = w->wake.load();
    if (v == Worker::kParked) {
      const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
      while ((v = w->wake.load()) == Worker::kParked) {
        if (FutexWaitUntil(&w->wake, Worker::kParked, deadline)) continue;
        MutexLock lock(&mu_);
        // Handed a job, stopped or released at the last moment: go on.
        if ((v = w->wake.load()) != Worker::kParked) break;
        Retire(w);  // w is freed: touch nothing of it below
        return;
      }
    }
    if (v == Worker::kRelease) {
      MutexLock lock(&mu_);
      // Still listed as parked until now: a job or Stop() may have come.
      v = w->wake.load();
      if (v == Worker::kRelease) {
        Retire(w);  // w is freed: touch nothing of it below
        return;
      }
    }
    if (v == Worker::kStop) return;

    Job job = std::move(w->job);
    for (;;) {
      job.fn();
      job.fn = nullptr;  // releases what the job holds before the lock is taken
      std::atomic<uint32_t>* done = job.done;
      bool next = false;
      bool stop = false;
      {
        MutexLock lock(&mu_);
        if (stopped_) {
          stop = true;
        } else if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
          next = true;
        } else {
          w->wake.store(Worker::kParked);
          parked_.push_back(w);
        }
      }
      // Parked first: the caller finds this thread ready for its next job.
      if (done) Complete(done, kRan);
      if (stop) return;
      if (!next) break;
    }
  }
}

}  // namespace rt
