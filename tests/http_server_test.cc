// The HTTP server (connections, request reading, bodies, responses, request
// contexts, shutdown), its listeners, and the HTTP vocabulary helpers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/sync.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "support/raw_http_client.h"
#include "support/waits.h"

namespace rt::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::HttpResponse;
using testsupport::MakeRequest;
using testsupport::RawHttpClient;
using testsupport::WaitDone;
using testsupport::WaitFor;

// Waits until the server's incomplete heads hold what held() accepts; the
// server reads them on its own threads, and says when the total changes.
bool HeadBytesReach(Server& server, const std::function<bool(size_t)>& held) {
  // The total is read inside the condition, not beforehand, so each check sees the server's
  // current value.
  return testsupport::WaitUntil(server.HeadBytesChanged(), [&] { return held(server.HeadBytesHeld()); });
}

// Raises the soft descriptor limit to n if the hard one allows; gives
// whether the soft one is at least n.
bool EnoughDescriptors(rlim_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < n) {
    // The soft limit cannot go above the hard one. With n = 856 and a hard limit of 512 the soft
    // limit becomes 512 and the function gives false. The raised limit stays in force for the rest
    // of the process.
    lim.rlim_cur = std::min(n, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur >= n;
}

// A server on 127.0.0.1 with a system-chosen port, served on a thread of
// its own. Shuts the server down (or destroys it) on the way out.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(handler), options)) {
    ListenResult lr = Listen("127.0.0.1:0");
    EXPECT_FALSE(lr.err) << lr.err.message();
    listener_ = std::move(lr.listener);
    addr_ = listener_->Addr();
    // The thread gets a plain pointer taken here and does not read server_ itself, because
    // Destroy() resets server_ while Serve() may still be running on that thread.
    Server* server = server_.get();
    // Started in the constructor's body, after the members are initialized, since the thread
    // writes serve_result_.
    serve_thread_ = std::thread([this, server] { serve_result_ = server->Serve(*listener_); });
  }
  ~TestServer() {
    // server_ is null here if the test has already called Destroy(). A shutdown that fails is not
    // reported, as Destroy() ends the server in either case.
    if (server_) server_->Shutdown(Clock::now() + testsupport::kHangGuard).IgnoreError();
    Destroy();
  }

  const std::string& addr() const { return addr_; }
  // Must not be called after Destroy(), which leaves server_ null.
  Server& server() { return *server_; }

  // Waits for Serve() to return and gives its result.
  Error ServeResult() {
    // The join puts the serving thread's write of serve_result_ before the read below. It blocks
    // until Serve() returns, so the test has to start a shutdown first; later calls skip the join
    // and give the same result.
    if (serve_thread_.joinable()) serve_thread_.join();
    return serve_result_;
  }

  // Destroys the server (without a Shutdown() of its own).
  void Destroy() {
    // The server goes first: without an earlier Shutdown(), nothing else would make Serve()
    // return, and the join would wait for ever.
    server_.reset();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  RawHttpClient Connect() {
    RawHttpClient c;
    Error err = c.Connect(addr_);
    // A failed connect marks the test as failed but still returns the client, so the caller's next
    // send or read reports an error too.
    EXPECT_FALSE(err) << err.message();
    return c;
  }

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  std::thread serve_thread_;
  // Written by the serving thread and read only after that thread is joined, so it needs no lock.
  Error serve_result_;
};

// Seconds between the response's "Date" and now; -1 if it is no IMF-fixdate.
long DateSkew(const HttpResponse& resp) {
  std::string date = resp.Get("Date");
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime() is lenient about blanks and one-digit days, so the length is checked as well: "Sun,
  // 06 Nov 1994 08:49:37 GMT" has 29 characters.
  if (end == nullptr || *end != '\0' || date.size() != 29) return -1;
  // timegm() takes the fields as UTC; mktime() would shift them by the local time zone.
  return std::labs(static_cast<long>(timegm(&tm) - std::time(nullptr)));
}

// Gives n letters that run from a to z and start over, so 28 gives the alphabet followed by "ab".
// Bytes that are lost or swapped then change the text, which a run of one letter would hide.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Frames a body as HTTP chunks with hexadecimal sizes, then the zero chunk that ends it. "hello
// world" with chunk 5 becomes chunks of 5, 5 and 1 bytes; a chunk of 10000 bytes is announced as
// 2710. An empty body gives the zero chunk alone. The chunk size must not be 0, or the loop would
// never advance.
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

// Expects the server to have closed the connection with nothing more sent.
void ExpectClosed(RawHttpClient& c) {
  std::string rest;
  Error err = c.ReadUntilClose(&rest);
  // An error while waiting for the close fails the check as well, not just leftover bytes.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(rest, "");
}

// Expects the connection to still serve requests.
void ExpectOpen(RawHttpClient& c) {
  HttpResponse resp;
  // The handler under test has to answer "/again" with status 200 for this check to work. A failed
  // ASSERT here returns from the helper, not from the test.
  Error err = c.RoundTrip(MakeRequest("GET", "/again"), &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);
}

// ---------------------------------------------------------------------------
// Vocabulary helpers.

