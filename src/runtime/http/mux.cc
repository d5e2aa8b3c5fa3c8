/*
 * Routes requests through one tree of path segments per method. ServeMux::Handle parses a pattern
 * into a Route, walks or grows the tree for its method one segment at a time, and leaves a pointer
 * to the Route on the node where the pattern ends. Serving turns the request path into its
 * escaped, cleaned form, searches the trees depth first with backtracking, and then chooses
 * between a redirect, an error answer and the handler. Values captured during the search are
 * paired with the wildcard names only after a route has won.
 */
#include "runtime/http/mux.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "runtime/base/format.h"
#include "runtime/http/token.h"

namespace rt::http {

namespace internal {

struct MuxTree {
  enum class Kind {
    kLiteral,   // text: the unescaped literal
    kWildcard,  // "{name}"; text: the name
    kRest,      // "{name...}" or a trailing slash; text: the name, "" for none
    kSlash,     // "{$}"
  };
  struct Segment {
    Kind kind;
    std::string text;
  };
  struct Route {
    std::string pattern;  // as registered
    std::string method;   // "" serves every method
    std::vector<Segment> segments;
    Handler handler;
  };
  // One position in the path; children by the kind of the next segment.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> slash;
    std::unique_ptr<Node> wildcard;
    std::unique_ptr<Node> rest;
    const Route* route = nullptr;  // set where a pattern ends
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> values;  // wildcard values, in pattern order
    bool rest_empty = false;          // a rest wildcard matched nothing
  };

  // Path trees by method; "" holds the patterns without a method.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> methods;
  // Owns the routes that Node::route and Match::route point to. Each sits in its own allocation,
  // so growing this vector leaves those pointers valid.
  std::vector<std::unique_ptr<Route>> routes;

  bool MatchMethodAndPath(std::string_view method, std::string_view path, Match* m) const;
  std::vector<std::string> MatchingMethods(const std::string& path) const;
  void Serve(ResponseWriter& w, Request& r) const;
};

}  // namespace internal

namespace {

using Tree = internal::MuxTree;

// Accepts an ASCII letter or '_' first, then digits as well: "id2" passes, "2id" fails at i == 0.
bool IsWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Text that Unescape refuses is kept as written. Literals in patterns and segments of requests
// both pass through here, so the two sides compare in the same form.
std::string UnescapeOrKeep(std::string_view s) {
  std::string out;
  if (!Unescape(s, &out)) return std::string(s);
  return out;
}

// Fills only method and segments; Handle adds the rest once the pattern is accepted. "GET
// /a/{id}/" gives method "GET" and the segments literal "a", wildcard "id" and a nameless rest. A
// successful parse yields at least one segment, which the calls to segments.back() during matching
// rely on.
Error ParsePattern(std::string_view pattern, Tree::Route* route) {
  auto fail = [&](std::string_view why) { return Errorf("invalid route pattern %q: %s", pattern, why); };
  std::string_view rest = pattern;
  size_t blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    std::string_view method = rest.substr(0, blank);
    rest = rest.substr(blank);
    // With nothing but blanks after the method the search gives npos; the clamp then empties rest,
    // and the pattern fails below with "missing /".
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!internal::IsToken(method)) return fail(method.empty() ? "empty method" : "invalid method");
    route->method = std::string(method);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("missing /");
  if (slash != 0) return fail("host names are not supported");

  std::set<std::string, std::less<>> names;
  // At the top of each round rest starts with '/': the checks above ensure it for the first, and
  // cutting at the next '/' for later ones.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/' starting this segment
    if (rest.empty()) {
      route->segments.push_back({Tree::Kind::kRest, ""});
      break;
    }
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      route->segments.push_back({Tree::Kind::kLiteral, UnescapeOrKeep(seg)});
      continue;
    }
    if (brace != 0) return fail("a wildcard segment must start with '{'");
    // A lone "{" fails here, so seg has at least two characters and size() - 2 below cannot wrap.
    if (seg.back() != '}') return fail("a wildcard segment must end with '}'");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at the end");
      route->segments.push_back({Tree::Kind::kSlash, ""});
      break;
    }
    // "{...}" becomes an empty name and is refused below, so a nameless rest comes only from a
    // trailing slash.
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return fail("{...} wildcard not at the end");
    }
    if (name.empty()) return fail("empty wildcard name");
    if (!IsWildcardName(name)) return fail("bad wildcard name");
    if (!names.insert(std::string(name)).second) return fail("duplicate wildcard name");
    route->segments.push_back({multi ? Tree::Kind::kRest : Tree::Kind::kWildcard, std::string(name)});
  }
  return Error();
}

