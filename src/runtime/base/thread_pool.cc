#include "runtime/base/thread_pool.h"

#include <system_error>
#include <utility>

#include "runtime/base/thread_name.h"

namespace rt {

ThreadPool::ThreadPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), max_threads_(max_threads), idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
  Stop();
}

void ThreadPool::Submit(std::function<void()> job) {
  std::vector<std::thread> finished;
  std::function<void()> run_here;
  {
    MutexLock lock(&mu_);
    if (stopped_) return;
    finished.swap(retired_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && (max_threads_ == 0 || threads_.size() < max_threads_)) {
      try {
        std::thread t([this] {
          SetThreadName(name_.c_str());
          Run();
        });
        const std::thread::id id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No thread could be started: a running one takes the job, or, with
        // none, the caller runs it.
        if (threads_.empty()) {
          run_here = std::move(jobs_.back());
          jobs_.pop_back();
        }
      }
    }
  }
  work_.Signal();
  for (std::thread& t : finished) t.join();
  if (run_here) run_here();
}

void ThreadPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    for (std::thread& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  work_.SignalAll();
  dropped.clear();
  for (std::thread& t : threads) t.join();
}

size_t ThreadPool::Threads() {
  MutexLock lock(&mu_);
  return threads_.size();
}

void ThreadPool::Run() {
  mu_.Lock();
  for (;;) {
    if (stopped_) break;
    if (jobs_.empty()) {
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
      while (!stopped_ && jobs_.empty() && work_.WaitUntil(&mu_, deadline)) {
      }
      --idle_;
      if (!stopped_ && jobs_.empty()) {
        // Idle for the whole timeout: hand this thread's handle to the next
        // Submit() or Stop(), which joins it, and end.
        auto it = threads_.find(std::this_thread::get_id());
        if (it != threads_.end()) {
          retired_.push_back(std::move(it->second));
          threads_.erase(it);
        }
        break;
      }
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    mu_.Unlock();
    job();
    job = nullptr;  // releases what the job holds before the lock is taken
    mu_.Lock();
  }
  mu_.Unlock();
}

}  // namespace rt
