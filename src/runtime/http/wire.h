// The HTTP/1.1 wire format of the server, apart from sockets and threads:
// reading a request (its head from the bytes a connection holds, then the
// request-target, header and body, through Beast's basic_parser), deciding
// what the server answers on its own (malformed requests, message framing,
// unmet expectations), buffering a handler's response and serializing it.
//
// Guarantees: a parsed request holds at most its parser's body cap of body
// bytes; a request the server serves has one way to find where its body ends
// (RFC 9112 section 6.3: no body, one Content-Length, or chunked as the one
// and final transfer coding), so the bytes after it are never read as part
// of it nor it as part of them; a serialized response is one well-formed head
// (status line, header lines free of CR and LF, a "Date", at most one
// "Content-Length" and no "Transfer-Encoding") followed by exactly the body
// bytes the head announces.
//
// Thread-safety: the free functions are safe from any thread; an object of a
// class here is used by one thread at a time.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/base/error.h"
#include "runtime/base/io.h"
#include "runtime/http/http.h"

namespace rt::http::internal {

// A connection's read buffer holds the header limit plus this many bytes;
// reads ask for at most this many.
inline constexpr size_t kReadChunk = 64 * 1024;

// While a head is read, a connection's buffer grows to multiples of this.
inline constexpr size_t kHeadGrowStep = 4 * 1024;

// The parts of a request-target.
struct Target {
  std::string raw_path, path, query;
};

// Splits a request-target: origin form "/p?q", absolute form
// "scheme://host/p?q" (the path "/" when none is given), or "*" for OPTIONS.
// Gives false for any other form or a malformed percent-escape in the path.
bool ParseTarget(std::string_view method, std::string_view target, Target* out);

// Parses one request into plain strings: the request line, the header
// fields in order (values without blanks at either end; no size limit per
// field beyond the header limit), and at most `body_cap` bytes of the
// de-chunked body. When the body has more, the parser takes what fits and
// reports need_buffer; the caller then stops reading. The fields of a chunked
// body's trailer section are read and dropped: `fields` holds the head's
// fields only, before and after the body.
//
// Beast applies the header limit to the request line and to the fields not
// yet parsed, each on its own, so a header that arrives in pieces may pass
// it; CheckHeader() holds the whole header to the limit.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(size_t header_limit, size_t body_cap);

  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;  // the head's, never the trailer's
  std::string body;

  // The value of the first field called name (any case), or nullptr.
  const std::string* Find(std::string_view name) const;

