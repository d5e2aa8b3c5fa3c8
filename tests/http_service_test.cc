// The task HTTP service over real sockets: the create rules, numbering,
// lookup and cancel documents, a full queue, closing, and the two route
// tables (pattern and router-based) answering side by side.
//
// Every service runs on a scripted analyzer: tasks are held RUNNING by gates
// the tests open, so no test sleeps to synchronise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_tasks.h"
#include "input.h"
#include "radixmux_tasks.h"
#include "runtime/base/context.h"
#include "runtime/base/sync.h"
#include "runtime/http/request_id.h"
#include "runtime/http/server.h"
#include "support/raw_http_client.h"
#include "support/scripted_analyzer.h"
#include "support/served_handler.h"
#include "support/service_probe.h"
#include "support/waits.h"

namespace wordtally {
namespace {

using testing::ScriptedAnalyzer;
using testsupport::HttpResponse;
using testsupport::MakeRequest;
using testsupport::RawHttpClient;
using testsupport::ServedHandler;
using testsupport::WaitFor;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kMaxWords = 3;

// Sends request on a fresh connection and gives the answer.
HttpResponse Send(const std::string& addr, const std::string& request, bool head = false) {
  RawHttpClient c;
  HttpResponse resp;
  rt::Error err = c.Connect(addr);
  if (!err) err = c.RoundTrip(request, &resp, head);
  EXPECT_FALSE(err) << err.message() << "\nrequest: " << request.substr(0, 200);
  return resp;
}

std::string CreateRequest(std::string_view body, std::string_view contentType = "application/json") {
  Fields fields;
  if (!contentType.empty()) fields.emplace_back("Content-Type", std::string(contentType));
  return MakeRequest("POST", "/tasks", fields, body);
}

std::string ErrorBody(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

std::string CreatedBody(std::string_view id) {
  return "{\"id\":\"" + std::string(id) + "\"}\n";
}

std::string TaskBody(std::string_view id, std::string_view status, int words = 0, int bytes = 0,
                     int runes = 0, bool cancelRequested = false) {
  std::string out = "{\"id\":\"" + std::string(id) + "\",\"status\":\"" + std::string(status) +
                    "\",\"words\":" + std::to_string(words) + ",\"bytes\":" + std::to_string(bytes) +
                    ",\"runes\":" + std::to_string(runes);
  if (cancelRequested) out += ",\"cancel_requested\":true";
  return out + "}\n";
}

// Expects a JSON answer of the handlers: status, "application/json", body.
void ExpectJSON(const HttpResponse& resp, int status, const std::string& body) {
  EXPECT_EQ(resp.status, status) << resp.raw;
  EXPECT_EQ(resp.Get("Content-Type"), "application/json") << resp.raw;
  EXPECT_EQ(resp.body, body) << resp.raw;
}

// A service on a scripted analyzer under a cancelable root context (the
// serve runner's stop-signal context), served through both route tables.
class ServiceFixture {
 public:
  ServiceFixture(int64_t workers, int64_t queueCapacity) : root_(rt::WithCancel(rt::Background())) {
    service = newTaskHTTPServiceUsing(root_.ctx, workers, queueCapacity, kMaxWords, analyzer.fn());
    patterns_ = std::make_unique<ServedHandler>(service->Handler());
    radix_ = std::make_unique<ServedHandler>(radixmuxTaskHandler(*service));
  }
  // Servers first (no handler runs afterwards), then the tasks' contexts and
  // gates so that held analyses end, then the service.
  ~ServiceFixture() {
    radix_.reset();
    patterns_.reset();
    root_.cancel();
    for (testing::Script* s : held_) s->release.Set();
    service->Close();
  }

  const std::string& patterns() const { return patterns_->addr(); }
  const std::string& radix() const { return radix_->addr(); }

  // Stands in for the stop signal: cancels the executor's parent context.
  void StopSignal() { root_.cancel(); }

  HttpResponse Create(std::string_view body) { return Send(patterns(), CreateRequest(body)); }
  HttpResponse Get(std::string_view id) {
    return Send(patterns(), MakeRequest("GET", "/tasks/" + std::string(id)));
  }
  HttpResponse Cancel(std::string_view id) {
    return Send(patterns(), MakeRequest("POST", "/tasks/" + std::string(id) + "/cancel"));
  }

  // A gated text: its analysis runs until released or, when
  // honoursContext, until its context ends. Register before the service
  // sees the text.
  testing::Script& Hold(const std::string& text, bool honoursContext = true) {
    testing::Script& s = analyzer[text];
    s.gated = true;
    s.gateHonoursContext = honoursContext;
    held_.push_back(&s);
    return s;
  }

  bool CancelRegistered(const std::string& id) { return TaskServiceProbe::hasCancel(*service, id); }

 private:
  rt::ContextAndCancel root_;

 public:
  ScriptedAnalyzer analyzer;
  std::unique_ptr<taskHTTPService> service;

 private:
  std::unique_ptr<ServedHandler> patterns_;
  std::unique_ptr<ServedHandler> radix_;
  std::vector<testing::Script*> held_;
};

std::string TaskID(int n) {
  return "task[" + std::to_string(n) + "]";
}

// json followed by spaces up to total bytes.
std::string Padded(std::string_view json, size_t total) {
  std::string out(json);
  out.resize(total, ' ');
  return out;
}

// {"text":"aaa..."} of exactly total bytes.
std::string LongText(size_t total) {
  const std::string head = "{\"text\":\"", tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

std::string Chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    std::string_view part = body.substr(i, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out.append(size).append("\r\n").append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

std::string ChunkedCreate(std::string_view body) {
  return "POST /tasks HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         Chunked(body, 4000);
}

// ---------------------------------------------------------------------------
// Create.

TEST(HttpServiceCreateTest, ContentTypeMustBeJSONWithoutAnotherCharset) {
  ServiceFixture f(1, 128);
  struct Case {
    std::string name;
    Fields fields;
    bool accepted;
  } cases[] = {
      {"plain", {{"Content-Type", "application/json"}}, true},
      {"type and parameter in any case", {{"Content-Type", "Application/JSON; Charset=UTF-8"}}, true},
      {"other parameters ignored", {{"Content-Type", "application/json; profile=tally"}}, true},
      // MIME tokens admit braces, HTTP tokens do not.
      {"braces in a parameter token", {{"Content-Type", "application/json; profile={v1}"}}, true},
      {"delimiter in a parameter token", {{"Content-Type", "application/json; profile=a(b)"}}, false},
      {"empty charset ignored", {{"Content-Type", "application/json; charset=\"\""}}, true},
      {"first header counts", {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, true},
      {"charset latin1", {{"Content-Type", "application/json; charset=latin1"}}, false},
      {"text/json", {{"Content-Type", "text/json"}}, false},
      {"missing", {}, false},
      {"empty", {{"Content-Type", ""}}, false},
      {"first header not JSON",
       {{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}},
       false},
      {"parameter without value", {{"Content-Type", "application/json; charset"}}, false},
      {"unquoted empty value", {{"Content-Type", "application/json; charset="}}, false},
      {"parameter given twice", {{"Content-Type", "application/json; charset=utf-8; charset=utf-8"}}, false},
      {"no subtype", {{"Content-Type", "application/"}}, false},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse resp = Send(f.patterns(), MakeRequest("POST", "/tasks", c.fields, "{\"text\":\"a b\"}"));
    if (c.accepted) {
      const std::string id = TaskID(next++);
      ExpectJSON(resp, 202, CreatedBody(id));
      EXPECT_EQ(resp.Get("Location"), "/tasks/" + id);
    } else {
      ExpectJSON(resp, 415, ErrorBody("expected application/json"));
      EXPECT_FALSE(resp.Has("Location"));
    }
  }
}

// The content type is the head's: a chunked create is served like any other,
// and a Content-Type that arrives only in the body's trailer does not count,
// through either route table.
TEST(HttpServiceCreateTest, ContentTypeInTheTrailerDoesNotCount) {
  ServiceFixture f(1, 128);
  const std::string body = Chunked("{\"text\":\"a b\"}", 5);
  const std::string trailer = "Content-Type: application/json\r\n\r\n";
  auto create = [](const std::string& head_fields, const std::string& chunks) {
    return "POST /tasks HTTP/1.1\r\nHost: test\r\n" + head_fields + "Transfer-Encoding: chunked\r\n\r\n" +
           chunks;
  };
  struct Case {
    std::string name, request;
    bool accepted;
  } cases[] = {
      {"in the head", create("Content-Type: application/json\r\n", body), true},
      {"in the head, a trailer beside it",
       create("Content-Type: application/json\r\n",
              body.substr(0, body.size() - 2) + "X-Checksum: 1\r\n\r\n"),
       true},
      {"only in the trailer", create("", body.substr(0, body.size() - 2) + trailer), false},
      {"text in the head, JSON in the trailer",
       create("Content-Type: text/plain\r\n", body.substr(0, body.size() - 2) + trailer), false},
  };
  int next = 0;
  for (const auto& c : cases) {
    for (const std::string* addr : {&f.patterns(), &f.radix()}) {
      SCOPED_TRACE(c.name + (addr == &f.radix() ? " (router table)" : " (pattern table)"));
      HttpResponse resp = Send(*addr, c.request);
      if (c.accepted) {
        ExpectJSON(resp, 202, CreatedBody(TaskID(next++)));
      } else {
        ExpectJSON(resp, 415, ErrorBody("expected application/json"));
      }
    }
  }
}

// Each body is answered as the create rules say; a refused body uses no
// number, and each accepted one reaches the analyzer as the text it holds.
TEST(HttpServiceCreateTest, BodyRules) {
  ServiceFixture f(1, 128);
  const std::string ab = "{\"text\":\"a b\"}";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string message;  // of a refusal
    std::string done;     // of an acceptance: the task document once analyzed (id filled in)
  } cases[] = {
      {"body of exactly the limit", CreateRequest(Padded(ab, 65536)), 202, "", "SUCCEEDED 2 3"},
      {"object of exactly the limit", CreateRequest(LongText(65536)), 202, "", "SUCCEEDED 1 65525"},
      {"white space past the limit", CreateRequest(Padded(ab, 65537)), 413, "request body too large", ""},
      {"object past the limit", CreateRequest(LongText(65537)), 413, "request body too large", ""},
      {"chunked", ChunkedCreate(ab), 202, "", "SUCCEEDED 2 3"},
      {"chunked past the limit", ChunkedCreate(Padded(ab, 65537)), 413, "request body too large", ""},
      {"trailing white space", CreateRequest(ab + "  \n\n \r\n\t"), 202, "", "SUCCEEDED 2 3"},
      {"member name in another case", CreateRequest("{\"Text\":\"a b\"}"), 202, "", "SUCCEEDED 2 3"},
      {"member name upper case", CreateRequest("{\"TEXT\":\"a b c\"}"), 202, "", "SUCCEEDED 3 5"},
      {"last member counts", CreateRequest("{\"text\":\"x\",\"text\":\"a b\"}"), 202, "", "SUCCEEDED 2 3"},
      {"escapes decoded", CreateRequest("{\"text\":\"a\\u0020b\"}"), 202, "", "SUCCEEDED 2 3"},
      {"over the word limit", CreateRequest("{\"text\":\"a b c d e\"}"), 202, "", "FAILED 0 0"},
      {"second object", CreateRequest(ab + " {\"text\":\"c\"}"), 400, "expected one JSON object", ""},
      {"second value null", CreateRequest(ab + "null"), 400, "expected one JSON object", ""},
      {"trailing garbage", CreateRequest(ab + " x"), 400, "expected one JSON object", ""},
      {"truncated second value", CreateRequest(ab + "{\"te"), 400, "expected one JSON object", ""},
      {"unknown member", CreateRequest("{\"text\":\"a\",\"extra\":1}"), 400, "invalid JSON input", ""},
      {"text a number", CreateRequest("{\"text\":1}"), 400, "invalid JSON input", ""},
      {"text an array", CreateRequest("{\"text\":[\"a\"]}"), 400, "invalid JSON input", ""},
      {"an array", CreateRequest("[\"a b\"]"), 400, "invalid JSON input", ""},
      {"a string", CreateRequest("\"a b\""), 400, "invalid JSON input", ""},
      {"empty body", CreateRequest(""), 400, "invalid JSON input", ""},
      {"white space only", CreateRequest(" \n"), 400, "invalid JSON input", ""},
      {"unterminated object", CreateRequest("{\"text\":\"a b\""), 400, "invalid JSON input", ""},
      {"unquoted name", CreateRequest("{text:\"a b\"}"), 400, "invalid JSON input", ""},
      {"null body", CreateRequest("null"), 400, "text must not be empty", ""},
      {"null text", CreateRequest("{\"text\":null}"), 400, "text must not be empty", ""},
      {"no text member", CreateRequest("{}"), 400, "text must not be empty", ""},
      {"blank text", CreateRequest("{\"text\":\" \\t\\n\\r \"}"), 400, "text must not be empty", ""},
      {"Unicode white space only", CreateRequest("{\"text\":\"\\u3000\\u00a0\\u2029\"}"), 400,
       "text must not be empty", ""},
  };
  std::vector<std::pair<std::string, std::string>> accepted;  // id, expected document
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient conn;
    ASSERT_FALSE(conn.Connect(f.patterns()));
    HttpResponse resp;
    rt::Error err = conn.RoundTrip(c.request, &resp);
    ASSERT_FALSE(err) << err.message();
    if (c.status != 202) {
      ExpectJSON(resp, c.status, ErrorBody(c.message));
      if (c.status == 413) {
        // The rest of the body is never read: the connection ends.
        EXPECT_EQ(resp.Get("Connection"), "close");
        std::string rest;
        EXPECT_FALSE(conn.ReadUntilClose(&rest));
        EXPECT_EQ(rest, "");
      }
      continue;
    }
    const std::string id = TaskID(static_cast<int>(accepted.size()));
    ExpectJSON(resp, 202, CreatedBody(id));
    char status[16];
    int words = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(c.done.c_str(), "%15s %d %d", status, &words, &bytes), 3);
    accepted.emplace_back(id, TaskBody(id, status, words, bytes, bytes));
  }
  // Close lets the queued tasks run to their end.
  f.service->Close();
  for (const auto& [id, doc] : accepted) ExpectJSON(f.Get(id), 200, doc);
}

// The numbers follow the order of acceptance, each handed out once, also
// under concurrent creates; Location and body name the same task.
TEST(HttpServiceCreateTest, ConcurrentCreatesGetDistinctConsecutiveNumbers) {
  ServiceFixture f(2, 128);
  constexpr int kThreads = 4, kPerThread = 10;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      RawHttpClient conn;  // one keep-alive connection per thread
      ASSERT_FALSE(conn.Connect(f.patterns()));
      for (int i = 0; i < kPerThread; ++i) {
        HttpResponse resp;
        ASSERT_FALSE(conn.RoundTrip(CreateRequest("{\"text\":\"a b\"}"), &resp));
        ASSERT_EQ(resp.status, 202) << resp.raw;
        std::string id = resp.Get("Location").substr(std::string("/tasks/").size());
        EXPECT_EQ(resp.body, CreatedBody(id));
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(ids.insert(id).second) << id << " handed out twice";
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> want;
  for (int i = 0; i < kThreads * kPerThread; ++i) want.insert(TaskID(i));
  EXPECT_EQ(ids, want);
}

// ---------------------------------------------------------------------------
// Lookup and cancel.

TEST(HttpServiceTaskTest, NumbersLocationLookupAndCancel) {
  ServiceFixture f(1, 8);
  // Held past its cancellation, so that the cancel answer shows it RUNNING.
  testing::Script& running = f.Hold("held text", /*honoursContext=*/false);
  std::atomic<bool> canceledAtRun{false};
  running.onRun = [&](const rt::ContextPtr& ctx) { canceledAtRun = ctx->Done(); };
  testing::Script& queued = f.analyzer["queued text"];

  HttpResponse first = f.Create("{\"text\":\"held text\"}");
  ExpectJSON(first, 202, "{\"id\":\"task[0]\"}\n");
  EXPECT_NE(first.raw.find("\r\nLocation: /tasks/task[0]\r\n"), std::string::npos) << first.raw;
  EXPECT_EQ(first.reason, "Accepted");
  ASSERT_TRUE(WaitFor(running.started));  // task[0] holds the only worker
  HttpResponse second = f.Create("{\"text\":\"queued text\"}");
  ExpectJSON(second, 202, "{\"id\":\"task[1]\"}\n");
  EXPECT_EQ(second.Get("Location"), "/tasks/task[1]");

  ExpectJSON(f.Get("task[0]"), 200, TaskBody("task[0]", "RUNNING"));
  ExpectJSON(f.Get("task[1]"), 200, TaskBody("task[1]", "QUEUED"));
  ExpectJSON(f.Get("task[2]"), 404, ErrorBody("task not found"));

  // A queued task is canceled at once; a second request finds nothing to do.
  ExpectJSON(f.Cancel("task[1]"), 202, TaskBody("task[1]", "CANCELED"));
  ExpectJSON(f.Cancel("task[1]"), 409, ErrorBody("task already terminal or cancel requested"));
  ExpectJSON(f.Get("task[1]"), 200, TaskBody("task[1]", "CANCELED"));

  // A running task is marked and its context canceled; once its analysis
  // returns, the task ends CANCELED.
  ExpectJSON(f.Cancel("task[0]"), 202, TaskBody("task[0]", "RUNNING", 0, 0, 0, true));
  ExpectJSON(f.Cancel("task[0]"), 409, ErrorBody("task already terminal or cancel requested"));
  ExpectJSON(f.Get("task[0]"), 200, TaskBody("task[0]", "RUNNING", 0, 0, 0, true));

  ExpectJSON(f.Cancel("task[9]"), 404, ErrorBody("task not found"));
  ExpectJSON(f.Cancel("nothing"), 404, ErrorBody("task not found"));

  running.release.Set();
  f.service->Close();
  EXPECT_TRUE(canceledAtRun);
  ExpectJSON(f.Get("task[0]"), 200, TaskBody("task[0]", "CANCELED", 0, 0, 0, true));
  ExpectJSON(f.Get("task[1]"), 200, TaskBody("task[1]", "CANCELED"));
  EXPECT_EQ(queued.calls.load(), 0);  // a canceled queued task never runs
  EXPECT_FALSE(f.CancelRegistered("task[0]"));
  EXPECT_FALSE(f.CancelRegistered("task[1]"));
}

// A refused submission uses up its number: the task is not in the store,
// holds no cancel function, and the next accepted task is one higher.
TEST(HttpServiceTaskTest, FullQueueRefusesAndLeavesAGap) {
  ServiceFixture f(1, 1);
  testing::Script& first = f.Hold("first");
  testing::Script& second = f.Hold("second");

  ExpectJSON(f.Create("{\"text\":\"first\"}"), 202, CreatedBody("task[0]"));
  ASSERT_TRUE(WaitFor(first.started));
  ExpectJSON(f.Create("{\"text\":\"second\"}"), 202, CreatedBody("task[1]"));  // fills the queue
  ExpectJSON(f.Create("{\"text\":\"refused\"}"), 503, ErrorBody("task queue unavailable"));
  ExpectJSON(f.Get("task[2]"), 404, ErrorBody("task not found"));
  EXPECT_FALSE(f.CancelRegistered("task[2]"));
  EXPECT_TRUE(f.CancelRegistered("task[1]"));

  first.release.Set();
  ASSERT_TRUE(WaitFor(second.started));  // the queue is empty again
  HttpResponse next = f.Create("{\"text\":\"a b\"}");
  ExpectJSON(next, 202, CreatedBody("task[3]"));
  EXPECT_EQ(next.Get("Location"), "/tasks/task[3]");
  second.release.Set();
}

TEST(HttpServiceTaskTest, CloseRefusesCreatesButLookupsAnswer) {
  ServiceFixture f(1, 8);
  ExpectJSON(f.Create("{\"text\":\"a b\"}"), 202, CreatedBody("task[0]"));

  f.service->Close();  // runs the queued task to its end
  ExpectJSON(f.Create("{\"text\":\"a b\"}"), 503, ErrorBody("task service closed"));
  ExpectJSON(f.Get("task[0]"), 200, TaskBody("task[0]", "SUCCEEDED", 2, 3, 3));
  ExpectJSON(f.Cancel("task[0]"), 409, ErrorBody("task already terminal or cancel requested"));

  f.service->Close();  // a second close returns and changes nothing
  ExpectJSON(f.Create("{\"text\":\"a b\"}"), 503, ErrorBody("task service closed"));
  ExpectJSON(f.Get("task[0]"), 200, TaskBody("task[0]", "SUCCEEDED", 2, 3, 3));
  ExpectJSON(Send(f.patterns(), MakeRequest("GET", "/health")), 200, "{\"status\":\"ok\"}\n");
}

// The stop signal reaches the service at once: the running analysis is
// canceled, new tasks are refused, and Close cancels what was still queued.
TEST(HttpServiceTaskTest, StopSignalCancelsTasksAndRefusesNewOnes) {
  ServiceFixture f(1, 8);
  testing::Script& running = f.Hold("held text");
  ExpectJSON(f.Create("{\"text\":\"held text\"}"), 202, CreatedBody("task[0]"));
  ASSERT_TRUE(WaitFor(running.started));
  ExpectJSON(f.Create("{\"text\":\"a b\"}"), 202, CreatedBody("task[1]"));

  f.StopSignal();
  ExpectJSON(f.Create("{\"text\":\"a b\"}"), 503, ErrorBody("task queue unavailable"));
  ExpectJSON(f.Get("task[2]"), 404, ErrorBody("task not found"));

  f.service->Close();
  ExpectJSON(f.Get("task[0]"), 200, TaskBody("task[0]", "CANCELED", 0, 0, 0, true));
  ExpectJSON(f.Get("task[1]"), 200, TaskBody("task[1]", "CANCELED"));
  EXPECT_FALSE(f.CancelRegistered("task[0]"));
  EXPECT_FALSE(f.CancelRegistered("task[1]"));
}

// ---------------------------------------------------------------------------
// The two route tables side by side.

struct Answer {
  int status;
  std::string allow;        // "" for no "Allow" header
  std::string contentType;  // "" for no "Content-Type" header
  std::string body;
  std::string location = "";
};

void ExpectAnswer(const HttpResponse& resp, const Answer& want) {
  EXPECT_EQ(resp.status, want.status) << resp.raw;
  if (want.allow.empty()) {
    EXPECT_FALSE(resp.Has("Allow")) << resp.raw;
  } else {
    EXPECT_EQ(resp.Count("Allow"), 1u) << resp.raw;
    EXPECT_EQ(resp.Get("Allow"), want.allow) << resp.raw;
  }
  if (want.contentType.empty()) {
    EXPECT_FALSE(resp.Has("Content-Type")) << resp.raw;
  } else {
    EXPECT_EQ(resp.Get("Content-Type"), want.contentType) << resp.raw;
  }
  EXPECT_EQ(resp.body, want.body) << resp.raw;
  EXPECT_EQ(resp.Get("Location"), want.location) << resp.raw;
}

TEST(HttpRouteTablesTest, AnswerSideBySide) {
  ServiceFixture f(1, 8);
  testing::Script& held = f.Hold("held text");
  ExpectJSON(f.Create("{\"text\":\"held text\"}"), 202, CreatedBody("task[0]"));
  ASSERT_TRUE(WaitFor(held.started));  // task[0] stays RUNNING

  const std::string json = "application/json", text = "text/plain; charset=utf-8";
  const std::string task0 = TaskBody("task[0]", "RUNNING");
  const Answer notFound{404, "", text, "404 page not found\n"};
  const Answer taskNotFound{404, "", json, ErrorBody("task not found")};
  const Answer running{200, "", json, task0};
  struct Row {
    std::string method, target;
    Answer patterns, radix;
  } rows[] = {
      {"GET", "/health", {200, "", json, "{\"status\":\"ok\"}\n"}, {200, "", json, "{\"status\":\"ok\"}\n"}},
      {"HEAD", "/health", {200, "", json, ""}, {405, "GET", "", ""}},
      {"POST", "/health", {405, "GET, HEAD", text, "Method Not Allowed\n"}, {405, "GET", "", ""}},
      {"DELETE", "/tasks", {405, "POST", text, "Method Not Allowed\n"}, {405, "POST", "", ""}},
      {"GET", "/tasks", {405, "POST", text, "Method Not Allowed\n"}, {405, "POST", "", ""}},
      {"OPTIONS", "/tasks", {405, "POST", text, "Method Not Allowed\n"}, {405, "POST", "", ""}},
      {"BREW", "/tasks", {405, "POST", text, "Method Not Allowed\n"}, {405, "", "", ""}},
      {"GET", "/nothing", notFound, notFound},
      {"GET", "/tasks/", notFound, notFound},
      {"GET", "/tasks/task[0]", running, running},
      {"GET", "/tasks/task%5B0%5D", running, running},
      {"GET", "/tasks/task%5b0%5d", running, taskNotFound},
      {"GET", "/tasks/task[9]", taskNotFound, taskNotFound},
      {"GET", "/tasks/task[0]/cancel", {405, "POST", text, "Method Not Allowed\n"}, {405, "POST", "", ""}},
      {"GET",
       "//tasks/x?y=1",
       {307, "", "text/html; charset=utf-8", "<a href=\"/tasks/x?y=1\">Temporary Redirect</a>.\n\n",
        "/tasks/x?y=1"},
       notFound},
      {"POST", "/tasks/./task[0]/cancel", {307, "", "", "", "/tasks/task[0]/cancel"}, notFound},
      {"GET",
       "/tasks/../health",
       {307, "", "text/html; charset=utf-8", "<a href=\"/health\">Temporary Redirect</a>.\n\n", "/health"},
       notFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const bool head = row.method == "HEAD";
    const std::string request = MakeRequest(row.method, row.target);
    {
      SCOPED_TRACE("pattern table");
      HttpResponse resp = Send(f.patterns(), request, head);
      ExpectAnswer(resp, row.patterns);
      EXPECT_FALSE(resp.Has("X-Task-Request-Id"));
    }
    {
      SCOPED_TRACE("router-based table");
      HttpResponse resp = Send(f.radix(), request, head);
      ExpectAnswer(resp, row.radix);
      EXPECT_NE(resp.Get("X-Task-Request-Id"), "");
    }
  }
  // The task is still running: no request above reached the cancel handler.
  ExpectJSON(f.Get("task[0]"), 200, task0);
}

// A create whose framing could be read two ways is refused through either
// table, and the create hidden in its body never runs: no task exists after
// any of them, and the next create gets the first number.
TEST(HttpRouteTablesTest, SmuggledCreatesNeverRun) {
  ServiceFixture f(1, 8);
  const std::string hidden = CreateRequest("{\"text\":\"SMUGGLE\"}");
  auto create = [](std::string_view version, const std::string& fields, const std::string& body) {
    return "POST /tasks HTTP/1." + std::string(version) +
           "\r\nHost: x\r\nContent-Type: application/json\r\n" + fields + "\r\n" + body;
  };
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"unknown coding", create("1", "Transfer-Encoding: xchunked\r\n", hidden), 501},
      {"identity", create("1", "Transfer-Encoding: identity\r\n", hidden), 501},
      {"identity with a length", create("1", "Transfer-Encoding: identity\r\n" + length, hidden), 501},
      {"chunked not last", create("1", "Transfer-Encoding: chunked, identity\r\n", hidden), 400},
      {"empty coding", create("1", "Transfer-Encoding:\r\n", hidden), 400},
      {"length then chunked", create("1", length + "Transfer-Encoding: chunked\r\n", hidden), 400},
      {"HTTP/1.0 chunked with keep-alive",
       create("0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", Chunked(hidden, 10)), 400},
      {"no Host", "POST /tasks HTTP/1.1\r\nContent-Type: application/json\r\n" + length + "\r\n" + hidden,
       400},
  };
  for (const auto& c : cases) {
    for (const std::string* addr : {&f.patterns(), &f.radix()}) {
      SCOPED_TRACE(c.name + (addr == &f.radix() ? " (router-based table)" : " (pattern table)"));
      RawHttpClient client;
      ASSERT_FALSE(client.Connect(*addr));
      ASSERT_FALSE(client.Send(c.request));
      HttpResponse resp;
      ASSERT_FALSE(client.ReadResponse(&resp));
      EXPECT_EQ(resp.status, c.status) << resp.raw;
      EXPECT_EQ(resp.Get("Connection"), "close");
      std::string rest;
      EXPECT_FALSE(client.ReadUntilClose(&rest));
      EXPECT_EQ(rest, "");
    }
  }
  ExpectJSON(f.Get("task[0]"), 404, ErrorBody("task not found"));
  ExpectJSON(Send(f.radix(), ChunkedCreate("{\"text\":\"a b\"}")), 202, CreatedBody("task[0]"));
}

// The create, lookup and cancel answers are the handlers', through either table.
TEST(HttpRouteTablesTest, RouterTableServesTheTaskAPI) {
  ServiceFixture f(1, 8);
  testing::Script& running = f.Hold("held text", /*honoursContext=*/false);
  HttpResponse created = Send(f.radix(), CreateRequest("{\"text\":\"held text\"}"));
  ExpectJSON(created, 202, CreatedBody("task[0]"));
  EXPECT_EQ(created.Get("Location"), "/tasks/task[0]");
  ASSERT_TRUE(WaitFor(running.started));
  ExpectJSON(Send(f.radix(), CreateRequest("{\"text\":\"a b\"}", "text/json")), 415,
             ErrorBody("expected application/json"));
  ExpectJSON(Send(f.radix(), MakeRequest("POST", "/tasks/task%5B0%5D/cancel")), 202,
             TaskBody("task[0]", "RUNNING", 0, 0, 0, true));
  ExpectJSON(Send(f.radix(), MakeRequest("POST", "/tasks/task[0]/cancel")), 409,
             ErrorBody("task already terminal or cancel requested"));
  ExpectJSON(Send(f.radix(), MakeRequest("POST", "/tasks/task%5b0%5d/cancel")), 404,
             ErrorBody("task not found"));
}

// Generated identifiers: "HOST/RRRRRRRRRR-NNNNNN" with the process prefix and a
// counter that only generated identifiers advance; a client's "X-Request-Id"
// comes back unchanged. The header is on the router's own answers too.
TEST(HttpRouteTablesTest, RequestIdentifiers) {
  ServiceFixture f(1, 8);
  const std::string host = rt::http::HostName();

  // The counter of a generated identifier, checking its shape; -1 if bad.
  auto counter = [&](const HttpResponse& resp) -> long long {
    bool exact = std::any_of(resp.headers.begin(), resp.headers.end(),
                             [](const auto& h) { return h.first == "X-Task-Request-Id"; });
    EXPECT_TRUE(exact) << "header name not canonical:\n" << resp.raw;
    std::string id = resp.Get("X-Task-Request-Id");
    if (id.rfind(host + "/", 0) != 0) return -1;
    std::string rest = id.substr(host.size() + 1);
    if (rest.size() < 17 || rest[10] != '-') return -1;
    for (size_t i = 0; i < 10; ++i) {
      if (!std::isalnum(static_cast<unsigned char>(rest[i]))) return -1;
    }
    std::string digits = rest.substr(11);
    if (digits.size() < 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return -1;
    }
    EXPECT_EQ(id.substr(0, id.size() - digits.size() - 1), rt::http::RequestIDPrefix());
    return std::stoll(digits);
  };

  struct Step {
    std::string name;
    std::string request;
    int status;
    std::string echoed;  // "" when the identifier is generated
  } steps[] = {
      {"health", MakeRequest("GET", "/health"), 200, ""},
      {"not found", MakeRequest("GET", "/nothing"), 404, ""},
      {"client's identifier", MakeRequest("GET", "/health", {{"X-Request-Id", "client id / \xc3\xbc 1"}}),
       200, "client id / \xc3\xbc 1"},
      {"header name in lower case", MakeRequest("DELETE", "/tasks", {{"x-request-id", "lower"}}), 405,
       "lower"},
      {"first of two", MakeRequest("BREW", "/tasks", {{"X-Request-Id", "one"}, {"X-Request-Id", "two"}}), 405,
       "one"},
      {"empty value", MakeRequest("HEAD", "/health", {{"X-Request-Id", ""}}), 405, ""},
      {"unknown task", MakeRequest("GET", "/tasks/task[5]"), 404, ""},
      {"refused create", CreateRequest("null"), 400, ""},
  };
  long long last = -1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    HttpResponse resp = Send(f.radix(), s.request, s.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(resp.status, s.status) << resp.raw;
    if (!s.echoed.empty()) {
      EXPECT_EQ(resp.Get("X-Task-Request-Id"), s.echoed);
      continue;
    }
    long long n = counter(resp);
    ASSERT_GT(n, 0) << resp.Get("X-Task-Request-Id");
    if (last >= 0) {
      EXPECT_EQ(n, last + 1);
    }
    last = n;
  }
}

}  // namespace
}  // namespace wordtally
