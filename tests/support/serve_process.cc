/*
 * Runs a child process with its output on two pipes and collects what it writes until it ends.
 * Start spawns the child and keeps the read ends plus a pidfd; ReadStdoutLine and Wait then loop
 * over Pump, which does one poll round over whichever of the three are still in use. Pump appends
 * to the shared buffers and records the exit status, so bytes that arrive during one call are
 * there for the next. A descriptor of -1 means closed, and the destructor kills and reaps a child
 * that Pump has not reaped.
 */
#include "support/serve_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/base/format.h"
#include "runtime/base/io.h"

extern char** environ;

namespace testsupport {

namespace {

// Clamped at 0 because poll takes a negative timeout as no limit, so a passed deadline would
// otherwise block forever.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

ServeProcess::~ServeProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFds();
}

void ServeProcess::CloseFds() {
  CloseFd(&pidfd_);
  CloseFd(&out_fd_);
  CloseFd(&err_fd_);
}

rt::Error ServeProcess::Start(const std::string& binary, const std::vector<std::string>& args) {
  if (pid_ > 0) return rt::Error::New("process already started");
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return rt::ErrnoError("pipe2", "", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return rt::ErrnoError("pipe2", "", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose close-on-exec, so the child keeps 1 and 2 while the original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
  // The parent's write ends are closed below on success and failure alike: while one stayed open,
  // the pipe would never reach its end and Wait would run into its deadline.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns the error number instead of setting errno.
    return rt::ErrnoError("posix_spawn", binary, rc);
  }
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  // A pidfd becomes readable when the process ends, so one poll can wait for output and exit
  // together.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) return rt::ErrnoError("pidfd_open", "", errno);
  return rt::Error();
}

rt::Error ServeProcess::Pump(Clock::time_point deadline) {
  pollfd fds[3];
  int* owners[3];
  nfds_t n = 0;
  if (out_fd_ >= 0) {
    fds[n] = {out_fd_, POLLIN, 0};
    owners[n++] = &out_fd_;
  }
  if (err_fd_ >= 0) {
    fds[n] = {err_fd_, POLLIN, 0};
    owners[n++] = &err_fd_;
  }
  if (!reaped_ && pidfd_ >= 0) {
    fds[n] = {pidfd_, POLLIN, 0};
    owners[n++] = &pidfd_;
  }
  if (n == 0) return rt::Error();
  int rc = ::poll(fds, n, MillisLeft(deadline));
  // An interrupted poll counts as an empty round; the callers loop and pass the same deadline
  // again, so the total wait does not grow.
  if (rc < 0) return errno == EINTR ? rt::Error() : rt::ErrnoError("poll", "", errno);
  if (rc == 0) return rt::Error::New("timed out waiting for the child process");
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (owners[i] == &pidfd_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        // Also takes the pidfd out of later rounds; it stays readable after the exit and would
        // make every poll return at once.
        reaped_ = true;
        wait_status_ = status;
      } else if (got < 0 && errno != EINTR) {
        return rt::ErrnoError("waitpid", "", errno);
      }
      continue;
    }
    char buf[65536];
    // One read per round, because the pipes are blocking and poll vouches only for the first; the
    // rest waits for the next round.
    ssize_t got = ::read(*owners[i], buf, sizeof buf);
    if (got > 0) {
      (owners[i] == &out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(owners[i]);
    }
  }
  return rt::Error();
}

rt::Error ServeProcess::ReadStdoutLine(std::string* line, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // With "a\nb" buffered, the first call finds the feed at 1, gives "a\n" and moves
    // out_consumed_ to 2. Once the pipe has ended, the next gives "b", and the one after that
    // finds nothing and fails.
    size_t nl = out_.find('\n', out_consumed_);
    if (nl != std::string::npos || out_fd_ < 0) {
      size_t end = nl == std::string::npos ? out_.size() : nl + 1;
      *line = out_.substr(out_consumed_, end - out_consumed_);
      out_consumed_ = end;
      if (line->empty()) return rt::Errorf("standard output ended; standard error: %s", err_);
      return rt::Error();
    }
    if (rt::Error err = Pump(deadline)) return rt::Errorf("%w; standard error so far: %s", err, err_);
  }
}

rt::Error ServeProcess::Signal(int sig) {
  if (pid_ <= 0 || reaped_) return rt::Error::New("no running child process");
  if (::kill(pid_, sig) != 0) return rt::ErrnoError("kill", "", errno);
  return rt::Error();
}

rt::Error ServeProcess::Wait(ProcessExit* exit, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return rt::Error::New("no child process");
  const Clock::time_point deadline = Clock::now() + timeout;
  // The exit alone is not enough, as output may still sit in the pipes after the child is gone.
  while (!reaped_ || out_fd_ >= 0 || err_fd_ >= 0) {
    if (rt::Error err = Pump(deadline)) return rt::Errorf("%w; standard error so far: %s", err, err_);
  }
  exit->exited = WIFEXITED(wait_status_);
  exit->status = exit->exited ? WEXITSTATUS(wait_status_) : -1;
  exit->signal = WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
  exit->out = out_;
  exit->err = err_;
  return rt::Error();
}

rt::Error RunProcess(const std::string& binary, const std::vector<std::string>& args, ProcessExit* exit,
                     std::chrono::milliseconds timeout) {
  ServeProcess p;
  if (rt::Error err = p.Start(binary, args)) return err;
  return p.Wait(exit, timeout);
}

}  // namespace testsupport