// Consumes one "/segment" per call and recurses on the remainder. A branch that fails deeper down
// falls through to the next kind: with "/a/b" and "/{x}/c", the path "/a/c" enters literal "a",
// finds no "c" there, and then matches the wildcard with x = "a".
bool MatchPath(const Tree::Node* n, std::string_view path, Tree::Match* m) {
  if (n == nullptr) return false;
  // Every segment is used up, so only a pattern ending at this very node matches. "/x" does not
  // match "/x/", which still has "/" left here.
  if (path.empty()) {
    if (n->route == nullptr) return false;
    m->route = n->route;
    return true;
  }
  if (path == "/") {
    // A trailing slash: only {$} or a rest wildcard takes it.
    if (MatchPath(n->slash.get(), "", m)) return true;
  } else {
    std::string_view tail = path.substr(1);
    size_t end = tail.find('/');
    if (end == std::string_view::npos) end = tail.size();
    std::string seg = UnescapeOrKeep(tail.substr(0, end));
    std::string_view after = tail.substr(end);
    auto it = n->literals.find(seg);
    if (it != n->literals.end() && MatchPath(it->second.get(), after, m)) return true;
    if (n->wildcard && !seg.empty()) {
      m->values.push_back(std::move(seg));
      if (MatchPath(n->wildcard.get(), after, m)) return true;
      // Undoes the capture of the failed branch; otherwise a later match would carry a stray value
      // and shift the ones after it.
      m->values.pop_back();
    }
  }
  // Tried last, so a rest wildcard takes only what the more specific children could not. The
  // remainder is unescaped as a whole, without its leading slash: "/files/{p...}" on "/files/a/b"
  // captures "a/b". A nameless rest captures nothing.
  if (n->rest && n->rest->route) {
    const Tree::Route* route = n->rest->route;
    std::string_view remainder = path.substr(1);
    if (!route->segments.back().text.empty()) m->values.push_back(UnescapeOrKeep(remainder));
    m->route = route;
    m->rest_empty = remainder.empty();
    return true;
  }
  return false;
}

// A match that does not rely on a rest wildcard swallowing something.
bool ExactMatch(const Tree::Match& m) {
  // Looking at the last segment is enough because ParsePattern allows a rest nowhere else. The
  // pattern "/tree/" matches "/tree/" exactly but "/tree/x" only through its rest.
  return m.route != nullptr && (m.route->segments.back().kind != Tree::Kind::kRest || m.rest_empty);
}

// Bytes an escaped path may hold as they are (besides '%').
bool ValidInEscapedPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:@[]/%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request's path in escaped form: as sent when that is a valid escaping
// of the decoded path, else the canonical escaping.
std::string EscapedPath(const Request& r) {
  if (!r.raw_path.empty()) {
    bool valid = true;
    for (unsigned char c : r.raw_path) valid = valid && ValidInEscapedPath(c);
    std::string decoded;
    // The byte check lets '%' through, so Unescape still has to accept the escapes. Comparing with
    // r.path drops a raw_path that no longer agrees with the decoded path.
    if (valid && Unescape(r.raw_path, &decoded) && decoded == r.path) return r.raw_path;
  }
  return EscapePath(r.path);
}

// The result is used in a double-quoted attribute as well as in element text, so quotes are
// replaced too.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void RedirectTo(ResponseWriter& w, const Request& r, const std::string& escaped_path) {
  constexpr int kStatus = 307;
  std::string location = escaped_path;
  if (!r.query.empty()) location += "?" + r.query;
  Header& h = w.header();
  // Must be read before Content-Type is set below, or the test for the body would see the value
  // set here and a GET would get none.
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", location);
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (!had_content_type && get_or_head) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(kStatus);
  if (!had_content_type && r.method == "GET") {
    w.Write(Sprintf("<a href=\"%s\">%s</a>.\n\n", HTMLEscape(location), StatusText(kStatus)));
  }
}

}  // namespace

// The method's own tree wins even over a more specific pattern without a method: for GET /a, "GET
// /{x}" is chosen before "/a". m is written only on success.
bool internal::MuxTree::MatchMethodAndPath(std::string_view method, std::string_view path, Match* m) const {
  auto try_tree = [&](std::string_view key) {
    auto it = methods.find(key);
    if (it == methods.end()) return false;
    Match candidate;
    if (!MatchPath(it->second.get(), path, &candidate)) return false;
    *m = std::move(candidate);
    return true;
  };
  if (!method.empty() && try_tree(method)) return true;
  if (method == "HEAD" && try_tree("GET")) return true;
  return try_tree("");
}

// The set removes duplicates and sorts. With "GET /x" and "POST /x/", the path "/x" gives GET,
// HEAD, POST.
std::vector<std::string> internal::MuxTree::MatchingMethods(const std::string& path) const {
  std::set<std::string> found;
  auto collect = [&](std::string_view p) {
    for (const auto& [method, node] : methods) {
      Match m;
      if (!method.empty() && MatchPath(node.get(), p, &m)) found.insert(method);
    }
  };
  collect(path);
  // The subtree "/x/" of a path "/x" counts too: its request would be
  // redirected there.
  if (path.empty() || path.back() != '/') collect(path + "/");
  if (found.count("GET")) found.insert("HEAD");
  return {found.begin(), found.end()};
}

