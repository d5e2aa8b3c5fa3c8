#if defined(__SANITIZE_THREAD__)
// Asio's fenced blocks use std::atomic_thread_fence, which ThreadSanitizer
// does not model (GCC warns); the handler hand-offs are ordered by Asio's
// mutexes as well, which it does see. Must precede every include.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "runtime/http/session.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <utility>

#include "runtime/http/server_core.h"

namespace rt::http::internal {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// While a handler runs, bytes the client sends are kept up to this many.
constexpr size_t kWatchLimit = 64 * 1024;
// After the last response the client's bytes are dropped for at most this
// long and this many bytes before the socket is closed.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kDrainLimit = 4 << 20;
constexpr size_t kDrainChunk = 4096;
// While a connection is idle, a read of up to this many bytes (one growth
// step of a head's buffer) waits for its next request: a request that
// arrives whole in it (a create of a 1 KB text does) is read by the one
// system call that reports it, and a read, unlike a readiness wait, leaves
// the socket's registration with the reactor as it is.
constexpr size_t kIdleRead = kHeadGrowStep;

}  // namespace

Session::Session(ServerCore* srv, tcp::socket socket)
    : srv_(srv),
      socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      buffer_(srv->options().header_limit + kReadChunk) {}

Session::~Session() {
  ReleaseHead();
  EndRequest();
  srv_->Unregister(this);
}

void Session::Start() {
  if (state_ == State::kClosed) return;
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(net::socket_base::keep_alive(true), ec);
  socket_.non_blocking(true, ec);
  NextRequest();
}

void Session::CloseIfIdle() {
  if (state_ == State::kIdle) CloseNow();
}

void Session::OnHandlerDone(const Exchange& ex) {
  if (state_ != State::kHandling) return;
  handler_cancel_ = nullptr;
  bool close = !keep_alive_ || close_after_ || srv_->ShuttingDown();
  write_buf_ = SerializeResponse(ex.writer, ex.failed, head_, request_version_, &close);
  Write(close);
}

void Session::NextRequest() {
  parser_.reset();
  if (srv_->ShuttingDown()) {
    CloseNow();
    return;
  }
  if (buffer_.size() > 0) {  // a pipelined request
    state_ = State::kReading;
    parser_.emplace(srv_->options().header_limit, srv_->options().body_limit + 1);
    head_bytes_ = 0;
    if (ParseHeadBytes()) ReadHead();
    return;
  }
  if (buffer_.capacity() > kIdleRead) buffer_.shrink_to_fit();
  state_ = State::kIdle;
  ReadIdle();
}

void Session::ReadIdle() {
  socket_.async_read_some(
      buffer_.prepare(kIdleRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
        if (self->state_ != State::kIdle) return;
        if (ec || n == 0) {
          self->CloseNow();  // the client left (or the socket failed) between requests
          return;
        }
        self->buffer_.commit(n);
        self->state_ = State::kReading;
        self->parser_.emplace(self->srv_->options().header_limit, self->srv_->options().body_limit + 1);
        self->head_bytes_ = 0;
        if (!self->ParseHeadBytes()) return;
        // A read that filled its room may have left more in the socket.
        if (n == kIdleRead) {
          self->ReadHead();
        } else {
          self->WaitHead();
        }
      });
}

void Session::WaitHead() {
  if (state_ == State::kReading) {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (!srv_->head_budget().Set(&head_held_, buffer_.capacity())) {
      // Heads still being read hold all the server grants them.
      SendError(431);
      return;
    }
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->state_ != State::kIdle && self->state_ != State::kReading) return;
    if (ec) {
      self->CloseNow();
      return;
    }
    self->ReadHead();
  });
}

void Session::ReadHead() {
  if (state_ == State::kIdle) {
    state_ = State::kReading;
    parser_.emplace(srv_->options().header_limit, srv_->options().body_limit + 1);
    head_bytes_ = 0;
  }
  // Reads what the socket holds until the head is complete or all of that
  // is read, so that a head that has arrived whole is never held across a
  // wait: each read asks for the room the buffer has (one growth step when
  // it has none), and one that comes back short has read all there was.
  // Right after the readiness wait, a socket that holds nothing has ended or
  // failed, which a read of nothing shows.
  for (;;) {
    beast::error_code ec;
    const size_t room = buffer_.capacity() - buffer_.size();
    const size_t want = HeadReadSize(buffer_, room > 0 ? room : kHeadGrowStep);
    if (want == 0) {
      OnReadError(bhttp::error::buffer_overflow);
      return;
    }
    const size_t n = socket_.read_some(PrepareHead(buffer_, want), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      WaitHead();
      return;
    }
    if (ec == net::error::eof) {
      OnReadError(HeadEndOfStream(*parser_));
      return;
    }
    if (ec) {
      CloseNow();
      return;
    }
    buffer_.commit(n);
    if (!ParseHeadBytes()) return;
    if (n < want) {
      WaitHead();
      return;
    }
  }
}

