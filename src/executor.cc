/*
 * Runs queued text analyses on a fixed set of worker threads and gathers their outcomes by
 * position. Submit puts a task into inputs; a worker takes it, records its progress in the store
 * and sends the outcome through outputs to the one collector, which fills results. With a SQL
 * repository the task goes to processSQL instead. Shutdown is a chain: Close closes inputs, the
 * workers drain it and end, the closer joins them and closes outputs, and the collector then sets
 * done, which Wait blocks on.
 */
#include "executor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "errors.h"
#include "record.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/thread_name.h"

namespace wordtally {

std::pair<queuedTask, bool> receiveTask(const rt::ContextPtr& ctx, rt::BoundedQueue<queuedTask>& inputs,
                                        rt::Event* stop) {
  std::pair<queuedTask, bool> out{queuedTask{}, false};
  rt::Event never;
  rt::Event& stopped = stop ? *stop : never;
  // The order decides when several are ready: stop beats a queued task, and a queued task beats a
  // closed queue or a canceled context. A closed queue is therefore drained before its workers
  // end, while after StopTaking the remaining tasks are left to the closer.
  rt::WaitFirst({&inputs.recv_signal(), &ctx->signal(), &stopped.signal()}, [&] {
    if (stopped.IsSet()) return 3;
    bool closed = false;
    if (std::optional<queuedTask> t = inputs.TryRecv(&closed)) {
      out = {std::move(*t), true};
      return 0;
    }
    if (closed) return 1;
    if (ctx->Done()) return 2;
    return -1;
  });
  return out;
}

std::unique_ptr<taskExecutor> newTaskExecutorWithDone(const rt::ContextPtr& ctx, int64_t taskCount,
                                                      int64_t maxWords, int64_t workerCount,
                                                      int64_t queueCapacity, taskAnalyzer analyze,
                                                      TaskStore* store, taskExecutor::FinishedFunc finished,
                                                      bool keepOutcomes) {
  std::unique_ptr<taskExecutor> e(new taskExecutor(
      rt::WithCancel(ctx ? ctx : rt::Background()), taskCount, maxWords, std::max<int64_t>(queueCapacity, 1),
      std::move(analyze), store, std::move(finished), keepOutcomes));
  // Threads start only once the object is fully built, since each of them uses it through this.
  e->start(std::max<int64_t>(workerCount, 1));
  return e;
}

std::unique_ptr<taskExecutor> newTaskExecutor(const rt::ContextPtr& ctx, int64_t taskCount, int64_t maxWords,
                                              int64_t workerCount, int64_t queueCapacity,
                                              taskAnalyzer analyze, TaskStore* store) {
  return newTaskExecutorWithDone(ctx, taskCount, maxWords, workerCount, queueCapacity, std::move(analyze),
                                 store, nullptr);
}

taskExecutor::taskExecutor(rt::ContextAndCancel cc, int64_t taskCount, int64_t maxWords,
                           int64_t queueCapacity, taskAnalyzer analyze, TaskStore* store,
                           FinishedFunc finished, bool keepOutcomes)
    : ctx(std::move(cc.ctx)),
      cancel(std::move(cc.cancel)),
      maxWords(maxWords),
      queueCapacity(static_cast<size_t>(queueCapacity)),
      inputs(static_cast<size_t>(queueCapacity)),
      results(static_cast<size_t>(std::max<int64_t>(taskCount, 0))),
      analyze(std::move(analyze)),
      store(store),
      finished(std::move(finished)),
      keepOutcomes(keepOutcomes) {}

void taskExecutor::start(int64_t workerCount) {
  workers.reserve(static_cast<size_t>(workerCount));
  for (int64_t i = 0; i < workerCount; ++i)
    workers.emplace_back([this] {
      rt::SetThreadName("task-worker");
      work();
    });
  // Started after the loop because it walks workers. Outputs is closed only after the joins, when
  // no worker can still be sending.
  closer = std::thread([this] {
    rt::SetThreadName("task-closer");
    for (std::thread& w : workers) w.join();
    if (stopTaking.IsSet()) {
      // Left in the queue: released, never processed.
      bool closed = false;
      while (std::optional<queuedTask> t = inputs.TryRecv(&closed)) release(*t, taskID(t->position));
    }
    outputs.Close();
  });
  collector = std::thread([this] {
    rt::SetThreadName("task-collector");
    collect();
  });
}

taskExecutor::~taskExecutor() {
  // Canceling ends the workers even when Close was never called; the closer
  // joins them and then ends the collector.
  cancel();
  // Closer first: the collector ends only once the closer has closed outputs.
  if (closer.joinable()) closer.join();
  if (collector.joinable()) collector.join();
}

// If two submitters are inside when Close runs, the first to leave takes the count to 1 and closes
// nothing; the second reaches 0 and closes the queue in Close's place.
void taskExecutor::leaveSubmission() {
  rt::MutexLock lock(&mu);
  --submitters;
  if (closing && submitters == 0) {
    inputs.Close();
    submissionsDone.Set();
  }
}

rt::Error taskExecutor::Submit(const rt::ContextPtr& submissionCtx, queuedTask task, bool rejectFull) {
  const rt::ContextPtr subCtx = submissionCtx ? submissionCtx : rt::Background();
  {
    // Checking closing and counting in are one step under mu: a submitter is either refused or
    // seen by Close, so inputs is not closed while a counted one may still send.
    rt::MutexLock lock(&mu);
    if (closing) return ErrExecutorClosed();
    ++submitters;
  }
  rt::Defer leave{[this] { leaveSubmission(); }};

  if (const rt::Error& err = subCtx->Err()) return err;
  if (const rt::Error& err = ctx->Err()) return err;

  // Alternatives in the order they are tried; when several are ready the
  // first of them is taken.
  enum { kQueued, kExecutorDone, kSubmissionDone, kStopped, kClosedQueue, kNone = -1 };
  auto tryAll = [&]() -> int {
    switch (inputs.TrySend(task)) {
      case rt::SendStatus::kSent:
        return kQueued;
      case rt::SendStatus::kClosed:
        return kClosedQueue;  // unreachable while counted in submitters
      case rt::SendStatus::kFull:
        break;
    }
    if (ctx->Done()) return kExecutorDone;
    if (subCtx->Done()) return kSubmissionDone;
    if (stopAccepting.IsSet()) return kStopped;
    return kNone;
  };
  // Tried once without waiting, so that rejectFull can report a full queue at once.
  int r = tryAll();
  if (r == kNone) {
    if (rejectFull) return ErrQueueFull();
    r = rt::WaitFirst({&inputs.send_signal(), &ctx->signal(), &subCtx->signal(), &stopAccepting.signal()},
                      tryAll);
  }
  switch (r) {
    case kQueued:
      return rt::Error();
    case kExecutorDone:
      return ctx->Err();
    case kSubmissionDone:
      return subCtx->Err();
    default:
      return ErrExecutorClosed();
  }
}

void taskExecutor::Close() {
  {
    rt::MutexLock lock(&mu);
    if (!closing) {
      closing = true;
      stopAccepting.Set();
      if (submitters == 0) {
        inputs.Close();
        submissionsDone.Set();
      }
    }
  }
  // Waited for outside mu, which a leaving submitter needs in order to set the event.
  submissionsDone.Wait();
}

void taskExecutor::StopTaking() {
  // Workers see this at their next receive; a task already being processed runs on.
  stopTaking.Set();
}

bool taskExecutor::WaitWorkers(const rt::ContextPtr& waitCtx) {
  rt::WaitFirst({&done.signal(), &waitCtx->signal()},
                [&] { return done.IsSet() || waitCtx->Done() ? 0 : -1; });
  // Asks the event, not the wait, so work that ends just as waitCtx does still counts as finished.
  return done.IsSet();
}

std::vector<taskOutcome> taskExecutor::Wait() {
  // Set after the collector's last write, so results can be read without a lock. It blocks until
  // the workers have ended, which takes Close, StopTaking or a cancellation.
  done.Wait();
  if (ctx->Err()) {
    store->CancelOpen();
    if (sqlStore) cancelOpenSQL();
  }
  return results;
}

void taskExecutor::release(queuedTask& task, const std::string& id) {
  if (task.cancel) task.cancel();
  if (finished) finished(id);
}

void taskExecutor::work() {
  for (;;) {
    auto [task, ok] = receiveTask(ctx, inputs, &stopTaking);
    if (!ok) return;
    if (ctx->Err()) {
      // Taken but not processed: the executor was canceled meanwhile.
      release(task, taskID(task.position));
      return;
    }
    busyWorkers.fetch_add(1, std::memory_order_relaxed);
    process(std::move(task));
    busyWorkers.fetch_sub(1, std::memory_order_relaxed);
  }
}

void taskExecutor::deliver(taskOutcome outcome, const rt::ContextPtr& taskCtx) {
  if (!keepOutcomes) return;  // dropped: nobody reads it
  // Sending is tried before the contexts are checked, so even a canceled task's outcome is handed
  // over while outputs has room; cancellation only ends the wait for room.
  rt::WaitFirst({&outputs.send_signal(), &taskCtx->signal(), &ctx->signal()}, [&]() -> int {
    if (outputs.TrySend(outcome) != rt::SendStatus::kFull) return 0;  // taken (or, never, closed)
    if (taskCtx->Done() || ctx->Done()) return 1;                     // dropped
    return -1;
  });
}

void taskExecutor::process(queuedTask task) {
  const std::string id = taskID(task.position);
  // On every way out: the task's cancel function, then finished(id).
  rt::Defer releaseOnExit{[&] { release(task, id); }};

  const rt::ContextPtr taskCtx = task.ctx ? task.ctx : ctx;
  if (taskCtx->Err()) {
    // Canceled before it ran. A row whose earlier claim may have been
    // stored still needs its end written.
    if (sqlStore) skipSQL(id, task);
    return;
  }

  // With a SQL repository the row, not the store, is the task's record.
  if (sqlStore) {
    processSQL(taskCtx, id, task);
    return;
  }

  if (!store->Start(id)) {
    // No longer QUEUED, for instance canceled while it waited.
    deliver(taskOutcome{task.position, stats::Counts{}, rt::Canceled()}, ctx);
    return;
  }

  auto [counts, err] = analyze(taskCtx, task.textView(), maxWords);

  // A task canceled through its context gets a cancellation request, so that
  // it ends CANCELED below.
  if (taskCtx->Err()) store->Cancel(id);

  // An over-limit text fails but keeps its counts: 5 words against a limit of 3 give Fail and an
  // outcome with Words 5, which the command line puts in its message. If the store does not apply
  // the end state, Canceled replaces any earlier error.
  bool applied = err ? store->Fail(id) : store->Complete(id, counts);
  if (!applied) err = rt::Canceled();

  deliver(taskOutcome{task.position, counts, std::move(err)}, taskCtx);
}

void taskExecutor::collect() {
  while (std::optional<taskOutcome> o = outputs.Recv()) {
    if (o->position < 0) continue;  // no slot can hold it
    const auto pos = static_cast<size_t>(o->position);
    // Outcomes arrive in finishing order and may lie past taskCount: with 3 slots, position 5
    // grows the vector to 6, and slots 3 and 4 hold default outcomes until their own arrive.
    if (pos >= results.size()) results.resize(pos + 1);
    results[pos] = std::move(*o);
  }
  done.Set();
}

}  // namespace wordtally