TEST(HttpVocabularyTest, CanonicalHeaderKey) {
  // The first letter and each letter after a dash become capital and the other letters small, so
  // in "x-1a" the "a" after the digit stays small. A name with a blank or a colon is no valid
  // field name and comes back unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-request-id", "X-Request-Id"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"", ""},
      {"bad header", "bad header"},
      {"colon:x", "colon:x"},
      {"x-1a", "X-1a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HttpVocabularyTest, UnescapeAndEscapePath) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"/tasks/task%5B0%5D", true, "/tasks/task[0]"},
      {"/a%2fb", true, "/a/b"},
      {"/a+b", true, "/a+b"},  // a plus sign stays in a path
      {"%e2%82%ac", true, "\xe2\x82\xac"},
      {"/bad%zz", false, ""},
      {"/bad%4", false, ""},
      {"/bad%", false, ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so a call that reports success without writing its result is caught.
    std::string out = "unchanged";
    EXPECT_EQ(Unescape(c.in, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  EXPECT_EQ(EscapePath("/tasks/task[0]"), "/tasks/task%5B0%5D");
  // An unescaped "?" or "#" would end the path and start a query or a fragment, and a bare "%"
  // would read as an escape.
  EXPECT_EQ(EscapePath("/a b?#%\xff"), "/a%20b%3F%23%25%FF");
  EXPECT_EQ(EscapePath("-_.~$&+,/:;=@azAZ09"), "-_.~$&+,/:;=@azAZ09");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(ErrBodyTooLarge().message(), "http: request body too large");
  EXPECT_EQ(ErrServerClosed().message(), "http: Server closed");
}

// ---------------------------------------------------------------------------
// Listeners.

TEST(ListenTest, ChosenPortAndAddressErrors) {
  ListenResult a = Listen("127.0.0.1:0");
  ASSERT_FALSE(a.err) << a.err.message();
  const std::string& addr = a.listener->Addr();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  // Port 0 asks the system to pick a port; the listener must report the one picked, since clients
  // connect to that address.
  EXPECT_NE(addr, "127.0.0.1:0");

  // The first listener still holds the port, so this bind has to fail, with the address in the
  // message and no listener in the result.
  ListenResult again = Listen(addr);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(again.listener, nullptr);

  // These addresses are refused while being parsed, so the messages name no bind step. "::1:80" is
  // ambiguous because an IPv6 host needs brackets before a port, and 99999 is above the highest
  // port, 65535.
  struct Case {
    std::string address, message;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
  };
  for (const auto& c : cases) {
    ListenResult r = Listen(c.address);
    EXPECT_EQ(r.err.message(), c.message) << c.address;
  }

  ListenResult v6 = Listen("[::1]:0");
  // A host without IPv6 gives an error here, and then there is nothing to check.
  if (!v6.err) {
    EXPECT_EQ(v6.listener->Addr().rfind("[::1]:", 0), 0u) << v6.listener->Addr();
  }

  // Closing stops listening; serving a closed listener fails.
  a.listener->Close();
  // Closing twice must do no harm.
  a.listener->Close();
  RawHttpClient c;
  EXPECT_TRUE(c.Connect(addr));
  Server server([](ResponseWriter&, Request&) {});
  // Called on the test's own thread, so it has to fail at once; a Serve() that waited would hang
  // the test.
  Error err = server.Serve(*a.listener);
  EXPECT_EQ(err.message(), "accept tcp " + addr + ": use of closed network connection");
}

// ---------------------------------------------------------------------------
// Requests and responses.

// Answers with the request as the handler saw it.
void EchoRequest(ResponseWriter& w, Request& r) {
  std::string body;
  char buf[256];
  for (;;) {
    // A read may give bytes together with an error, so the bytes are appended before the error is
    // looked at. No bytes and no error is the end of the body.
    IoResult res = r.body->Read(buf, sizeof buf);
    body.append(buf, res.n);
    if (res.err || res.n == 0) break;
  }
  w.Write(Sprintf("%s|%s|%s|%s|%s|%d|%s|%s", r.method, r.target, r.raw_path, r.path, r.query, r.version,
                  r.header.Get("X-Custom-Thing"), body));
}

TEST(HttpServerTest, KeepAliveServesRequestsOnOneConnection) {
  TestServer ts(EchoRequest);
  RawHttpClient c = ts.Connect();
  HttpResponse resp;
  ASSERT_FALSE(
      c.RoundTrip("GET /tasks/task%5B0%5D?x=1&y HTTP/1.1\r\nHost: a\r\nx-custom-THING: v\r\n\r\n", &resp));
  EXPECT_EQ(resp.status, 200);
  // raw_path keeps the escapes while path is decoded, the query comes without its question mark,
  // and 11 stands for HTTP/1.1. The field sent as "x-custom-THING" is found under its canonical
  // name. The last part is empty because a GET carries no body here.
  EXPECT_EQ(resp.body, "GET|/tasks/task%5B0%5D?x=1&y|/tasks/task%5B0%5D|/tasks/task[0]|x=1&y|11|v|");
  // HTTP/1.1 connections stay open by default, so the server need not say so.
  EXPECT_FALSE(resp.Has("Connection"));
  EXPECT_EQ(resp.Get("Content-Length"), std::to_string(resp.body.size()));

  ASSERT_FALSE(c.RoundTrip(MakeRequest("POST", "/p", {}, "hello"), &resp));
  EXPECT_EQ(resp.body, "POST|/p|/p|/p||11||hello");

  // Absolute-form targets give the path of the URL.
  ASSERT_FALSE(c.RoundTrip("GET http://example.com/a%20b?q HTTP/1.1\r\nHost: a\r\n\r\n", &resp));
  // The target stays as sent, with scheme and host, but raw_path, path and query come from the URL
  // alone.
  EXPECT_EQ(resp.body, "GET|http://example.com/a%20b?q|/a%20b|/a b|q|11||");
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
  Event entered, release;
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> first_canceled{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    int now = ++running;
    int seen = most.load();
    // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop ends as soon
    // as another thread has stored a value at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (r.path == "/first") {
      entered.Set();
      release.Wait();
      // Read after the release, when the later requests have been sent: a server that took those
      // bytes for a disconnect would have ended this context.
      first_canceled = r.ctx->Done();
    }
    // Counted down before the answer is written. Otherwise a client could have its answer and
    // start the next request while this one still counted, and the maximum could reach 2 without
    // any overlap.
    --running;
    w.Write(r.path);
  });

  // Three requests in one write.
  RawHttpClient c = ts.Connect();
  ASSERT_FALSE(
      c.Send(MakeRequest("GET", "/a") + MakeRequest("POST", "/b", {}, "xyz") + MakeRequest("GET", "/c")));
  for (std::string want : {"/a", "/b", "/c"}) {
    HttpResponse resp;
    ASSERT_FALSE(c.ReadResponse(&resp));
    EXPECT_EQ(resp.body, want);
  }

  // Requests that arrive while the first one's handler runs are kept for later,
  // not taken for a client that went away.
  RawHttpClient d = ts.Connect();
  ASSERT_FALSE(d.Send(MakeRequest("GET", "/first")));
  // Without this wait the next two requests could arrive before the first handler runs, and the
  // test would miss the case it is for.
  ASSERT_TRUE(WaitFor(entered));
  ASSERT_FALSE(d.Send(MakeRequest("GET", "/second") + MakeRequest("GET", "/third")));
  release.Set();
  for (std::string want : {"/first", "/second", "/third"}) {
    HttpResponse resp;
    ASSERT_FALSE(d.ReadResponse(&resp));
    EXPECT_EQ(resp.body, want);
  }
  EXPECT_FALSE(first_canceled);
  // Three requests were waiting on one connection, yet no two handlers ran at the same time.
  EXPECT_EQ(most.load(), 1);
}

TEST(HttpServerTest, RequestBodies) {
  // The test sets no body_limit, so this number has to equal the server's default.
  constexpr size_t kLimit = 65536;
  TestServer ts([](ResponseWriter& w, Request& r) {
    std::string got;
    Error err;
    char buf[1000];
    for (;;) {
      IoResult res = r.body->Read(buf, sizeof buf);
      got.append(buf, res.n);
      if (res.err) err = res.err;
      if (res.err || res.n == 0) break;
    }
    // The answer carries the body's size and hash in place of the body, so answers stay short even
    // for the large cases.
    w.Write(Sprintf("n=%d too_large=%v hash=%d", got.size(), Is(err, ErrBodyTooLarge()),
                    std::hash<std::string>{}(got)));
  });
  auto want = [](const std::string& body, bool too_large) {
    // Over the limit the handler still gets the first 65536 bytes and then the error: a body of
    // 65537 bytes gives n=65536 and too_large=true.
    std::string seen = body.substr(0, kLimit);
    return Sprintf("n=%d too_large=%v hash=%d", seen.size(), too_large, std::hash<std::string>{}(seen));
  };
  auto with_length = [](const std::string& body) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  auto with_chunks = [](const std::string& body, size_t chunk) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, chunk);
  };
  const std::string at_limit = Pattern(kLimit), over_limit = Pattern(kLimit + 1), far_over = Pattern(200000);

  // The chunk sizes put the limit in different places. With chunks of 32768 it falls on a chunk's
  // edge, since 65537 is 32768 + 32768 + 1, and the excess is a chunk of its own. With chunks of 7
  // it falls inside the last one: 9362 chunks make 65534 bytes, and the limit comes two bytes into
  // the final three.
  struct Case {
    std::string name, request, body;
    size_t piece;  // 0: one write
    bool too_large;
  } cases[] = {
      {"length", with_length("hello"), "hello", 0, false},
      {"chunked", with_chunks("hello world", 5), "hello world", 0, false},
      {"chunk extension and trailer",
       "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-Trailer: "
       "t\r\n\r\n",
       "hello", 0, false},
      {"empty", with_length(""), "", 0, false},
      {"length at limit", with_length(at_limit), at_limit, 0, false},
      {"length at limit, byte by byte", with_length(at_limit), at_limit, 1, false},
      {"chunked at limit", with_chunks(at_limit, 10000), at_limit, 0, false},
      {"length over limit", with_length(over_limit), over_limit, 0, true},
      {"length over limit, byte by byte", with_length(over_limit), over_limit, 1, true},
      {"chunked over limit", with_chunks(over_limit, 32768), over_limit, 0, true},
      {"chunked over limit, byte by byte", with_chunks(over_limit, 7), over_limit, 1, true},
      {"length far over limit", with_length(far_over), far_over, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = ts.Connect();
    // Sending byte by byte makes the server resume in the middle of size lines, data and line
    // ends, where a single write may arrive whole.
    ASSERT_FALSE(client.Send(c.request, c.piece));
    HttpResponse resp;
    Error err = client.ReadResponse(&resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, want(c.body, c.too_large));
    if (c.too_large) {
      // The rest of the body was never read, so the connection ends.
      EXPECT_EQ(resp.Get("Connection"), "close");
      ExpectClosed(client);
    } else {
      EXPECT_FALSE(resp.Has("Connection"));
      ExpectOpen(client);
    }
  }
}

// A chunked body's trailer fields describe the body, not the request: the
// handler sees the head's fields only, however the bytes arrive.
TEST(HttpServerTest, TrailerFieldsAreNotHeaderFields) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    std::string out;
    for (const auto& [name, value] : r.header.fields()) out += name + "=" + value + "|";
    char buf[64];
    // A single read is enough: the whole five-byte body is expected from it even when the request
    // arrives byte by byte.
    IoResult res = r.body->Read(buf, sizeof buf);
    w.Write(out + std::string(buf, res.n));
  });
  const std::string request =
      "POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
      "Content-Type: application/json\r\nHost: other\r\nX-Checksum: 1\r\n\r\n";
  for (size_t piece : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(piece == 0 ? "one write" : "byte by byte");
    RawHttpClient c = ts.Connect();
    ASSERT_FALSE(c.Send(request, piece));
    HttpResponse resp;
    ASSERT_FALSE(c.ReadResponse(&resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "Host=t|Transfer-Encoding=chunked|hello");
    // The connection can serve another request only if the trailer was consumed; left unread, it
    // would be taken for the start of the next head.
    ExpectOpen(c);
  }
}

