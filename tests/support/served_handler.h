// A handler served over real sockets on 127.0.0.1, with a system-chosen
// port and the serve runner's body limit; shut down (bounded by the hang
// guard) when destroyed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "input.h"
#include "runtime/http/server.h"
#include "support/waits.h"

namespace testsupport {

class ServedHandler {
 public:
  explicit ServedHandler(rt::http::Handler handler) {
    rt::http::ServerOptions options;
    options.body_limit = static_cast<size_t>(wordtally::maxInputBytes);
    server_ = std::make_unique<rt::http::Server>(std::move(handler), options);
    rt::http::ListenResult lr = rt::http::Listen("127.0.0.1:0");
    EXPECT_FALSE(lr.err) << lr.err.message();
    listener_ = std::move(lr.listener);
    addr_ = listener_->Addr();
    thread_ = std::thread([this] { server_->Serve(*listener_).IgnoreError(); });
  }
  ~ServedHandler() {
    EXPECT_FALSE(server_->Shutdown(rt::Clock::now() + kHangGuard));
    thread_.join();
  }
  ServedHandler(const ServedHandler&) = delete;
  ServedHandler& operator=(const ServedHandler&) = delete;

  const std::string& addr() const { return addr_; }

 private:
  std::unique_ptr<rt::http::Server> server_;
  std::unique_ptr<rt::http::Listener> listener_;
  std::string addr_;
  std::thread thread_;
};

}  // namespace testsupport
