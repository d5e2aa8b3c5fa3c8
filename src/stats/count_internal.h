// The counter's block kernels, exposed so that tests and benchmarks can run
// each one directly. Every kernel gives exactly the counts of the
// per-code-point algorithm; they differ only in speed. AnalyzeContext without
// a callback uses the fastest kernel the processor supports.
//
// A kernel asks the context for its error at least once per 256 bytes and
// once at the end, so a cancellation is seen within a few hundred bytes.
#pragma once

#include <string_view>

#include "runtime/base/context.h"
#include "stats/count.h"

namespace stats::internal {

enum class Kernel {
  kScalar = 0,  // the exact decoder alone, one code point at a time
  kSse2 = 1,    // 16-byte vectors (the x86-64 baseline)
  kAvx2 = 2,    // 32-byte vectors
  kAvx512 = 3,  // 64-byte vectors with mask registers (AVX-512BW)
};

// The kernel's name: "scalar", "sse2", "avx2", "avx512".
const char* KernelName(Kernel k);

// Whether this build contains the kernel and this processor can run it.
bool KernelSupported(Kernel k);

// The kernel AnalyzeContext uses when no callback is given.
Kernel SelectedKernel();

// Counts text with kernel k (with the scalar one if k is not supported).
CountResult AnalyzeWithKernel(const rt::ContextPtr& ctx, std::string_view text, Kernel k);

}  // namespace stats::internal