TEST(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer ts(EchoRequest);
  RawHttpClient c = ts.Connect();
  // Only the head goes out. A server that waited for the body before answering would leave both
  // sides waiting for each other.
  ASSERT_FALSE(c.Send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  HttpResponse resp;
  // The interim answer is read as a response of its own; the final one follows on the same
  // connection after the body.
  ASSERT_FALSE(c.ReadResponse(&resp));
  EXPECT_EQ(resp.status, 100);
  ASSERT_FALSE(c.Send("hello"));
  ASSERT_FALSE(c.ReadResponse(&resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "POST|/e|/e|/e||11||hello");
}

TEST(HttpServerTest, ResponseRules) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/text") {
      w.Write("hello");
    } else if (r.path == "/binary") {
      w.Write(std::string_view("\x00\x01\x02", 3));
    } else if (r.path == "/typed") {
      w.header().Set("Content-Type", "application/json");
      w.Write("{}");
    } else if (r.path == "/status") {
      w.header().Set("X-Early", "1");
      // The first WriteHeader() fixes status and fields, so the 500 and X-Late below must have no
      // effect.
      w.WriteHeader(404);
      w.WriteHeader(500);
      w.header().Set("X-Late", "1");
      w.Write("gone");
    } else if (r.path == "/error") {
      w.header().Set("Content-Length", "999");
      WriteError(w, "boom", 409);
    } else if (r.path == "/throw") {
      // These bytes must not reach the client: the exception that follows turns the whole answer
      // into a 500.
      w.Write("partial");
      throw std::runtime_error("handler failed");
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      IoResult res = w.Write("x");
      // If the write were accepted, this exception would turn the answer into a 500 and fail the
      // 204 row.
      if (!res.err) throw std::logic_error("a 204 body was accepted");
    } else if (r.path == "/declared") {
      // Requested with HEAD only: the declared length is passed on although no body follows.
      w.header().Set("Content-Length", "42");
    } else if (r.path == "/inject") {
      // The line break would start a field of its own. CR and LF each become a blank, which gives
      // the two blanks in the expected value, and the field with a blank in its name is dropped.
      w.header().Set("X-Evil", "a\r\nSet-Cookie: x");
      w.header().Set("Bad Name", "v");
    }
  });
  struct Case {
    std::string method, path;
    int status;
    std::string body, content_type, content_length;           // "-": no such field
    std::vector<std::pair<std::string, std::string>> fields;  // more expected fields ("-": absent)
  } cases[] = {
      {"GET", "/text", 200, "hello", "text/plain; charset=utf-8", "5", {}},
      {"HEAD", "/text", 200, "", "text/plain; charset=utf-8", "5", {}},
      {"GET", "/binary", 200, std::string("\x00\x01\x02", 3), "application/octet-stream", "3", {}},
      {"GET", "/typed", 200, "{}", "application/json", "2", {}},
      {"GET", "/empty", 200, "", "-", "0", {}},
      {"HEAD", "/empty", 200, "", "-", "-", {}},
      {"GET", "/status", 404, "gone", "text/plain; charset=utf-8", "4", {{"X-Early", "1"}, {"X-Late", "-"}}},
      {"GET",
       "/error",
       409,
       "boom\n",
       "text/plain; charset=utf-8",
       "5",
       {{"X-Content-Type-Options", "nosniff"}}},
      {"GET", "/throw", 500, "Internal Server Error\n", "text/plain; charset=utf-8", "22", {}},
      {"GET", "/nocontent", 204, "", "-", "-", {}},
      {"HEAD", "/declared", 200, "", "-", "42", {}},
      {"GET", "/inject", 200, "", "-", "0", {{"X-Evil", "a  Set-Cookie: x"}, {"Set-Cookie", "-"}}},
  };
  RawHttpClient c = ts.Connect();
  // The rows share one connection, so a row that leaves stray bytes behind breaks the rows after
  // it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    HttpResponse resp;
    // The last argument marks an answer to HEAD, whose Content-Length announces no body; without
    // it the client would wait for bytes that never come.
    Error err = c.RoundTrip(MakeRequest(tc.method, tc.path), &resp, tc.method == "HEAD");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.body, tc.body);
    EXPECT_EQ(resp.Has("Content-Type") ? resp.Get("Content-Type") : "-", tc.content_type);
    EXPECT_EQ(resp.Has("Content-Length") ? resp.Get("Content-Length") : "-", tc.content_length);
    // Exactly one length field may be sent. For "/error" the handler's 999 has to be replaced by
    // 5, not joined by it.
    EXPECT_EQ(resp.Count("Content-Length"), tc.content_length == "-" ? 0u : 1u);
    for (const auto& [name, value] : tc.fields) {
      EXPECT_EQ(resp.Has(name) ? resp.Get(name) : "-", value) << name;
    }
    EXPECT_FALSE(resp.Has("Bad Name"));
    long skew = DateSkew(resp);
    // DateSkew() gives -1 for a malformed date, which the lower bound catches; the upper bound
    // leaves room for a slow machine.
    EXPECT_TRUE(skew >= 0 && skew < 60) << resp.Get("Date");
  }
  // Every answer went over the one connection: a body sent for HEAD or 204
  // would have shown up as garbage before a later status line.
}

