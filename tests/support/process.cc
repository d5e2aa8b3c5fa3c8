#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "runtime/base/format.h"
#include "runtime/base/io.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// An owned file descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec copy of fd numbered 3 or above, so that installing the
// child's descriptors 0, 1 and 2 never overwrites a source still to be
// installed (the test process may itself run without some of 0, 1, 2).
rt::Error DupAboveStdio(int fd, OwnedFd* out) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return rt::ErrnoError("fcntl", "", errno);
  *out = OwnedFd(copy);
  return rt::Error();
}

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// A close-on-exec pipe whose ends are numbered 3 or above; parent_end (the
// end the test keeps) is non-blocking.
rt::Error MakePipe(Pipe* p, bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return rt::ErrnoError("pipe2", "", errno);
  OwnedFd r(fds[0]), w(fds[1]);
  if (rt::Error err = DupAboveStdio(r.get(), &p->read)) return err;
  if (rt::Error err = DupAboveStdio(w.get(), &p->write)) return err;
  const int parent_end = parent_reads ? p->read.get() : p->write.get();
  int flags = ::fcntl(parent_end, F_GETFL);
  if (flags < 0 || ::fcntl(parent_end, F_SETFL, flags | O_NONBLOCK) != 0)
    return rt::ErrnoError("fcntl", "", errno);
  return rt::Error();
}

// Blocks SIGPIPE in the calling thread while alive. A SIGPIPE that a write
// to a pipe without reader raised meanwhile is consumed before the previous
// mask comes back, unless one was already pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// posix_spawn's attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

rt::Error SpawnError(const char* what, int rc) {
  return rt::ErrnoError(what, "", rc);
}

ProcessResult Failed(rt::Error err) {
  ProcessResult r;
  r.error = std::move(err);
  return r;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void Decode(int wstatus, ProcessResult* r) {
  if (WIFEXITED(wstatus)) r->exit_status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r->term_signal = WTERMSIG(wstatus);
}

// Kills and reaps a child that must not outlive the run.
void KillAndReap(pid_t pid, ProcessResult* r) {
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  Decode(wstatus, r);
}

// Reads what fd has now into *sink; closes fd at its end or on an error.
void Drain(OwnedFd* fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd->Reset();  // end of stream, or a failure that no later read would cure
    return;
  }
}

}  // namespace

ProcessResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessResult result;
  SpawnSetup spawn;

  // The child's signals: default dispositions and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&spawn.attr, &all))
    return Failed(SpawnError("setsigdefault", rc));
  if (int rc = posix_spawnattr_setsigmask(&spawn.attr, &none)) return Failed(SpawnError("setsigmask", rc));
  if (int rc = posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) {
    return Failed(SpawnError("setflags", rc));
  }

  // Sources of the child's 0, 1 and 2; the child ends are closed in the test
  // once the child has started.
  Pipe in, out, err;
  OwnedFd in_source, out_source;
  auto install = [&](const StreamSetup& setup, int target, Pipe* pipe, bool parent_reads,
                     OwnedFd* source) -> rt::Error {
    switch (setup.kind) {
      case StreamSetup::Kind::kPipe: {
        if (rt::Error e = MakePipe(pipe, parent_reads)) return e;
        const int child_end = parent_reads ? pipe->write.get() : pipe->read.get();
        if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, child_end, target)) {
          return SpawnError("adddup2", rc);
        }
        return rt::Error();
      }
      case StreamSetup::Kind::kClosed:
        if (int rc = posix_spawn_file_actions_addclose(&spawn.actions, target))
          return SpawnError("addclose", rc);
        return rt::Error();
      case StreamSetup::Kind::kFd:
        if (rt::Error e = DupAboveStdio(setup.fd, source)) return e;
        if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, source->get(), target)) {
          return SpawnError("adddup2", rc);
        }
        return rt::Error();
    }
    return rt::Error();
  };
  if (rt::Error e = install(options.stdin_setup, STDIN_FILENO, &in, false, &in_source)) return Failed(e);
  if (rt::Error e = install(options.stdout_setup, STDOUT_FILENO, &out, true, &out_source)) return Failed(e);
  if (rt::Error e = install(StreamSetup::Pipe(), STDERR_FILENO, &err, true, nullptr)) return Failed(e);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SigpipeBlock sigpipe_block;  // before the spawn: the child's mask is set explicitly
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ)) {
    return Failed(rt::Errorf("spawn %q: %w", path, SpawnError("posix_spawn", rc)));
  }
  const Clock::time_point deadline = Clock::now() + options.timeout;

  // The test keeps only its own ends.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  in_source.Reset();
  out_source.Reset();

  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    result.error = rt::ErrnoError("pidfd_open", "", errno);
    KillAndReap(pid, &result);
    return result;
  }

  std::string_view pending = options.stdin_bytes;
  if (in.write.valid() && pending.empty()) in.write.Reset();
  bool exited = false;

  while (!exited || out.read.valid() || err.read.valid()) {
    pollfd fds[4];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1, pid_at = -1;
    if (in.write.valid()) fds[in_at = n++] = {in.write.get(), POLLOUT, 0};
    if (out.read.valid()) fds[out_at = n++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[err_at = n++] = {err.read.get(), POLLIN, 0};
    if (!exited) fds[pid_at = n++] = {pidfd.get(), POLLIN, 0};

    int rc = ::poll(fds, static_cast<nfds_t>(n), MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      result.error = rt::ErrnoError("poll", "", errno);
      if (!exited) KillAndReap(pid, &result);
      return result;
    }
    if (rc == 0) {
      result.timed_out = true;
      if (!exited) KillAndReap(pid, &result);
      break;
    }

    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = ::write(in.write.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) in.write.Reset();  // end of stream for the child
      } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        in.write.Reset();  // the child closed its end (EPIPE): the rest is dropped
      }
    }
    if (out_at >= 0 && fds[out_at].revents != 0) Drain(&out.read, &result.out);
    if (err_at >= 0 && fds[err_at].revents != 0) Drain(&err.read, &result.err);
    if (pid_at >= 0 && fds[pid_at].revents != 0) {
      int wstatus = 0;
      pid_t got;
      while ((got = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
      }
      if (got == pid) Decode(wstatus, &result);
      exited = true;
      in.write.Reset();  // nobody reads it any more
    }
  }
  return result;
}

}  // namespace testsupport
