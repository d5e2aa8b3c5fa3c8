// Runtime diagnostics: a heap profile from the allocator and the stacks of
// every thread of the process.
//
// Both are safe to call from any thread while the process is under load;
// calls are serialised internally.
#pragma once

#include <chrono>
#include <string>

#include "runtime/base/error.h"

namespace rt::diag {

// Turns on allocation sampling when the process runs on jemalloc built with
// profiling and started with "prof:true" (the shipped binary embeds it,
// inactive); gives an error when heap profiles are not available.
Error EnableHeapProfiling();

// A heap profile in jemalloc's heap_v2 text format (readable by jeprof), of
// the allocations sampled since EnableHeapProfiling().
struct HeapProfileResult {
  std::string profile;
  Error err;
};
HeapProfileResult HeapProfile();

// Prepares stack collection: installs the signal handler and makes the
// unwinder's first (allocating) call. Called once at start-up of a server;
// ThreadStacks() calls it itself when needed.
void InitThreadStacks();

// One block per thread: "thread TID [NAME]:" and its frames, innermost
// first, one per line: "#N 0xADDRESS function file:line", where function is
// the demangled name ("wordtally::taskExecutor::work()") and file:line is
// there when the build has debug information (code inlined at an address
// adds a line per inlined call, marked "(inlined)"); without line
// information "function+0xOFFSET (module)", and "?? (module)" when not even a
// symbol is known. A signal handler on each thread records only its return
// addresses; the names are looked up afterwards, in the calling thread, from
// the executable's own symbol table and DWARF (libbacktrace).
//
// A thread that has not answered within `timeout` (one that blocks the
// signal, or exited meanwhile) is listed with a note instead of frames. A
// live thread answers as soon as it runs, so the timeout is only a guard
// and long enough that a busy machine does not trip it.
std::string ThreadStacks(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace rt::diag
