// Request identifiers: a middleware that gives every request one.
//
// A request whose first "X-Request-Id" header value is non-empty keeps that
// value, unchanged and unchecked. Any other request gets a generated
// identifier "PREFIX-NNNNNN": the process prefix, a hyphen and the new value
// of a process-wide unsigned 64-bit counter, incremented atomically once per
// generated identifier and printed with at least six digits (000001 first,
// wider after 999999).
//
// The process prefix is "HOST/RRRRRRRRRR", made once per process: the host
// name (gethostname; "localhost" when that fails or is empty) and ten
// letters and digits taken from 12 bytes of the system's cryptographic
// random source, base64-encoded with every '+' and '/' deleted, drawing
// again while fewer than ten characters remain.
//
// The identifier is stored in the request's values under kRequestIDKey and
// read back with RequestID().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/base/error.h"
#include "runtime/http/http.h"

namespace rt::http {

// The key of the identifier in Request::values.
inline constexpr std::string_view kRequestIDKey = "request_id";
// The request header whose value, when present, is the identifier.
inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";

// The request's identifier, or "" when none was assigned.
std::string RequestID(const Request& req);

// Makes the process prefix if it was not made yet. The server runner calls
// it before serving so that no request waits for it. Gives the error of the
// random source if it failed; the prefix then ends in "AAAAAAAAAA" (what ten
// zero bytes encode to) so that serving can still go on.
Error InitRequestIDPrefix();

// The process prefix (made on first use).
const std::string& RequestIDPrefix();

// The middleware over the process prefix and counter.
Handler RequestIDMiddleware(Handler next);

// The building blocks, usable on their own.

// Identifiers from one prefix and one counter, safe for concurrent use.
class RequestIDGenerator {
 public:
  explicit RequestIDGenerator(std::string prefix) : prefix_(std::move(prefix)) {}
  RequestIDGenerator(const RequestIDGenerator&) = delete;
  RequestIDGenerator& operator=(const RequestIDGenerator&) = delete;

  // Increments the counter and gives "PREFIX-%06d" of its new value.
  std::string Next();
  const std::string& prefix() const { return prefix_; }

 private:
  const std::string prefix_;
  std::atomic<uint64_t> counter_{0};
};

// The middleware over generator, which must outlive the handlers it makes.
Middleware RequestIDMiddlewareWith(RequestIDGenerator* generator);

// "PREFIX-NNNNNN": n in decimal, zero-padded to six digits.
std::string FormatRequestID(std::string_view prefix, uint64_t n);

// Fills len bytes with random bytes or gives an error.
using RandomFill = std::function<Error(unsigned char* buf, size_t len)>;

// The system's cryptographic random source (getrandom, else /dev/urandom).
Error SystemRandom(unsigned char* buf, size_t len);

// The host name the system reports, or "localhost" on failure or when empty.
std::string HostName();

// "HOSTNAME/RRRRRRRRRR" with the ten characters drawn from fill as the
// header comment says. Gives fill's error (and no prefix) if it fails.
Error MakeRequestIDPrefix(std::string_view hostname, const RandomFill& fill, std::string* prefix);

}  // namespace rt::http
