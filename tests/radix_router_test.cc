// The segment-trie router, side by side with the pattern router on the task
// routes, and on its own: middleware, "Allow" lines, precedence, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/http/mux.h"
#include "runtime/http/router.h"
#include "support/response_recorder.h"

namespace rt::http {
namespace {

// What one table answered, as far as these tests look.
struct Answer {
  int status = 0;
  std::vector<std::string> allow;  // every "Allow" line, in order
  std::string body;
  std::string content_type;
  std::string location;
  std::string reached;  // the route handler that ran, "" for none
  std::string id;       // the path value "id" as the handler saw it
};

// The four task routes; each handler notes itself and the id it was given.
class TaskRoutes {
 public:
  // Registers the same four handlers in both tables, so that any difference in an answer comes
  // from the routing alone. The handlers capture this and write reached_ and id_, so the object
  // has to stay where it was built for as long as they may run.
  TaskRoutes() {
    const std::pair<std::string, std::string> routes[] = {
        {"POST", "/tasks"}, {"GET", "/tasks/{id}"}, {"POST", "/tasks/{id}/cancel"}, {"GET", "/health"}};
    const std::string names[] = {"create", "lookup", "cancel", "health"};
    for (size_t i = 0; i < 4; ++i) {
      // The name is copied into the handler because names is local to the constructor and gone
      // before the first request.
      Handler h = [this, name = names[i]](ResponseWriter& w, Request& r) {
        reached_ = name;
        id_ = r.PathValue("id");
        w.WriteHeader(200);
        w.Write(name);
      };
      // The pattern router takes method and path as one string, such as "POST /tasks", while the
      // router takes them apart. A returned error tests true, so EXPECT_FALSE means the route was
      // accepted.
      EXPECT_FALSE(mux_.Handle(routes[i].first + " " + routes[i].second, h));
      EXPECT_FALSE(router_.Method(routes[i].first, routes[i].second, h));
    }
    mux_handler_ = mux_.AsHandler();
    router_handler_ = router_.AsHandler();
  }

  Answer ServeMux(const std::string& method, const std::string& target) {
    return Serve(mux_handler_, method, target);
  }
  Answer ServeRouter(const std::string& method, const std::string& target) {
    return Serve(router_handler_, method, target);
  }

 private:
  Answer Serve(const Handler& h, const std::string& method, const std::string& target) {
    // Cleared before each request: a 404, 405 or redirect made by the table itself runs no
    // handler, and would otherwise report the route and id of the request before it.
    reached_.clear();
    id_.clear();
    ResponseRecorder rec;
    Request req = NewTestRequest(method, target);
    h(rec, req);
    const Header& sent = rec.sent_header();
    // The values are positional and must follow the order of Answer's fields. Values keeps header
    // lines apart, so one line "GET, HEAD" does not compare equal to two lines "GET" and "HEAD".
    return {rec.status(),
            sent.Values("Allow"),
            rec.body(),
            sent.Get("Content-Type"),
            sent.Get("Location"),
            reached_,
            id_};
  }

  rt::http::ServeMux mux_;
  Router router_;
  Handler mux_handler_, router_handler_;
  std::string reached_, id_;
};

// Uses EXPECT rather than ASSERT, so one wrong answer reports all its differing fields, each under
// the trace that names the table and the request.
void ExpectAnswer(const Answer& got, const Answer& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.allow, want.allow);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.content_type, want.content_type);
  EXPECT_EQ(got.location, want.location);
  EXPECT_EQ(got.reached, want.reached);
  EXPECT_EQ(got.id, want.id);
}

const char kText[] = "text/plain; charset=utf-8";
const char kHTML[] = "text/html; charset=utf-8";

