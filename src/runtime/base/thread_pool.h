// ThreadPool: runs jobs on threads it starts on demand and keeps for reuse.
//
// Submit() never blocks. A job goes to a parked (idle) thread if there is
// one, which is woken alone; otherwise a new thread is started, up to
// max_threads (0: no limit, so a job never waits for another to end); beyond
// that the job waits in FIFO order for the next thread that becomes free. A thread that finds no job for
// `idle_timeout` ends, so an idle pool holds no threads after a while. Threads are named `name`.
//
// Stop() drops the jobs not yet started, waits for the running ones and joins
// every thread; later Submit() calls drop their job. The destructor stops.
//
// Thread-safe: any number of threads may Submit at once, and jobs may Submit
// more jobs. A job must not call Stop() or destroy its pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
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

  void Stop() EXCLUDES(mu_);

  // Threads alive now (running a job or parked).
  size_t Threads() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const std::string name_;
  const size_t max_threads_;  // 0: no limit
  const std::chrono::milliseconds idle_timeout_;

  Mutex mu_;
  CondVar work_;  // a job was queued or the pool stopped; signaled once per job
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  // Threads that ended after their idle timeout, joined by the next Submit()
  // or Stop().
  std::vector<std::thread> retired_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads parked in Run()
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace rt
