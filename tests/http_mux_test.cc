// The pattern router: pattern syntax, precedence, subtree and clean-path
// redirects, CONNECT and "*"; path cleaning; the HTTP helpers it builds on.
// (Its answers on the task routes are compared with the router's in
// radix_router_test.cc.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/http/mux.h"
#include "support/response_recorder.h"

namespace rt::http {
namespace {

// Checks path cleaning, pattern routing and small HTTP helpers by direct calls: a router test
// registers patterns on a mux, builds a request in memory, calls the mux like a function and reads
// status, fields and body back from a recorder. Routes made by the fixture write their name into
// one shared string when they run, so a test can tell which pattern won and with what path values,
// while an empty string means that the mux answered by itself. A test that sends several requests
// and reads that string has to clear it before each one. Path cleaning and the helpers are checked
// with plain tables, without the fixture.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/.", "/a/b"},
      {"/a/b//", "/a/b/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/a/b/../c/./d/", "/a/c/d/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/tasks/task%5B0%5D", "/tasks/task%5B0%5D"},
  };
  // In "/a/../../b" the first ".." removes "a" and the second finds nothing left to remove, so the
  // result is "/b". A final slash survives, as in "/a/b//", but a final "." leaves none, as in
  // "/a/b/.".
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// GoogleTest builds a fresh fixture for each test, so patterns added in one test are not there in
// the next.
class ServeMuxTest : public ::testing::Test {
 protected:
  // A route that notes its name and its path values.
  Handler Note(std::string name) {
    // The mux keeps this handler after Note() has returned, so the name is captured by copy; a
    // reference to the parameter would dangle.
    return [this, name](ResponseWriter& w, Request& r) {
      reached_ = name;
      // Values follow the name in the order the request holds them: "/items/1/2" gives "DELETE
      // /items/{a}/{b} a=1 b=2".
      for (const auto& [k, v] : r.path_values) reached_ += " " + k + "=" + v;
      w.Write(name);
    };
  }
  // The pattern doubles as the route's name. A failed ASSERT leaves Add() alone, so the calling
  // test still runs on.
  void Add(const std::string& pattern) { ASSERT_FALSE(mux_.Handle(pattern, Note(pattern))) << pattern; }

