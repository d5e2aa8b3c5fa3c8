#include "runtime/diag/profiler.h"

// libbacktrace: the symboliser GCC ships (libgcc-12-dev), linked statically.
// It reads the executable's own DWARF line tables and symbol table, so the
// program's frames get function names (and file:line where the build has
// debug information) without a debugger or a helper process.
#include <backtrace.h>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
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

// Serialises profile collection: one heap dump file, one set of stack slots,
// one symboliser state.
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

// The one collection in progress. The collector names the thread in
// `target`; that thread's handler claims the slot by turning `target` into
// its negation, records the interrupted instruction and its return
// addresses, publishes `depth` and reports on the pipe. A collector that
// stops waiting takes the target back; when the handler has claimed it
// already, the collector waits for its report, so a late handler never
// writes into the slot of the next thread's collection.
struct Slot {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  uintptr_t interrupted = 0;  // where the signal stopped the thread; 0 when unknown
  std::atomic<int> depth{0};
  int done_pipe[2] = {-1, -1};
};
Slot g_slot;

// The instruction a signal interrupted, from the handler's context.
uintptr_t InterruptedPc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Runs on the target thread: only async-signal-safe work (the unwinder was
// loaded at init), no allocation, no symbols.
void OnStackSignal(int, siginfo_t*, void* context) {
  int saved = errno;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t want = self;
  if (g_slot.target.compare_exchange_strong(want, -self, std::memory_order_acq_rel)) {
    g_slot.interrupted = context ? InterruptedPc(context) : 0;
    int n = backtrace(g_slot.frames, kMaxFrames);
    g_slot.depth.store(n, std::memory_order_release);
    char b = 1;
    ssize_t ignored = write(g_slot.done_pipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved;
}

std::once_flag g_init_once;

// Waits until the pipe is readable, at most timeout_ms (-1: without limit).
bool WaitReadable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// ---------------------------------------------------------------------------
// Symbols, looked up in the collecting thread once every stack is in.

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out =
      name[0] == '_' && name[1] == 'Z' ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
  if (out == nullptr) return name;
  std::string result(out);
  free(out);
  return result;
}

std::string Hex(uintptr_t v) {
  char buf[2 * sizeof v + 1];
  snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(v));
  return buf;
}

// The shared library or executable holding pc, by its file's base name.
std::string ModuleOf(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string_view path = info.dli_fname;
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Errors of the symboliser (no debug information, no symbol table) only mean
// that a frame is shown with less; they are not reported.
void IgnoreSymbolError(void*, const char*, int) {}

// The symboliser of this executable and its libraries. Created on first use
// (never in the count mode), used under ProfileMutex only, and kept for the
// life of the process: libbacktrace caches what it has read and has no way to
// free a state.
backtrace_state* Symboliser() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, IgnoreSymbolError, nullptr);
  return state;
}

// One source location of a pc: several when the code at pc was inlined, the
// innermost first.
struct Location {
  std::string function;
  std::string file;
  int line = 0;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (function == nullptr && file == nullptr) return 0;
  static_cast<std::vector<Location>*>(data)->push_back({Demangle(function), file ? file : "", line});
  return 0;
}

struct SymbolInfo {
  std::string name;
  uintptr_t start = 0;
};

void OnSymInfo(void* data, uintptr_t, const char* symname, uintptr_t symval, uintptr_t) {
  if (symname == nullptr) return;
  auto* out = static_cast<SymbolInfo*>(data);
  out->name = Demangle(symname);
  out->start = symval;
}

