/*
 * Turns process signals into the cancellation of a context: NotifyContext blocks them, opens a
 * signalfd that receives them, and starts a thread that polls it beside an eventfd. Each signal
 * read there calls cancel and the loop goes on, while a write to the eventfd by stop ends the
 * thread. Both lambdas share the Watcher, which lives as long as either holds it.
 */
#include "runtime/diag/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/base/thread_name.h"

namespace rt::diag {

namespace {

struct Watcher {
  sigset_t set;
  sigset_t previous;
  int sigfd = -1;
  int stopfd = -1;
  std::thread thread;
  std::once_flag stopped;
};

}  // namespace

SignalContext NotifyContext(const ContextPtr& parent, std::initializer_list<int> signals) {
  auto w = std::make_shared<Watcher>();
  sigemptyset(&w->set);
  for (int s : signals) sigaddset(&w->set, s);
  // Must precede the thread's start, which inherits this mask; a signal left unblocked takes its
  // default action instead of waiting for the descriptor.
  pthread_sigmask(SIG_BLOCK, &w->set, &w->previous);
  w->sigfd = signalfd(-1, &w->set, SFD_CLOEXEC | SFD_NONBLOCK);
  w->stopfd = eventfd(0, EFD_CLOEXEC);
  ContextAndCancel c = WithCancel(parent);

  CancelFunc cancel = c.cancel;
  w->thread = std::thread([w, cancel] {
    SetThreadName("signal-watcher");
    pollfd fds[2] = {{w->sigfd, POLLIN, 0}, {w->stopfd, POLLIN, 0}};
    for (;;) {
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the signal descriptor: when both are ready, the pending signal is left for
      // stop to drain.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        if (read(w->sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) cancel();
      }
    }
  });

  auto stop = [w, cancel] {
    std::call_once(w->stopped, [&] {
      uint64_t one = 1;
      ssize_t ignored = write(w->stopfd, &one, sizeof one);
      (void)ignored;
      w->thread.join();
      // A signal that arrived before stop() and that the watcher had not
      // taken yet would end the process once unblocked: take it here.
      signalfd_siginfo info;
      // Ends because SFD_NONBLOCK makes read fail once nothing is pending.
      while (read(w->sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      close(w->sigfd);
      close(w->stopfd);
      cancel();
      pthread_sigmask(SIG_SETMASK, &w->previous, nullptr);
    });
  };
  return {c.ctx, stop};
}

}  // namespace rt::diag
