// The core of the HTTP server behind Server: the I/O threads and their
// io_context, one accept loop per Serve() call, the registry of live
// sessions for Shutdown(), the count of requests under way for
// WaitForRequests(), the budget of bytes held by incomplete request heads,
// and the hand-off of each request to its handler (on the handler thread
// pool, or inline on the I/O thread when ServerOptions::runs_inline says so).
//
// Threads: the I/O threads run every connection's reads and writes and the
// accept loops; the handler threads run Handler calls only. Each connection
// (Session) lives on its own strand, so its state is touched by one thread at
// a time without a lock; a handler's result reaches the connection by a post
// to that strand.
//
// Thread-safety: Serve() and Shutdown() may be called from any thread, at
// once; the members for sessions are safe from any thread as well. The
// destructor stops the I/O threads and the handler pool and waits for every
// Serve() call to return.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "runtime/base/thread_pool.h"
#include "runtime/http/server.h"

namespace rt::http::internal {

class Session;
struct Exchange;

// One Serve() call: an acceptor and its state. Lives until the server ends.
struct AcceptLoop {
  AcceptLoop(boost::asio::io_context& ioc, std::string address)
      : strand(boost::asio::make_strand(ioc)), acceptor(strand), backoff(strand), addr(std::move(address)) {}

  // Ends the loop with result; only the first call counts. Gives whether it
  // was the first.
  bool Finish(Error r) {
    if (finishing.exchange(true, std::memory_order_acq_rel)) return false;
    result = std::move(r);
    finished.Set();
    return true;
  }
  bool Done() const { return finished.IsSet(); }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  // Touched on `strand` only.
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer backoff;
  std::chrono::milliseconds delay{0};
  bool closing = false;
  const std::string addr;

  // Written once, by the first Finish(), before `finished` is set; read only
  // after it is set.
  Error result;
  Event finished;

 private:
  std::atomic<bool> finishing{false};
};

// Bytes held by request heads that are not yet complete, across the
// server, and the most they may hold. Thread-safe.
class HeadBudget {
 public:
  explicit HeadBudget(size_t limit) : limit_(limit) {}

  // Sets one holder's charge, *held, to bytes. Lowering it always succeeds;
  // raising it gives false, and leaves it, when that would take the total
  // past the limit.
  bool Set(size_t* held, size_t bytes) {
    if (bytes == *held) return true;
    if (bytes < *held) {
      used_.fetch_sub(*held - bytes, std::memory_order_relaxed);
      *held = bytes;
      changed_.NotifyAll();
      return true;
    }
    const size_t more = bytes - *held;
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used > limit_ || more > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    *held = bytes;
    changed_.NotifyAll();
    return true;
  }

  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  // Fires after every change of Used().
  Signal& changed() { return changed_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  Signal changed_;
};

// The server state shared by its sessions.
class ServerCore {
 public:
  ServerCore(Handler handler, ServerOptions options);
  ~ServerCore();

  // Accepts connections on the listening socket fd (taken over) until
  // Shutdown() begins; see Server::Serve().
  Error Serve(int fd, const std::string& addr) EXCLUDES(mu_);
  // See Server::Shutdown().
  Error Shutdown(Clock::time_point deadline) EXCLUDES(mu_);
  // See Server::WaitForRequests().
  Error WaitForRequests(Clock::time_point deadline) EXCLUDES(mu_);

  // For sessions.
  const ServerOptions& options() const { return opts_; }
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  const ContextPtr& base_context() const { return base_ctx_; }
  void Register(Session* s) EXCLUDES(mu_);
  void Unregister(Session* s) EXCLUDES(mu_);
  HeadBudget& head_budget() { return head_budget_; }
  // A request went to its handler; it is under way until EndRequest(),
  // once its answer is written or its connection ended.
  void BeginRequest() { requests_.fetch_add(1, std::memory_order_relaxed); }
  void EndRequest() EXCLUDES(mu_);
  // Whether r's handler runs on the I/O thread (ServerOptions::runs_inline).
  bool RunsInline(const Request& r) const { return opts_.runs_inline && opts_.runs_inline(r); }
  // Runs the handler on a handler thread, then posts the exchange back to
  // the session's strand (Session::OnHandlerDone).
  void RunHandler(std::shared_ptr<Session> s, std::shared_ptr<Exchange> ex);
  // Runs the handler on the calling (I/O) thread.
  void RunHandlerInline(Exchange& ex);

 private:
  void StartIoThreads() REQUIRES(mu_);
  void Accept(AcceptLoop* loop);
  void OnAccept(AcceptLoop* loop, boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // Ends loop with result (the first result counts) and wakes Shutdown().
  void FinishLoop(AcceptLoop* loop, Error result) EXCLUDES(mu_);
  bool LoopsDone() REQUIRES(mu_);

  // Constant after construction.
  const Handler handler_;
  const ServerOptions opts_;
  ContextPtr base_ctx_;
  CancelFunc base_cancel_;

  std::atomic<bool> shutting_down_{false};
  ThreadPool pool_;
  HeadBudget head_budget_;
  // Requests under way (BeginRequest() to EndRequest()); cv_ is signaled,
  // under mu_, when it drops to 0.
  std::atomic<size_t> requests_{0};

  Mutex mu_;
  CondVar cv_;  // sessions_ emptied, a loop done, serving_ dropped, requests_ at 0
  std::unordered_set<Session*> sessions_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<AcceptLoop>> loops_ GUARDED_BY(mu_);
  int serving_ GUARDED_BY(mu_) = 0;  // Serve() calls under way
  std::vector<std::thread> io_threads_ GUARDED_BY(mu_);
  bool io_started_ GUARDED_BY(mu_) = false;

  std::optional<boost::asio::io_context> ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace rt::http::internal
