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

// One block per thread: "thread TID [NAME]:" and its frames, one per line,
// symbolised where possible. Threads that do not answer within `timeout`
// (or exit meanwhile) are listed with a note instead of frames.
std::string ThreadStacks(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

}  // namespace rt::diag
