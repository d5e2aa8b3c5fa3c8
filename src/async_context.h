// Task analysis: the counter plus the two task rules (a text must not be blank,
// and its word count must not exceed a limit), and a variant that runs the
// analysis on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "runtime/base/context.h"
#include "runtime/base/thread_pool.h"
#include "stats/count.h"

namespace wordtally {

// (context, text, maxWords) -> (Counts, error)
using taskAnalyzer = std::function<stats::CountResult(const rt::ContextPtr&, std::string_view, int64_t)>;

// Checks, in order: the context's error (zero counts, unwrapped); a blank text
// ("text must not be empty: invalid input", wraps ErrInvalidInput(), zero
// counts); the count (zero counts and the context's error if it is canceled
// meanwhile); the limit: above maxWords gives the full counts beside
// "word count N exceeds max-words M: invalid input" (wraps ErrInvalidInput()).
stats::CountResult analyzeTaskContext(const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords);

// analyzeTaskContext run on a thread of its own; the caller blocks until it
// ends and gets exactly its results. The thread is one of analysisThreads():
// while it counts it serves this analysis alone, and the context's
// cancellation reaches its counting loop as it would on a new thread.
stats::CountResult analyzeTaskAsyncContext(const rt::ContextPtr& ctx, std::string_view text,
                                           int64_t maxWords);

// The threads analyses run on: a cache of parked threads shared by the
// process, started on demand, one per analysis in flight at most and no more
// than the CPUs the process may run on when the cache is made (an analysis
// beyond that waits for the next thread to end one), each ending after it
// has been idle for a while. Never destroyed, so a count-mode run exits with
// its parked thread still asleep.
rt::ThreadPool& analysisThreads();

// analyze(ctx, text, maxWords) run on a thread of `threads` (or, when no
// thread can be had, on the caller), the caller blocking until it ends.
stats::CountResult analyzeOnThread(rt::ThreadPool& threads, const taskAnalyzer& analyze,
                                   const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords);

}  // namespace wordtally
