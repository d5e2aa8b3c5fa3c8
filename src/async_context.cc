#include "async_context.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include "errors.h"
#include "runtime/base/affinity.h"
#include "runtime/base/format.h"

namespace wordtally {

namespace {

// How long a parked analysis thread waits for the next analysis before it
// ends.
constexpr std::chrono::seconds kAnalysisThreadIdle(10);

}  // namespace

stats::CountResult analyzeTaskContext(const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords) {
  if (const rt::Error& err = ctx->Err()) return {stats::Counts{}, err};
  if (stats::TrimSeparators(text).empty()) {
    return {stats::Counts{}, rt::Errorf("text must not be empty: %w", ErrInvalidInput())};
  }
  auto [counts, err] = stats::AnalyzeContext(ctx, text);
  if (err) return {stats::Counts{}, err};
  if (counts.Words <= maxWords) return {counts, rt::Error()};
  return {counts,
          rt::Errorf("word count %d exceeds max-words %d: %w", counts.Words, maxWords, ErrInvalidInput())};
}

rt::ThreadPool& analysisThreads() {
  // Intentionally leaked: parked threads may outlive every other object of
  // the process (see async_context.h). More threads than CPUs would count
  // no faster; an analysis beyond that waits for the next thread that ends
  // one.
  static rt::ThreadPool* const threads =
      new rt::ThreadPool("task-analysis", static_cast<size_t>(rt::CpusAllowed()), kAnalysisThreadIdle);
  return *threads;
}

stats::CountResult analyzeOnThread(rt::ThreadPool& threads, const taskAnalyzer& analyze,
                                   const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords) {
  stats::CountResult result;
  // Run() returns after the job has ended, so the job's writes are visible
  // here and nothing of this frame outlives the call.
  threads.Run([&] { result = analyze(ctx, text, maxWords); });
  return result;
}

stats::CountResult analyzeTaskAsyncContext(const rt::ContextPtr& ctx, std::string_view text,
                                           int64_t maxWords) {
  stats::CountResult result;
  analysisThreads().Run([&] { result = analyzeTaskContext(ctx, text, maxWords); });
  return result;
}

}  // namespace wordtally
