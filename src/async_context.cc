#include "async_context.h"

#include <exception>
#include <thread>

#include "errors.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_name.h"

namespace wordtally {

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

stats::CountResult analyzeTaskAsyncContext(const rt::ContextPtr& ctx, std::string_view text,
                                           int64_t maxWords) {
  rt::Event done;
  stats::Counts counts;
  rt::Error err;
  std::thread worker;
  try {
    worker = std::thread([&] {
      rt::SetThreadName("task-analysis");
      rt::Defer setDone{[&] { done.Set(); }};
      auto result = analyzeTaskContext(ctx, text, maxWords);
      counts = result.first;
      err = std::move(result.second);
    });
  } catch (const std::exception&) {
    // No thread could be started: the analysis runs here instead, with the
    // same results.
    return analyzeTaskContext(ctx, text, maxWords);
  }
  done.Wait();
  // The thread has stored its results; joining waits only for it to leave
  // Set(), so that `done` outlives every use.
  worker.join();
  return {counts, err};
}

}  // namespace wordtally
