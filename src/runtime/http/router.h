// Router: an HTTP router with middleware and method-and-path routes with
// named one-segment parameters.
//
// Routes are added with Method("GET", "/tasks/{id}", handler). A path is a
// "/" followed by segments separated by "/"; a segment is either literal
// text, compared byte for byte, or a parameter "{name}", which matches one
// non-empty segment. At each segment a literal is tried before a parameter;
// the first route (in that order) whose path and method both match serves
// the request, its parameters set as the request's path values exactly as
// matched (still escaped, if the path matched was), and its method and path
// ("GET /tasks/{id}") as the request's pattern.
//
// The path matched is the request's raw_path when it differs from
// EscapePath(path), i.e. when the client escaped it in a non-canonical way,
// and the decoded path otherwise: /tasks/task%5B0%5D and /tasks/task[0]
// give id "task[0]", /tasks/task%5b0%5d gives id "task%5b0%5d". Paths are
// neither cleaned nor redirected, and HEAD is not served by GET routes.
//
// The router's own answers:
//   - a method other than CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH, POST,
//     PUT, QUERY, TRACE: 405, no "Allow", empty body;
//   - no route's path matches: 404 "404 page not found\n" (WriteError);
//   - some route's path matches but none has the method: 405 with one
//     "Allow" header line per method registered for the matching paths
//     (each once; literal paths' methods before parameter paths', each path's
//     in order of addition), empty body.
//
// Middleware wrap the routing: the first added runs first, and all run
// before the route is looked up, so what they do to the response (headers)
// shows on the router's own answers too. Middleware must be added before
// any route.
//
// Build the router completely before serving: Use and Method are not safe
// concurrently with requests. Serving is safe from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/error.h"
#include "runtime/http/http.h"

namespace rt::http {

namespace internal {
struct RouterTree;
}  // namespace internal

// Whether method is one the router knows (see the header comment).
bool IsKnownMethod(std::string_view method);

class Router {
 public:
  Router();

  // Adds a middleware around the routing. Fails once a route was added.
  Error Use(Middleware middleware);

  // Adds a route. Fails for an unknown method, a path without a leading
  // "/", a malformed or repeated parameter ("{", "}" other than around a
  // whole segment's name) and a method and path shape registered before.
  Error Method(std::string_view method, std::string_view pattern, Handler handler);

  // The router as one handler: the middleware around the routing. Build it
  // once all middleware are added; it shares the routes and stays valid
  // after the router is gone.
  Handler AsHandler() const;

 private:
  std::vector<Middleware> middleware_;
  std::shared_ptr<internal::RouterTree> tree_;
};

}  // namespace rt::http
