// TCP listeners on plain POSIX sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/http/server.h"

namespace rt::http {

namespace {

// Accepts decimal digits only, so signs and blanks fail, and writes *port only on success. Port 0
// is accepted.
bool ParsePort(std::string_view s, uint16_t* port) {
  // Five digits reach at most 99999, so v cannot overflow before the range check. Leading zeros
  // count towards the limit: "00080" is 80, but "000080" is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// "1.2.3.4:80" or "[::1]:80" for a socket address.
std::string FormatAddr(const sockaddr_storage& ss) {
  // The IPv6 length is large enough for the IPv4 text as well.
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return Sprintf("%s:%d", host, ntohs(a.sin_port));
}

// Resolves host to one address with the given port; IPv4 is preferred.
Error Resolve(std::string_view host, uint16_t port, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  std::string h(host);
  // Both pointers view the same storage in *out; the family set in it tells which layout applies.
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  // An empty host, as in ":8080", means every local IPv4 address.
  if (h.empty()) {
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return Error();
  }
  // Numeric addresses are tried first, so they need no name lookup.
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return Error();
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return Error();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the actual cause is in errno; the other codes have their own texts.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Errorf("listen tcp: lookup %s: %s", h, text);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    // Keeps the first IPv6 address as a fallback while the search for an IPv4 one goes on.
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    freeaddrinfo(res);
    return Errorf("listen tcp: lookup %s: no suitable address", h);
  }
  std::memcpy(out, pick->ai_addr, pick->ai_addrlen);
  *len = pick->ai_addrlen;
  // The lookup was given no service name, so the port has to be filled in here.
  if (out->ss_family == AF_INET) {
    v4->sin_port = htons(port);
  } else {
    v6->sin6_port = htons(port);
  }
  freeaddrinfo(res);
  return Error();
}

}  // namespace

// The resulting views point into address and are valid only as long as its text. An empty port, as
// in "host:", is no error here; ParsePort refuses it later. On failure *host may already have been
// set.
Error SplitHostPort(std::string_view address, std::string_view* host, std::string_view* port) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", address, why); };
  // The port starts after the last colon.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  size_t no_open_from = 0, no_close_from = 0;  // no '[' resp. ']' from here on
  // A colon was found, so address is not empty and index 0 exists.
  if (address[0] == '[') {
    // The first ']' must come just before the last ':'.
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]:80" the bracket is at 4 and the last colon at 5, which fits. "[::1]:80:90" has its
    // last colon at 8 and a colon at 5, so it has too many; "[::1]" has nothing after the bracket,
    // so its port is missing.
    if (end + 1 != colon) {
      if (end + 1 < address.size() && address[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    *host = address.substr(1, end - 1);
    // The searches below start after the legitimate pair of brackets, so that only stray ones are
    // reported.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    *host = address.substr(0, colon);
    if (host->find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  *port = address.substr(colon + 1);
  return Error();
}

Listener::~Listener() {
  Close();
}

void Listener::Close() {
  int fd = Take();
  if (fd >= 0) ::close(fd);
}

// Passes ownership of the descriptor to the caller and leaves -1 behind. The swap happens under
// the lock, so of several concurrent Take and Close calls only one gets the descriptor and it is
// not closed twice; after Take, the destructor closes nothing.
int Listener::Take() {
  MutexLock lock(&mu_);
  int fd = fd_;
  fd_ = -1;
  return fd;
}

ListenResult Listen(std::string_view address) {
  std::string_view host, port_text;
  if (Error err = SplitHostPort(address, &host, &port_text)) return {nullptr, Errorf("listen tcp: %w", err)};
  uint16_t port = 0;
  if (!ParsePort(port_text, &port)) {
    return {nullptr, Errorf("listen tcp: address %s: invalid port", address)};
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  // Returned unwrapped, since the messages of Resolve already begin with "listen tcp:".
  if (Error err = Resolve(host, port, &ss, &len)) return {nullptr, err};
  const std::string where = FormatAddr(ss);

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Errorf("listen tcp %s: %w", where, ErrnoError("socket", "", errno))};
  // On Linux this lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // The error is built before close, which could overwrite errno.
    Error err = Errorf("listen tcp %s: %w", where, ErrnoError("bind", "", errno));
    ::close(fd);
    return {nullptr, err};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = Errorf("listen tcp %s: %w", where, ErrnoError("listen", "", errno));
    ::close(fd);
    return {nullptr, err};
  }
  // For port 0 the kernel picks a free port at bind, so the listener's address text comes from the
  // socket and not from the request.
  sockaddr_storage bound;
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    Error err = Errorf("listen tcp %s: %w", where, ErrnoError("getsockname", "", errno));
    ::close(fd);
    return {nullptr, err};
  }
  return {std::unique_ptr<Listener>(new Listener(fd, FormatAddr(bound))), Error()};
}

}  // namespace rt::http
