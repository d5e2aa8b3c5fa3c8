// A child process of the built binary for end-to-end tests: started with
// its standard output and standard error on pipes, signalled, and waited
// for. Every wait ends at its deadline (by default the hang guard of
// support/waits.h) with an error instead of hanging the test; a child still
// running when the ServeProcess is destroyed is killed (SIGKILL) and reaped.
//
//   testsupport::ServeProcess p;
//   ASSERT_FALSE(p.Start(WORDTALLY_BINARY, {"serve"}));
//   std::string line;
//   ASSERT_FALSE(p.ReadStdoutLine(&line));   // "http=... admin=...\n"
//   p.Signal(SIGTERM);
//   testsupport::ProcessExit exit;
//   ASSERT_FALSE(p.Wait(&exit));
//   EXPECT_EQ(exit.status, 0);
//
// The child starts with an empty signal mask and the default disposition of
// SIGINT, SIGTERM and SIGPIPE, whatever the test process has set, and with
// standard input at /dev/null. Not thread-safe: one thread uses one object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/error.h"
#include "support/waits.h"

namespace testsupport {

struct ProcessExit {
  bool exited = false;  // ended by exit(); false when killed by a signal
  int status = -1;      // the exit status when exited
  int signal = 0;       // the terminating signal otherwise
  std::string out;      // every byte written to standard output
  std::string err;      // every byte written to standard error
};

class ServeProcess {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = kHangGuard;

  ServeProcess() = default;
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Starts binary with args (without the program name).
  rt::Error Start(const std::string& binary, const std::vector<std::string>& args);

  // Reads standard output up to and including its first line feed (or to
  // its end) and gives that line, line feed included. Bytes after it stay
  // for Wait(). An error at the deadline.
  rt::Error ReadStdoutLine(std::string* line, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends sig to the child.
  rt::Error Signal(int sig);

  // Waits until the child has ended and both pipes are at their end, and
  // gives how it ended and everything it wrote (including what
  // ReadStdoutLine() already gave). An error at the deadline; the child is
  // then left running (the destructor kills it).
  rt::Error Wait(ProcessExit* exit, std::chrono::milliseconds timeout = kDefaultTimeout);

  pid_t pid() const { return pid_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Reads whatever is ready on the open pipes and reaps the child once its
  // pidfd is readable; waits at most until deadline for something to happen.
  rt::Error Pump(Clock::time_point deadline);
  void CloseFds();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string out_;
  std::string err_;
  size_t out_consumed_ = 0;  // bytes of out_ given by ReadStdoutLine
};

// Starts binary with args and waits for it to end: for commands that end by
// themselves (option errors, help).
rt::Error RunProcess(const std::string& binary, const std::vector<std::string>& args, ProcessExit* exit,
                     std::chrono::milliseconds timeout = ServeProcess::kDefaultTimeout);

}  // namespace testsupport