TEST(HttpServerTest, ConnectionCloseBothWays) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/bye") w.header().Set("Connection", "close");
    w.Write("ok");
  });
  // HTTP/1.1 keeps the connection unless someone says close, in any letter case and anywhere in
  // the token list. HTTP/1.0 closes unless the client asks for keep-alive, and the server then
  // confirms it in its answer.
  struct Case {
    std::string name, request;
    std::string connection;  // the response's Connection field, "-" if absent
    bool closed;
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", "-", false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
      {"1.1 close among tokens", "GET / HTTP/1.1\r\nHost: t\r\nConnection: foo, Close\r\n\r\n", "close",
       true},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"handler asks to close", "GET /bye HTTP/1.1\r\nHost: t\r\n\r\n", "close", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = ts.Connect();
    HttpResponse resp;
    ASSERT_FALSE(client.RoundTrip(c.request, &resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
    // A missing field is shown as "-", so the table can tell it from an empty one.
    EXPECT_EQ(resp.Has("Connection") ? resp.Get("Connection") : "-", c.connection);
    if (c.closed) {
      ExpectClosed(client);
    } else {
      ExpectOpen(client);
    }
  }
}

TEST(HttpServerTest, MalformedRequestsAreAnsweredAndClosed) {
  std::atomic<int> handled{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("ok");
  });
  // The "bad chunk" row has a valid head and fails only in its body. The handler count must stay
  // at 0 for it too, so the error has to be found before the handler starts.
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"missing version", "GET /\r\n\r\n", 400, "400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNo colon\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", "GET /a%zzb HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "400 Bad Request"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "400 Bad Request"},
      {"unknown version", "GET / HTTP/3.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: teapot\r\n\r\n", 417,
       "417 Expectation Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = ts.Connect();
    HttpResponse resp;
    Error err = client.RoundTrip(c.request, &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.Get("Connection"), "close");
    // These answers have no final newline, unlike those of WriteError(): "400 Bad Request" is
    // announced as 15 bytes.
    EXPECT_EQ(resp.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
    // DateSkew() is -1 for a missing or malformed date, so this checks the form of the date and
    // not how recent it is.
    EXPECT_GE(DateSkew(resp), 0);
    ExpectClosed(client);
  }
  EXPECT_EQ(handled.load(), 0);
}

// How a request's body is framed decides where the next request begins, so
// every shape that could be read two ways is refused, and the connection is
// closed: bytes after the head never run as a request of their own.
TEST(HttpServerTest, MessageFraming) {
  // Guards paths, which the handlers fill on the server's threads and the test reads and clears on
  // its own.
  std::mutex mu;
  std::vector<std::string> paths;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[256];
    for (;;) {
      IoResult res = r.body->Read(buf, sizeof buf);
      body.append(buf, res.n);
      if (res.err || res.n == 0) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Noted before the answer is written, so once the client has the answer the path is already
      // in the list.
      paths.push_back(r.path);
    }
    w.Write(r.path + "|" + body);
  });
  // A complete request that is sent where a body belongs. If the server ended the first request
  // too early, these bytes would run as a second one and leave "/smuggled" in the list.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
  auto post = [](const std::string& fields, const std::string& body) {
    // The fields bring their own line ends, so the line break added here is the blank line that
    // ends the head.
    return "POST /p HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + body;
  };
  const std::string hello = Chunked("hello", 5);
  // Gives the true size of the smuggled bytes, so that row is refused for its transfer coding and
  // not for a wrong length.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  // A coding the server does not implement gives 501, also when chunked follows it, as in "gzip,
  // chunked". Framing that is invalid in itself gives 400: chunked not in last place or named
  // twice, an empty element, chunked along with a length, or chunked in HTTP/1.0.
  struct Case {
    std::string name, request;
    int status;  // 200: served, the connection stays open and serves the next request
  } cases[] = {
      {"length", post("Content-Length: 5\r\n", "hello"), 200},
      {"chunked", post("Transfer-Encoding: chunked\r\n", hello), 200},
      {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n", hello), 200},
      {"unknown coding", post("Transfer-Encoding: xchunked\r\n", smuggled), 501},
      {"identity", post("Transfer-Encoding: identity\r\n", smuggled), 501},
      {"gzip", post("Transfer-Encoding: gzip\r\n", smuggled), 501},
      {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n", hello), 501},
      {"gzip line before chunked line",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", hello), 501},
      {"identity with a length", post("Transfer-Encoding: identity\r\n" + length, smuggled), 501},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n", smuggled), 400},
      {"chunked line before gzip line",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", hello), 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", hello), 400},
      {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hello),
       400},
      {"empty value", post("Transfer-Encoding: \r\n", smuggled), 400},
      {"empty element", post("Transfer-Encoding: , chunked\r\n", hello), 400},
      {"empty last element", post("Transfer-Encoding: chunked,\r\n", hello), 400},
      {"length then chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", hello), 400},
      {"chunked then length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", hello), 400},
      {"HTTP/1.0 chunked with keep-alive",
       "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, 400},
      {"HTTP/1.0 length with keep-alive",
       "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      // One server serves all the rows, so paths noted for earlier rows, with the "/again" of
      // ExpectOpen() among them, have to go first.
      paths.clear();
    }
    RawHttpClient client = ts.Connect();
    // The whole exchange in one write, as a smuggler sends it.
    ASSERT_FALSE(client.Send(c.request + next));
    HttpResponse resp;
    Error err = client.ReadResponse(&resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, c.status) << resp.raw;
    if (c.status == 200) {
      EXPECT_EQ(resp.body, "/p|hello");
      // The HTTP/1.0 row is answered with a keep-alive field, so the check is for a value other
      // than "close", not for a missing field.
      EXPECT_NE(resp.Get("Connection"), "close");
      ASSERT_FALSE(client.ReadResponse(&resp));
      // The next request is read from its first byte on, which shows that the body before it ended
      // in the right place.
      EXPECT_EQ(resp.body, "/next|");
      ExpectOpen(client);
    } else {
      EXPECT_EQ(resp.body, std::to_string(c.status) + " " + std::string(StatusText(c.status)));
      EXPECT_EQ(resp.Get("Connection"), "close");
      ExpectClosed(client);
    }
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& path : paths) EXPECT_NE(path, "/smuggled");
    if (c.status != 200) {
      // After a refusal neither the request itself nor "/next", sent in the same write, may have
      // reached the handler.
      EXPECT_TRUE(paths.empty());
    }
  }
}

