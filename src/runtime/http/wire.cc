/*
 * Carries one request from a connection's bytes to a Request, and one buffered response back to
 * bytes. ParseHead feeds the read buffer to a RequestParser, whose callbacks copy the pieces into
 * plain strings; CheckHeader then judges the finished head and splits the request-target.
 * TakeRequest comes last on the reading side, because it moves the parser's strings and the Target
 * into the Request and leaves nothing to check again. On the way out, BufferedWriter collects what
 * the handler writes and SerializeResponse decides the final head from it. Reading that fails goes
 * through ReadErrorStatus to ErrorResponse instead.
 */
#include "runtime/http/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "runtime/http/token.h"

namespace rt::http::internal {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// At most 19 digits, so the number fits in 64 unsigned bits. SerializeResponse copies a handler's
// declared length into the head on the strength of this test.
bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() < 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends a header value with line breaks turned into blanks and the
// surrounding blanks removed, so that no value can end the header early.
void AppendFieldValue(std::string& out, std::string_view v) {
  // Each CR or LF becomes one blank, so a CR LF pair inside a value leaves two.
  for (char c : TrimOWS(v)) out += (c == '\r' || c == '\n') ? ' ' : c;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for an empty string, unlike IsDecimal: ValidHost relies on it to accept a colon with no
// port, as in "h:".
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 3986 unreserved characters and sub-delims.
bool IsUnreserved(char c) {
  // The cast matters: isalnum is undefined for the negative values a plain char can have.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool IsRegName(std::string_view s) {
  // An empty name passes, which is how ValidHost accepts an empty field value.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside s: in "a%4" the percent sign is at 1, and 1 + 2 reaches the
      // size 3, so the name is refused before anything past the end is read.
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(s[i]) && !IsSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// What is between the brackets of an IP-literal: IPv6address, or IPvFuture =
// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool IsIPLiteralBody(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    // A dot index below 2 means no version digit: "v.x" has its dot at 1 and fails, "v1.x" has it
    // at 2 and passes this test. Something must follow the dot too.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    if (!std::all_of(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(dot), IsHexDigit)) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
  }
  char buf[INET6_ADDRSTRLEN];
  // inet_pton wants a terminated string and s is a view, hence the copy. INET6_ADDRSTRLEN counts
  // the terminator, so a body that fills the whole buffer is already too long.
  if (s.empty() || s.size() >= sizeof buf) return false;
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, buf, &addr) == 1;
}

