// Runs a program as a child process for end-to-end tests: given arguments and
// standard-input bytes (or a descriptor of the test's own, or a closed
// stream), it captures standard output, standard error and the exit status.
//
// Both output pipes and the input pipe are served together from one poll
// loop, so a child that writes much before reading, or reads while its output
// piles up, never deadlocks the test. Every run ends within its timeout: a
// child still running then is killed (SIGKILL, by its pid) and the result says
// so, so a hanging program fails its test instead of hanging the suite.
//
// The child starts with the default disposition of every signal and an empty
// signal mask, whatever the test process has set, and with the test process's
// environment.
//
//   testsupport::ProcessOptions opts;
//   opts.stdin_bytes = "{\"text\":\"hi\"}";
//   testsupport::ProcessResult r = testsupport::RunCommand(binary, {"--stdin"}, opts);
//   ASSERT_FALSE(r.error) << r.error.message();
//   EXPECT_EQ(r.exit_status, 0);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "runtime/base/error.h"
#include "support/waits.h"

namespace testsupport {

// How one standard stream of the child is set up.
struct StreamSetup {
  enum class Kind {
    kPipe,    // stdin: stdin_bytes, then end of stream; stdout: captured
    kClosed,  // the descriptor is closed in the child
    kFd,      // the test's descriptor fd, shared (with its file offset)
  };
  Kind kind = Kind::kPipe;
  int fd = -1;  // for kFd; stays owned by the test

  static StreamSetup Pipe() { return {Kind::kPipe, -1}; }
  static StreamSetup Closed() { return {Kind::kClosed, -1}; }
  static StreamSetup Fd(int fd) { return {Kind::kFd, fd}; }
};

struct ProcessOptions {
  std::string stdin_bytes;  // written to the child's stdin when stdin is a pipe
  StreamSetup stdin_setup = StreamSetup::Pipe();
  StreamSetup stdout_setup = StreamSetup::Pipe();  // stderr is always captured
  std::chrono::milliseconds timeout = kHangGuard;
};

struct ProcessResult {
  rt::Error error;         // the run could not be started or watched; nothing below is meaningful
  bool timed_out = false;  // killed at the timeout
  int exit_status = -1;    // the exit code when the child exited, else -1
  int term_signal = 0;     // the signal that ended the child, else 0
  std::string out;         // captured stdout (empty unless stdout is a pipe)
  std::string err;         // captured stderr
};

// Starts path with args (argv[0] is path) and waits for it to end and for
// both output pipes to reach their end, or for the timeout. Stdin bytes the
// child does not read are dropped once it closes its end or exits. While it
// runs, SIGPIPE is blocked in the calling thread (and the mask restored
// afterwards), so a child that stops reading never ends the test process.
ProcessResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace testsupport
