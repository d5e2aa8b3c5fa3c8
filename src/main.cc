#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "runtime/base/process_args.h"

// jemalloc reads `malloc_conf` once, when it initialises, and profiling can
// only be built in then. The two faces want different allocators:
//  - `serve` keeps heap profiling built in but inactive until the diagnostics
//    listener turns it on;
//  - the count mode is mostly process start-up and runs a few short-lived
//    threads: one arena and no per-thread caches start with about 80 fewer
//    page faults, and it never serves a profile.
// MALLOC_CONF in the environment still overrides either choice.
namespace {
constexpr const char kServeAllocatorOptions[] = "prof:true,prof_active:false";
constexpr const char kCountAllocatorOptions[] = "narenas:1,tcache:false";
}  // namespace

extern "C" {
__attribute__((used)) const char* malloc_conf = kCountAllocatorOptions;
}

namespace {
// Receives the process arguments as every ELF initialiser does on glibc.
void chooseAllocatorOptions(int argc, char** argv, char** /*envp*/) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) malloc_conf = kServeAllocatorOptions;
}

// Entries of .preinit_array run before every other initialiser of the
// process, shared libraries' included, so before the first allocation
// initialises jemalloc.
__attribute__((section(".preinit_array"),
               used)) void (*const kChooseAllocatorOptions)(int, char**, char**) = chooseAllocatorOptions;
}  // namespace

int main(int argc, char** argv) {
  // serve masks secrets of its options here once it has copied them.
  rt::SetProcessArguments(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(wordtally::run(args));
}
