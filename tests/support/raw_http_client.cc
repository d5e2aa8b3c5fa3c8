/*
 * Speaks HTTP/1.x over a non-blocking TCP socket, with poll() doing the waiting against a deadline
 * taken at the start of each operation. Received bytes are appended to buf_ by Fill, and pos_
 * marks how far parsing has consumed them; ReadLine and Need call Fill until a line or a byte
 * count is available. Bytes beyond the current response stay in buf_, so pipelined answers are
 * read by further ReadResponse calls. Connect must succeed before anything is sent or read, and it
 * discards the previous connection with its buffer.
 */
#include "support/raw_http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "runtime/base/format.h"
#include "runtime/base/io.h"

namespace testsupport {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Milliseconds left until deadline for poll(), at least 0.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped because poll() takes a negative timeout as "wait forever".
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits until fd is ready for events; an error on timeout.
rt::Error WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, const char* what) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    // Also reached on a socket error or hang-up; the caller's next socket call then reports it.
    if (rc > 0) return rt::Error();
    if (rc == 0) return rt::Errorf("%s: timed out", what);
    // After a signal the loop polls again with the time that is left, so interruptions do not
    // extend the deadline.
    if (errno != EINTR) return rt::ErrnoError("poll", "", errno);
  }
}

// Accepts digits of the base and nothing else: no sign, blank, prefix or empty text. On failure
// *out is left untouched.
bool ParseSize(std::string_view s, int base, size_t* out) {
  if (s.empty()) return false;
  size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Tests v * base + d <= SIZE_MAX without computing a product that could wrap. In base 16, "1a"
    // gives 1, then 1 * 16 + 10 = 26.
    if (v > (SIZE_MAX - static_cast<size_t>(d)) / static_cast<size_t>(base)) return false;
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

// A field that is present but empty also gives "", so use Has() to tell it from an absent one.
std::string HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpResponse::Has(std::string_view name) const {
  return Count(name) > 0;
}

size_t HttpResponse::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& f) { return EqualFold(f.first, name); }));
}

RawHttpClient::~RawHttpClient() {
  Close();
}

// The source is left with fd_ -1, so its destructor does not close the socket that now belongs to
// this object.
RawHttpClient::RawHttpClient(RawHttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      timeout_(other.timeout_) {}

RawHttpClient& RawHttpClient::operator=(RawHttpClient&& other) noexcept {
  // Without this check a self-move would close the socket and clear the buffer.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
    timeout_ = other.timeout_;
  }
  return *this;
}

rt::Error RawHttpClient::Connect(std::string_view address) {
  Close();
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are removed below.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return rt::Errorf("connect %s: missing port", address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  size_t port_value = 0;
  if (!ParseSize(port, 10, &port_value) || port_value > 65535)
    return rt::Errorf("connect %s: bad port", address);

  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port_value));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port_value));
    len = sizeof *v6;
  } else {
    return rt::Errorf("connect %s: host is not a numeric address", address);
  }

  // Non-blocking, so that connect, send and recv return at once and the waiting happens in
  // WaitReady, where the deadline applies.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return rt::ErrnoError("socket", "", errno);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto deadline = Clock::now() + timeout_;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      rt::Error err = rt::ErrnoError("connect", std::string(address), errno);
      ::close(fd);
      return err;
    }
    if (rt::Error err = WaitReady(fd, POLLOUT, deadline, "connect")) {
      ::close(fd);
      return err;
    }
    // Writability only says that the connection attempt has ended; SO_ERROR says whether it
    // succeeded.
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len);
    if (soerr != 0) {
      ::close(fd);
      return rt::ErrnoError("connect", std::string(address), soerr);
    }
  }
  // Stored only on success. Every failure above leaves the client unconnected, because Close() ran
  // first and the local fd is closed on the way out.
  fd_ = fd;
  buf_.clear();
  pos_ = 0;
  return rt::Error();
}

rt::Error RawHttpClient::Send(std::string_view bytes, size_t piece) {
  if (fd_ < 0) return rt::Error::New("send: not connected");
  // One deadline covers all pieces together, not each of them.
  auto deadline = Clock::now() + timeout_;
  while (!bytes.empty()) {
    // With piece 4, ten bytes go out as 4, 4 and 2. The kernel may accept fewer than asked, and
    // the loop then goes on from the first unsent byte.
    size_t n = piece > 0 ? std::min(piece, bytes.size()) : bytes.size();
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the test process.
    ssize_t sent = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::ErrnoError("send", "", errno);
    if (rt::Error err = WaitReady(fd_, POLLOUT, deadline, "send")) return err;
  }
  return rt::Error();
}

// Returns after one successful recv, however few bytes it brought, so callers loop until they have
// enough. End of stream is no error here, because a body without a length ends that way; Need and
// ReadLine turn it into one.
rt::Error RawHttpClient::Fill(Clock::time_point deadline, bool* eof) {
  *eof = false;
  if (fd_ < 0) return rt::Error::New("read: not connected");
  for (;;) {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return rt::Error();
    }
    if (n == 0) {
      *eof = true;
      return rt::Error();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::ErrnoError("read", "", errno);
    if (rt::Error err = WaitReady(fd_, POLLIN, deadline, "read")) return err;
  }
}

rt::Error RawHttpClient::Need(size_t n, Clock::time_point deadline) {
  // Fill may bring in more than n bytes; the surplus stays in buf_ for later reads.
  while (buf_.size() - pos_ < n) {
    bool eof = false;
    if (rt::Error err = Fill(deadline, &eof)) return err;
    if (eof) return rt::Error::New("read: unexpected end of stream");
  }
  return rt::Error();
}

