// ThreadPool: runs jobs on threads it starts on demand and keeps for reuse.
//
// A job goes to a parked (idle) thread if there is one: the thread parked
// last is handed the job and woken alone, and no other thread wakes.
// Otherwise a new thread is started, up to max_threads (0: no limit, so a
// job never waits for another to end); beyond that the job waits in FIFO
// order and the next thread to finish a job takes it without parking. A parked thread that is handed nothing
// for `idle_timeout` ends, so an idle pool holds no threads after a while. Threads are named `name`.
//
// Submit() queues a job and returns. Run() runs a job and returns once it has
// ended; its thread is parked again before Run() returns, so a caller that
// runs jobs one after another reuses one thread, and Run() alone never makes
// the pool hold more threads than jobs ran at once.
//
// Stop() drops the jobs not yet started (a Run() caller whose job is dropped
// runs it itself), waits for the running ones and joins every thread it holds; later
// Submit() calls drop their job and later Run() calls run theirs on the
// caller. The destructor stops. A pool that is never destroyed (a cache for
// the life of the process) may still have parked threads when the process
// exits: a parked thread holds no lock and sleeps in the kernel, so exit
// neither waits for it nor runs anything on it.
//
// Thread-safe: any number of threads may Submit or Run at once, and jobs may
// Submit or Run more jobs. A job must not call Stop() or destroy its pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/mutex.h"
#include "runtime/base/thread_annotations.h"

namespace rt {

class ThreadPool {
 public:
  ThreadPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues job. When no thread can be started (the system refuses), the job
  // waits for a running thread; with none running, it runs on the caller.
  void Submit(std::function<void()> job) EXCLUDES(mu_);

  // Runs job() on a pool thread and returns once it has ended. When the pool
  // cannot run it (stopped, or no thread can be started and none runs), it
  // runs on the caller instead.
  template <typename F>
  void Run(F&& job) EXCLUDES(mu_) {
    if (!RunOnThread([&job] { job(); })) job();
  }

  void Stop() EXCLUDES(mu_);

  // Tells every parked thread to end now, as if its idle time were over, and
  // returns without waiting; a thread running a job is not affected. For an
  // owner that knows no job is coming (a process about to exit, which would
  // otherwise have to wake a parked thread only to end it).
  void ReleaseIdle() EXCLUDES(mu_);

  // Threads alive now (running a job or parked).
  size_t Threads() EXCLUDES(mu_);
  // Returns once at most n threads are alive (idle threads end after
  // idle_timeout).
  void AwaitThreadsAtMost(size_t n) EXCLUDES(mu_);

 private:
  struct Job {
    std::function<void()> fn;
    // A Run() caller's completion word (see kPending ...), or null.
    std::atomic<uint32_t>* done = nullptr;
  };
  struct Worker;
  enum class Placed { kHanded, kStarted, kQueued, kStopped, kNoThread };

  // Completion words of Run().
  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kCallerAsleep = 1;
  static constexpr uint32_t kRan = 2;
  static constexpr uint32_t kDropped = 3;

  // Gives job to a parked thread (then *woken is that thread's wake word), a
  // new thread or the queue; job is moved from unless the result is kStopped
  // or kNoThread.
  Placed Place(Job& job, std::atomic<uint32_t>** woken) EXCLUDES(mu_);
  // False when the job could not be run on a pool thread (and was not run).
  bool RunOnThread(const std::function<void()>& fn) EXCLUDES(mu_);
  static void Complete(std::atomic<uint32_t>* done, uint32_t how);
  // Thread body.
  void Loop(Worker* w) EXCLUDES(mu_);
  // The thread of w ends for idleness: out of the pool, its handle detached.
  // Frees w.
  void Retire(Worker* w) REQUIRES(mu_);

  const std::string name_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  Mutex mu_;
  CondVar ended_;  // a thread retired (for AwaitThreadsAtMost)
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  // Every live thread's worker, and the parked ones, last parked last.
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> parked_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace rt
