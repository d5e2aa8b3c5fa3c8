// The HTTP/1.1 server: asynchronous connections on Boost.Beast/Asio, handlers
// on a pool of threads that grows on demand.
//
// Threads: the I/O threads run every connection's reads and writes and the
// accept loops; the handler threads run Handler calls only. Each connection
// (Session) lives on its own strand, so its state is touched by one thread at
// a time without a lock; a handler's result reaches the connection by a post
// to that strand.
//
// A connection goes through these states, one request at a time:
//   kIdle      waiting for the first byte of a request (a readiness wait, no
//              buffer space held); Shutdown() closes connections here
//   kReading   reading the request header and then the body, up to one byte
//              past the body limit
//   kHandling  the handler runs on a handler thread; a readiness wait on the
//              socket notices a client that goes away (and keeps pipelined
//              bytes for the next request)
//   kWriting   writing the response; then back to kIdle/kReading, or
//   kClosing   the write side is shut down and what the client still sends
//              is read and dropped for a short while, so that closing does
//              not reset the connection before the client read the response
//   kClosed    the socket is closed; pending operations end and the Session
//              is freed with the last of them.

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
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_name.h"
#include "runtime/base/thread_pool.h"

namespace rt::http {

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Read granularity, and the room the read buffer has beyond the header limit.
constexpr size_t kReadChunk = 64 * 1024;
// While a handler runs, bytes the client sends are kept up to this many.
constexpr size_t kWatchLimit = 64 * 1024;
// After the last response the client's bytes are dropped for at most this
// long and this many bytes before the socket is closed.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kDrainLimit = 4 << 20;
constexpr size_t kDrainChunk = 4096;
// An idle handler thread ends after this long without work.
constexpr auto kHandlerIdle = std::chrono::seconds(30);

const Error& ErrBodyNotAllowed() {
  static const Error e = Error::New("http: request method or response status code does not allow body");
  return e;
}

// ---------------------------------------------------------------------------
// Small helpers.

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

// Whether the comma-separated list value holds token (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() < 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; independent of the locale.
std::string HttpDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
                kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// The content type of a body the handler did not type: text unless it holds
// bytes that do not occur in text.
std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Appends a header value with line breaks turned into blanks and the
// surrounding blanks removed, so that no value can end the header early.
void AppendFieldValue(std::string& out, std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The parts of a request-target.
struct Target {
  std::string raw_path, path, query;
};

// Origin form "/p?q", absolute form "http://host/p?q", or "*" for OPTIONS.
bool ParseTarget(std::string_view method, std::string_view target, Target* out) {
  if (target.empty()) return false;
  std::string_view rest = target;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    out->raw_path = out->path = "*";
    return true;
  }
  if (target[0] != '/') {
    size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = target.substr(sep + 3);
    size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  size_t q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  out->raw_path = raw.empty() ? "/" : std::string(raw);
  out->query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return Unescape(out->raw_path, &out->path);
}

// ---------------------------------------------------------------------------
// Request bodies.

// Parses one request into plain strings: the request line, the header
// fields in order (no size limit per field beyond the header limit), and at
// most `body_cap` bytes of the de-chunked body. When the body has more,
// the parser takes what fits and reports need_buffer; the caller then stops
// reading.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(size_t header_limit, size_t body_cap) : body_cap_(body_cap) {
    this->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
    this->body_limit(boost::none);
  }

  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The value of the first field called name (any case), or nullptr.
  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (beast::iequals(k, name)) return &v;
    }
    return nullptr;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str, int ver,
                       beast::error_code& ec) override {
    ec = {};
    method.assign(method_str);
    target.assign(target_str);
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    ec = {};
    if (length) body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_cap_)));
  }
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override { return Take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    return Take(data, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  size_t Take(beast::string_view data, beast::error_code& ec) {
    size_t n = std::min(data.size(), body_cap_ - body.size());
    body.append(data.data(), n);
    ec = n < data.size() ? beast::error_code(bhttp::error::need_buffer) : beast::error_code();
    return n;
  }

  const size_t body_cap_;
};

// Request::body: the bytes read before the handler ran, then the end of the
// body, or ErrBodyTooLarge() when the body went on past the limit.
class BodyReader final : public Reader {
 public:
  void Reset(std::string data, bool truncated) {
    data_ = std::move(data);
    pos_ = 0;
    truncated_ = truncated;
  }
  IoResult Read(char* buf, size_t len) override {
    if (len == 0) return {0, Error()};
    if (pos_ < data_.size()) {
      size_t n = std::min(len, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, n, buf);
      pos_ += n;
      return {n, Error()};
    }
    return {0, truncated_ ? ErrBodyTooLarge() : Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool truncated_ = false;
};

// ---------------------------------------------------------------------------
// Responses.

// Buffers the handler's response; the connection serializes it afterwards.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status >= 100 && status <= 199) return;  // informational answers are not sent
    if (status < 100 || status > 999) {
      invalid_ = true;
      status = 500;
    }
    status_ = status;
    sent_ = header_;
  }

  IoResult Write(const char* data, size_t len) override {
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return {0, ErrBodyNotAllowed()};
    body_.append(data, len);
    return {len, Error()};
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  // The header as it was when the status was set (or now, if never set).
  const Header& final_header() const { return status_ == 0 ? header_ : sent_; }
  const std::string& body() const { return body_; }
  bool invalid() const { return invalid_; }

 private:
  int status_ = 0;
  bool invalid_ = false;
  Header header_;
  Header sent_;
  std::string body_;
};

// One request on its way through a handler thread.
struct Exchange {
  Request req;
  BodyReader body;
  BufferedWriter writer;
  CancelFunc cancel;
  bool failed = false;  // the handler threw
};

// Serializes the response to a request. *close is set when the handler asked
// for "Connection: close"; when *close is set on return the header says so.
std::string SerializeResponse(const Exchange& ex, bool head, int request_version, bool* close) {
  const BufferedWriter& w = ex.writer;
  int status = w.status();
  const Header* header = &w.final_header();
  std::string_view body = w.body();
  Header failure;
  if (ex.failed || w.invalid()) {
    status = 500;
    failure.Set("Content-Type", "text/plain; charset=utf-8");
    failure.Set("X-Content-Type-Options", "nosniff");
    header = &failure;
    body = "Internal Server Error\n";
  }
  const bool body_allowed = BodyAllowed(status);
  if (!body_allowed) body = {};

  std::string out;
  out.reserve(256 + (head ? 0 : body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = StatusText(status);
  out += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
  out += "\r\n";

  bool has_date = false, has_type = false;
  std::string declared_length;
  for (const auto& [name, value] : header->fields()) {
    if (!IsToken(name)) continue;
    if (name == "Content-Length") {
      if (declared_length.empty()) declared_length = value;
      continue;
    }
    if (name == "Connection") {
      if (HasToken(value, "close")) *close = true;
      continue;
    }
    if (name == "Transfer-Encoding") continue;  // the body is always sent with a length
    if (name == "Date") has_date = true;
    if (name == "Content-Type") has_type = true;
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
    out += "\r\n";
  }
  if (!has_type && !body.empty()) {
    out += "Content-Type: ";
    out += SniffContentType(body);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate(std::chrono::system_clock::now());
    out += "\r\n";
  }
  if (body_allowed) {
    if (!head || !body.empty()) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    } else if (IsDecimal(declared_length)) {
      out += "Content-Length: " + declared_length + "\r\n";  // what a GET would have carried
    }
  } else if (status == 304 && IsDecimal(declared_length)) {
    out += "Content-Length: " + declared_length + "\r\n";
  }
  if (*close) {
    out += "Connection: close\r\n";
  } else if (request_version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out.append(body.data(), body.size());
  return out;
}

// The server's own answer to a request it could not read.
std::string ErrorResponse(int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += text;
  return out;
}

class Session;

// One Serve() call: an acceptor and its state. Lives until the server ends.
struct AcceptLoop {
  AcceptLoop(net::io_context& ioc, std::string address)
      : strand(net::make_strand(ioc)), acceptor(strand), backoff(strand), addr(std::move(address)) {}

  // Ends the loop with result; only the first call counts. Gives whether it
  // was the first.
  bool Finish(Error r) {
    if (finishing.exchange(true, std::memory_order_acq_rel)) return false;
    result = std::move(r);
    finished.Set();
    return true;
  }
  bool Done() const { return finished.IsSet(); }

  net::strand<net::io_context::executor_type> strand;
  // Touched on `strand` only.
  tcp::acceptor acceptor;
  net::steady_timer backoff;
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

// ---------------------------------------------------------------------------
// The server state shared by its sessions.

class ServerCore {
 public:
  ServerCore(Handler handler, ServerOptions options);
  ~ServerCore();

  Error Serve(int fd, const std::string& addr) EXCLUDES(mu_);
  Error Shutdown(Clock::time_point deadline) EXCLUDES(mu_);

  // For sessions.
  const ServerOptions& options() const { return opts_; }
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  const ContextPtr& base_context() const { return base_ctx_; }
  void Register(Session* s) EXCLUDES(mu_);
  void Unregister(Session* s) EXCLUDES(mu_);
  void RunHandler(std::shared_ptr<Session> s, std::shared_ptr<Exchange> ex);
  // Runs the handler on the calling (I/O) thread; see inline_handlers.
  void RunHandlerInline(Exchange& ex);

 private:
  void StartIoThreads() REQUIRES(mu_);
  void Accept(AcceptLoop* loop);
  void OnAccept(AcceptLoop* loop, beast::error_code ec, tcp::socket socket);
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

  Mutex mu_;
  CondVar cv_;  // sessions_ emptied, a loop done, serving_ dropped
  std::unordered_set<Session*> sessions_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<AcceptLoop>> loops_ GUARDED_BY(mu_);
  int serving_ GUARDED_BY(mu_) = 0;  // Serve() calls under way
  std::vector<std::thread> io_threads_ GUARDED_BY(mu_);
  bool io_started_ GUARDED_BY(mu_) = false;

  std::optional<net::io_context> ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
};

// One connection; see the state list at the top of the file. Every member
// is touched on the connection's strand only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore* srv, tcp::socket socket)
      : srv_(srv),
        socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        buffer_(srv->options().header_limit + kReadChunk) {}
  // Registered by its creator once shared ownership is set up (Shutdown
  // reads weak_from_this() of registered sessions); unregistered here.
  ~Session() { srv_->Unregister(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const net::any_io_executor& executor() const { return ex_; }

  void Start() {
    if (state_ == State::kClosed) return;
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(net::socket_base::keep_alive(true), ec);
    socket_.non_blocking(true, ec);
    NextRequest();
  }

  // Closes the connection if it waits for a request of which nothing arrived.
  void CloseIfIdle() {
    if (state_ == State::kIdle) CloseNow();
  }

  // A handler finished; write its response.
  void OnHandlerDone(const Exchange& ex) {
    if (state_ != State::kHandling) return;
    handler_cancel_ = nullptr;
    bool close = !keep_alive_ || srv_->ShuttingDown();
    write_buf_ = SerializeResponse(ex, head_, request_version_, &close);
    Write(close);
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  void NextRequest() {
    parser_.reset();
    if (srv_->ShuttingDown()) {
      CloseNow();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request
      ReadHeader();
      return;
    }
    buffer_.shrink_to_fit();
    state_ = State::kIdle;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->state_ != State::kIdle) return;
      if (ec) {
        self->CloseNow();
        return;
      }
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    state_ = State::kReading;
    parser_.emplace(srv_->options().header_limit, srv_->options().body_limit + 1);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (self->state_ != State::kReading) return;
                               if (ec) {
                                 self->OnReadError(ec);
                                 return;
                               }
                               self->OnHeader();
                             });
  }

  void OnHeader() {
    target_ = Target();
    if (!ParseTarget(parser_->method, parser_->target, &target_)) {
      SendError(400, "400 Bad Request");
      return;
    }
    const std::string* expect = parser_->Find("Expect");
    if (expect != nullptr && parser_->version >= 11) {
      if (!beast::iequals(*expect, "100-continue")) {
        SendError(417, "417 Expectation Failed");
        return;
      }
      if (!parser_->is_done()) {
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
    }
    ReadBody();
  }

  // Reads until the body ends or one byte more than the limit is held.
  void ReadBody() {
    if (parser_->is_done() || parser_->body.size() > srv_->options().body_limit) {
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

  void OnReadError(beast::error_code ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
        ec == bhttp::error::end_of_stream) {
      CloseNow();  // the connection ended or failed
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      SendError(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version) {
      SendError(505, "505 HTTP Version Not Supported");
    } else {
      SendError(400, "400 Bad Request");
    }
  }

  void Dispatch() {
    RequestParser& p = *parser_;
    std::string& data = p.body;
    const size_t limit = srv_->options().body_limit;
    const bool truncated = data.size() > limit;
    if (truncated) data.resize(limit);

    auto ex = std::make_shared<Exchange>();
    Request& r = ex->req;
    r.method = std::move(p.method);
    r.target = std::move(p.target);
    r.raw_path = std::move(target_.raw_path);
    r.path = std::move(target_.path);
    r.query = std::move(target_.query);
    r.version = p.version;
    for (auto& [name, value] : p.fields) r.header.Add(name, std::move(value));
    ex->body.Reset(std::move(data), truncated);
    r.body = &ex->body;
    auto [ctx, cancel] = WithCancel(srv_->base_context());
    r.ctx = ctx;
    ex->cancel = cancel;

    head_ = r.method == "HEAD";
    request_version_ = r.version;
    keep_alive_ = p.keep_alive() && !truncated;  // the rest of a long body is never read
    parser_.reset();
    state_ = State::kHandling;
    handler_cancel_ = cancel;
    if (srv_->options().inline_handlers) {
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

  // While the handler runs: wait for the socket to become readable, then
  // keep what arrived (the next requests) or cancel the handler's context on
  // end of stream or error.
  void WatchPeer() {
    if (buffer_.size() >= kWatchLimit || buffer_.size() >= buffer_.max_size()) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->OnPeerEvent(ec); });
  }

  void OnPeerEvent(beast::error_code ec) {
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

  void PeerGone() {
    peer_gone_ = true;
    if (handler_cancel_) handler_cancel_();
  }

  void SendError(int status, std::string_view text) {
    parser_.reset();
    write_buf_ = ErrorResponse(status, text);
    Write(true);
  }

  void Write(bool close) {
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

  void AfterWrite() {
    if (close_after_write_) {
      CloseGracefully();
    } else {
      NextRequest();
    }
  }

  void CloseGracefully() {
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

  void Drain() {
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

  void CloseNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    if (handler_cancel_) handler_cancel_();
    beast::error_code ec;
    socket_.close(ec);
    if (linger_) linger_->cancel();
    parser_.reset();
  }

  ServerCore* const srv_;
  tcp::socket socket_;
  const net::any_io_executor ex_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Target target_;
  State state_ = State::kIdle;

  // The request being handled.
  bool head_ = false;
  int request_version_ = 11;
  bool keep_alive_ = false;
  CancelFunc handler_cancel_;
  bool peer_gone_ = false;  // end of stream or an error seen while watching
  bool watching_ = false;
  bool resume_after_watch_ = false;

  std::string write_buf_;
  bool close_after_write_ = false;

  std::optional<net::steady_timer> linger_;
  std::unique_ptr<char[]> drain_buf_;
  size_t drained_ = 0;
};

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
      pool_("http-handler", options.max_handler_threads, kHandlerIdle) {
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
          ioc_->run();
          return;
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

// ---------------------------------------------------------------------------

class Server::Impl : public ServerCore {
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

}  // namespace rt::http
