// ServeMux: a method-and-path pattern router for HTTP handlers.
//
// A pattern is "[METHOD ]PATH". PATH starts with "/" and is split into
// segments at "/":
//   - a literal segment matches the same text (patterns may escape bytes as
//     %XX; literals compare after unescaping);
//   - "{name}" matches any one non-empty segment;
//   - "{name...}" (last only) matches the rest of the path, possibly empty;
//   - "{$}" (last only) matches a trailing slash and nothing else;
//   - a trailing "/" matches the rest of the path (a subtree: "/static/").
// Without a METHOD the pattern serves every method; "GET" also serves HEAD.
//
// Serving a request:
//   - The path matched is the request's escaped path: raw_path when it is
//     validly escaped and decodes to path, else EscapePath(path). Each
//     segment is unescaped before it is compared or handed on, so
//     /tasks/task%5B0%5D, /tasks/task%5b0%5d and /tasks/task[0] all reach
//     "/tasks/{id}" with id "task[0]". Wildcard values become the request's
//     path values, and the route's pattern, as registered, its pattern.
//   - A path with empty, "." or ".." segments is answered 307 (method kept)
//     with "Location" naming the cleaned path (CleanPath) and the query; GET
//     and HEAD also get "Content-Type: text/html; charset=utf-8", and GET the
//     body "<a href=\"LOCATION\">Temporary Redirect</a>.\n\n". CONNECT
//     requests are matched as sent, never cleaned.
//   - "/tree" with no route of its own but a subtree route "/tree/" is
//     answered 307 with "Location" "/tree/" (query kept).
//   - Precedence at each segment: literal, then "{name}", then a rest
//     wildcard; a pattern naming the method before HEAD-by-GET before a
//     pattern without a method.
//   - No route matches but routes of other methods match the path: 405 with
//     one "Allow" header, the allowed methods sorted and joined by ", "
//     (HEAD included where GET is), and the body "Method Not Allowed\n".
//   - Nothing matches: 404 "404 page not found\n". Both answers are written
//     with WriteError.
//   - The request-target "*" is answered 400 (with "Connection: close" for
//     HTTP/1.1).
//
// Register every route before serving: Handle is not safe concurrently with
// requests. Serving is safe from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/base/error.h"
#include "runtime/http/http.h"

namespace rt::http {

namespace internal {
struct MuxTree;
}  // namespace internal

class ServeMux {
 public:
  ServeMux();

  // Registers handler for pattern. Fails for a malformed pattern (no leading
  // "/", a host before the path, an invalid method, a malformed or repeated
  // wildcard, a rest wildcard or {$} not at the end) and for a pattern that
  // matches exactly the requests of one registered before.
  Error Handle(std::string_view pattern, Handler handler);

  // Serves one request (see the header comment).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  // A handler serving through this mux's routes; it shares them and stays
  // valid after the mux is gone.
  Handler AsHandler() const;

 private:
  std::shared_ptr<internal::MuxTree> tree_;  // copies share their routes
};

// The canonical form of an escaped request path: rooted, with empty, "."
// and ".." segments resolved lexically; a trailing slash is kept (except
// that "/" stays "/"). "" gives "/".
std::string CleanPath(std::string_view path);

}  // namespace rt::http