TEST(HttpServerTest, HostField) {
  std::atomic<int> handled{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("ok");
  });
  // An empty value and an empty port are valid. HTTP/1.0 may leave the field out, but a doubled or
  // invalid one is refused there as well. Two equal lines are refused just like two different
  // ones.
  struct Case {
    std::string name, fields;  // the Host field lines
    bool http10;
    int status;
  } cases[] = {
      {"name", "Host: example.com\r\n", false, 200},
      {"name and port", "Host: example.com:8080\r\n", false, 200},
      {"IPv4 and port", "Host: 127.0.0.1:8080\r\n", false, 200},
      {"IPv6", "Host: [::1]\r\n", false, 200},
      {"IPv6 and port", "Host: [2001:db8::7]:80\r\n", false, 200},
      {"IPvFuture", "Host: [v1.fe:x]\r\n", false, 200},
      {"empty", "Host:\r\n", false, 200},
      {"empty port", "Host: example.com:\r\n", false, 200},
      {"escapes and sub-delims", "Host: a%2Eb-c_~!$&'()*+,;=\r\n", false, 200},
      {"name in capitals", "HOST: example.com\r\n", false, 200},
      {"HTTP/1.0 without Host", "", true, 200},
      {"HTTP/1.1 without Host", "", false, 400},
      {"two lines", "Host: example.com\r\nHost: example.com\r\n", false, 400},
      {"HTTP/1.0 two lines", "Host: a\r\nHost: b\r\n", true, 400},
      {"user information", "Host: user@example.com\r\n", false, 400},
      {"port name", "Host: example.com:http\r\n", false, 400},
      {"two ports", "Host: example.com:80:80\r\n", false, 400},
      {"unclosed bracket", "Host: [::1\r\n", false, 400},
      {"bracket without colon before port", "Host: [::1]80\r\n", false, 400},
      {"bracketed name", "Host: [example.com]\r\n", false, 400},
      {"blank inside", "Host: exa mple.com\r\n", false, 400},
      {"slash", "Host: example.com/a\r\n", false, 400},
      {"bad escape", "Host: a%zz\r\n", false, 400},
      {"HTTP/1.0 invalid value", "Host: a b\r\n", true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is per row; a request sent by ExpectOpen() in an earlier row has raised it.
    handled = 0;
    RawHttpClient client = ts.Connect();
    HttpResponse resp;
    const std::string request =
        std::string("GET / HTTP/1.") + (c.http10 ? "0" : "1") + "\r\n" + c.fields + "\r\n";
    ASSERT_FALSE(client.RoundTrip(request, &resp));
    EXPECT_EQ(resp.status, c.status) << resp.raw;
    EXPECT_EQ(handled.load(), c.status == 200 ? 1 : 0);
    // An HTTP/1.0 request without keep-alive is closed after its answer even when it was served,
    // so status 200 alone does not mean an open connection.
    if (c.status == 200 && !c.http10) {
      ExpectOpen(client);
    } else {
      ExpectClosed(client);
    }
  }
}

TEST(HttpServerTest, HeaderLimit) {
  // Answers with the length of the value the handler saw, so a value that was cut short shows up.
  TestServer ts([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.header.Get("X-Big").size())); });
  // The first server gets no header_limit, so this number has to equal the default, 1048576 bytes.
  const size_t kLimit = 1 << 20;
  auto request = [](size_t value_size) {
    return "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(value_size, 'v') + "\r\n\r\n";
  };
  {
    RawHttpClient c = ts.Connect();
    HttpResponse resp;
    // The 1024 bytes left over make room for the request line and the field names, which count
    // towards the limit too.
    Error err = c.RoundTrip(request(kLimit - 1024), &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, std::to_string(kLimit - 1024));
    ExpectOpen(c);
  }
  {
    RawHttpClient c = ts.Connect();
    HttpResponse resp;
    ASSERT_FALSE(c.RoundTrip(request(kLimit + 1), &resp));
    EXPECT_EQ(resp.status, 431);
    EXPECT_EQ(resp.body, "431 Request Header Fields Too Large");
    EXPECT_EQ(resp.Get("Connection"), "close");
    ExpectClosed(c);
  }
  {
    // The limit holds for the whole header, also when the fields that fit in
    // the first read are parsed before the rest arrives: here the first 512
    // bytes hold X-A whole, and what follows it alone would fit.
    ServerOptions options;
    // The two values together have 4200 bytes, over the limit of 4096, while the 3800 of X-B alone
    // would fit. A server that counted only the bytes not yet parsed would serve this request.
    options.header_limit = 4096;
    TestServer small([](ResponseWriter& w, Request&) { w.Write("served"); }, options);
    RawHttpClient c = small.Connect();
    HttpResponse resp;
    ASSERT_FALSE(c.RoundTrip(
        MakeRequest("GET", "/", {{"X-A", std::string(400, 'a')}, {"X-B", std::string(3800, 'b')}}), &resp));
    EXPECT_EQ(resp.status, 431);
    ExpectClosed(c);
  }
}

