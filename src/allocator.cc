// The allocator of each face of the program, fixed before the process's
// first allocation.
//
// `serve` runs on jemalloc: a long-lived, multi-threaded server, and the
// allocator whose heap profile the diagnostics listener serves. The count
// mode is mostly process start-up and a handful of short-lived threads;
// jemalloc's own start (its arenas, extent sets and radix tree, some 50 page
// faults and a few milliseconds of CPU) would cost it more than everything it
// counts, so it runs on the C library's allocator, which the dynamic loader
// has set up already.
//
// In the shipped binary (WORDTALLY_ALLOCATOR_PER_FACE) jemalloc is linked in
// with its entry points renamed (malloc becomes wtje_malloc, and so on,
// CMakeLists.txt), and this file defines the standard ones: each passes the
// call to the allocator of the face. The face is chosen from the first
// argument by an ELF .preinit_array entry, which glibc runs with the process
// arguments before every other initializer, shared libraries' included, and
// so before the first allocation. Whatever allocates first fixes the choice
// for the life of the process: should an allocation ever come before that
// entry, it gets jemalloc and the process stays on jemalloc whatever its
// face. So no block is ever freed by an allocator other than the one that
// gave it out.
//
// Built against the shared jemalloc instead, both faces run on jemalloc and
// only its options differ.
//
// jemalloc reads `malloc_conf` once, when it initialises: `serve` has heap
// profiling built in but inactive until the diagnostics listener turns it on;
// MALLOC_CONF in the environment overrides it.
//
// Thread-safety: the choice is made while the process has one thread, and
// read with one atomic load per call afterwards.
#include <atomic>
#include <cstring>

namespace {

constexpr const char kServeAllocatorOptions[] = "prof:true,prof_active:false";
// For a count-mode process on jemalloc: one arena and no per-thread caches
// start with fewer page faults.
constexpr const char kLeanAllocatorOptions[] = "narenas:1,tcache:false";

}  // namespace

extern "C" {
__attribute__((used)) const char* malloc_conf = kLeanAllocatorOptions;
}

#if defined(WORDTALLY_ALLOCATOR_PER_FACE)

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>

#include "runtime/base/elementary.h"

extern "C" {
// jemalloc under its renamed entry points.
void* wtje_malloc(size_t size);
void* wtje_calloc(size_t n, size_t size);
void* wtje_realloc(void* p, size_t size);
void wtje_free(void* p);
void* wtje_aligned_alloc(size_t alignment, size_t size);
int wtje_posix_memalign(void** out, size_t alignment, size_t size);
void* wtje_memalign(size_t alignment, size_t size);
void* wtje_valloc(size_t size);
size_t wtje_malloc_usable_size(void* p);

// The C library's allocator under the names glibc exports for it.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
}

namespace {

enum Face : int { kUnchosen = 0, kJemalloc = 1, kLibc = 2 };

std::atomic<int> face{kUnchosen};

// Fixes the face to `wanted` unless it is fixed already; gives the face.
int Choose(int wanted) {
  int expected = kUnchosen;
  if (face.compare_exchange_strong(expected, wanted)) return wanted;
  return expected;
}

inline int CurrentFace() {
  const int f = face.load(std::memory_order_acquire);
  return f != kUnchosen ? f : Choose(kJemalloc);
}

inline bool OnLibc() {
  return CurrentFace() == kLibc;
}

// A power of two, as glibc's aligned_alloc and posix_memalign require.
bool ValidAlignment(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  return OnLibc() ? __libc_malloc(size) : wtje_malloc(size);
}

void* calloc(size_t n, size_t size) {
  return OnLibc() ? __libc_calloc(n, size) : wtje_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  return OnLibc() ? __libc_realloc(p, size) : wtje_realloc(p, size);
}

void free(void* p) {
  // Freeing null allocates nothing, so it does not fix the face.
  if (p == nullptr) return;
  if (OnLibc()) {
    __libc_free(p);
  } else {
    wtje_free(p);
  }
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (!OnLibc()) return wtje_aligned_alloc(alignment, size);
  if (!ValidAlignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!OnLibc()) return wtje_posix_memalign(out, alignment, size);
  if (!ValidAlignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* memalign(size_t alignment, size_t size) {
  return OnLibc() ? __libc_memalign(alignment, size) : wtje_memalign(alignment, size);
}

void* valloc(size_t size) {
  return OnLibc() ? __libc_valloc(size) : wtje_valloc(size);
}

size_t malloc_usable_size(void* p) {
  if (p == nullptr) return 0;
  if (!OnLibc()) return wtje_malloc_usable_size(p);
  // The C library's own, the next definition after this one; looked up at
  // the first call (two racing first calls merely look it up twice).
  using UsableSizeFn = size_t (*)(void*);
  static std::atomic<UsableSizeFn> libc_usable_size{nullptr};
  UsableSizeFn fn = libc_usable_size.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<UsableSizeFn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    if (fn == nullptr) std::abort();
    libc_usable_size.store(fn, std::memory_order_release);
  }
  return fn(p);
}

// jemalloc's heap profiler draws its sampling intervals with log and
// unbiases its counts with exp and round; its calls reach these (renamed as
// its entry points are), so that the program never loads the C math
// library for them.
double wtje_exp(double x) {
  return rt::Exp(x);
}

double wtje_log(double x) {
  return rt::Log(x);
}

double wtje_round(double x) {
  return rt::Round(x);
}

}  // extern "C"

#endif  // WORDTALLY_ALLOCATOR_PER_FACE

namespace {

// Receives the process arguments as every ELF initializer does on glibc.
void ChooseFace(int argc, char** argv, char** /*envp*/) {
  const bool serve = argc > 1 && std::strcmp(argv[1], "serve") == 0;
  if (serve) malloc_conf = kServeAllocatorOptions;
#if defined(WORDTALLY_ALLOCATOR_PER_FACE)
  if (Choose(serve ? kJemalloc : kLibc) == kLibc) {
    // A count-mode run is short and its threads take turns on one CPU: one
    // arena serves them all, and large blocks come from the heap and stay
    // there once freed, so that reusing them faults in no fresh pages.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
#endif
}

__attribute__((section(".preinit_array"), used)) void (*const kChooseFace)(int, char**, char**) = ChooseFace;

}  // namespace
