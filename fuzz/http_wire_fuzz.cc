// Drives the HTTP server's wire format (runtime/http/wire.h) in process, with
// no sockets. The first byte selects what the rest is:
//
// Below 0x80: one client's byte stream. It is read the way a connection
// reads it: the head with ParseHead() over reads of what has arrived
// (HeadReadSize(), PrepareHead(), HeadEndOfStream()), then Beast's read_some
// until the body read is over, into a buffer of a connection's size, through
// the server's request parser, header checks and read-error answers, request
// after request while the connection would stay open. The stream is read twice: once as it
// comes, and once cut in two at the point the first byte's value scales to
// (0 at the start, 0x7F at the end), so that no read crosses the cut. What
// must hold:
//   - both readings give the same requests, and end with the same answer
//     (or, for a header Beast refuses, both with some answer; see
//     FuzzRequests);
//   - every read makes progress (consumes, arrives, ends or fails), and a
//     head's buffer grows in whole steps (or to its limit);
//   - an accepted header is at most the header limit long;
//   - an accepted request's framing is unambiguous: an HTTP/1.1 request has
//     exactly one Host field, a valid one; a request with Transfer-Encoding
//     is HTTP/1.1, has "chunked" as its one coding, and Beast reads its body
//     as chunked (and only then); with a Content-Length as well, the
//     connection does not stay open;
//   - an accepted request's target splits into a rooted path ("*" only for
//     OPTIONS) that escapes and unescapes back to itself and that path
//     cleaning keeps rooted and leaves as it is when cleaned again; its
//     field names are tokens and its values hold no CR, LF or NUL and no
//     blanks at either end;
//   - a body never exceeds the limit; with one decimal Content-Length and
//     no Transfer-Encoding it is exactly that long (or cut at the limit);
//     the body reader yields exactly the kept body, then ends, with
//     ErrBodyTooLarge() exactly when the body went on past the limit;
//   - the handler's header fields are exactly the head's, in order: reading
//     a chunked body's trailer adds none;
//   - every answer the server gives on its own is a well-formed response
//     that closes the connection.
//
// 0x80 and above: a handler's response. The low seven bits of the first
// byte are flags (1 HEAD request, 2 HTTP/1.0 request, 4 the handler threw,
// 8 the connection closes anyway, 16 the status is set before the fields,
// 32 no status is set, 64 fields are added rather than set); the next two
// bytes are the status (a signed 16-bit big-endian number); then come
// NUL-terminated field names and values until an empty name, and the rest is
// the body. The response is buffered and serialized as a connection does;
// what must hold:
//   - one head: a status line, then lines "Name: value" whose names are
//     tokens the handler set or the server adds, with no CR or LF anywhere
//     but at the line ends, ended by an empty line;
//   - at most one Content-Length, exactly one when the status allows a body
//     and the request was no HEAD, and then it counts exactly the bytes
//     after the head; no body bytes after a HEAD or with 1xx, 204, 304;
//     no Transfer-Encoding; a Date;
//   - "Connection: close" exactly when the connection closes, which it does
//     whenever the handler asked for it;
//   - fields set after the status are not sent;
//   - when the handler's values hold no control bytes but CR, LF and tab,
//     Beast's response parser reads the response back whole: its status,
//     its body, and whether the connection stays open.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/http/http.h"
#include "runtime/http/mux.h"
#include "runtime/http/token.h"
#include "runtime/http/wire.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace rt::http;
using namespace rt::http::internal;
using rt::IoResult;

// Small limits, so that inputs of ordinary size reach them.
constexpr size_t kHeaderLimit = 1024;
constexpr size_t kBodyLimit = 256;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  fprintf(stderr, "invariant broken: %s\n%.*s\n", what,
          static_cast<int>(std::min<size_t>(detail.size(), 2000)), detail.data());
  abort();
}

void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Check() with a detail that costs something to make: made on failure only.
template <class MakeDetail>
void CheckOr(bool ok, const char* what, MakeDetail make_detail) {
  if (!ok) Fail(what, make_detail());
}

