#include "queue.h"

#include <thread>

#include "runtime/base/sync.h"
#include "runtime/base/thread_name.h"

namespace wordtally {

std::pair<std::vector<taskOutcome>, rt::Error> processTasksContextWithLimits(
    const rt::ContextPtr& ctx, const std::vector<std::string>& tasks, int64_t maxWords,
    const taskAnalyzer& analyze, TaskStore* store, int64_t workerCount, int64_t queueCapacity,
    bool rejectFull) {
  if (workerCount < 1 || queueCapacity < 1) {
    return {{}, rt::Error::New("worker count and queue capacity must be positive")};
  }
  const rt::ContextPtr runCtx = ctx ? ctx : rt::Background();

  // Destroyed last: its destructor cancels its context (a no-op by then) and
  // joins the closer and collector threads.
  std::unique_ptr<taskExecutor> executor =
      newTaskExecutorWithDone(runCtx, static_cast<int64_t>(tasks.size()), maxWords, workerCount,
                              queueCapacity, analyze, store, nullptr);

  // Holds exactly one value per run: the first submission error or none.
  rt::BoundedQueue<rt::Error> producerError(1);
  rt::Event producerDone;

  std::thread producer([&] {
    rt::SetThreadName("batch-producer");
    rt::Error submitErr;
    for (size_t i = 0; i < tasks.size(); ++i) {
      // The list outlives the executor: the task refers to its text.
      submitErr = executor->Submit(
          runCtx, queuedTask{static_cast<int64_t>(i), std::string(), nullptr, nullptr, &tasks[i]},
          rejectFull);
      if (submitErr) {
        // Abandon the queued tasks and stop the running ones.
        executor->cancel();
        break;
      }
    }
    producerError.TrySend(submitErr);  // room for one value: never full
    executor->Close();
    producerDone.Set();
  });

  std::vector<taskOutcome> results = executor->Wait();
  producerDone.Wait();
  producer.join();
  bool closed = false;
  rt::Error submitError = producerError.TryRecv(&closed).value_or(rt::Error());

  executor->cancel();
  if (rt::Error ctxErr = runCtx->Err()) return {{}, ctxErr};
  if (submitError) return {{}, submitError};
  return {std::move(results), rt::Error()};
}

}  // namespace wordtally