bool Session::ParseHeadBytes() {
  beast::error_code ec;
  switch (ParseHead(*parser_, buffer_, &head_bytes_, &ec)) {
    case HeadProgress::kComplete:
      ReleaseHead();
      // What a long head grew the buffer to is not kept for the body.
      if (buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
      OnHeader(head_bytes_);
      return false;
    case HeadProgress::kMore:
      return true;
    case HeadProgress::kFailed:
      OnReadError(ec);
      return false;
  }
  return false;
}

void Session::ReleaseHead() {
  if (head_held_ != 0) srv_->head_budget().Set(&head_held_, 0);
}

void Session::EndRequest() {
  if (!in_flight_) return;
  in_flight_ = false;
  srv_->EndRequest();
}

void Session::OnHeader(size_t header_bytes) {
  HeaderVerdict verdict = CheckHeader(*parser_, header_bytes, &target_);
  if (verdict.error_status != 0) {
    SendError(verdict.error_status);
    return;
  }
  close_after_ = verdict.close;
  if (verdict.send_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (self->state_ != State::kReading) return;
                       if (ec) {
                         self->CloseNow();
                         return;
                       }
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  if (BodyReadOver(*parser_, srv_->options().body_limit)) {
    Dispatch();
    return;
  }
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                           if (self->state_ != State::kReading) return;
                           if (ec == bhttp::error::need_buffer) ec = {};  // the capped body is full
                           if (ec) {
                             self->OnReadError(ec);
                             return;
                           }
                           self->ReadBody();
                         });
}

void Session::OnReadError(beast::error_code ec) {
  int status = ReadErrorStatus(ec);
  if (status == 0) {
    CloseNow();  // the connection ended or failed
  } else {
    SendError(status);
  }
}

void Session::Dispatch() {
  auto ex = std::make_shared<Exchange>();
  const bool truncated = TakeRequest(*parser_, target_, srv_->options().body_limit, &ex->req, &ex->body);
  Request& r = ex->req;
  auto [ctx, cancel] = WithCancel(srv_->base_context());
  r.ctx = ctx;
  ex->cancel = cancel;

  head_ = r.method == "HEAD";
  request_version_ = r.version;
  keep_alive_ = parser_->keep_alive() && !truncated;  // the rest of a long body is never read
  parser_.reset();
  state_ = State::kHandling;
  handler_cancel_ = cancel;
  in_flight_ = true;
  srv_->BeginRequest();
  if (srv_->RunsInline(r)) {
    // The handler never blocks: run it here and answer at once.
    srv_->RunHandlerInline(*ex);
    OnHandlerDone(*ex);
    return;
  }
  if (peer_gone_) {
    cancel();
  } else {
    WatchPeer();
  }
  srv_->RunHandler(shared_from_this(), std::move(ex));
}

void Session::WatchPeer() {
  if (buffer_.size() >= kWatchLimit || buffer_.size() >= buffer_.max_size()) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->OnPeerEvent(ec); });
}

void Session::OnPeerEvent(beast::error_code ec) {
  watching_ = false;
  if (state_ == State::kClosed) return;
  if (resume_after_watch_) {
    resume_after_watch_ = false;
    AfterWrite();
    return;
  }
  if (state_ != State::kHandling) return;  // the next read sees whatever arrived
  if (ec) {
    PeerGone();
    return;
  }
  size_t want = std::min({kReadChunk, kWatchLimit, buffer_.max_size() - buffer_.size()});
  beast::error_code rec;
  size_t n = socket_.read_some(buffer_.prepare(want), rec);
  if (rec == net::error::would_block || rec == net::error::try_again) {
    WatchPeer();
    return;
  }
  if (rec) {
    PeerGone();
    return;
  }
  buffer_.commit(n);
  WatchPeer();
}

void Session::PeerGone() {
  peer_gone_ = true;
  if (handler_cancel_) handler_cancel_();
}

void Session::SendError(int status) {
  parser_.reset();
  ReleaseHead();
  // The connection closes after this answer: nothing read is needed again.
  buffer_.clear();
  buffer_.shrink_to_fit();
  write_buf_ = ErrorResponse(status);
  Write(true);
}

void Session::Write(bool close) {
  close_after_write_ = close;
  state_ = State::kWriting;
  net::async_write(socket_, net::buffer(write_buf_),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (self->state_ != State::kWriting) return;
                     std::string().swap(self->write_buf_);
                     if (ec) {
                       self->CloseNow();
                       return;
                     }
                     if (self->watching_) {
                       // Stop the readiness wait first; it resumes with AfterWrite().
                       self->resume_after_watch_ = true;
                       beast::error_code ignored;
                       self->socket_.cancel(ignored);
                       return;
                     }
                     self->AfterWrite();
                   });
}

void Session::AfterWrite() {
  EndRequest();
  if (close_after_write_) {
    CloseGracefully();
  } else {
    NextRequest();
  }
}

void Session::CloseGracefully() {
  state_ = State::kClosing;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    CloseNow();
    return;
  }
  linger_.emplace(ex_);
  linger_->expires_after(kLinger);
  linger_->async_wait([self = shared_from_this()](beast::error_code) {
    if (self->state_ == State::kClosing) self->CloseNow();
  });
  drain_buf_ = std::make_unique<char[]>(kDrainChunk);
  Drain();
}

void Session::Drain() {
  socket_.async_read_some(net::buffer(drain_buf_.get(), kDrainChunk),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (self->state_ != State::kClosing) return;
                            self->drained_ += n;
                            if (ec || self->drained_ > kDrainLimit) {
                              self->CloseNow();
                              return;
                            }
                            self->Drain();
                          });
}

void Session::CloseNow() {
  if (state_ == State::kClosed) return;
  // A handler still running keeps its request under way until it returns.
  if (state_ != State::kHandling) EndRequest();
  state_ = State::kClosed;
  if (handler_cancel_) handler_cancel_();
  ReleaseHead();
  beast::error_code ec;
  socket_.close(ec);
  if (linger_) linger_->cancel();
  parser_.reset();
}

}  // namespace rt::http::internal