  size_t header_limit() const { return header_limit_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str, int ver,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  size_t Take(string_view data, error_code& ec);

  const size_t header_limit_;
  const size_t body_cap_;
};

// How far reading a request head has come.
enum class HeadProgress {
  kComplete,  // the parser holds the whole head
  kMore,      // the head goes on past the bytes read so far
  kFailed,    // the bytes cannot be a request head (the error says why)
};

// Feeds the bytes buffer holds to the parser, as Beast's own read does:
// drops from buffer what the parser used, adds that to *head_bytes, and sets
// *ec on kFailed (for ReadErrorStatus()).
HeadProgress ParseHead(RequestParser& p, boost::beast::flat_buffer& buffer, size_t* head_bytes,
                       boost::beast::error_code* ec);

// How many bytes the next read of a head asks for when `available` bytes
// are waiting on the socket: all of them, but at least 1 (so that the end of
// the stream shows) and at most kReadChunk and the room left in buffer; 0
// when buffer has no room left (the head is over the limit).
size_t HeadReadSize(const boost::beast::flat_buffer& buffer, size_t available);

// Room for n more bytes in buffer (n at most its room), grown to the next
// multiple of kHeadGrowStep (or to its limit) when it has too little; the
// bytes read there are then committed.
boost::asio::mutable_buffer PrepareHead(boost::beast::flat_buffer& buffer, size_t n);

// The error that ends reading a head at the end of the stream: end_of_stream
// when nothing of a request came (nothing to answer), partial_message when
// part of one did.
boost::beast::error_code HeadEndOfStream(const RequestParser& p);

// What the server does with a request whose header it has read.
struct HeaderVerdict {
  // When not 0: answer ErrorResponse(error_status) and close the connection.
  int error_status = 0;
  // Send "100 Continue" before reading the body.
  bool send_continue = false;
  // Serve the request, then close the connection.
  bool close = false;
};

// Whether value is a valid Host field value: uri-host [ ":" port ] (RFC 9112
// section 3.2, RFC 3986), where uri-host is a reg-name (unreserved
// characters, percent-escapes and sub-delims; an IPv4 address is one too) or
// a bracketed IPv6 address or IPvFuture literal, and port is digits. An
// empty value is valid.
bool ValidHost(std::string_view value);

// Checks the header the parser has read from header_bytes bytes (what
// reading the header consumed), in this order: its size against the
// parser's header limit (431); the request-target (split into *target; 400);
// the Host field (400 when an HTTP/1.1 request has none, or when any request
// has more than one or an invalid value); the message framing; and the
// Expect field of an HTTP/1.1 request (417 for anything but 100-continue).
//
// Framing (RFC 9112 section 6): the Transfer-Encoding field lines of a
// request are one comma-separated list of codings, compared without regard
// to case. With that field, an HTTP/1.0 request, an empty list or element,
// and "chunked" more than once or anywhere but last are answered 400; any
// other coding 501. A request with the field that is served reads its body
// as chunked, and the connection closes after it when it also has a
// Content-Length. (Beast itself refuses Content-Length together with a
// Transfer-Encoding ending in "chunked", in either order, and Content-Length
// followed by any Transfer-Encoding; ReadErrorStatus() answers that 400.)
HeaderVerdict CheckHeader(const RequestParser& p, size_t header_bytes, Target* target);

// Whether reading the body is over: the body ended, or the parser holds more
// than body_limit bytes of it (the rest is never read).
bool BodyReadOver(const RequestParser& p, size_t body_limit);

// The status of the server's answer to a request whose reading failed with
// ec (431 for a header over the limit, 505 for an HTTP version it cannot
// read, 400 for anything else malformed, Beast's refusals of conflicting
// framing fields among them), or 0 when there is nothing to answer: the
// client ended the connection or the socket failed.
int ReadErrorStatus(const boost::beast::error_code& ec);

// Request::body: the bytes read before the handler ran, then the end of the
// body, or ErrBodyTooLarge() when the body went on past the limit.
class BodyReader final : public Reader {
 public:
  void Reset(std::string data, bool truncated);
  IoResult Read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool truncated_ = false;
};

// Moves the request the parser has read into *r, its body (at most
// body_limit bytes) into *body, which r->body then points at. Gives whether
// the body went on past body_limit. Leaves r->ctx alone.
bool TakeRequest(RequestParser& p, Target& target, size_t body_limit, Request* r, BodyReader* body);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowed(int status);

// What ResponseWriter::Write() gives when the status allows no body.
const Error& ErrBodyNotAllowed();

// Buffers the handler's response; the connection serializes it afterwards.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  // Informational statuses (1xx) are ignored; a status outside 100..999
  // turns the response into a 500 (see invalid()).
  void WriteHeader(int status) override;
  IoResult Write(const char* data, size_t len) override;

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

// Serializes the response a handler buffered in w; a handler that failed
// (threw) or set an invalid status is answered 500. head: the request was a
// HEAD (the body is left out). request_version: 10 or 11, the request's
// HTTP version. *close: whether the connection closes after the response;
// set on return when the handler asked for "Connection: close", and when
// set on return the header says so.
std::string SerializeResponse(const BufferedWriter& w, bool handler_failed, bool head, int request_version,
                              bool* close);

// The server's own answer to a request it could not read or will not serve:
// the status, a plain-text body like "400 Bad Request", and "Connection:
// close".
std::string ErrorResponse(int status);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; independent of the
// locale.
std::string HttpDate(std::chrono::system_clock::time_point now);
// HttpDate of the current second (of the system clock), formatted once per
// second on each thread; valid until the thread's next call.
const std::string& CurrentHttpDate();

// The content type of a body the handler did not type: text unless it holds
// bytes that do not occur in text.
std::string_view SniffContentType(std::string_view body);

}  // namespace rt::http::internal