// The handlers write their own name as the body, so route stands for both body and reached. They
// set no content type, and none is expected. The HEAD rows use this too: the recorder still holds
// the body the handler wrote.
Answer Served(const std::string& route, const std::string& id = "") {
  return {200, {}, route, "", "", route, id};
}
Answer NotFound() {
  return {404, {}, "404 page not found\n", kText, "", "", ""};
}
// The pattern router joins the permitted methods in a single "Allow" line and sends a text body.
Answer MuxNotAllowed(const std::string& allow) {
  return {405, {allow}, "Method Not Allowed\n", kText, "", "", ""};
}
// The router sends one "Allow" line for each method and neither body nor content type. An empty
// list means that no such line is sent.
Answer RouterNotAllowed(std::vector<std::string> allow) {
  return {405, std::move(allow), "", "", "", "", ""};
}
// The answer depends on the method: GET gets a short HTML link, HEAD the HTML content type without
// the body, and other methods only the location.
Answer Redirect(const std::string& location, const std::string& method) {
  if (method == "GET") {
    return {307, {}, "<a href=\"" + location + "\">Temporary Redirect</a>.\n\n", kHTML, location, "", ""};
  }
  return {307, {}, "", method == "HEAD" ? kHTML : "", location, "", ""};
}

// Each row goes through both tables. With "/tasks/a%2Fb" the pattern router splits before decoding
// and gives the id "a/b", while the router hands on "a%2Fb". A GET route serves HEAD only in the
// pattern router. The router refuses an unknown method before it looks at the path, so even "BREW
// /nothing" is a 405 there.
TEST(TaskRouteTablesTest, PatternRouterAndRouterSideBySide) {
  struct Case {
    std::string method, target;
    Answer mux, router;
  } cases[] = {
      // Routes reached alike.
      {"POST", "/tasks", Served("create"), Served("create")},
      {"GET", "/health", Served("health"), Served("health")},
      {"GET", "/tasks/task[0]", Served("lookup", "task[0]"), Served("lookup", "task[0]")},
      {"GET", "/tasks/task%5B0%5D", Served("lookup", "task[0]"), Served("lookup", "task[0]")},
      {"GET", "/tasks/task%5B0%5D?x=1", Served("lookup", "task[0]"), Served("lookup", "task[0]")},
      {"POST", "/tasks/task%5B7%5D/cancel", Served("cancel", "task[7]"), Served("cancel", "task[7]")},
      {"GET", "/tasks/a b", Served("lookup", "a b"), Served("lookup", "a b")},
      // A non-canonical escaping: decoded segment by segment, or handed on as sent.
      {"GET", "/tasks/task%5b0%5d", Served("lookup", "task[0]"), Served("lookup", "task%5b0%5d")},
      {"POST", "/tasks/task%5b1%5d/cancel", Served("cancel", "task[1]"), Served("cancel", "task%5b1%5d")},
      {"GET", "/tasks/a%2Fb", Served("lookup", "a/b"), Served("lookup", "a%2Fb")},
      // HEAD on a GET route.
      {"HEAD", "/health", Served("health"), RouterNotAllowed({"GET"})},
      {"HEAD", "/tasks/x", Served("lookup", "x"), RouterNotAllowed({"GET"})},
      // Known path, other method.
      {"DELETE", "/tasks", MuxNotAllowed("POST"), RouterNotAllowed({"POST"})},
      {"GET", "/tasks", MuxNotAllowed("POST"), RouterNotAllowed({"POST"})},
      {"POST", "/health", MuxNotAllowed("GET, HEAD"), RouterNotAllowed({"GET"})},
      {"PUT", "/tasks/x", MuxNotAllowed("GET, HEAD"), RouterNotAllowed({"GET"})},
      {"GET", "/tasks/x/cancel", MuxNotAllowed("POST"), RouterNotAllowed({"POST"})},
      // Methods the router does not know.
      {"BREW", "/tasks", MuxNotAllowed("POST"), RouterNotAllowed({})},
      {"BREW", "/nothing", NotFound(), RouterNotAllowed({})},
      {"get", "/health", MuxNotAllowed("GET, HEAD"), RouterNotAllowed({})},
      // Unknown paths.
      {"GET", "/nothing", NotFound(), NotFound()},
      {"GET", "/", NotFound(), NotFound()},
      {"GET", "/tasks/", NotFound(), NotFound()},
      {"POST", "/tasks//cancel", Redirect("/tasks/cancel", "POST"), NotFound()},
      {"GET", "/tasks/a/b", NotFound(), NotFound()},
      {"GET", "/health/", NotFound(), NotFound()},
      {"GET", "/Health", NotFound(), NotFound()},
      // Unclean paths: redirected by the pattern router, matched as sent by the router.
      {"GET", "//tasks/task[0]", Redirect("/tasks/task[0]", "GET"), NotFound()},
      {"GET", "/tasks/./x", Redirect("/tasks/x", "GET"), NotFound()},
      {"HEAD", "/tasks/./x", Redirect("/tasks/x", "HEAD"), NotFound()},
      {"POST", "//tasks", Redirect("/tasks", "POST"), NotFound()},
      {"GET", "/tasks/a/../b?x=1", Redirect("/tasks/b?x=1", "GET"), NotFound()},
      {"GET", "/nothing/../health", Redirect("/health", "GET"), NotFound()},
  };
  // One pair of tables serves all rows, which works because Serve resets the notes that the
  // handlers leave.
  TaskRoutes tables;
  for (const Case& c : cases) {
    ExpectAnswer(tables.ServeMux(c.method, c.target), c.mux, "pattern router: " + c.method + " " + c.target);
    ExpectAnswer(tables.ServeRouter(c.method, c.target), c.router, "router: " + c.method + " " + c.target);
  }
}

