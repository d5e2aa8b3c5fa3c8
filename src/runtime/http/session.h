// One HTTP/1.1 connection of the server: reads its requests one at a time,
// hands each to the server core for its handler, and writes the responses
// in order.
//
// A connection goes through these states, one request at a time:
//   kIdle      waiting for the first bytes of a request (a read of up to
//              4 KiB pending, that much buffer space held); Shutdown()
//              closes connections here
//   kReading   reading the request head and then the body, up to one byte
//              past the body limit. The head is read by readiness waits and
//              reads of what the socket holds; while an incomplete head waits
//              for more bytes, the capacity of the read buffer is charged to
//              the server's head budget (431 and close when it does not fit),
//              and the charge is released once the head is complete or the
//              connection ends
//   kHandling  the handler runs (on a handler thread, or on the I/O thread
//              when ServerOptions::runs_inline says so); a readiness wait on
//              the socket notices a client that goes away (and keeps
//              pipelined bytes for the next request)
//   kWriting   writing the response; then back to kIdle/kReading, or
//   kClosing   the write side is shut down and what the client still sends
//              is read and dropped for a short while, so that closing does
//              not reset the connection before the client read the response
//   kClosed    the socket is closed; pending operations end and the Session
//              is freed with the last of them.
//
// Thread-safety: a Session lives on its own strand (executor()); its member
// functions other than executor(), the constructor and the destructor run on
// that strand only, so its state needs no lock. Others reach it by a post to
// that strand, holding a shared_ptr (or a weak_ptr they lock first).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/base/context.h"
#include "runtime/http/http.h"
#include "runtime/http/wire.h"

namespace rt::http::internal {

class ServerCore;

// One request on its way through a handler thread.
struct Exchange {
  Request req;
  BodyReader body;
  BufferedWriter writer;
  CancelFunc cancel;
  bool failed = false;  // the handler threw
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore* srv, boost::asio::ip::tcp::socket socket);
  // Registered by its creator once shared ownership is set up (Shutdown
  // reads weak_from_this() of registered sessions); unregistered here.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The connection's strand. Safe from any thread.
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Starts serving the connection.
  void Start();

  // Closes the connection if it waits for a request of which nothing arrived.
  void CloseIfIdle();

  // A handler finished; write its response.
  void OnHandlerDone(const Exchange& ex);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  void NextRequest();
  // kIdle: reads the first bytes of the next request, then goes on with its
  // head.
  void ReadIdle();
  // Waits for the socket to become readable (kReading with an incomplete
  // head, which is charged to the head budget first).
  void WaitHead();
  // The socket is readable: reads what it holds and parses it, until the
  // head is complete or the socket holds no more (then WaitHead()).
  void ReadHead();
  // Parses the head bytes the buffer holds and goes on with the request;
  // gives true, having done nothing else, when the head needs more bytes.
  bool ParseHeadBytes();
  // The header has been read from header_bytes bytes.
  void OnHeader(size_t header_bytes);
  // Gives the head's charge back to the server's budget.
  void ReleaseHead();
  // The request handed to its handler has been answered or the connection
  // ended: it no longer counts as under way.
  void EndRequest();
  // Reads until the body ends or one byte more than the limit is held.
  void ReadBody();
  void OnReadError(boost::beast::error_code ec);
  void Dispatch();
  // While the handler runs: wait for the socket to become readable, then
  // keep what arrived (the next requests) or cancel the handler's context on
  // end of stream or error.
  void WatchPeer();
  void OnPeerEvent(boost::beast::error_code ec);
  void PeerGone();
  void SendError(int status);
  void Write(bool close);
  void AfterWrite();
  void CloseGracefully();
  void Drain();
  void CloseNow();

  ServerCore* const srv_;
  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor ex_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  size_t head_bytes_ = 0;  // bytes of the head the parser has used
  size_t head_held_ = 0;   // bytes charged to the server's head budget
  Target target_;
  State state_ = State::kIdle;
  bool in_flight_ = false;  // a handler has the request, its answer is not written

  // The request being handled.
  bool head_ = false;
  int request_version_ = 11;
  bool keep_alive_ = false;
  bool close_after_ = false;  // the header's framing asks to close after the answer
  CancelFunc handler_cancel_;
  bool peer_gone_ = false;  // end of stream or an error seen while watching
  bool watching_ = false;
  bool resume_after_watch_ = false;

  std::string write_buf_;
  bool close_after_write_ = false;

  std::optional<boost::asio::steady_timer> linger_;
  std::unique_ptr<char[]> drain_buf_;
  size_t drained_ = 0;
};

}  // namespace rt::http::internal