// Appends the lines of one frame: "#N 0xADDR function file:line", one line
// per inlined call at that address, or "function+0xOFF (module)" when the
// build has no line information for it. lookup is the address to look up:
// the return address minus one (the call instruction), or pc itself where
// the frame was interrupted by a signal.
void AppendFrame(std::string& out, int* number, uintptr_t pc, uintptr_t lookup) {
  backtrace_state* state = Symboliser();
  std::vector<Location> locations;
  if (state != nullptr) backtrace_pcinfo(state, lookup, OnPcInfo, IgnoreSymbolError, &locations);
  locations.erase(std::remove_if(locations.begin(), locations.end(),
                                 [](const Location& l) { return l.function.empty(); }),
                  locations.end());
  SymbolInfo sym;
  if (state != nullptr) backtrace_syminfo(state, lookup, OnSymInfo, IgnoreSymbolError, &sym);
  if (!locations.empty()) {
    // The debug information names a function by its own name ("operator()",
    // "_M_run"); the symbol of the function that holds pc names it in full,
    // with its namespaces, class and enclosing function.
    std::string& outermost = locations.back().function;
    if (outermost.find("::") == std::string::npos && sym.name.find("::") != std::string::npos) {
      outermost = sym.name;
    }
    for (size_t i = 0; i < locations.size(); ++i) {
      const Location& l = locations[i];
      out += Sprintf("  #%d 0x%s %s", (*number)++, Hex(pc), l.function);
      if (!l.file.empty()) out += Sprintf(" %s:%d", l.file, l.line);
      if (i + 1 < locations.size()) out += " (inlined)";
      out += '\n';
    }
    return;
  }
  if (sym.name.empty()) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_sname != nullptr) {
      sym.name = Demangle(info.dli_sname);
      sym.start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
  }
  const std::string module = ModuleOf(lookup);
  out += Sprintf("  #%d 0x%s ", (*number)++, Hex(pc));
  if (sym.name.empty()) {
    out += "??";
  } else {
    out += sym.name;
    if (sym.start != 0 && pc >= sym.start) out += "+0x" + Hex(pc - sym.start);
  }
  if (!module.empty()) out += " (" + module + ")";
  out += '\n';
}

// The frames of one stack; the first is the instruction the thread was
// stopped at when first_exact, otherwise every frame is a return address.
void AppendFrames(std::string& out, const std::vector<uintptr_t>& frames, bool first_exact) {
  int number = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uintptr_t pc = frames[i];
    const bool exact = (i == 0 && first_exact) || pc == 0;
    AppendFrame(out, &number, pc, exact ? pc : pc - 1);
  }
}

}  // namespace

void InitThreadStacks() {
  std::call_once(g_init_once, [] {
    void* warm[2];
    backtrace(warm, 2);  // the first call loads the unwinder and may allocate
    if (pipe2(g_slot.done_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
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

  // Every thread's raw addresses first, so that the stacks show one moment
  // as closely as they can; the symbols afterwards.
  struct Stack {
    pid_t tid = 0;
    std::string name;
    bool answered = false;
    bool first_exact = false;  // frames[0] is an interrupted instruction, not a return address
    std::vector<uintptr_t> frames;
  };
  std::vector<Stack> stacks;
  for (pid_t tid : tids) {
    Stack s;
    s.tid = tid;
    s.name = ThreadName(tid);
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = backtrace(frames, kMaxFrames);
      for (int i = 0; i < n; ++i) s.frames.push_back(reinterpret_cast<uintptr_t>(frames[i]));
      s.answered = true;
      stacks.push_back(std::move(s));
      continue;
    }
    char drain[16];
    while (read(g_slot.done_pipe[0], drain, sizeof drain) > 0) {
    }
    g_slot.depth.store(0, std::memory_order_relaxed);
    g_slot.target.store(tid, std::memory_order_release);
    bool reported = false;
    if (syscall(SYS_tgkill, getpid(), tid, kStackSignal) == 0) {
      reported = WaitReadable(g_slot.done_pipe[0], static_cast<int>(timeout.count()));
    }
    const pid_t claimed = g_slot.target.exchange(0, std::memory_order_acq_rel);
    if (claimed == -tid) {
      // The handler runs or has run: it reports without waiting for anything.
      if (!reported) WaitReadable(g_slot.done_pipe[0], -1);
      const int n = g_slot.depth.load(std::memory_order_acquire);
      // The stack starts where the signal stopped the thread: the handler's
      // own frames and the signal trampoline above it are left out.
      int first = 0;
      for (int i = 0; i < n; ++i) {
        if (g_slot.interrupted != 0 && reinterpret_cast<uintptr_t>(g_slot.frames[i]) == g_slot.interrupted) {
          first = i;
          s.first_exact = true;
          break;
        }
      }
      for (int i = first; i < n; ++i) s.frames.push_back(reinterpret_cast<uintptr_t>(g_slot.frames[i]));
      s.answered = true;
    }
    stacks.push_back(std::move(s));
  }

  std::string out = Sprintf("threads: %d\n\n", stacks.size());
  for (const Stack& s : stacks) {
    out += Sprintf("thread %d [%s]:\n", s.tid, s.name);
    if (s.answered) {
      AppendFrames(out, s.frames, s.first_exact);
    } else {
      out += "  (no answer: the thread exited or is blocking signals)\n";
    }
    out += '\n';
  }
  return out;
}

}  // namespace rt::diag
