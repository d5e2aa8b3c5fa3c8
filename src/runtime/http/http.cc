/*
 * Supplies the text-level helpers behind the HTTP types: canonical header names, reason phrases,
 * plain-text error answers, and percent-coding in both directions. The functions keep no state
 * between calls apart from one shared error value. Unescape turns hex digit pairs into bytes
 * through HexValue, and EscapePath writes such pairs for the bytes that KeptInPath refuses.
 * Escaping a decoded path therefore gives one fixed spelling, whatever mix of escapes the input
 * used.
 */
#include "runtime/http/http.h"

#include <string>

#include "runtime/http/token.h"

namespace rt::http {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, so a caller must test the sign before
// using the result; 'b' gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent sign is not in the set, so a literal one is escaped to "%25" and survives a later
// Unescape; '?' is escaped too, and cannot be taken for the start of a query.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // One character outside the token set leaves the whole name as it came, before any letter has
    // been changed.
    if (!internal::IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // True only right after a hyphen, so "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// Every call returns the same object, built on the first call.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set earlier for another body would not match the message written here. The header
  // changes must all come before WriteHeader, after which they have no effect.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

// The views point at string literals, so they stay valid for the life of the process. A code that
// is not listed, such as 306, gives an empty view, which the caller has to expect.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Decodes into a local string, so *out is untouched when the result is false, and s may even view
// *out. It makes a single pass: "%255B" gives "%5B", not "[". A plus sign stays a plus sign.
bool Unescape(std::string_view s, std::string* out) {
  std::string decoded;
  decoded.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      decoded += s[i];
      continue;
    }
    // Since i is below the size, the subtraction cannot wrap. For "a%4" at i = 1 it gives 2, and
    // the two reads below would run past the end.
    if (s.size() - i < 3) return false;  // "%" or "%X" at the end
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%5B" gives 5 * 16 + 11 = 91, which is '['.
    decoded += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  *out = std::move(decoded);
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, a byte from 0x80 up would be negative and the shift below would index
    // outside kHex; unsigned, both halves stay within 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace rt::http
