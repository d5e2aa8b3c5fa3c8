// The HTTP vocabulary shared by the server, the routers and the handlers:
// headers, requests, response writers and handlers.
//
// A handler reads the request, writes the status, headers and body through
// the ResponseWriter, and returns; the server sends the response after the
// handler returns. The server runs it on a handler thread, where it may block,
// unless the server was told that the request's handler never blocks
// (ServerOptions::runs_inline): then it runs on the I/O thread that read the
// request, and every connection of that thread waits until it returns.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/io.h"

namespace rt::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. Names holding a blank or other
// characters outside tokens are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields; names compare without regard to case and are stored in
// canonical form. Values keep their order of addition.
class Header {
 public:
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value) {
    Del(name);
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
  }
  void Add(std::string_view name, std::string value) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
  }
  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const {
    std::string key = CanonicalHeaderKey(name);
    for (const auto& [k, v] : fields_) {
      if (k == key) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    std::string key = CanonicalHeaderKey(name);
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; });
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::string key = CanonicalHeaderKey(name);
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
  void Del(std::string_view name) {
    std::string key = CanonicalHeaderKey(name);
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; }),
        fields_.end());
  }
  // Every field in order of addition, names canonical.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "http: request body too large": the body reader's error once a handler asks
// for more bytes than the server's body limit allows. The server closes the
// connection after answering such a request.
const Error& ErrBodyTooLarge();

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request-target as sent, e.g. "/tasks/task%5B0%5D?x=1"
  std::string raw_path;  // the path part of target, still escaped
  std::string path;      // the path part, percent-decoded
  std::string query;     // after '?', without it; "" when absent
  int version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;

  // Ends when the client goes away or the handler has returned.
  ContextPtr ctx;

  // The body, already de-chunked. Reads give at most the server's body limit
  // in total; asking for a byte beyond it gives ErrBodyTooLarge().
  Reader* body = nullptr;

  // The pattern of the route that serves the request, as its route table
  // has it ("GET /tasks/{id}"; ServeMux: as registered, Router: the method,
  // a blank and the path); set by the table just before it calls the
  // route's handler, so empty for the table's own answers (404, 405,
  // redirects). It stays valid while the table lives.
  std::string_view pattern;

  // Values routers and middleware attach: path parameters ("id") and
  // anything else a middleware hands down (e.g. a request identifier).
  std::map<std::string, std::string, std::less<>> path_values;
  std::map<std::string, std::string, std::less<>> values;

  std::string PathValue(std::string_view name) const {
    auto it = path_values.find(name);
    return it == path_values.end() ? std::string() : it->second;
  }
  void SetPathValue(std::string_view name, std::string value) {
    path_values[std::string(name)] = std::move(value);
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after WriteHeader() have no effect.
  virtual Header& header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (WriteHeader(200) first if no status was set).
  virtual IoResult Write(const char* data, size_t len) = 0;
  IoResult Write(std::string_view s) { return Write(s.data(), s.size()); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Writes a plain-text error the way the server's own answers look:
// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// the status, and message followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view StatusText(int status);

// Percent-decodes s; gives false for a malformed escape.
bool Unescape(std::string_view s, std::string* out);
// Escapes a decoded path the canonical way: every byte except letters,
// digits and - _ . ~ $ & + , / : ; = @ is written %XX with upper-case hex.
std::string EscapePath(std::string_view path);

}  // namespace rt::http