TEST(RouterTest, MiddlewareRunFirstToLastBeforeRouting) {
  Router router;
  // Makes a middleware that leaves its value in two places: on the response, where answers without
  // a handler show it too, and in the request, where the route handler can read it. The value is
  // captured by copy, as the parameter is gone once tag returns.
  auto tag = [](std::string value) -> Middleware {
    return [value](Handler next) -> Handler {
      return [value, next](ResponseWriter& w, Request& r) {
        // Added before next is called, since the handler behind it sends the status and with it
        // the header.
        w.header().Add("X-Trace", value);
        r.values["trace"] += value;
        next(w, r);
      };
    };
  };
  ASSERT_FALSE(router.Use(tag("one")));
  ASSERT_FALSE(router.Use(tag("two")));
  // Only "GET /x" reaches the handler, so the later cases leave this as it was and it can be
  // checked after the loop.
  std::string seen;
  ASSERT_FALSE(router.Method("GET", "/x", [&](ResponseWriter& w, Request& r) {
    seen = r.values["trace"];
    w.WriteHeader(204);
  }));
  // A middleware added after a route would not wrap what came before.
  EXPECT_TRUE(router.Use(tag("late")));

  Handler h = router.AsHandler();
  // Apart from the first, these are answers the router makes itself, with no route handler run.
  // They must still have passed both middleware.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {{"GET", "/x", 204}, {"GET", "/nothing", 404}, {"POST", "/x", 405}, {"BREW", "/x", 405}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec;
    Request req = NewTestRequest(c.method, c.target);
    h(rec, req);
    EXPECT_EQ(rec.status(), c.status);
    // Compares the full list, which fixes the order and also shows that the refused "late" was not
    // added after all.
    EXPECT_EQ(rec.sent_header().Values("X-Trace"), (std::vector<std::string>{"one", "two"}));
  }
  EXPECT_EQ(seen, "onetwo");
}

