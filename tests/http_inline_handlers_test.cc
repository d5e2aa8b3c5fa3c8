// The HTTP server with ServerOptions::runs_inline: handlers run on the
// I/O thread, with the same answers, ordering, bodies and request contexts
// as on handler threads.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/format.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "support/raw_http_client.h"
#include "support/waits.h"

namespace rt::http {
namespace {

using testsupport::HttpResponse;
using testsupport::MakeRequest;
using testsupport::RawHttpClient;

// An inline-handler server on 127.0.0.1 with one I/O thread, served on a
// thread of its own; shut down on the way out.
class InlineServer {
 public:
  explicit InlineServer(Handler handler) {
    ServerOptions options;
    options.body_limit = 16;
    options.io_threads = 1;
    options.runs_inline = [](const Request&) { return true; };
    server_ = std::make_unique<Server>(std::move(handler), options);
    ListenResult lr = Listen("127.0.0.1:0");
    EXPECT_FALSE(lr.err) << lr.err.message();
    listener_ = std::move(lr.listener);
    serve_ = std::thread([this] { server_->Serve(*listener_).IgnoreError(); });
  }
  ~InlineServer() {
    EXPECT_FALSE(server_->Shutdown(Clock::now() + testsupport::kHangGuard));
    serve_.join();
  }
  RawHttpClient Connect() {
    RawHttpClient c;
    Error err = c.Connect(listener_->Addr());
    EXPECT_FALSE(err) << err.message();
    return c;
  }

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::thread serve_;
};

TEST(HttpInlineHandlersTest, AnswersInOrderOnTheIoThreadWithBodiesErrorsAndContexts) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<ContextPtr> contexts;
  InlineServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      contexts.push_back(r.ctx);
    }
    EXPECT_FALSE(r.ctx->Done());
    if (r.path == "/throw") throw std::runtime_error("boom");
    std::string body;
    Error err;
    char buf[8];
    for (;;) {
      IoResult res = r.body->Read(buf, sizeof buf);
      body.append(buf, res.n);
      if (res.err || res.n == 0) {
        err = res.err;
        break;
      }
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(Sprintf("%s|%s|%v", r.path, body, Is(err, ErrBodyTooLarge())));
  });

  // Pipelined requests on one connection, a handler that throws among them.
  RawHttpClient c = ts.Connect();
  ASSERT_FALSE(c.Send(MakeRequest("GET", "/a") + MakeRequest("POST", "/b", {}, "xyz") +
                      MakeRequest("GET", "/throw") + MakeRequest("GET", "/c")));
  struct Want {
    int status;
    std::string body;
  } wants[] = {
      {200, "/a||false"}, {200, "/b|xyz|false"}, {500, "Internal Server Error\n"}, {200, "/c||false"}};
  for (const Want& want : wants) {
    HttpResponse resp;
    ASSERT_FALSE(c.ReadResponse(&resp));
    EXPECT_EQ(resp.status, want.status);
    EXPECT_EQ(resp.body, want.body);
  }

  // A second connection is served by the same (only) I/O thread.
  RawHttpClient d = ts.Connect();
  HttpResponse resp;
  ASSERT_FALSE(d.RoundTrip(MakeRequest("GET", "/d"), &resp));
  EXPECT_EQ(resp.body, "/d||false");
  EXPECT_EQ(resp.Get("Content-Type"), "application/json");

  // A body over the limit: the handler sees the limit, the connection closes.
  ASSERT_FALSE(d.RoundTrip(MakeRequest("POST", "/big", {}, std::string(40, 'x')), &resp));
  EXPECT_EQ(resp.body, "/big|" + std::string(16, 'x') + "|true");
  EXPECT_EQ(resp.Get("Connection"), "close");
  std::string rest;
  EXPECT_FALSE(d.ReadUntilClose(&rest));
  EXPECT_EQ(rest, "");

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  ASSERT_EQ(contexts.size(), 6u);
  for (const ContextPtr& ctx : contexts) EXPECT_TRUE(ctx->Err().same(Canceled()));  // ended with the handler
}

}  // namespace
}  // namespace rt::http
