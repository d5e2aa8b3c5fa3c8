// A TCP listener on 127.0.0.1 that accepts every connection and never
// writes a byte: a database server that hangs before it answers the
// startup message. Connections stay open until the listener is destroyed.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/loopback.h"

namespace testsupport {

class SilentListener {
 public:
  SilentListener() {
    fd_ = ListenOnLoopback(16, &port_);
    if (fd_ < 0) return;
    // Ends when shutdown() in the destructor fails the blocked accept.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (int c : accepted_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when the listener could not be made.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<int> accepted_;  // written by the acceptor alone; read after it is joined
};

}  // namespace testsupport
