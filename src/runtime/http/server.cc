// Server and its core (server_core.h): the I/O threads, the accept loops,
// shutdown, and the hand-off of requests to their handlers. Connections are
// in session.cc, the wire format in wire.cc.

#if defined(__SANITIZE_THREAD__)
// Asio's fenced blocks use std::atomic_thread_fence, which ThreadSanitizer
// does not model (GCC warns); the handler hand-offs are ordered by Asio's
// mutexes as well, which it does see. Must precede every include.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "runtime/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "runtime/base/format.h"
#include "runtime/base/futex.h"
#include "runtime/base/thread_name.h"
#include "runtime/http/server_core.h"
#include "runtime/http/session.h"

namespace rt::http {

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace internal {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// An idle handler thread ends after this long without work.
constexpr auto kHandlerIdle = std::chrono::seconds(30);
// The handlers an I/O thread runs between two rounds of wakes it owes.
constexpr int kHandlersPerBatch = 32;

bool IsRetriedAtOnce(const beast::error_code& ec) {
  if (ec == net::error::connection_aborted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool IsShortOfResources(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

}  // namespace

ServerCore::ServerCore(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      opts_(options),
      pool_("http-handler", options.max_handler_threads, kHandlerIdle),
      head_budget_(options.head_budget) {
  auto [ctx, cancel] = WithCancel(Background());
  base_ctx_ = ctx;
  base_cancel_ = cancel;
  ioc_.emplace();
  work_.emplace(ioc_->get_executor());
}

ServerCore::~ServerCore() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    shutting_down_.store(true, std::memory_order_release);
    threads.swap(io_threads_);
  }
  base_cancel_();
  work_.reset();
  ioc_->stop();
  for (std::thread& t : threads) t.join();
  // Handlers still running see their context canceled; what they post back
  // to the stopped I/O context is destroyed with it.
  pool_.Stop();
  std::vector<std::unique_ptr<AcceptLoop>> loops;
  {
    // Serve() calls still waiting return ErrServerClosed(); the loops are
    // freed once none of them reads its loop any more.
    MutexLock lock(&mu_);
    for (auto& loop : loops_) loop->Finish(ErrServerClosed());
    while (serving_ != 0) cv_.Wait(&mu_);
    loops.swap(loops_);
  }
  loops.clear();
  ioc_.reset();  // destroys the pending operations and with them the sessions
}

void ServerCore::StartIoThreads() {
  if (io_started_) return;
  io_started_ = true;
  size_t n = std::max<size_t>(opts_.io_threads, 1);
  for (size_t i = 0; i < n; ++i) {
    io_threads_.emplace_back([this] {
      SetThreadName("http-io");
      for (;;) {
        try {
          for (;;) {
            // The threads that handlers wake (task workers, handler
            // threads) are woken once the ready handlers, at most
            // kHandlersPerBatch of them, have run: one wake per batch, and
            // no worker takes the processor mid-batch.
            WakeBatch batch;
            if (ioc_->run_one() == 0) return;  // stopped
            for (int i = 1; i < kHandlersPerBatch && ioc_->poll_one() != 0; ++i) {
            }
          }
        } catch (...) {
          // A completion handler failed (out of memory); keep serving.
        }
      }
    });
  }
}

Error ServerCore::Serve(int fd, const std::string& addr) {
  AcceptLoop* loop = nullptr;
  {
    MutexLock lock(&mu_);
    if (ShuttingDown()) {
      ::close(fd);
      return ErrServerClosed();
    }
    try {
      StartIoThreads();
    } catch (const std::exception& e) {
      ::close(fd);
      return Errorf("accept tcp %s: start I/O threads: %s", addr, e.what());
    }
    loops_.push_back(std::make_unique<AcceptLoop>(*ioc_, addr));
    loop = loops_.back().get();

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    beast::error_code ec;
    loop->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      Error err = Errorf("accept tcp %s: %s", addr, ec.message());
      loop->Finish(err);
      return err;
    }
    ++serving_;
  }
  net::post(loop->strand, [this, loop] { Accept(loop); });
  loop->finished.Wait();
  Error result = loop->result;
  {
    MutexLock lock(&mu_);
    --serving_;
    cv_.SignalAll();
  }
  return result;
}

void ServerCore::Accept(AcceptLoop* loop) {
  loop->acceptor.async_accept(
      net::make_strand(*ioc_),
      [this, loop](beast::error_code ec, tcp::socket socket) { OnAccept(loop, ec, std::move(socket)); });
}

void ServerCore::OnAccept(AcceptLoop* loop, beast::error_code ec, tcp::socket socket) {
  if (loop->closing) {
    FinishLoop(loop, ErrServerClosed());
    return;
  }
  if (!ec) {
    loop->delay = std::chrono::milliseconds(0);
    auto session = std::make_shared<Session>(this, std::move(socket));
    Register(session.get());
    net::post(session->executor(), [session] { session->Start(); });
    Accept(loop);
    return;
  }
  if (IsRetriedAtOnce(ec)) {
    Accept(loop);
    return;
  }
  if (IsShortOfResources(ec)) {
    // Out of descriptors or memory: pause, then accept again.
    loop->delay = loop->delay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(loop->delay * 2, std::chrono::milliseconds(1000));
    loop->backoff.expires_after(loop->delay);
    loop->backoff.async_wait([this, loop](beast::error_code) {
      if (loop->closing) {
        FinishLoop(loop, ErrServerClosed());
        return;
      }
      Accept(loop);
    });
    return;
  }
  Error cause = ec.category() == boost::system::system_category() ? ErrnoError("accept4", "", ec.value())
                                                                  : Error::New(ec.message());
  beast::error_code ignored;
  loop->acceptor.close(ignored);
  FinishLoop(loop, Errorf("accept tcp %s: %w", loop->addr, cause));
}

void ServerCore::FinishLoop(AcceptLoop* loop, Error result) {
  if (!loop->Finish(std::move(result))) return;
  // Signaled under mu_, so that a Shutdown() that just found the loop
  // running is already waiting.
  MutexLock lock(&mu_);
  cv_.SignalAll();
}

bool ServerCore::LoopsDone() {
  return std::all_of(loops_.begin(), loops_.end(), [](const auto& l) { return l->Done(); });
}

Error ServerCore::Shutdown(Clock::time_point deadline) {
  std::vector<AcceptLoop*> loops;
  std::vector<std::weak_ptr<Session>> sessions;
  {
    MutexLock lock(&mu_);
    shutting_down_.store(true, std::memory_order_release);
    for (auto& loop : loops_) {
      if (!loop->Done()) loops.push_back(loop.get());
    }
    sessions.reserve(sessions_.size());
    for (Session* s : sessions_) sessions.push_back(s->weak_from_this());
  }
  for (AcceptLoop* loop : loops) {
    net::post(loop->strand, [loop] {
      loop->closing = true;
      beast::error_code ignored;
      loop->acceptor.close(ignored);
      loop->backoff.cancel();
    });
  }
  for (const auto& weak : sessions) {
    if (auto s = weak.lock()) net::post(s->executor(), [s] { s->CloseIfIdle(); });
  }
  MutexLock lock(&mu_);
  while (!(sessions_.empty() && LoopsDone())) {
    if (!cv_.WaitUntil(&mu_, deadline)) break;
  }
  return sessions_.empty() && LoopsDone() ? Error() : DeadlineExceeded();
}

Error ServerCore::WaitForRequests(Clock::time_point deadline) {
  MutexLock lock(&mu_);
  while (requests_.load(std::memory_order_acquire) != 0) {
    if (!cv_.WaitUntil(&mu_, deadline)) break;
  }
  return requests_.load(std::memory_order_acquire) == 0 ? Error() : DeadlineExceeded();
}

void ServerCore::EndRequest() {
  if (requests_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Under mu_, so that a WaitForRequests() that just saw a request under way
  // is already waiting.
  MutexLock lock(&mu_);
  cv_.SignalAll();
}

void ServerCore::Register(Session* s) {
  MutexLock lock(&mu_);
  sessions_.insert(s);
}

void ServerCore::Unregister(Session* s) {
  MutexLock lock(&mu_);
  sessions_.erase(s);
  if (sessions_.empty()) cv_.SignalAll();
}

void ServerCore::RunHandler(std::shared_ptr<Session> s, std::shared_ptr<Exchange> ex) {
  pool_.Submit([this, s = std::move(s), ex = std::move(ex)]() mutable {
    try {
      handler_(ex->writer, ex->req);
    } catch (...) {
      ex->failed = true;
    }
    ex->cancel();
    net::any_io_executor executor = s->executor();
    net::post(executor, [s = std::move(s), ex = std::move(ex)] { s->OnHandlerDone(*ex); });
  });
}

void ServerCore::RunHandlerInline(Exchange& ex) {
  try {
    handler_(ex.writer, ex.req);
  } catch (...) {
    ex.failed = true;
  }
  ex.cancel();
}

}  // namespace internal

class Server::Impl : public internal::ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() = default;

Error Server::Serve(Listener& listener) {
  int fd = listener.Take();
  if (fd < 0) {
    if (impl_->ShuttingDown()) return ErrServerClosed();
    return Errorf("accept tcp %s: use of closed network connection", listener.Addr());
  }
  return impl_->Serve(fd, listener.Addr());
}

Error Server::Shutdown(Clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

Error Server::WaitForRequests(Clock::time_point deadline) {
  return impl_->WaitForRequests(deadline);
}

size_t Server::HeadBytesHeld() const {
  return impl_->head_budget().Used();
}

Signal& Server::HeadBytesChanged() {
  return impl_->head_budget().changed();
}

}  // namespace rt::http
