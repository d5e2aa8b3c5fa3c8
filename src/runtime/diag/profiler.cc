#include "runtime/diag/profiler.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/mutex.h"

namespace rt::diag {

namespace {

using MallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc's mallctl when the process runs on jemalloc, else null. Looked up
// at run time so that builds on another allocator (sanitizers) still link.
MallctlFn Mallctl() {
  static MallctlFn fn = reinterpret_cast<MallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

// Serialises profile collection: one heap dump file, one set of stack slots.
Mutex& ProfileMutex() {
  static Mutex mu;
  return mu;
}

}  // namespace

Error EnableHeapProfiling() {
  MallctlFn mallctl = Mallctl();
  if (!mallctl) return Error::New("heap profiling unavailable: the process does not run on jemalloc");
  bool on = true;
  int r = mallctl("prof.active", nullptr, nullptr, &on, sizeof on);
  if (r != 0) return Errorf("heap profiling unavailable: %s", ErrnoError("prof.active", "", r).message());
  return Error();
}

HeapProfileResult HeapProfile() {
  MallctlFn mallctl = Mallctl();
  if (!mallctl) return {"", Error::New("heap profiling unavailable: the process does not run on jemalloc")};
  MutexLock lock(&ProfileMutex());
  char path[] = "/tmp/wordtally-heap-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {"", ErrnoError("create heap profile", "", errno)};
  close(fd);
  const char* p = path;
  int r = mallctl("prof.dump", nullptr, nullptr, &p, sizeof p);
  if (r != 0) {
    unlink(path);
    return {"", Errorf("heap profiling unavailable: %s", ErrnoError("prof.dump", "", r).message())};
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return {ss.str(), Error()};
}

namespace {

constexpr int kMaxFrames = 64;
const int kStackSignal = SIGRTMIN + 3;

// The one collection in progress; written by the target thread's signal
// handler, read by the collector after the handler reported completion.
struct Slot {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  std::atomic<int> depth{0};
  int done_pipe[2] = {-1, -1};
};
Slot g_slot;

void OnStackSignal(int) {
  int saved = errno;
  if (g_slot.target.load(std::memory_order_acquire) == static_cast<pid_t>(syscall(SYS_gettid))) {
    int n = backtrace(g_slot.frames, kMaxFrames);  // safe: the unwinder was loaded at init
    g_slot.depth.store(n, std::memory_order_release);
    char b = 1;
    ssize_t ignored = write(g_slot.done_pipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved;
}

std::once_flag g_init_once;

std::string Demangle(const char* symbol) {
  // backtrace_symbols form: "binary(mangled+0x12) [0xaddr]"
  std::string s(symbol);
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return s;
  std::string result = s.substr(0, open + 1) + out + s.substr(plus);
  free(out);
  return result;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void AppendFrames(std::string& out, void* const* frames, int n) {
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += Sprintf("  #%d %s\n", i,
                   symbols ? Demangle(symbols[i]) : Sprintf("%d", reinterpret_cast<uintptr_t>(frames[i])));
  }
  free(symbols);
}

}  // namespace

void InitThreadStacks() {
  std::call_once(g_init_once, [] {
    void* warm[2];
    backtrace(warm, 2);  // the first call loads the unwinder and may allocate
    if (pipe2(g_slot.done_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(kStackSignal, &sa, nullptr);
  });
}

std::string ThreadStacks(std::chrono::milliseconds timeout) {
  InitThreadStacks();
  MutexLock lock(&ProfileMutex());
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = Sprintf("threads: %d\n\n", tids.size());
  for (pid_t tid : tids) {
    out += Sprintf("thread %d [%s]:\n", tid, ThreadName(tid));
    if (tid == self) {
      void* frames[kMaxFrames];
      AppendFrames(out, frames, backtrace(frames, kMaxFrames));
      out += '\n';
      continue;
    }
    char drain[16];
    while (read(g_slot.done_pipe[0], drain, sizeof drain) > 0) {
    }
    g_slot.depth.store(0, std::memory_order_relaxed);
    g_slot.target.store(tid, std::memory_order_release);
    bool answered = false;
    if (syscall(SYS_tgkill, getpid(), tid, kStackSignal) == 0) {
      pollfd pfd{g_slot.done_pipe[0], POLLIN, 0};
      int r;
      do {
        r = poll(&pfd, 1, static_cast<int>(timeout.count()));
      } while (r < 0 && errno == EINTR);
      answered = r > 0;
    }
    g_slot.target.store(0, std::memory_order_release);
    if (answered) {
      AppendFrames(out, g_slot.frames, g_slot.depth.load(std::memory_order_acquire));
    } else {
      out += "  (no answer: the thread exited or is blocking signals)\n";
    }
    out += '\n';
  }
  return out;
}

}  // namespace rt::diag
