// An HTTP/1.1 server for rt::http::Handler, and the TCP listeners it serves.
//
// Listen() opens a listening TCP socket; Server::Serve() accepts connections
// on it until Shutdown(). Connections are handled asynchronously on a few I/O
// threads: an idle keep-alive connection costs a socket and a small parser
// state, never a thread. Each request's body is read (up to the body limit)
// before its handler runs; the handler then runs on a handler thread, where it
// may block, and its buffered response is written back by the I/O threads.
// Requests that ServerOptions::runs_inline picks out (their handlers never
// block) run on the I/O thread itself, at once.
//
// Per request the server guarantees: requests of one connection are answered
// one at a time, in order (pipelining is safe); every response carries
// "Date" and, where the status allows a body, "Content-Length"; a response
// without "Content-Type" and with a body gets "text/plain; charset=utf-8"
// (or "application/octet-stream" when the body holds non-text bytes);
// Request::ctx is canceled when the handler returns or when the client
// closes or breaks its connection while the handler runs. A handler that
// throws is answered 500. The server answers on its own, and closes the
// connection after the answer: malformed requests "400 Bad Request"; HTTP/1.1
// requests without a Host field, and requests with more than one or an
// invalid one, 400; headers over the header limit, or heads that do not fit
// the head budget, "431 Request Header Fields Too Large"; unknown HTTP
// versions 505.
//
// Message framing (RFC 9112 section 6): a request's body is either absent,
// Content-Length bytes long, or chunked, decided once its head is read, so
// that no byte of one request is ever read as part of another. A
// Transfer-Encoding whose codings are anything but one final "chunked" is
// not served: 400 when the list is malformed ("chunked" twice or not last, an
// empty element) or the request is HTTP/1.0, "501 Not Implemented" for any
// other coding; Transfer-Encoding together with Content-Length is refused as
// well (400, or 501 for an unknown coding before it). The connection closes
// after each of these answers.
//
// Request bodies: Request::body yields at most body_limit bytes; when the body
// is longer, the read after the last of them gives ErrBodyTooLarge(), and the
// connection is closed after the response (the rest of the body is not read).
//
// All methods of Server are safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "runtime/http/http.h"

namespace rt::http {

// "http: Server closed": what Serve() gives once Shutdown() has begun.
const Error& ErrServerClosed();

struct ListenResult;

// A listening TCP socket. Thread-safe.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as "host:port" (IPv6 hosts in brackets), with the port
  // the system chose when port 0 was asked for, e.g. "127.0.0.1:40123".
  const std::string& Addr() const { return addr_; }

  // Stops listening. Later calls do nothing. A Server that serves this
  // listener has taken its socket over and closes it itself.
  void Close() EXCLUDES(mu_);

 private:
  friend ListenResult Listen(std::string_view address);
  friend class Server;
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  // Hands the socket to the caller; -1 when the listener is already closed
  // or taken.
  int Take() EXCLUDES(mu_);

  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  const std::string addr_;
};

struct ListenResult {
  std::unique_ptr<Listener> listener;  // null on failure
  Error err;
};

// Splits "host:port" or "[host]:port" (the brackets removed from the host)
// into its host and port, either possibly empty. Fails with
// "address ADDR: REASON" when there is no port ("missing port in address"),
// more than one colon outside brackets ("too many colons in address"), or
// stray or missing brackets.
Error SplitHostPort(std::string_view address, std::string_view* host, std::string_view* port);

// Listens on TCP at address "host:port": an IPv4 address, a bracketed IPv6
// address ("[::1]:8080"), a host name (its first address is used; IPv4 is
// preferred), or an empty host for every IPv4 address. Port 0 lets the
// system choose. Errors read like "listen tcp 127.0.0.1:80: bind: address
// already in use" or "listen tcp: address 127.0.0.1: missing port in address".
ListenResult Listen(std::string_view address);

struct ServerOptions {
  // Most request-body bytes a handler can read (see the header comment).
  size_t body_limit = 65536;
  // Most bytes of request line plus header fields; more is answered 431.
  size_t header_limit = 1 << 20;
  // Most bytes that request heads not yet complete may hold, across the
  // server: while a connection waits for the rest of its head, the capacity
  // of its read buffer counts (it grows in steps of 4 KiB as the head comes;
  // heads are read only as their bytes arrive). A connection whose head
  // would take the total past this is answered 431 and closed. The charge
  // ends when the head is complete or the connection ends, so a head that
  // arrives whole in one read never counts, and a client's head competes
  // only with others that are still incomplete.
  size_t head_budget = 64 << 20;
  // Threads running the asynchronous I/O.
  size_t io_threads = 1;
  // Most threads running handlers at once, 0 for no limit (each connection
  // has at most one request with its handler at a time, so the connections
  // bound them then). Threads start on demand and an idle one ends after a
  // while; with a limit, requests beyond it wait for a free thread.
  size_t max_handler_threads = 256;
  // Picks the requests whose handlers never block (they take locks only
  // briefly and wait for nothing): those run on the I/O thread that read the
  // request, at once, with no thread switch, so they never wait behind
  // other connections' handlers. Every other request goes to a handler
  // thread. Unset: every request does. Called on the I/O thread with the
  // request as its handler will see it (body read, no path values yet); it
  // must not block either. A handler running on the I/O thread holds up
  // every connection of that thread; its Request::ctx is canceled when it
  // returns, and a client that goes away meanwhile is noticed when the
  // response is written.
  std::function<bool(const Request&)> runs_inline;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops everything: closes the listeners and every connection, cancels the
  // contexts of running handlers and waits for those handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes over the listener's socket and accepts connections on it until
  // Shutdown() begins; then gives ErrServerClosed(). Blocks the calling
  // thread meanwhile; the I/O threads start with the first Serve() and keep
  // serving accepted connections after Serve() returned. A failure to accept
  // (other than running short of descriptors or memory, which is retried
  // after a pause) ends Serve() with "accept tcp ADDR: ..." and stops
  // listening; accepted connections stay served. Gives ErrServerClosed() at
  // once when Shutdown() began earlier, and an error when the listener is
  // closed or served already. May be called for several listeners.
  Error Serve(Listener& listener);

  // Graceful stop: stops accepting, closes idle connections (no byte of a
  // next request read) at once, lets requests under way finish and answers
  // them with "Connection: close", and waits until every connection has
  // ended. Gives DeadlineExceeded() when connections remain at the deadline;
  // they go on being served until they end or the Server is destroyed. May be
  // called before, during or after Serve(), and more than once.
  Error Shutdown(Clock::time_point deadline);

  // Waits until no request is under way: every request handed to its
  // handler has been answered (its response written) or its connection has
  // ended. Connections that are idle or still reading a request do not
  // count, though a request they complete meanwhile does. Gives
  // DeadlineExceeded() when requests remain at the deadline. After a
  // Shutdown() that gave DeadlineExceeded(), this lets the requests then
  // running end with their answers before the Server is destroyed.
  Error WaitForRequests(Clock::time_point deadline);

  // Bytes that request heads not yet complete hold now (see
  // ServerOptions::head_budget), and the signal that fires after every
  // change of it (for rt::WaitFirst).
  size_t HeadBytesHeld() const;
  Signal& HeadBytesChanged();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt::http
