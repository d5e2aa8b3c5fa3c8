/*
 * Keeps routes in a trie keyed by path segment and serves requests by a backtracking search
 * through it. Adding a route checks its pattern while walking down from the root, creating nodes
 * as needed, and leaves an endpoint at the last one. Serving splits the request's path the same
 * way, then either sets the path values and pattern and calls the endpoint's handler, or answers
 * 404 or 405 itself. Handlers made from the router share its tree, so it must be complete before
 * serving starts.
 */
#include "runtime/http/router.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "runtime/base/format.h"

namespace rt::http {

namespace internal {

// A segment trie: one node per position in the path, children by the next
// segment (literal texts, and at most one parameter child).
struct RouterTree {
  struct Endpoint {
    std::string pattern;  // "METHOD /path"
    std::string method;
    std::vector<std::string> names;  // parameter names, in path order
    Handler handler;
  };
  struct Node {
    // The transparent comparator lets Find look up a string_view without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    // Shared by all routes with a parameter at this position, whatever they call it; the names are
    // kept per endpoint.
    std::unique_ptr<Node> param;
    std::vector<Endpoint> endpoints;  // routes ending here, in order of addition
  };

  Node root;
  size_t routes = 0;

  void Route(ResponseWriter& w, Request& r) const;
};

}  // namespace internal

namespace {

using Tree = internal::RouterTree;

constexpr std::string_view kKnownMethods[] = {"CONNECT", "DELETE", "GET", "HEAD",  "OPTIONS",
                                              "PATCH",   "POST",   "PUT", "QUERY", "TRACE"};

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. path starts with '/'.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  path.remove_prefix(1);
  while (true) {
    size_t end = path.find('/');
    // The last segment is kept even when empty, which is what makes "/a/" and "/a" different
    // routes.
    if (end == std::string_view::npos) {
      segs.push_back(path);
      return segs;
    }
    segs.push_back(path.substr(0, end));
    path.remove_prefix(end + 1);
  }
}

bool IsParam(std::string_view seg) {
  // The size check keeps a lone "{" or "}" from counting as a parameter. "{}" does pass, and
  // Method refuses it for its empty name.
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Depth-first search, literals before the parameter. On success *found is
// the endpoint and values holds the parameter values along its path.
// Endpoints whose path matched but whose method did not are noted in allowed.
bool Find(const Tree::Node* n, const std::vector<std::string_view>& segs, size_t i, std::string_view method,
          std::vector<std::string_view>* values, const Tree::Endpoint** found,
          std::vector<std::string>* allowed) {
  if (i == segs.size()) {
    for (const Tree::Endpoint& ep : n->endpoints) {
      if (ep.method == method) {
        *found = &ep;
        return true;
      }
    }
    for (const Tree::Endpoint& ep : n->endpoints) {
      if (std::find(allowed->begin(), allowed->end(), ep.method) == allowed->end())
        allowed->push_back(ep.method);
    }
    // A wrong method does not end the search. With GET /a/b and POST /a/{x}, a POST to /a/b fails
    // at the literal node and is then served through the parameter.
    return false;
  }
  std::string_view seg = segs[i];
  auto it = n->literals.find(seg);
  if (it != n->literals.end() && Find(it->second.get(), segs, i + 1, method, values, found, allowed))
    return true;
  if (n->param && !seg.empty()) {
    values->push_back(seg);
    if (Find(n->param.get(), segs, i + 1, method, values, found, allowed)) return true;
    // Undoes the push, so that a caller trying another branch finds values as it left them.
    values->pop_back();
  }
  return false;
}

}  // namespace

void internal::RouterTree::Route(ResponseWriter& w, Request& r) const {
  if (!IsKnownMethod(r.method)) {
    w.WriteHeader(405);
    return;
  }
  // A path the client escaped in its own way is matched as sent.
  const std::string& path = !r.raw_path.empty() && r.raw_path != EscapePath(r.path) ? r.raw_path : r.path;
  if (path.empty() || path[0] != '/') {
    WriteError(w, "404 page not found", 404);
    return;
  }
  // The segments, and the values taken from them, are views into the request's own path string, so
  // values are copied before they are stored.
  std::vector<std::string_view> segs = SplitPath(path);
  std::vector<std::string_view> values;
  const Endpoint* found = nullptr;
  std::vector<std::string> allowed;
  if (Find(&root, segs, 0, r.method, &values, &found, &allowed)) {
    for (size_t i = 0; i < found->names.size() && i < values.size(); ++i) {
      r.SetPathValue(found->names[i], std::string(values[i]));
    }
    // Set before the call, so the handler can read it, as can a wrapper once the call returns.
    r.pattern = found->pattern;
    found->handler(w, r);
    return;
  }
  // No endpoint sits at the end of the path. That includes a path that is only the start of a
  // route, such as /a when just /a/b was added.
  if (allowed.empty()) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  for (std::string& method : allowed) w.header().Add("Allow", std::move(method));
  w.WriteHeader(405);
}

bool IsKnownMethod(std::string_view method) {
  return std::find(std::begin(kKnownMethods), std::end(kKnownMethods), method) != std::end(kKnownMethods);
}

Router::Router() : tree_(std::make_shared<internal::RouterTree>()) {}

Error Router::Use(Middleware middleware) {
  if (!middleware) return Error::New("router middleware: none given");
  if (tree_->routes > 0) return Error::New("router middleware: must be added before any route");
  middleware_.push_back(std::move(middleware));
  return Error();
}

Error Router::Method(std::string_view method, std::string_view pattern, Handler handler) {
  if (!IsKnownMethod(method)) return Errorf("route %s %s: unknown method", method, pattern);
  if (pattern.empty() || pattern[0] != '/')
    return Errorf("route %s %s: path must start with /", method, pattern);
  if (!handler) return Errorf("route %s %s: no handler", method, pattern);

  Tree::Endpoint ep{
      std::string(method) + " " + std::string(pattern), std::string(method), {}, std::move(handler)};
  Tree::Node* n = &tree_->root;
  std::set<std::string_view> names;
  for (std::string_view seg : SplitPath(pattern)) {
    if (IsParam(seg)) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
        return Errorf("route %s %s: malformed parameter", method, pattern);
      }
      // Names need to be unique only within one pattern.
      if (!names.insert(name).second) return Errorf("route %s %s: repeated parameter", method, pattern);
      ep.names.emplace_back(name);
      if (!n->param) n->param = std::make_unique<Tree::Node>();
      n = n->param.get();
      continue;
    }
    if (seg.find_first_of("{}") != std::string_view::npos) {
      return Errorf("route %s %s: malformed parameter", method, pattern);
    }
    std::unique_ptr<Tree::Node>& child = n->literals[std::string(seg)];
    if (!child) child = std::make_unique<Tree::Node>();
    n = child.get();
  }
  // Parameter names play no part here: GET /t/{id} and GET /t/{name} end at the same node, so the
  // second is refused.
  for (const Tree::Endpoint& existing : n->endpoints) {
    if (existing.method == method) return Errorf("route %s %s: added twice", method, pattern);
  }
  n->endpoints.push_back(std::move(ep));
  // Counted only on success, so a refused route does not stop Use from adding middleware.
  ++tree_->routes;
  return Error();
}

Handler Router::AsHandler() const {
  std::shared_ptr<const internal::RouterTree> tree = tree_;
  Handler h = [tree](ResponseWriter& w, Request& r) { tree->Route(w, r); };
  // Wraps from the last added inwards to the first: with A then B, h becomes B(routing) and then
  // A(B(routing)), so A runs first.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace rt::http
