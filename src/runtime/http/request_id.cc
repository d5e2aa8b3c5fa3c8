/*
 * Attaches an identifier to each request, taken from its header or built from a prefix and an
 * atomic counter. The middleware stores it in the request's values before calling the next
 * handler, and RequestID reads it back from there. The process-wide prefix and counter are created
 * together on first use; the generator, formatter and prefix maker below them also work with a
 * caller's own generator or random source.
 */
#include "runtime/http/request_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <utility>

#include "runtime/base/format.h"
#include "runtime/base/io.h"

namespace rt::http {

namespace {

// Twelve bytes encode to 16 characters, so a draw can lose up to six to the '+' and '/' filter and
// still supply ten.
constexpr size_t kRandomBytes = 12;
constexpr size_t kRandomChars = 10;

// Standard base64 (RFC 4648 alphabet); len must be a multiple of 3, so there
// is no padding.
std::string Base64(const unsigned char* data, size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(len / 3 * 4);
  // Packs three bytes into 24 bits and emits them six at a time: the bytes 1, 2, 3 give the
  // indexes 0, 16, 8, 3, hence "AQID".
  for (size_t i = 0; i + 2 < len; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  return out;
}

Error ReadURandom(unsigned char* buf, size_t len) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", "/dev/urandom", errno);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so it is reported as EIO. The code is saved before close, which
      // may overwrite errno.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return ErrnoError("read", "/dev/urandom", e);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return Error();
}

// The process prefix and counter, made on first use and kept for the whole
// process (never destroyed, so late requests on other threads stay safe).
struct ProcessIDs {
  Error err;
  RequestIDGenerator generator;

  ProcessIDs(Error e, std::string prefix) : err(std::move(e)), generator(std::move(prefix)) {}
};

ProcessIDs& Process() {
  // Initialization of a local static runs once, with concurrent first callers waiting for it. A
  // failed draw still yields a usable object, and its error stays available to
  // InitRequestIDPrefix.
  static ProcessIDs* ids = [] {
    std::string host = HostName();
    std::string prefix;
    Error err = MakeRequestIDPrefix(host, SystemRandom, &prefix);
    if (err) {
      const unsigned char zeros[kRandomBytes] = {};
      prefix = host + "/" + Base64(zeros, kRandomBytes).substr(0, kRandomChars);
    }
    return new ProcessIDs(std::move(err), std::move(prefix));
  }();
  return *ids;
}

}  // namespace

std::string RequestID(const Request& req) {
  auto it = req.values.find(kRequestIDKey);
  return it == req.values.end() ? std::string() : it->second;
}

Error InitRequestIDPrefix() {
  return Process().err;
}

const std::string& RequestIDPrefix() {
  return Process().generator.prefix();
}

Handler RequestIDMiddleware(Handler next) {
  return RequestIDMiddlewareWith(&Process().generator)(std::move(next));
}

std::string RequestIDGenerator::Next() {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because the counter
  // publishes no other data; only its own values must be distinct.
  return FormatRequestID(prefix_, counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

Middleware RequestIDMiddlewareWith(RequestIDGenerator* generator) {
  return [generator](Handler next) -> Handler {
    return [generator, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string id = r.header.Get(kRequestIDHeader);
      if (id.empty()) id = generator->Next();
      r.values[std::string(kRequestIDKey)] = std::move(id);
      next(w, r);
    };
  };
}

std::string FormatRequestID(std::string_view prefix, uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  size_t len = static_cast<size_t>(res.ptr - digits);
  std::string out;
  out.reserve(prefix.size() + 1 + std::max<size_t>(len, 6));
  out.append(prefix);
  out += '-';
  // The test also keeps 6 - len from wrapping for longer numbers: 42 becomes "000042", 1234567
  // stays as it is.
  if (len < 6) out.append(6 - len, '0');
  out.append(digits, len);
  return out;
}

Error SystemRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Only the part not yet filled is requested from the fallback.
    if (n < 0) return ReadURandom(buf + got, len - got);  // e.g. ENOSYS on an old kernel
    got += static_cast<size_t>(n);
  }
  return Error();
}

std::string HostName() {
  // Zeroed, and one byte is withheld from gethostname, so the name stays terminated even if it is
  // truncated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return std::string(name);
}

Error MakeRequestIDPrefix(std::string_view hostname, const RandomFill& fill, std::string* prefix) {
  std::string chars;
  while (chars.size() < kRandomChars) {
    unsigned char buf[kRandomBytes];
    if (Error err = fill(buf, sizeof buf)) return Errorf("request identifier prefix: %w", err);
    // Replaces the earlier draw instead of adding to it: if seven of the 16 characters are
    // deleted, the remaining nine are discarded and all are drawn anew.
    chars = Base64(buf, sizeof buf);
    std::erase_if(chars, [](char c) { return c == '+' || c == '/'; });
  }
  *prefix = std::string(hostname) + "/" + chars.substr(0, kRandomChars);
  return Error();
}

}  // namespace rt::http