rt::Error RawHttpClient::ReadLine(std::string* line, Clock::time_point deadline) {
  size_t scanned = pos_;
  for (;;) {
    size_t crlf = buf_.find("\r\n", scanned);
    if (crlf != std::string::npos) {
      line->assign(buf_, pos_, crlf - pos_);
      pos_ = crlf + 2;
      return rt::Error();
    }
    // Resumes at the last byte received rather than after it, since that byte may be the "\r" of a
    // CRLF whose "\n" is still to come.
    scanned = buf_.size() > pos_ ? buf_.size() - 1 : pos_;
    bool eof = false;
    if (rt::Error err = Fill(deadline, &eof)) return err;
    if (eof) return rt::Error::New("read: unexpected end of stream");
  }
}

// The deadline covers the whole response, not each read. After an error pos_ may stand in the
// middle of a response, so a further call may not start at a status line.
rt::Error RawHttpClient::ReadResponse(HttpResponse* out, bool head) {
  *out = HttpResponse();
  auto deadline = Clock::now() + timeout_;
  if (pos_ > 0) {  // keep raw offsets simple: drop what earlier responses consumed
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::string line;
  if (rt::Error err = ReadLine(&line, deadline)) return err;
  // "HTTP/1.1 200 OK"
  size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return rt::Errorf("malformed status line %q", line);
  out->version = line.substr(0, sp1);
  // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the code is the 3 characters from 9
  // on. A line without a second space is accepted with an empty reason.
  size_t sp2 = line.find(' ', sp1 + 1);
  std::string code = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  size_t status = 0;
  if (code.size() != 3 || !ParseSize(code, 10, &status)) return rt::Errorf("malformed status line %q", line);
  out->status = static_cast<int>(status);
  out->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);

  for (;;) {
    if (rt::Error err = ReadLine(&line, deadline)) return err;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return rt::Errorf("malformed header line %q", line);
    // Only the value is trimmed; the name stays as received, so a blank before the colon remains
    // part of it and Get() will not match the plain name.
    out->headers.emplace_back(line.substr(0, colon),
                              std::string(Trim(std::string_view(line).substr(colon + 1))));
  }

  // These responses end at the empty line even if they carry a Content-Length; waiting for those
  // bytes would run into the timeout.
  const bool no_body =
      head || (out->status >= 100 && out->status < 200) || out->status == 204 || out->status == 304;
  if (!no_body) {
    std::string te = out->Get("Transfer-Encoding");
    std::string cl = out->Get("Content-Length");
    // Tested before Content-Length, so chunked framing wins when a response has both.
    if (!te.empty() && EqualFold(Trim(te), "chunked")) {
      for (;;) {
        if (rt::Error err = ReadLine(&line, deadline)) return err;
        // Cuts off a chunk extension: "1a;x=y" leaves "1a", which is 26 bytes. Without a semicolon
        // the whole line is taken.
        std::string_view size_text = std::string_view(line).substr(0, line.find(';'));
        size_t size = 0;
        if (!ParseSize(Trim(size_text), 16, &size)) return rt::Errorf("malformed chunk size %q", line);
        if (size == 0) {
          for (;;) {  // trailer fields up to the empty line
            if (rt::Error err = ReadLine(&line, deadline)) return err;
            if (line.empty()) break;
          }
          break;
        }
        // The 2 extra bytes are the CRLF after the data: a chunk of size 5 needs 7 bytes buffered
        // before it is copied and checked.
        if (rt::Error err = Need(size + 2, deadline)) return err;
        out->body.append(buf_, pos_, size);
        if (buf_.compare(pos_ + size, 2, "\r\n") != 0) return rt::Error::New("chunk not followed by CRLF");
        pos_ += size + 2;
      }
    } else if (!cl.empty()) {
      size_t n = 0;
      if (!ParseSize(Trim(cl), 10, &n)) return rt::Errorf("malformed Content-Length %q", cl);
      // Need must come before the copy, as assign would silently take fewer bytes if the body were
      // still incomplete.
      if (rt::Error err = Need(n, deadline)) return err;
      out->body.assign(buf_, pos_, n);
      pos_ += n;
    } else {
      // Without either field the body runs until the server closes, so a connection kept open ends
      // in a timeout error here.
      for (;;) {
        bool eof = false;
        if (rt::Error err = Fill(deadline, &eof)) return err;
        if (eof) break;
      }
      out->body.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
    }
  }
  // buf_ was compacted at the start, so offset 0 is the first byte of this response. Chunk sizes
  // and trailer fields, which body and headers leave out, are included.
  out->raw.assign(buf_, 0, pos_);
  return rt::Error();
}

rt::Error RawHttpClient::RoundTrip(std::string_view request, HttpResponse* out, bool head) {
  // Sending and reading take a deadline each, so a round trip can last up to twice the timeout.
  if (rt::Error err = Send(request)) return err;
  return ReadResponse(out, head);
}

rt::Error RawHttpClient::ReadUntilClose(std::string* rest) {
  auto deadline = Clock::now() + timeout_;
  buf_.erase(0, pos_);
  pos_ = 0;
  rt::Error err;
  for (;;) {
    bool eof = false;
    err = Fill(deadline, &eof);
    // On an error the bytes received so far are still handed over in *rest, along with the error.
    if (err || eof) break;
  }
  *rest = std::move(buf_);
  // A moved-from string has unspecified contents, so it is cleared to match pos_ 0.
  buf_.clear();
  return err;
}

void RawHttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly. Received but unread bytes are dropped too; the timeout is kept for the
// next Connect.
void RawHttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
  pos_ = 0;
}

std::string MakeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (const auto& [k, v] : fields) out.append(k).append(": ").append(v).append("\r\n");
  // A POST without a body still gets "Content-Length: 0", while a GET gets the field only with a
  // body. It is added even if fields already contains one, so a test can send two.
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

}  // namespace testsupport