  std::string reached_;
  rt::http::ServeMux mux_;
};

TEST_F(ServeMuxTest, PrecedenceWildcardsAndSubtrees) {
  // "/tasks/{id}" is added before "/tasks/special", and "/any" before "POST /any", so a mux that
  // took the first match would fail the table.
  for (const char* p : {"GET /tasks/{id}", "GET /tasks/special", "GET /x", "HEAD /x", "/any", "POST /any",
                        "GET /files/{rest...}", "GET /static/", "GET /exact/{$}", "DELETE /items/{a}/{b}",
                        "GET /es%63aped"}) {
    Add(p);
  }
  // An empty string means that no route ran or that the field is absent. A GET route also serves
  // HEAD, which is why its 405 answers list "GET, HEAD", but an explicit "HEAD /x" wins over "GET
  // /x".
  struct Case {
    std::string method, target;
    int status;
    std::string reached, location, allow;
  } cases[] = {
      {"GET", "/tasks/special", 200, "GET /tasks/special", "", ""},
      {"GET", "/tasks/spec%69al", 200, "GET /tasks/special", "", ""},
      {"GET", "/tasks/other", 200, "GET /tasks/{id} id=other", "", ""},
      {"HEAD", "/tasks/special", 200, "GET /tasks/special", "", ""},
      {"HEAD", "/x", 200, "HEAD /x", "", ""},
      {"GET", "/x", 200, "GET /x", "", ""},
      {"POST", "/any", 200, "POST /any", "", ""},
      {"DELETE", "/any", 200, "/any", "", ""},
      {"BREW", "/any", 200, "/any", "", ""},
      {"GET", "/escaped", 200, "GET /es%63aped", "", ""},
      {"GET", "/files/a/b%2Fc", 200, "GET /files/{rest...} rest=a/b/c", "", ""},
      {"GET", "/files/", 200, "GET /files/{rest...} rest=", "", ""},
      {"GET", "/files", 307, "", "/files/", ""},
      {"GET", "/static/a/b", 200, "GET /static/", "", ""},
      {"GET", "/static/", 200, "GET /static/", "", ""},
      {"GET", "/static?v=2", 307, "", "/static/?v=2", ""},
      {"POST", "/static", 405, "", "", "GET, HEAD"},
      {"POST", "/static/a", 405, "", "", "GET, HEAD"},
      {"GET", "/exact/", 200, "GET /exact/{$}", "", ""},
      {"GET", "/exact", 307, "", "/exact/", ""},
      {"GET", "/exact/y", 404, "", "", ""},
      {"DELETE", "/items/1/2", 200, "DELETE /items/{a}/{b} a=1 b=2", "", ""},
      {"GET", "/items/1/2", 405, "", "", "DELETE"},
      {"POST", "/x", 405, "", "", "GET, HEAD"},
      {"GET", "/items/1", 404, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Rows that end in 307, 404 or 405 run no handler and would otherwise see the name left by the
    // row before.
    reached_.clear();
    ResponseRecorder rec;
    Request req = NewTestRequest(c.method, c.target);
    mux_(rec, req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(reached_, c.reached);
    EXPECT_EQ(rec.sent_header().Get("Location"), c.location);
    EXPECT_EQ(rec.sent_header().Get("Allow"), c.allow);
    // The methods must share one field value, such as "GET, HEAD", not be spread over several
    // Allow fields.
    EXPECT_LE(rec.sent_header().Values("Allow").size(), 1u);
  }
}

TEST_F(ServeMuxTest, RedirectKeepsQueryAndEscapesTheLinkAsHTML) {
  Add("GET /health");
  ResponseRecorder rec;
  Request req = NewTestRequest("GET", "//health?a=1&b='2'");
  mux_(rec, req);
  EXPECT_EQ(rec.status(), 307);
  // The query goes into Location unchanged; the HTML link below holds the same address with & and
  // ' escaped.
  EXPECT_EQ(rec.sent_header().Get("Location"), "/health?a=1&b='2'");
  EXPECT_EQ(rec.body(), "<a href=\"/health?a=1&amp;b=&#39;2&#39;\">Temporary Redirect</a>.\n\n");
  EXPECT_EQ(reached_, "");
}

TEST_F(ServeMuxTest, ConnectIsMatchedAsSent) {
  Add("POST /tasks");
  // "/tasks" matches the path but not the method, hence 405. The other two would clean to
  // "/tasks", yet CONNECT gets 404 for them and no redirect.
  struct Case {
    std::string target;
    int status;
  } cases[] = {{"/tasks", 405}, {"//tasks", 404}, {"/x/../tasks", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder rec;
    Request req = NewTestRequest("CONNECT", c.target);
    mux_(rec, req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.sent_header().Get("Location"), "");
  }
}

TEST_F(ServeMuxTest, AsteriskTargetIsABadRequest) {
  // This route takes any method, so the 400 cannot come from a method mismatch.
  Add("/any");
  ResponseRecorder rec;
  Request req = NewTestRequest("OPTIONS", "*");
  mux_(rec, req);
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.sent_header().Get("Connection"), "close");
  EXPECT_EQ(reached_, "");
}

TEST_F(ServeMuxTest, HandlerOutlivesTheMux) {
  Handler h;
  {
    rt::http::ServeMux mux;
    ASSERT_FALSE(mux.Handle("GET /health", [](ResponseWriter& w, Request&) { w.Write("ok"); }));
    // The mux is destroyed at the closing brace, so the handler must keep the routes alive by
    // itself.
    h = mux.AsHandler();
  }
  ResponseRecorder rec;
  Request req = NewTestRequest("GET", "/health");
  h(rec, req);
  EXPECT_EQ(rec.body(), "ok");
}

TEST_F(ServeMuxTest, RefusesMalformedAndRepeatedPatterns) {
  Add("GET /tasks/{id}");
  // The last two clash with the route added above: "{name}" matches the same paths as "{id}", so
  // another wildcard name does not make a new pattern.
  for (const char* p : {"", "GET", "GET tasks", "example.com/tasks", "GET example.com/x", "GE(T /x",
                        "GET /{id", "GET /x{id}", "GET /{a}/{a}", "GET /{}", "GET /{1a}", "GET /{p...}/x",
                        "GET /{$}/x", "GET /tasks/{id}", "GET /tasks/{name}"}) {
    EXPECT_TRUE(mux_.Handle(p, Note(p))) << p;
  }
  EXPECT_TRUE(mux_.Handle("GET /y", nullptr));
  // Another method, or no method, on the same path is a different pattern and is accepted.
  EXPECT_FALSE(mux_.Handle("POST /tasks/{id}", Note("")));
  EXPECT_FALSE(mux_.Handle("/tasks/{id}", Note("")));
  EXPECT_FALSE(mux_.Handle("GET \t /tasks/{id}/x", Note("")));
}

TEST(HttpHelpersTest, CanonicalKeysEscapesAndErrors) {
  struct KeyCase {
    std::string in, want;
  } keys[] = {{"content-type", "Content-Type"},
              {"X-TASK-REQUEST-ID", "X-Task-Request-Id"},
              {"x-request-id", "X-Request-Id"},
              {"bad key", "bad key"},
              {"", ""},
              {"-a-", "-A-"}};
  for (const KeyCase& c : keys) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;

  struct UnescapeCase {
    std::string in;
    bool ok;
    std::string want;
  } unescapes[] = {{"task%5B0%5d", true, "task[0]"},
                   {"a+b%20c", true, "a+b c"},
                   {"%zz", false, ""},
                   {"%4", false, ""},
                   {"%", false, ""},
                   {"%2F", true, "/"}};
  for (const UnescapeCase& c : unescapes) {
    std::string out;
    EXPECT_EQ(Unescape(c.in, &out), c.ok) << c.in;
    // The output is compared on success only; the table promises nothing about it after a failure.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }

  EXPECT_EQ(EscapePath("/tasks/task[0]"), "/tasks/task%5B0%5D");
  // The two UTF-8 bytes of one letter are escaped one by one, with capital hex digits.
  EXPECT_EQ(EscapePath("/a b/\xc3\xbc%?#"), "/a%20b/%C3%BC%25%3F%23");
  EXPECT_EQ(EscapePath("/az-_.~$&+,:;=@09"), "/az-_.~$&+,:;=@09");

  ResponseRecorder rec;
  // A stale length must not survive WriteError(): the body sent is 15 bytes, newline included, not
  // 99.
  rec.header().Set("Content-Length", "99");
  WriteError(rec, "task not found", 404);
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "task not found\n");
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(rec.sent_header().Has("Content-Length"));

  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(307), "Temporary Redirect");
  EXPECT_EQ(StatusText(999), "");
}

}  // namespace
}  // namespace rt::http