// Heads still arriving share one budget: once stalled heads hold it all,
// the next one to stall is refused, while a head that arrives whole is
// served; what a head holds comes back when it completes or its client goes
// away.
TEST(HttpServerTest, HeadBudget) {
  // A head cut short of its end, of exactly kStalled bytes: it holds that
  // much (a multiple of the buffer's growth step) while it waits.
  constexpr size_t kStalled = 40960;
  const std::string start = "GET /stalled HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  // The filler makes the whole head exactly kStalled bytes long. It ends inside a field value,
  // with no line end, so the server has to go on waiting.
  const std::string stalled = start + std::string(kStalled - start.size(), 'f');
  ServerOptions options;
  // Room for exactly three stalled heads, 122880 bytes, so the fourth is the first one to find
  // nothing left.
  options.head_budget = 3 * kStalled;
  TestServer ts([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  // Waits for an exact number of bytes, which works because each stalled head holds precisely
  // kStalled.
  auto held = [&](size_t heads) {
    return HeadBytesReach(ts.server(), [&](size_t bytes) { return bytes == heads * kStalled; });
  };
  auto stall = [&] {
    // The client is returned and has to be kept: destroying it would close the connection and give
    // the head's share back.
    RawHttpClient c = ts.Connect();
    EXPECT_FALSE(c.Send(stalled));
    return c;
  };
  auto expect_refused = [&](RawHttpClient& c) {
    HttpResponse resp;
    ASSERT_FALSE(c.ReadResponse(&resp));
    EXPECT_EQ(resp.status, 431);
    EXPECT_EQ(resp.body, "431 Request Header Fields Too Large");
    ExpectClosed(c);
  };
  auto expect_served = [&](RawHttpClient& c, const std::string& path) {
    HttpResponse resp;
    ASSERT_FALSE(c.ReadResponse(&resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, path);
  };

  RawHttpClient a = stall(), b = stall(), c = stall();
  // The three heads have to be counted before the fourth is sent; otherwise the fourth could take
  // a share and one of the others be refused.
  ASSERT_TRUE(held(3)) << ts.server().HeadBytesHeld();
  RawHttpClient d = stall();
  expect_refused(d);
  // The refused head must neither keep a share of its own nor take one from the three that wait.
  EXPECT_EQ(ts.server().HeadBytesHeld(), 3 * kStalled);

  // A client that sends its head at once is not held up by the stalled ones.
  RawHttpClient normal = ts.Connect();
  ASSERT_FALSE(normal.Send(MakeRequest("GET", "/normal")));
  expect_served(normal, "/normal");

  // A stalled head that completes gives its share back before it is served.
  ASSERT_FALSE(a.Send("\r\n\r\n"));
  expect_served(a, "/stalled");
  // Checked with no wait after the answer, so the share has to be given back before the answer
  // goes out.
  EXPECT_EQ(ts.server().HeadBytesHeld(), 2 * kStalled);
  ExpectOpen(a);

  // So does one whose client goes away.
  b.Close();
  // The server notices the close in its own time, hence the wait. Of the first three only c is
  // left: a was served and b is gone.
  ASSERT_TRUE(held(1)) << ts.server().HeadBytesHeld();
  RawHttpClient e = stall(), f = stall();
  // The freed shares can be used again: c, e and f now fill the budget, so g is refused as d was.
  ASSERT_TRUE(held(3)) << ts.server().HeadBytesHeld();
  RawHttpClient g = stall();
  expect_refused(g);
  for (RawHttpClient* client : {&c, &e, &f}) {
    ASSERT_FALSE(client->Send("\r\n\r\n"));
    expect_served(*client, "/stalled");
  }
  EXPECT_EQ(ts.server().HeadBytesHeld(), 0u);
}

// ---------------------------------------------------------------------------
// Handler threads and request contexts.

// Handlers that block get a thread each, without a limit; requests the
// server runs inline are answered at once on the I/O thread meanwhile.
TEST(HttpServerTest, InlineRequestsAreAnsweredWhileEveryHandlerIsHeld) {
  constexpr int kHeld = 300;  // more than the default limit of handler threads
  // Client and server live in one process, so each connection takes two descriptors: 600 for the
  // 300 connections, and 256 more for everything else.
  if (!EnoughDescriptors(2 * kHeld + 256)) GTEST_SKIP() << "descriptor limit too low";
  Event all_entered, release;
  std::atomic<int> entered{0};
  ServerOptions options;
  // Here 0 means no limit; with the default limit some of the 300 handlers would never start and
  // all_entered would never be set.
  options.max_handler_threads = 0;
  options.runs_inline = [](const Request& r) { return r.path == "/health"; };
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/health") {
          w.Write("ok");
          return;
        }
        // The atomic count gives kHeld to exactly one handler, the last to arrive, so the event is
        // set when the rest have already entered.
        if (++entered == kHeld) all_entered.Set();
        // The handler also wakes when its context ends, so a server that is being destroyed is not
        // held up by it. A result of -1 means to go on waiting.
        WaitFirst({&release.signal(), &r.ctx->signal()},
                  [&] { return release.IsSet() || r.ctx->Done() ? 0 : -1; });
        w.Write("released");
      },
      options);
  // Declared after the server and so run before the server's destructor. When an ASSERT leaves the
  // test early, the held handlers are released and the shutdown need not wait for them.
  rt::Defer release_on_exit{[&] { release.Set(); }};

  std::vector<RawHttpClient> held(kHeld);
  for (auto& c : held) {
    ASSERT_FALSE(c.Connect(ts.addr()));
    ASSERT_FALSE(c.Send(MakeRequest("GET", "/held")));
  }
  ASSERT_TRUE(WaitFor(all_entered)) << entered.load() << " of " << kHeld << " handlers running";
  // All 300 handlers are still blocked here, so these answers can only come from a thread that
  // none of them occupies.
  for (int i = 0; i < 3; ++i) {
    RawHttpClient probe = ts.Connect();
    HttpResponse resp;
    ASSERT_FALSE(probe.RoundTrip(MakeRequest("GET", "/health"), &resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
  }
  release.Set();
  for (auto& c : held) {
    HttpResponse resp;
    ASSERT_FALSE(c.ReadResponse(&resp));
    EXPECT_EQ(resp.body, "released");
  }
}

TEST(HttpServerTest, BlockingHandlerDoesNotStallOtherConnections) {
  Event entered, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      entered.Set();
      release.Wait();
    }
    w.Write(r.path);
  });
  RawHttpClient blocked = ts.Connect();
  ASSERT_FALSE(blocked.Send(MakeRequest("GET", "/block")));
  // The other connections are tried only once the handler is known to be blocking.
  ASSERT_TRUE(WaitFor(entered));
  for (int i = 0; i < 3; ++i) {
    RawHttpClient other = ts.Connect();
    HttpResponse resp;
    ASSERT_FALSE(other.RoundTrip(MakeRequest("GET", "/free"), &resp));
    EXPECT_EQ(resp.body, "/free");
  }
  release.Set();
  HttpResponse resp;
  ASSERT_FALSE(blocked.ReadResponse(&resp));
  // The blocked request must still get its own answer after others have been served in the
  // meantime.
  EXPECT_EQ(resp.body, "/block");
}