// ---------------------------------------------------------------------------
// Requests.

// A byte stream that arrives in two pieces, then ends.
class TwoPieceStream {
 public:
  TwoPieceStream(std::string_view data, size_t split) : data_(data), split_(split) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    size_t end = pos_ < split_ ? split_ : data_.size();
    if (pos_ == end) {
      ec = net::error::eof;
      return 0;
    }
    size_t n = net::buffer_copy(buffers, net::buffer(data_.data() + pos_, end - pos_));
    pos_ += n;
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    Check(!ec, "read_some without an error code failed");
    return n;
  }

  size_t position() const { return pos_; }
  // The bytes that have arrived and are not yet read.
  size_t available() const { return (pos_ < split_ ? split_ : data_.size()) - pos_; }

 private:
  std::string_view data_;
  size_t split_;
  size_t pos_ = 0;
};

struct ParsedRequest {
  std::string method, target, raw_path, path, query;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool send_continue = false;
  bool truncated = false;
  bool keep_alive = false;

  bool operator==(const ParsedRequest&) const = default;
};

struct Connection {
  std::vector<ParsedRequest> requests;
  int answer = 0;          // the server's own answer that ended the connection; 0 for none
  size_t last_header = 0;  // where the last header read began in the stream
};

std::string Describe(const Connection& c) {
  std::string out;
  for (const ParsedRequest& r : c.requests) {
    out += r.method + " " + r.target + " v" + std::to_string(r.version) +
           " fields=" + std::to_string(r.fields.size()) + " body=" + std::to_string(r.body.size()) +
           (r.truncated ? " truncated" : "") + (r.keep_alive ? " keep-alive" : "") +
           (r.send_continue ? " continue" : "") + "\n";
  }
  return out + "answer " + std::to_string(c.answer) + "\n";
}

// Reads a response with Beast's parser; *parser holds it on success.
bool ReadBack(std::string_view bytes, bool head, bhttp::response_parser<bhttp::string_body>* parser,
              std::string* why) {
  parser->header_limit(1 << 20);
  parser->body_limit(boost::none);
  parser->eager(true);
  if (head) parser->skip(true);
  beast::error_code ec;
  size_t used = parser->put(net::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser->is_done()) parser->put_eof(ec);
  if (ec) {
    *why = "parse: " + ec.message();
    return false;
  }
  if (!parser->is_done()) {
    *why = "incomplete";
    return false;
  }
  if (used != bytes.size()) {
    *why = "bytes after the response: " + std::to_string(bytes.size() - used);
    return false;
  }
  return true;
}

void CheckAnswer(int status) {
  if (status == 0) return;
  CheckOr(status == 400 || status == 417 || status == 431 || status == 501 || status == 505,
          "unexpected answer status", [&] { return std::to_string(status); });
  std::string resp = ErrorResponse(status);
  bhttp::response_parser<bhttp::string_body> p;
  std::string why;
  CheckOr(ReadBack(resp, false, &p, &why), "the server's own answer does not read back",
          [&] { return why + "\n" + resp; });
  Check(p.get().result_int() == static_cast<unsigned>(status), "answer status", resp);
  Check(!p.keep_alive(), "the server's own answer keeps the connection", resp);
  Check(p.get().body() == std::to_string(status) + " " + std::string(StatusText(status)), "answer body",
        resp);
}

bool IsRootedClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  return !(p.size() >= 2 && p.substr(p.size() - 2) == "/.") &&
         !(p.size() >= 3 && p.substr(p.size() - 3) == "/..");
}

