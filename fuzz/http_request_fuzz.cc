// Feeds arbitrary bytes as one client connection's traffic to a real HTTP
// server on 127.0.0.1 that serves an in-memory task service through either
// route table, and checks what must hold for every input:
//   - nothing crashes (the sanitizers watch the server's threads too);
//   - the server ends the connection once the client has sent its bytes and
//     half-closed it, within a short time, and whatever it sent first is an
//     HTTP/1.1 response;
//   - the server stays healthy: a GET /health afterwards is answered 200
//     with {"status":"ok"}.
//
// The first byte selects the route table (even: the pattern table, odd: the
// router-based one); the rest is sent as it is. The server runs with the
// serve runner's body limit and a header limit of 16 KiB, so that inputs of
// ordinary size reach the header-limit answer too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "async_context.h"
#include "http_tasks.h"
#include "input.h"
#include "radixmux_tasks.h"
#include "runtime/base/context.h"
#include "runtime/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectionTimeout = std::chrono::seconds(3);

void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n%.*s\n", what,
            static_cast<int>(std::min<size_t>(detail.size(), 2000)), detail.data());
    abort();
  }
}

// The server and the service behind it, made once per process and never
// destroyed (the process ends with the fuzzer).
struct Harness {
  Harness() {
    auto root = rt::WithCancel(rt::Background());
    rootCancel = root.cancel;
    service = wordtally::newTaskHTTPServiceUsing(root.ctx, 2, 8, 3, wordtally::analyzeTaskContext);
    patterns = service->Handler();
    radix = wordtally::radixmuxTaskHandler(*service);
    rt::http::ServerOptions options;
    options.body_limit = static_cast<size_t>(wordtally::maxInputBytes);
    options.header_limit = 16 * 1024;
    server = std::make_unique<rt::http::Server>(
        [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          (useRadix.load() ? radix : patterns)(w, r);
        },
        options);
    rt::http::ListenResult lr = rt::http::Listen("127.0.0.1:0");
    Check(!lr.err, "listen", lr.err.message());
    listener = std::move(lr.listener);
    port = static_cast<uint16_t>(std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1)));
    serving = std::thread([this] {
      rt::Error err = server->Serve(*listener);
      Check(false, "Serve returned", err.message());
    });
    serving.detach();
  }

  rt::CancelFunc rootCancel;
  std::unique_ptr<wordtally::taskHTTPService> service;
  rt::http::Handler patterns;
  rt::http::Handler radix;
  std::atomic<bool> useRadix{false};
  std::unique_ptr<rt::http::Server> server;
  std::unique_ptr<rt::http::Listener> listener;
  uint16_t port = 0;
  std::thread serving;
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Connects, sends request (while reading, so that a server that answers
// before reading everything never deadlocks the exchange), half-closes, and
// reads until the server ends the connection. Gives false when the server
// did not end it in time; *answer gets every byte it sent.
bool Exchange(uint16_t port, std::string_view request, std::string* answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Check(fd >= 0, "socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Clock::time_point deadline = Clock::now() + kConnectionTimeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Check(errno == EINPROGRESS, "connect", strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    Check(::poll(&p, 1, MillisLeft(deadline)) == 1, "connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    Check(err == 0, "connect", strerror(err));
  }
  size_t sent = 0;
  bool writing = true;
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  bool ended = false;
  char buf[65536];
  while (!ended) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;  // timed out
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server closed early
      if (sent == request.size()) writing = false;
      if (!writing) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended = true;  // closed, or reset after the server stopped reading
      }
    }
  }
  ::close(fd);
  return ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  h.useRadix.store((data[0] & 1) != 0);
  std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string answer;
  Check(Exchange(h.port, request, &answer), "the server did not end the connection", answer);
  Check(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0, "the answer is no HTTP/1.1 response", answer);
  Check(answer.empty() || answer.find("\r\n\r\n") != std::string::npos, "the answer's header does not end",
        answer);

  std::string health;
  Check(Exchange(h.port, "GET /health HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n", &health),
        "the health request was not answered", health);
  Check(health.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, "health is not 200", health);
  Check(health.size() >= 16 && health.compare(health.size() - 16, 16, "{\"status\":\"ok\"}\n") == 0,
        "health body", health);
  return 0;
}