TEST(HttpServerTest, ClientGoingAwayCancelsTheRequestContext) {
  struct Case {
    std::string name;
    bool half_close;  // shut down only the sending side, then read the answer
  } cases[] = {{"close", false}, {"half close", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event entered, canceled;
    // These locals are declared before the server, so they are destroyed after it and outlive a
    // handler that still uses them.
    ContextPtr seen;
    std::mutex mu;
    TestServer ts([&](ResponseWriter& w, Request& r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen = r.ctx;
      }
      entered.Set();
      // The error is compared as well, so a context that ended for another reason, such as a
      // deadline, does not count.
      if (WaitDone(r.ctx) && r.ctx->Err().same(Canceled())) canceled.Set();
      w.Write("late");
    });
    RawHttpClient client = ts.Connect();
    ASSERT_FALSE(client.Send(MakeRequest("GET", "/wait")));
    ASSERT_TRUE(WaitFor(entered));
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked before the client leaves: a context that had ended already would make the wait
      // below meaningless.
      EXPECT_FALSE(seen->Done());
    }
    if (c.half_close) {
      // The server sees the end of input here as it does after a full close, but this client can
      // still read. The context ends in both cases, and only the half-closed client can receive
      // the answer.
      client.ShutdownWrite();
    } else {
      client.Close();
    }
    EXPECT_TRUE(WaitFor(canceled));
    if (c.half_close) {  // the answer is still sent
      HttpResponse resp;
      ASSERT_FALSE(client.ReadResponse(&resp));
      EXPECT_EQ(resp.body, "late");
    }
  }
}

TEST(HttpServerTest, ContextEndsWhenTheHandlerReturns) {
  ContextPtr kept;
  std::mutex mu;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.ctx->Done());
    std::lock_guard<std::mutex> lock(mu);
    // Keeps the context alive past the handler, so its final state can be looked at afterwards.
    kept = r.ctx;
    w.Write("ok");
  });
  RawHttpClient c = ts.Connect();
  HttpResponse resp;
  ASSERT_FALSE(c.RoundTrip(MakeRequest("GET", "/"), &resp));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_NE(kept, nullptr);
  // Checked right after the answer without waiting, so the context has to be ended before the
  // client can see the answer.
  EXPECT_TRUE(kept->Err().same(Canceled()));
}

// ---------------------------------------------------------------------------
// Shutdown.

TEST(HttpServerShutdownTest, IdleConnectionsCloseAtOnce) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::vector<RawHttpClient> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(ts.Connect());
    HttpResponse resp;
    // A complete round trip shows that the server has accepted the connection and that no request
    // is left running on it.
    ASSERT_FALSE(idle.back().RoundTrip(MakeRequest("GET", "/"), &resp));
  }
  RawHttpClient never_sent = ts.Connect();

  // A waiting keep-alive connection must not hold the shutdown up: its
  // client never closes it, so a server that waited for it would wait out
  // any deadline.
  Error err = ts.server().Shutdown(Clock::now() + testsupport::kHangGuard);
  EXPECT_FALSE(err) << err.message();
  // Shutdown() makes Serve() return, and with ErrServerClosed, not with an error from accepting on
  // a closed listener.
  EXPECT_TRUE(ts.ServeResult().same(ErrServerClosed()));
  for (auto& c : idle) ExpectClosed(c);
  std::string rest;
  // Closed, or reset had it not been accepted: either ends the read.
  never_sent.ReadUntilClose(&rest).IgnoreError();
  EXPECT_EQ(rest, "");
  RawHttpClient late;
  EXPECT_TRUE(late.Connect(ts.addr()));  // no longer listening
}

TEST(HttpServerShutdownTest, InFlightRequestFinishesWithConnectionClose) {
  Event entered, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.Set();
      release.Wait();
    }
    w.Write(r.path);
  });
  RawHttpClient idle = ts.Connect();
  HttpResponse resp;
  // One served request makes this connection idle, in contrast to the busy one opened next.
  ASSERT_FALSE(idle.RoundTrip(MakeRequest("GET", "/fast"), &resp));
  RawHttpClient busy = ts.Connect();
  ASSERT_FALSE(busy.Send(MakeRequest("GET", "/slow")));
  ASSERT_TRUE(WaitFor(entered));

  Event shutdown_done;
  Error shutdown_err;
  // Shutdown() blocks until the slow request is finished, so it needs a thread of its own while
  // the test goes on to check and release that request.
  std::thread shutdown([&] {
    shutdown_err = ts.server().Shutdown(Clock::now() + testsupport::kHangGuard);
    shutdown_done.Set();
  });
  // The idle connection closes and Serve() returns while the request runs.
  ExpectClosed(idle);
  EXPECT_TRUE(ts.ServeResult().same(ErrServerClosed()));
  // The handler has not been released yet, so a shutdown that is done by now did not wait for it.
  EXPECT_FALSE(shutdown_done.IsSet());

  release.Set();
  ASSERT_FALSE(busy.ReadResponse(&resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "/slow");
  // The client did not ask for this. The answer is written after the shutdown began, so the server
  // announces that it will close.
  EXPECT_EQ(resp.Get("Connection"), "close");
  ExpectClosed(busy);
  busy.Close();
  // The join comes before the read of shutdown_err, which the other thread writes.
  shutdown.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.message();
}

