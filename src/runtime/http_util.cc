// The plain helpers of the HTTP vocabulary: header-name canonicalisation,
// the server's plain-text error answer, reason phrases and percent coding.
#include <string>
#include <string_view>

#include "runtime/http.h"

namespace rt::http {

namespace {

// Bytes allowed in a header field name (an HTTP token).
bool IsTokenByte(unsigned char c) {
  // Spelled-out ranges keep the answer independent of the locale; bytes from 0x80 up fall through
  // to false.
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Gives -1 for anything but a hex digit, which Unescape tests before it combines two values. Both
// cases count: 'b' and 'B' are 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a canonically escaped path keeps as they are.
bool KeptInPath(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // "/" is kept, so the path's segments survive escaping. "%" and "?" are not in the list and get
  // escaped, as they would otherwise read as an escape or the start of a query.
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One byte outside the token set returns the whole name unchanged, so a malformed name is not
    // half rewritten.
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each "-", so the first letter of every part is raised and the
  // others lowered: "x-reQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set earlier described some other body, not this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The fields must be set before this call, since BufferedWriter freezes its header here. If it
  // already has a status, the status and fields sent stay as they were, and the message is still
  // appended where a body is allowed.
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body += '\n';
  w.Write(body);
}

// The views refer to string literals and stay valid. An unlisted status gives an empty view, which
// SerializeResponse replaces with a text of its own.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool Unescape(std::string_view s, std::string* out) {
  // Built apart from *out, so a failed call leaves *out as it was.
  std::string result;
  result.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Other bytes pass as they are, "+" included: it is not turned into a blank.
    if (s[i] != '%') {
      result += s[i];
      continue;
    }
    // A cut-off escape such as "%4" fails here, before the digits are read.
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is not scanned again, so "%2541" becomes
    // "%41" and not "A".
    result += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *out = std::move(result);
  return true;
}

// Expects a decoded path: "%" is itself escaped, so passing "%20" gives "%2520". In return,
// Unescape restores exactly what went in.
std::string EscapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half comes first: byte 0xC3 has the halves 12 and 3 and gives "%C3". c is
      // unsigned, so neither index can be negative.
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace rt::http
