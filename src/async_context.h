// Task analysis: the counter plus the two task rules (a text must not be blank,
// and its word count must not exceed a limit), and a variant that runs the
// analysis on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "runtime/base/context.h"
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
// ends and gets exactly its results.
stats::CountResult analyzeTaskAsyncContext(const rt::ContextPtr& ctx, std::string_view text,
                                           int64_t maxWords);

}  // namespace wordtally