TEST(HttpServerShutdownTest, DeadlineExceededThenDestroyStopsHandlers) {
  Event entered;
  std::atomic<bool> handler_saw_cancel{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    entered.Set();
    // Nothing but the end of its context frees this handler early, so the test shows which call
    // ends that context.
    handler_saw_cancel = WaitDone(r.ctx);
    w.Write("late");
  });
  RawHttpClient busy = ts.Connect();
  ASSERT_FALSE(busy.Send(MakeRequest("GET", "/stuck")));
  ASSERT_TRUE(WaitFor(entered));

  // Shutdown() does not cancel the running request, so the 50 ms pass and the deadline error comes
  // back, while Serve() has already returned.
  Error err = ts.server().Shutdown(Clock::now() + milliseconds(50));
  EXPECT_TRUE(err.same(DeadlineExceeded())) << err.message();
  EXPECT_TRUE(ts.ServeResult().same(ErrServerClosed()));
  // Destroying the server cancels the handler's context and waits for it.
  ts.Destroy();
  // Read right after Destroy(), which is valid only because Destroy() waits for the handler to
  // finish.
  EXPECT_TRUE(handler_saw_cancel);
  std::string rest;
  // The connection is gone, with or without a reset.
  busy.ReadUntilClose(&rest).IgnoreError();
}

// After a shutdown that ran out of time, the requests that have a handler
// are still answered; WaitForRequests() waits for them, not for connections
// still reading a request, which are served if they complete meanwhile.
TEST(HttpServerShutdownTest, RequestsUnderWayAreAnsweredAfterAFailedShutdown) {
  Event entered, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.Set();
      // Waits for the release or for the end of the context, so the handler cannot hold up the
      // server's destruction if the test stops early.
      WaitFirst({&release.signal(), &r.ctx->signal()},
                [&] { return release.IsSet() || r.ctx->Done() ? 0 : -1; });
    }
    w.Write(r.path);
  });
  // Runs before the server's destructor, so an ASSERT that fails halfway does not leave the
  // handler blocked.
  rt::Defer release_on_exit{[&] { release.Set(); }};
  RawHttpClient busy = ts.Connect();
  ASSERT_FALSE(busy.Send(MakeRequest("GET", "/slow")));
  ASSERT_TRUE(WaitFor(entered));
  RawHttpClient reading = ts.Connect();
  // The blank line that ends the head is missing; it is sent at the end of the test.
  ASSERT_FALSE(reading.Send("GET /late HTTP/1.1\r\nHost: t\r\n"));
  // The server has read it (an incomplete head holds budget), so the
  // connection is under way, not idle.
  ASSERT_TRUE(HeadBytesReach(ts.server(), [](size_t bytes) { return bytes > 0; }));

  // Neither connection can end: the handler is held, the head unfinished.
  Error err = ts.server().Shutdown(Clock::now() + milliseconds(50));
  EXPECT_TRUE(err.same(DeadlineExceeded())) << err.message();
  // The deadline has passed already and the slow request is still held, so this must report the
  // deadline and not wait.
  err = ts.server().WaitForRequests(Clock::now());
  EXPECT_TRUE(err.same(DeadlineExceeded())) << err.message();

  // Starts out as an error, so the check after the join passes only if the thread stored a
  // success.
  Error waited = DeadlineExceeded();
  std::thread waiter([&] { waited = ts.server().WaitForRequests(Clock::now() + testsupport::kHangGuard); });
  // The release may come before or after the waiter begins to wait; it has to succeed in both
  // orders.
  release.Set();
  HttpResponse resp;
  ASSERT_FALSE(busy.ReadResponse(&resp));
  EXPECT_EQ(resp.body, "/slow");
  EXPECT_EQ(resp.Get("Connection"), "close");
  waiter.join();
  EXPECT_FALSE(waited) << waited.message();  // though `reading` is still mid-request

  // The head is completed long after the failed shutdown and is still served, with the connection
  // closed afterwards.
  ASSERT_FALSE(reading.Send("\r\n"));
  ASSERT_FALSE(reading.ReadResponse(&resp));
  EXPECT_EQ(resp.body, "/late");
  EXPECT_EQ(resp.Get("Connection"), "close");
  ExpectClosed(reading);
  // Nothing is under way any more, so the same call succeeds again.
  EXPECT_FALSE(ts.server().WaitForRequests(Clock::now() + testsupport::kHangGuard));
}

TEST(HttpServerShutdownTest, ShutdownBeforeServe) {
  Server server([](ResponseWriter&, Request&) {});
  // With no connections and no Serve() running there is nothing to wait for, so this succeeds, and
  // the server remembers that it was shut down.
  EXPECT_FALSE(server.Shutdown(Clock::now() + seconds(1)));
  ListenResult lr = Listen("127.0.0.1:0");
  ASSERT_FALSE(lr.err);
  // Runs on the test's thread, so it has to return at once; it gives the error a shutdown during
  // serving would give.
  EXPECT_TRUE(server.Serve(*lr.listener).same(ErrServerClosed()));
  RawHttpClient c;
  EXPECT_TRUE(c.Connect(lr.listener->Addr()));  // Serve() closed the listener
}

// ---------------------------------------------------------------------------
// Many connections.

TEST(HttpServerTest, ThousandsOfIdleConnectionsCostNoThreads) {
  constexpr int kIdle = 2000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Both ends of each connection are in this process: 4000 descriptors for 2000 connections, and
  // 256 to spare.
  const rlim_t need = 2 * kIdle + 256;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(need, lim.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  // A hard limit that is too low belongs to the machine and not to the server, so the test is
  // skipped and does not fail.
  if (lim.rlim_cur < need) GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is too low";

  std::mutex mu;
  std::set<std::thread::id> handler_threads;
  ServerOptions options;
  options.io_threads = 2;
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          // A set keeps each thread once, so its size is the number of different threads that ran
          // the handler.
          handler_threads.insert(std::this_thread::get_id());
        }
        w.Write("ok");
      },
      options);
  std::vector<RawHttpClient> idle(kIdle);
  for (auto& c : idle) {
    ASSERT_FALSE(c.Connect(ts.addr()));
    HttpResponse resp;
    // Each round trip ends before the next connection is made, so at most one request is under way
    // while the idle connections pile up.
    ASSERT_FALSE(c.RoundTrip(MakeRequest("GET", "/"), &resp));
    ASSERT_EQ(resp.status, 200);
  }
  RawHttpClient fresh = ts.Connect();
  HttpResponse resp;
  ASSERT_FALSE(fresh.RoundTrip(MakeRequest("GET", "/fresh"), &resp));
  EXPECT_EQ(resp.body, "ok");
  // The oldest and the newest idle connection must both still answer.
  ExpectOpen(idle.front());
  ExpectOpen(idle.back());
  std::lock_guard<std::mutex> lock(mu);
  // Requests one after another need few handler threads, however many
  // connections stay open.
  EXPECT_LT(handler_threads.size(), 20u);
}

}  // namespace
}  // namespace rt::http