void CheckTarget(const RequestParser& p, const Target& t) {
  Check(!t.raw_path.empty(), "empty raw path", p.target);
  if (t.raw_path == "*") {
    Check(p.method == "OPTIONS" && t.path == "*", "'*' target without OPTIONS", p.target);
    return;
  }
  Check(t.raw_path[0] == '/', "raw path not rooted", p.target);
  Check(t.raw_path.find('?') == std::string::npos, "raw path holds the query", p.target);
  std::string back;
  Check(Unescape(EscapePath(t.path), &back) && back == t.path, "escaped path does not unescape to itself",
        p.target);
  std::string cleaned = CleanPath(t.path);
  auto paths = [&] { return t.path + "\n" + cleaned; };
  CheckOr(IsRootedClean(cleaned), "cleaned path not rooted and clean", paths);
  CheckOr(CleanPath(cleaned) == cleaned, "cleaning a clean path changes it", paths);
}

void CheckFields(const RequestParser& p) {
  for (const auto& [name, value] : p.fields) {
    Check(IsToken(name), "field name is no token", name);
    Check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "CR, LF or NUL in a value",
          value);
    Check(TrimOWS(value) == value, "blanks around a value", value);
  }
}

// The declared length of a body framed by one decimal Content-Length alone.
bool DeclaredLength(const RequestParser& p, uint64_t* length) {
  const std::string* cl = nullptr;
  for (const auto& [name, value] : p.fields) {
    if (EqualFold(name, "Transfer-Encoding")) return false;
    if (EqualFold(name, "Content-Length")) {
      if (cl != nullptr) return false;
      cl = &value;
    }
  }
  if (cl == nullptr || cl->empty() || cl->size() > 18) return false;
  if (!std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  *length = std::stoull(*cl);
  return true;
}

// The framing of a request the server accepted, from the fields of its
// head, and keep_alive whether its connection stays open afterwards (see the
// top of the file).
void CheckFraming(const RequestParser& p, bool keep_alive) {
  int hosts = 0;
  bool length = false;
  std::vector<std::string> codings;
  for (const auto& [name, value] : p.fields) {
    if (EqualFold(name, "Host")) {
      ++hosts;
      Check(ValidHost(value), "an invalid Host is accepted", value);
    }
    if (EqualFold(name, "Content-Length")) length = true;
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    for (;;) {
      size_t comma = list.find(',');
      codings.emplace_back(TrimOWS(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  Check(hosts <= 1, "more than one Host is accepted");
  Check(hosts == 1 || p.version == 10, "an HTTP/1.1 request without Host is accepted");
  Check(p.chunked() == !codings.empty(), "Beast's chunked reading differs from the Transfer-Encoding field");
  if (codings.empty()) return;
  Check(p.version == 11, "Transfer-Encoding is accepted in HTTP/1.0");
  Check(codings.size() == 1 && EqualFold(codings[0], "chunked"), "a coding other than chunked is accepted",
        codings.back());
  Check(!length || !keep_alive, "Transfer-Encoding with Content-Length keeps the connection");
}

// The request as the handler sees it: the head's fields, in order, and its
// body read back in uneven pieces.
void CheckHandlerView(const Request& r, BodyReader& body, const std::string& kept, bool truncated,
                      const std::vector<std::pair<std::string, std::string>>& head) {
  Check(r.body == &body, "the request's body is not the reader");
  const auto& fields = r.header.fields();
  Check(fields.size() == head.size(), "the handler's fields are not the head's");
  for (size_t i = 0; i < head.size(); ++i) {
    CheckOr(fields[i].first == CanonicalHeaderKey(head[i].first) && fields[i].second == head[i].second,
            "the handler's fields are not the head's", [&] { return head[i].first + ": " + head[i].second; });
  }
  std::string read;
  char buf[97];
  size_t step = 1;
  for (;;) {
    IoResult res = body.Read(buf, step);
    Check(res.n <= step, "read more than asked");
    read.append(buf, res.n);
    if (res.n == 0) {
      Check(truncated ? res.err.message() == ErrBodyTooLarge().message() : !res.err, "body end", read);
      break;
    }
    Check(!res.err, "error with bytes");
    Check(read.size() <= kBodyLimit, "body reader past the limit");
    step = (step + 7) % sizeof buf + 1;
  }
  Check(read == kept, "body reader gives other bytes than were read");
  IoResult none = body.Read(buf, 0);
  Check(none.n == 0 && !none.err, "a read of nothing");
}

// Reads a request head the way a connection does; gives the bytes the
// parser used for it, or sets ec.
size_t ReadHead(TwoPieceStream& s, beast::flat_buffer& buffer, RequestParser& p, beast::error_code& ec) {
  size_t head_bytes = 0;
  for (;;) {
    const size_t pos = s.position(), held = buffer.size(), used = head_bytes;
    switch (ParseHead(p, buffer, &head_bytes, &ec)) {
      case HeadProgress::kComplete:
        return head_bytes;
      case HeadProgress::kFailed:
        return head_bytes;
      case HeadProgress::kMore:
        break;
    }
    const size_t want = HeadReadSize(buffer, s.available());
    if (want == 0) {
      ec = bhttp::error::buffer_overflow;
      return head_bytes;
    }
    const size_t n = s.read_some(PrepareHead(buffer, want), ec);
    if (ec == net::error::eof) {
      ec = HeadEndOfStream(p);
      return head_bytes;
    }
    Check(!ec, "a head read failed");
    buffer.commit(n);
    Check(buffer.capacity() % kHeadGrowStep == 0 || buffer.capacity() == buffer.max_size(),
          "a head's buffer grows by a part of a step");
    Check(n > 0 || head_bytes != used || s.position() != pos || buffer.size() != held,
          "a head read makes no progress");
  }
}

Connection ReadConnection(std::string_view stream, size_t split) {
  Connection c;
  TwoPieceStream s(stream, split);
  beast::flat_buffer buffer(kHeaderLimit + kReadChunk);
  for (;;) {
    c.last_header = s.position() - buffer.size();
    RequestParser p(kHeaderLimit, kBodyLimit + 1);
    beast::error_code ec;
    const size_t header_bytes = ReadHead(s, buffer, p, ec);
    if (ec) {
      c.answer = ReadErrorStatus(ec);
      break;
    }
    CheckFields(p);
    Target target;
    HeaderVerdict verdict = CheckHeader(p, header_bytes, &target);
    if (verdict.error_status != 0) {
      c.answer = verdict.error_status;
      break;
    }
    Check(s.position() - buffer.size() - c.last_header <= kHeaderLimit,
          "a header over the limit is accepted");
    CheckTarget(p, target);
    const std::vector<std::pair<std::string, std::string>> head = p.fields;
    while (!BodyReadOver(p, kBodyLimit)) {
      const size_t pos = s.position(), held = buffer.size(), had = p.body.size();
      size_t used = bhttp::read_some(s, buffer, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
      Check(used > 0 || s.position() != pos || buffer.size() != held || p.body.size() != had || p.is_done(),
            "a body read makes no progress", stream);
    }
    if (ec) {
      c.answer = ReadErrorStatus(ec);
      break;
    }
    uint64_t declared = 0;
    if (DeclaredLength(p, &declared)) {
      CheckOr(p.body.size() == std::min<uint64_t>(declared, kBodyLimit + 1),
              "body length differs from Content-Length",
              [&] { return std::to_string(p.body.size()) + " vs " + std::to_string(declared); });
    }

    Check(p.body.size() <= kBodyLimit + 1, "body past the parser's cap");
    Check(p.fields == head, "reading the body changed the fields (a trailer's fields were kept)");
    CheckFraming(p, p.keep_alive() && !verdict.close);
    ParsedRequest pr;
    pr.send_continue = verdict.send_continue;
    pr.fields = p.fields;
    const bool over = p.body.size() > kBodyLimit;
    std::string kept = p.body.substr(0, kBodyLimit);
    Request r;
    BodyReader body;
    pr.truncated = TakeRequest(p, target, kBodyLimit, &r, &body);
    Check(pr.truncated == over, "truncated does not match the body read");
    CheckHandlerView(r, body, kept, pr.truncated, head);
    pr.keep_alive = p.keep_alive() && !pr.truncated && !verdict.close;
    pr.method = r.method;
    pr.target = r.target;
    pr.raw_path = r.raw_path;
    pr.path = r.path;
    pr.query = r.query;
    pr.version = r.version;
    pr.body = std::move(kept);
    c.requests.push_back(std::move(pr));
    if (!c.requests.back().keep_alive) break;
  }
  CheckAnswer(c.answer);
  return c;
}

// Whether the request line at the start of header ends in a whole HTTP
// version (" HTTP/1.1"), which Beast reads without waiting for more bytes.
bool EndsInVersion(std::string_view header) {
  size_t eol = header.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = header.substr(eol - 9, 9);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

void FuzzRequests(uint8_t selector, std::string_view stream) {
  Connection whole = ReadConnection(stream, stream.size());
  size_t split = stream.size() * selector / 0x7F;
  Connection pieces = ReadConnection(stream, split);
  auto detail = [&] {
    return "split at " + std::to_string(split) + "\nwhole:\n" + Describe(whole) + "pieces:\n" +
           Describe(pieces);
  };
  CheckOr(whole.requests == pieces.requests, "the split stream reads other requests", detail);
  if (whole.answer != pieces.answer) {
    // Beast checks a request line that arrives in pieces once the whole
    // header is there, so a header that never ends (within the limit) may be
    // refused for another fault than when it arrives at once. And when the
    // request line ends in a version cut short, Beast can miss the end of a
    // header that arrived with it and wait for more. Either way the request
    // is refused; only the answer differs.
    CheckOr(whole.answer != 0 && pieces.answer != 0, "the split stream is answered differently", detail);
    std::string_view header = stream.substr(whole.last_header, kHeaderLimit);
    CheckOr(header.find("\r\n\r\n") == std::string_view::npos || !EndsInVersion(header),
            "a complete header is answered differently when split", detail);
  }
}

// ---------------------------------------------------------------------------
// Responses.

// What a handler does and the request it answers, as the input tells (see
// the top of the file).
struct HandlerScript {
  bool head = false, http10 = false, failed = false, close = false;
  bool status_first = false, no_status = false, add = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

HandlerScript ParseScript(uint8_t flags, std::string_view rest) {
  HandlerScript script;
  script.head = flags & 1;
  script.http10 = flags & 2;
  script.failed = flags & 4;
  script.close = flags & 8;
  script.status_first = flags & 16;
  script.no_status = flags & 32;
  script.add = flags & 64;
  if (rest.size() >= 2) {
    script.status = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1])));
    rest.remove_prefix(2);
  }
  for (;;) {
    size_t end = rest.find('\0');
    if (end == std::string_view::npos || end == 0) {
      if (end == 0) rest.remove_prefix(1);
      break;
    }
    std::string name(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    size_t vend = std::min(rest.find('\0'), rest.size());
    script.fields.emplace_back(std::move(name), std::string(rest.substr(0, vend)));
    rest.remove_prefix(std::min(vend + 1, rest.size()));
  }
  script.body = std::string(rest);
  return script;
}

bool HasOtherControls(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
  });
}

bool IsImfFixdate(std::string_view d) {
  if (d.size() != 29 || d.substr(25) != " GMT" || d[3] != ',' || d[4] != ' ') return false;
  for (size_t i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return d[16] == ' ' && d[19] == ':' && d[22] == ':';
}

void FuzzResponse(uint8_t flags, std::string_view rest) {
  const HandlerScript script = ParseScript(flags, rest);
  BufferedWriter w;
  if (script.status_first && !script.no_status) w.WriteHeader(script.status);
  for (const auto& [name, value] : script.fields) {
    if (script.add) {
      w.header().Add(name, value);
    } else {
      w.header().Set(name, value);
    }
  }
  if (!script.no_status) w.WriteHeader(script.status);
  if (!script.body.empty()) {
    IoResult res = w.Write(script.body.data(), script.body.size());
    Check(res.err ? res.n == 0 && !BodyAllowed(w.status()) : res.n == script.body.size(), "write result");
  }

  const bool replaced = script.failed || w.invalid();
  const int status = replaced ? 500 : w.status();
  std::string_view body = replaced ? std::string_view("Internal Server Error\n") : std::string_view(w.body());
  if (!BodyAllowed(status)) body = {};
  const Header& final_header = w.final_header();
  bool asked_close = false;
  std::set<std::string> names = {"Date", "Content-Type", "Content-Length", "Connection"};
  if (replaced) {
    names.insert("X-Content-Type-Options");
  } else {
    for (const auto& [name, value] : final_header.fields()) {
      names.insert(name);
      if (name == "Connection" && HasToken(value, "close")) asked_close = true;
    }
  }

  bool close = script.close;
  const std::string out = SerializeResponse(w, script.failed, script.head, script.http10 ? 10 : 11, &close);

  size_t head_end = out.find("\r\n\r\n");
  Check(head_end != std::string::npos, "no end of the head", out);
  std::string_view head(out.data(), head_end + 2);
  std::string_view after = std::string_view(out).substr(head_end + 4);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') Check(i + 1 < head.size() && head[i + 1] == '\n', "CR without LF in the head", out);
    if (head[i] == '\n') Check(i > 0 && head[i - 1] == '\r', "LF without CR in the head", out);
  }

  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  std::string want_start = "HTTP/1.1 " + std::to_string(status) + " ";
  Check(status_line.substr(0, want_start.size()) == want_start && status_line.size() > want_start.size(),
        "status line", out);

  int lengths = 0, dates = 0, closes = 0;
  std::string length;
  for (size_t at = eol + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    size_t colon = line.find(": ");
    Check(colon != std::string_view::npos, "header line without ': '", out);
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 2);
    Check(IsToken(name), "header name is no token", out);
    CheckOr(names.count(name) == 1, "a header line nobody set", [&] { return name + "\n" + out; });
    Check(name != "Transfer-Encoding", "Transfer-Encoding sent", out);
    if (EqualFold(name, "Content-Length")) {
      ++lengths;
      length = std::string(value);
    }
    if (name == "Date") {
      ++dates;
      if (!final_header.Has("Date") || replaced) Check(IsImfFixdate(value), "the server's Date", out);
    }
    if (name == "Connection") {
      Check(value == "close" || (value == "keep-alive" && script.http10), "Connection value", out);
      if (value == "close") ++closes;
    }
  }

  Check(lengths <= 1, "more than one Content-Length", out);
  Check(dates >= 1, "no Date", out);
  Check(closes == (close ? 1 : 0), "Connection: close does not match closing", out);
  Check(close == (script.close || asked_close), "closing does not follow the request and handler", out);
  if (script.head || !BodyAllowed(status)) {
    Check(after.empty(), "body bytes after a HEAD or a status without body", out);
  } else {
    Check(lengths == 1 && length == std::to_string(after.size()), "Content-Length does not count the body",
          out);
    Check(after == body, "the body sent differs", out);
  }
  if (status == 204 || (status >= 100 && status < 200))
    Check(lengths == 0, "Content-Length with 1xx or 204", out);
  if (script.status_first && !script.no_status && !(script.status >= 100 && script.status < 200)) {
    // Every line's name comes from the final header or the server, so an
    // empty final header means that no late field was sent.
    Check(final_header.fields().empty(), "fields set after the status are kept", out);
  }

  bool clean = true;
  for (const auto& [name, value] : final_header.fields()) clean = clean && !HasOtherControls(value);
  if (!clean) return;
  bhttp::response_parser<bhttp::string_body> back;
  std::string why;
  CheckOr(ReadBack(out, script.head, &back, &why), "the response does not read back",
          [&] { return why + "\n" + out; });
  Check(back.get().result_int() == static_cast<unsigned>(status), "status read back", out);
  if (!script.head) Check(back.get().body() == body, "body read back", out);
  Check(back.keep_alive() == !close, "keep-alive read back", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] < 0x80) {
    FuzzRequests(data[0], rest);
  } else {
    FuzzResponse(data[0] & 0x7F, rest);
  }
  return 0;
}