TEST(RouterTest, LiteralsBeforeParametersAndAllowFromEveryMatchingPath) {
  Router router;
  std::string reached;
  // An ASSERT inside a lambda leaves only the lambda, so a refused route is reported while the
  // test goes on. Method and pattern are copied into the handler because they end with this call;
  // reached is shared by reference.
  auto route = [&](std::string method, std::string pattern) {
    ASSERT_FALSE(router.Method(method, pattern, [&reached, method, pattern](ResponseWriter&, Request& r) {
      reached = method + " " + pattern;
      // The values come in key order, not in pattern order, which is why the expected text has
      // "item=b" before "name=a".
      for (const auto& [k, v] : r.path_values) reached += " " + k + "=" + v;
    }));
  };
  // The parameter after "/tasks/" is called id in this route and name in the longer one. Both may
  // stand in one table, and each handler sees the names of its own pattern.
  route("GET", "/tasks/{id}");
  route("POST", "/tasks/special");
  route("PUT", "/tasks/special");
  route("POST", "/tasks/{name}/items/{item}");
  route("GET", "/");
  Handler h = router.AsHandler();

  struct Case {
    std::string method, target;
    std::string reached;             // "" when the router answers itself
    std::vector<std::string> allow;  // sorted
  } cases[] = {
      {"POST", "/tasks/special", "POST /tasks/special", {}},
      // The literal has no GET: the parameter route behind it serves.
      {"GET", "/tasks/special", "GET /tasks/{id} id=special", {}},
      {"GET", "/tasks/other", "GET /tasks/{id} id=other", {}},
      {"POST", "/tasks/a/items/b", "POST /tasks/{name}/items/{item} item=b name=a", {}},
      {"GET", "/", "GET /", {}},
      // Allow gathers the methods of every path that matched.
      {"DELETE", "/tasks/special", "", {"GET", "POST", "PUT"}},
      {"DELETE", "/tasks/other", "", {"GET"}},
      {"GET", "/tasks/a/items/b", "", {"POST"}},
      {"POST", "/", "", {"GET"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    reached.clear();
    ResponseRecorder rec;
    Request req = NewTestRequest(c.method, c.target);
    h(rec, req);
    EXPECT_EQ(reached, c.reached);
    std::vector<std::string> allow = rec.sent_header().Values("Allow");
    // Sorted so that the test does not depend on the order in which matching paths are visited:
    // for "DELETE /tasks/special" the literal gives POST and PUT, the parameter route GET.
    std::sort(allow.begin(), allow.end());
    EXPECT_EQ(allow, c.allow);
    // The handlers here write nothing, so 200 is what the recorder reports for an untouched
    // response.
    EXPECT_EQ(rec.status(), c.reached.empty() ? 405 : 200);
  }
}

TEST(RouterTest, RefusesMalformedRoutes) {
  Router router;
  Handler h = [](ResponseWriter&, Request&) {};
  // Has to come first: it is what makes the last two rows below duplicates. "/tasks/{other}" is
  // the same path under another parameter name.
  ASSERT_FALSE(router.Method("GET", "/tasks/{id}", h));
  // Besides the duplicates, the rows cover methods that are unknown or in lower case, patterns
  // without a leading slash, an empty parameter name, a parameter that does not fill its segment,
  // two in one segment, and one name used twice.
  struct Case {
    std::string method, pattern;
  } cases[] = {
      {"BREW", "/x"},         {"get", "/x"},
      {"GET", "x"},           {"GET", ""},
      {"GET", "/{}"},         {"GET", "/a{b}"},
      {"GET", "/{a}{b}"},     {"GET", "/{a}/{a}"},
      {"GET", "/tasks/{id}"}, {"GET", "/tasks/{other}"},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(router.Method(c.method, c.pattern, h)) << c.method << " " << c.pattern;
  EXPECT_TRUE(router.Method("GET", "/y", nullptr));
  EXPECT_FALSE(router.Method("POST", "/tasks/{id}", h));  // same path, other method
  // A fresh router has no routes yet, so the refusal is due to the null middleware and not to its
  // coming too late.
  EXPECT_TRUE(Router().Use(nullptr));
}

}  // namespace
}  // namespace rt::http