// The verdict on a request's Transfer-Encoding field lines (see CheckHeader).
int CheckTransferEncoding(const RequestParser& p, bool* close) {
  // The views point into p.fields, which stays unchanged while they are in use. Order is kept
  // across field lines, since the place of "chunked" in the joined list decides the verdict.
  std::vector<std::string_view> codings;  // every field line adds one at least
  for (const auto& [name, value] : p.fields) {
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    for (;;) {
      size_t comma = list.find(',');
      // Without a comma the substr takes the whole rest. An empty element, as in "chunked,", is
      // kept as an empty view so that the token test below refuses it.
      codings.push_back(TrimOWS(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Without the field there is no verdict to give, and *close keeps the value it had.
  if (codings.empty()) return 0;
  // An HTTP/1.0 recipient may not know the field: its framing is faulty.
  if (p.version < 11) return 400;
  size_t chunked = 0;
  bool other = false;
  for (std::string_view coding : codings) {
    // Just the name before a ";" has to be a token. The comparison below takes the whole element,
    // so "chunked;x=1" is well formed but counts as another coding and ends in 501.
    if (!IsToken(TrimOWS(coding.substr(0, coding.find(';'))))) return 400;  // empty or malformed
    if (EqualFold(coding, "chunked")) {
      ++chunked;
    } else {
      other = true;
    }
  }
  // Bad order is tested before unknown codings, so 400 wins over 501: "chunked, gzip" gives 400,
  // "gzip, chunked" gives 501.
  if (chunked > 1 || (chunked == 1 && !EqualFold(codings.back(), "chunked"))) return 400;
  if (other) return 501;
  // Only "chunked": the body is read as chunked, whatever Content-Length says.
  *close = p.Find("Content-Length") != nullptr;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests.

bool ParseTarget(std::string_view method, std::string_view target, Target* out) {
  if (target.empty()) return false;
  std::string_view rest = target;
  // The query is not written here; CheckHeader hands in a fresh Target, so it is empty.
  if (target == "*") {
    if (method != "OPTIONS") return false;
    out->raw_path = out->path = "*";
    return true;
  }
  // Anything not starting with "/" must be in absolute form. A bare "host:443" has no "://" and is
  // refused.
  if (target[0] != '/') {
    size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = target.substr(sep + 3);
    size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  // The first "?" splits, so "/a?b?c" has the query "b?c". "/a?" and "/a" both give an empty
  // query.
  size_t q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  out->raw_path = raw.empty() ? "/" : std::string(raw);
  out->query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  // Decoding comes after the split, so an escaped question mark stays in the path: "/a%3Fb"
  // decodes to "/a?b" with no query. On failure raw_path and query are already set, but path is
  // not.
  return Unescape(out->raw_path, &out->path);
}

RequestParser::RequestParser(size_t header_limit, size_t body_cap)
    : header_limit_(header_limit), body_cap_(body_cap) {
  // Beast keeps its limit in 32 bits, so a larger one is clamped instead of wrapping to a small
  // number. The qualified name is needed because this class's own header_limit() hides the base's
  // setter.
  basic_parser::header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  // Switches off Beast's own body limit, which would otherwise fail the parse with its own error;
  // Take() enforces body_cap_ instead.
  this->body_limit(boost::none);
}

// The pointer leads into fields, so it holds until that vector changes. Later duplicates go
// unnoticed, which is why CheckHeader walks the fields itself for Host.
const std::string* RequestParser::Find(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// The views are valid during the call alone, as ParseHead drops the bytes behind them, so the text
// is copied. The verb is ignored and the method kept as text, so methods Beast has no verb for
// survive. ver is ten times the major version plus the minor one: 11 for HTTP/1.1.
void RequestParser::on_request_impl(bhttp::verb, string_view method_str, string_view target_str, int ver,
                                    error_code& ec) {
  ec = {};
  method.assign(method_str);
  target.assign(target_str);
  version = ver;
}

// The base class demands this override, but a parser of requests does not call it.
void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = {};
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  ec = {};
  // Once the head is complete, the fields are a chunked body's trailer: they
  // describe the body, not the request, and nothing here uses them, so they
  // never become header fields a handler could mistake for the head's.
  if (is_header_done()) return;
  fields.emplace_back(std::string(name), std::string(TrimOWS(value)));
}

// Nothing is judged here: CheckHeader looks at the whole head once parsing it is done.
void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  ec = {};
  // The announced length is the client's claim, so it reserves no more than the cap: a claim of 10
  // GB under a 1 MB cap reserves 1 MB. A chunked body announces no length and grows as it arrives.
  if (length) body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_cap_)));
}

size_t RequestParser::on_body_impl(string_view data, error_code& ec) {
  return Take(data, ec);
}

// Chunk sizes and extensions are not kept; the body is stored as one run of bytes.
void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
  ec = {};
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  return Take(data, ec);
}

void RequestParser::on_finish_impl(error_code& ec) {
  ec = {};
}

// Appends what still fits and gives the count, by which Beast knows how much was used. The body
// does not outgrow the cap here, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
// held, 5 more bytes give n = 2 and need_buffer.
size_t RequestParser::Take(string_view data, error_code& ec) {
  size_t n = std::min(data.size(), body_cap_ - body.size());
  body.append(data.data(), n);
  ec = n < data.size() ? error_code(bhttp::error::need_buffer) : error_code();
  return n;
}

HeadProgress ParseHead(RequestParser& p, beast::flat_buffer& buffer, size_t* head_bytes,
                       beast::error_code* ec) {
  // The used bytes are dropped and counted before the error is looked at, since put() can accept
  // bytes and still report need_more; feeding them again would corrupt the parse. Bytes it did not
  // use stay in buffer. *head_bytes adds up over calls, and CheckHeader needs that sum.
  const size_t used = p.put(buffer.data(), *ec);
  buffer.consume(used);
  *head_bytes += used;
  // Running out of input is the normal state of a head in progress, so the error is cleared before
  // returning.
  if (*ec == bhttp::error::need_more) {
    *ec = {};
    return HeadProgress::kMore;
  }
  if (*ec) return HeadProgress::kFailed;
  return HeadProgress::kComplete;
}

size_t HeadReadSize(const beast::flat_buffer& buffer, size_t available) {
  const size_t room = buffer.max_size() - buffer.size();
  // With nothing waiting the read asks for 1 byte, but a full buffer still gives 0, as the room
  // takes part in the minimum.
  return std::min({std::max<size_t>(available, 1), kReadChunk, room});
}

// Growing replaces the storage, so pointers into buffer from before the call are no longer valid.
boost::asio::mutable_buffer PrepareHead(beast::flat_buffer& buffer, size_t n) {
  // For example, 3000 bytes held and n = 2000 need 5000; that is (5000 + 4095) / 4096 = 2 steps,
  // so the new buffer has 8192 bytes.
  const size_t need = buffer.size() + n;
  if (need > buffer.capacity()) {
    // flat_buffer's own growth doubles what it holds; this grows by steps,
    // so that what a waiting head holds follows what it sent.
    const size_t steps = (need + kHeadGrowStep - 1) / kHeadGrowStep;
    // The new buffer takes over the old maximum, so that HeadReadSize still sees the same limit
    // after the move.
    beast::flat_buffer grown(buffer.max_size());
    grown.reserve(std::min(steps * kHeadGrowStep, buffer.max_size()));  // empty: exactly this much
    grown.commit(boost::asio::buffer_copy(grown.prepare(buffer.size()), buffer.data()));
    buffer = std::move(grown);
  }
  // The capacity now suffices, so this does not allocate. It throws if n passes the buffer's
  // maximum, so n should come from HeadReadSize.
  return buffer.prepare(n);
}

beast::error_code HeadEndOfStream(const RequestParser& p) {
  return p.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
}

bool ValidHost(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value[0] == '[') {
    // In "[::1]:80" the bracket closes at 4, so the body is the 3 characters "::1" and the rest
    // ":80". An empty "[]" fails in IsIPLiteralBody.
    size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIPLiteralBody(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: "::1" gives an empty name
    // and the port ":1", which is not digits.
    size_t colon = value.find(':');
    if (!IsRegName(value.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    port = value.substr(colon + 1);
  }
  return IsDigits(port);
}

HeaderVerdict CheckHeader(const RequestParser& p, size_t header_bytes, Target* target) {
  *target = Target();
  HeaderVerdict v;
  // An early return builds a new verdict from the status alone, so send_continue and close are
  // false in it.
  if (header_bytes > p.header_limit()) return {431};
  if (!ParseTarget(p.method, p.target, target)) return {400};
  const std::string* host = nullptr;
  for (const auto& [name, value] : p.fields) {
    if (!EqualFold(name, "Host")) continue;
    if (host != nullptr) return {400};  // more than one
    host = &value;
  }
  // A missing Host is accepted before HTTP/1.1; one that is present has to be valid in any
  // version.
  if (host == nullptr ? p.version >= 11 : !ValidHost(*host)) return {400};
  // The close flag gathered in v reaches the caller through the returns of v below, not with an
  // error status.
  if (int status = CheckTransferEncoding(p, &v.close)) return {status};
  const std::string* expect = p.Find("Expect");
  if (expect == nullptr || p.version < 11) return v;
  if (!EqualFold(*expect, "100-continue")) return {417};
  // A request without a body is already done when its head ends, so no interim answer is sent for
  // it.
  v.send_continue = !p.is_done();
  return v;
}

// Exactly body_limit bytes do not end the reading, as the body may end right there. The parser's
// cap must therefore be larger than body_limit, or an oversized body could not show itself.
bool BodyReadOver(const RequestParser& p, size_t body_limit) {
  return p.is_done() || p.body.size() > body_limit;
}

int ReadErrorStatus(const beast::error_code& ec) {
  // The category separates Beast's HTTP errors from socket errors, which get no answer.
  // end_of_stream shares the HTTP category and needs its own test; partial_message shares it too
  // and falls through to 400.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream) {
    return 0;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::bad_version) return 505;
  return 400;
}

// Sets all three fields, so one reader can serve request after request without keeping an old
// position or flag.
void BodyReader::Reset(std::string data, bool truncated) {
  data_ = std::move(data);
  pos_ = 0;
  truncated_ = truncated;
}

IoResult BodyReader::Read(char* buf, size_t len) {
  // A zero-length read reports no error, even when the truncation error is due next.
  if (len == 0) return {0, Error()};
  if (pos_ < data_.size()) {
    size_t n = std::min(len, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return {n, Error()};
  }
  // The error comes after the kept bytes have all been handed out, and further reads repeat it. A
  // zero count without an error is the end of the body.
  return {0, truncated_ ? ErrBodyTooLarge() : Error()};
}

bool TakeRequest(RequestParser& p, Target& target, size_t body_limit, Request* r, BodyReader* body) {
  std::string& data = p.body;
  // Decided before the resize hides it: with a limit of 10, an 11-byte body is cut to 10 and
  // reported as truncated.
  const bool truncated = data.size() > body_limit;
  if (truncated) data.resize(body_limit);
  r->method = std::move(p.method);
  r->target = std::move(p.target);
  r->raw_path = std::move(target.raw_path);
  r->path = std::move(target.path);
  r->query = std::move(target.query);
  r->version = p.version;
  // Values are moved out and names copied, so p.fields is of no further use for checks after this.
  for (auto& [name, value] : p.fields) r->header.Add(name, std::move(value));
  body->Reset(std::move(data), truncated);
  // r does not own the reader, so body must outlive every use of r->body.
  r->body = body;
  return truncated;
}

// ---------------------------------------------------------------------------
// Responses.

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

const Error& ErrBodyNotAllowed() {
  // Built on the first call and shared after that; C++ makes this initialization happen once even
  // with several threads.
  static const Error e = Error::New("http: request method or response status code does not allow body");
  return e;
}

void BufferedWriter::WriteHeader(int status) {
  // The first final status wins; 0 stands for "not set yet". A 1xx status returns before it is
  // stored, so a final one can still follow.
  if (status_ != 0) return;
  if (status >= 100 && status <= 199) return;  // informational answers are not sent
  if (status < 100 || status > 999) {
    invalid_ = true;
    status = 500;
  }
  status_ = status;
  // Freezes the header: later changes through header() no longer reach the response.
  sent_ = header_;
}

IoResult BufferedWriter::Write(const char* data, size_t len) {
  // Writing without a status implies 200 and freezes the header, so fields have to be set before
  // the first Write.
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_)) return {0, ErrBodyNotAllowed()};
  body_.append(data, len);
  return {len, Error()};
}

std::string SerializeResponse(const BufferedWriter& w, bool handler_failed, bool head, int request_version,
                              bool* close) {
  // header and body refer to w or to failure rather than holding copies, so failure is declared in
  // the scope of the whole function.
  int status = w.status();
  const Header* header = &w.final_header();
  std::string_view body = w.body();
  Header failure;
  // A failure replaces the handler's header and body completely, so no half-finished output is
  // mixed into the 500.
  if (handler_failed || w.invalid()) {
    status = 500;
    failure.Set("Content-Type", "text/plain; charset=utf-8");
    failure.Set("X-Content-Type-Options", "nosniff");
    header = &failure;
    body = "Internal Server Error\n";
  }
  const bool body_allowed = BodyAllowed(status);
  if (!body_allowed) body = {};

  std::string out;
  out.reserve(256 + (head ? 0 : body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = StatusText(status);
  // A status without a known phrase still gets some text: 299 gives "HTTP/1.1 299 status code
  // 299".
  out += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
  out += "\r\n";

  bool has_date = false, has_type = false;
  std::string declared_length;
  // Names are compared exactly, so the special cases below match the canonical spelling,
  // "Content-Length" and not "content-length".
  for (const auto& [name, value] : header->fields()) {
    // A name that is no token could break the head's line structure, so the field is left out.
    if (!IsToken(name)) continue;
    // Held back rather than copied, because the length is decided below once the body is known.
    // The first non-empty value counts.
    if (name == "Content-Length") {
      if (declared_length.empty()) declared_length = value;
      continue;
    }
    // Just the wish to close is taken over; the line itself is written once, at the end, from
    // *close.
    if (name == "Connection") {
      if (HasToken(value, "close")) *close = true;
      continue;
    }
    if (name == "Transfer-Encoding") continue;  // the body is always sent with a length
    if (name == "Date") has_date = true;
    if (name == "Content-Type") has_type = true;
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
    out += "\r\n";
  }
  // This looks at the body even for a HEAD request, so the type matches what a GET would announce.
  if (!has_type && !body.empty()) {
    out += "Content-Type: ";
    out += SniffContentType(body);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += CurrentHttpDate();
    out += "\r\n";
  }
  // The buffered size wins over a declared length whenever there is a body or the request is no
  // HEAD. A HEAD handler that declares 42 and writes nothing gets 42; if it writes 5 bytes it gets
  // 5. A 304 may state the declared length without a body, while a 204 carries none.
  if (body_allowed) {
    if (!head || !body.empty()) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    } else if (IsDecimal(declared_length)) {
      out += "Content-Length: " + declared_length + "\r\n";  // what a GET would have carried
    }
  } else if (status == 304 && IsDecimal(declared_length)) {
    out += "Content-Length: " + declared_length + "\r\n";
  }
  // HTTP/1.1 connections persist by default, so keeping one open needs no field; HTTP/1.0 closes
  // by default and has to be told.
  if (*close) {
    out += "Connection: close\r\n";
  } else if (request_version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out.append(body.data(), body.size());
  return out;
}

std::string ErrorResponse(int status) {
  // The same text ends the status line and forms the body: "400 Bad Request" gives a
  // Content-Length of 15.
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + text + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Date: " + CurrentHttpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += text;
  return out;
}

const std::string& CurrentHttpDate() {
  // Formatted once per second and thread: responses of one second share it.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // Compared for inequality, so a clock set back also refreshes the text. The initial -1 makes a
  // thread's first call format it.
  if (now != second) {
    text = HttpDate(std::chrono::system_clock::from_time_t(now));
    second = now;
  }
  return text;
}

std::string HttpDate(std::chrono::system_clock::time_point now) {
  // Own tables instead of strftime, whose names follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  // The remainders keep the table indexes in range. tm_year counts from 1900 and tm_mon from 0, so
  // 94 and 10 print as 1994 and "Nov".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
                kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string_view SniffContentType(std::string_view body) {
  // Looking at the first 512 bytes bounds the cost for large bodies; a binary byte after them goes
  // unseen.
  std::string_view head = body.substr(0, 512);
  for (char ch : head) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control bytes, turning
    // UTF-8 text into binary.
    auto c = static_cast<unsigned char>(ch);
    // Tab, LF, FF, CR and ESC (0x09, 0x0A, 0x0C, 0x0D, 0x1B) are the control bytes below 0x20 that
    // count as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace rt::http::internal
