// A raw HTTP/1.x test client: it sends exactly the bytes it is given and
// parses exactly what the server answers, so tests can exercise malformed
// requests, pipelining, split writes and connection handling.
//
// Every operation ends within the client's timeout (default the hang guard
// of support/waits.h) and then fails with an error instead of hanging the
// test. Not thread-safe: one
// thread uses one client at a time.
//
//   testsupport::RawHttpClient c;
//   ASSERT_FALSE(c.Connect(addr));
//   testsupport::HttpResponse resp;
//   ASSERT_FALSE(c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n", &resp));
//   EXPECT_EQ(resp.status, 200);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/base/error.h"
#include "support/waits.h"

namespace testsupport {

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;                                        // "OK"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // de-chunked
  std::string raw;                                           // the exact bytes of this response

  // The first value of the named field (any case), or "" if absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Number of fields with that name.
  size_t Count(std::string_view name) const;
};

class RawHttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = kHangGuard;

  RawHttpClient() = default;
  ~RawHttpClient();
  RawHttpClient(RawHttpClient&& other) noexcept;
  RawHttpClient& operator=(RawHttpClient&& other) noexcept;
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Connects to "host:port" with a numeric IPv4 host or a bracketed IPv6 one.
  rt::Error Connect(std::string_view address);

  // Sends all of bytes; when piece > 0, in separate writes of at most piece
  // bytes each (the socket sends small segments without delay).
  rt::Error Send(std::string_view bytes, size_t piece = 0);

  // Reads one response: status line, header fields, then the body by
  // "Transfer-Encoding: chunked", "Content-Length" or the end of the
  // connection. head: it answers a HEAD request, so it has no body. An
  // interim 1xx response is returned like any other.
  rt::Error ReadResponse(HttpResponse* out, bool head = false);

  // Send() then ReadResponse().
  rt::Error RoundTrip(std::string_view request, HttpResponse* out, bool head = false);

  // Reads until the server closes the connection; *rest gets every byte not
  // yet consumed by ReadResponse(). A reset connection is an error.
  rt::Error ReadUntilClose(std::string* rest);

  // Ends the sending side (the server reads end of stream); reading goes on.
  void ShutdownWrite();
  // Closes the socket at once.
  void Close();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  using Clock = std::chrono::steady_clock;
  // Reads more into buf_; *eof is set at the end of the stream.
  rt::Error Fill(Clock::time_point deadline, bool* eof);
  // Makes sure buf_ holds at least n bytes past pos_ (end of stream is an error).
  rt::Error Need(size_t n, Clock::time_point deadline);
  // Reads a CRLF-terminated line (without the CRLF).
  rt::Error ReadLine(std::string* line, Clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;  // received, not yet consumed from pos_ on
  size_t pos_ = 0;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

// A request with a "Content-Length" for body (none when body is empty and
// the method is GET or HEAD), "Host: test" and the given extra fields.
std::string MakeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& fields = {},
                        std::string_view body = {});

}  // namespace testsupport