void internal::MuxTree::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string escaped = EscapedPath(r);
  const bool connect = r.method == "CONNECT";
  // For CONNECT, path equals escaped, so the redirect to a cleaned path below cannot apply to it.
  const std::string path = connect ? escaped : CleanPath(escaped);

  Match m;
  bool found = MatchMethodAndPath(r.method, path, &m);
  // An inexact match must not hide a subtree: with "/" and "/tree/" registered, "/tree" is first
  // caught by "/", yet is redirected to "/tree/". Testing this before the cleaning redirect lets
  // "/a/../tree" reach "/tree/" in one step.
  if (!ExactMatch(m) && (path.empty() || path.back() != '/')) {
    Match with_slash;
    if (MatchMethodAndPath(r.method, path + "/", &with_slash) && ExactMatch(with_slash)) {
      RedirectTo(w, r, path + "/");
      return;
    }
  }
  // Comes before the 404 and 405 answers, so an uncleaned path is redirected even when no route
  // matches it.
  if (path != escaped) {
    RedirectTo(w, r, path);
    return;
  }
  if (!found) {
    std::vector<std::string> allowed = MatchingMethods(path);
    if (allowed.empty()) {
      WriteError(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const std::string& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    w.header().Set("Allow", allow);
    WriteError(w, StatusText(405), 405);
    return;
  }
  // Values were captured in pattern order, so one index suffices as long as segments that capture
  // nothing are skipped. "/a/{x}/b/{y...}" on "/a/1/b/2/3" sets x to "1" and y to "2/3".
  size_t next = 0;
  for (const Segment& seg : m.route->segments) {
    bool named = seg.kind == Kind::kWildcard || (seg.kind == Kind::kRest && !seg.text.empty());
    if (named && next < m.values.size()) r.SetPathValue(seg.text, std::move(m.values[next++]));
  }
  r.pattern = m.route->pattern;
  m.route->handler(w, r);
}

ServeMux::ServeMux() : tree_(std::make_shared<internal::MuxTree>()) {}

Error ServeMux::Handle(std::string_view pattern, Handler handler) {
  auto route = std::make_unique<Tree::Route>();
  if (Error err = ParsePattern(pattern, route.get())) return err;
  if (!handler) return Errorf("route pattern %q: no handler", pattern);
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);

  // The map entry is created only after the pattern and handler have passed their checks, so a
  // refused pattern adds no tree for its method.
  std::unique_ptr<Tree::Node>& top = tree_->methods[route->method];
  if (!top) top = std::make_unique<Tree::Node>();
  Tree::Node* n = top.get();
  for (const Tree::Segment& seg : route->segments) {
    std::unique_ptr<Tree::Node>* child = nullptr;
    switch (seg.kind) {
      case Tree::Kind::kLiteral:
        child = &n->literals[seg.text];
        break;
      case Tree::Kind::kWildcard:
        // The name is not part of the node: "/a/{x}/b" and "/a/{y}/c" share this child, and each
        // Route keeps its own names.
        child = &n->wildcard;
        break;
      case Tree::Kind::kRest:
        child = &n->rest;
        break;
      case Tree::Kind::kSlash:
        child = &n->slash;
        break;
    }
    if (!*child) *child = std::make_unique<Tree::Node>();
    n = child->get();
  }
  // Reached for "/a/{x}" after "/a/{y}", or "/f/{p...}" after "/f/". A node created by this call
  // has no route yet, so a conflict means the whole branch existed before and the tree is
  // unchanged.
  if (n->route != nullptr)
    return Errorf("route pattern %q matches the same requests as an earlier one", pattern);
  n->route = route.get();
  tree_->routes.push_back(std::move(route));
  return Error();
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  tree_->Serve(w, r);
}

Handler ServeMux::AsHandler() const {
  std::shared_ptr<const internal::MuxTree> tree = tree_;
  return [tree](ResponseWriter& w, Request& r) { tree->Serve(w, r); };
}

// Works on the escaped text, so "%2e%2e" is an ordinary segment. "/a/./b/../c/" grows to "/a",
// "/a/b", drops back to "/a", then becomes "/a/c" and finally "/a/c/".
std::string CleanPath(std::string_view p) {
  std::string rooted;
  if (p.empty() || p[0] != '/') rooted += '/';
  rooted += p;

  // Lexical cleaning of a rooted path: out always starts with '/'.
  std::string out = "/";
  const size_t n = rooted.size();
  size_t r = 1;
  while (r < n) {
    if (rooted[r] == '/') {
      ++r;  // an empty segment
    } else if (rooted[r] == '.' && (r + 1 == n || rooted[r + 1] == '/')) {
      ++r;  // "."
    } else if (rooted[r] == '.' && rooted[r + 1] == '.' && (r + 2 == n || rooted[r + 2] == '/')) {
      r += 2;  // "..": drop the last segment written, if any
      // From "/a/b" the last slash is at 2 and "/a" remains; from "/a" or "/" it is at 0, and
      // keeping one character stops ".." at the root.
      size_t last = out.find_last_of('/');
      out.resize(last == 0 ? 1 : last);
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && rooted[r] != '/') out += rooted[r++];
    }
  }
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace rt::http
