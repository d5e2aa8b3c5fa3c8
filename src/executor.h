// The task executor: a fixed pool of worker threads fed by one bounded queue.
//
// Callers Submit tasks, each with a position number; a worker takes a task,
// moves its record through the TaskStore (QUEUED -> RUNNING -> terminal), runs
// the analyzer under the task's cancellation context and hands one outcome to
// the collector thread, which files it in the slot of its position. Close
// stops further submissions; Wait returns the outcomes ordered by position
// once every worker has ended and, when the executor's context was canceled,
// first marks every task still open in the store as CANCELED.
//
// Calling order: construct; Submit any number of times from any threads;
// Close; Wait. Wait may run on another thread before Close returns: it returns
// once the queue is closed and drained or the executor's context is canceled.
//
// Threads: `workerCount` workers, one closer (joins the workers, then closes
// `outputs`) and one collector (files outcomes, then sets `done`), all started
// at construction.
//
// Locks: `mu` guards `closing` and `submitters` only and is never held while
// waiting, analyzing, or calling the store or `finished`. A caller may hold
// its own lock around Submit (which takes `mu`) provided that Submit cannot
// wait, i.e. with rejectFull set. Workers take the store's mutex with no
// executor lock held.
//
// `finished(id)` is called exactly once for every task that a worker took from
// the queue, on that worker's thread: after the task's store change, after its
// outcome was delivered or dropped and after the task's own cancel function.
// Tasks that no worker took (left in the queue when the executor's context is
// canceled) get neither call.
//
// Lifetime: the store passed in must outlive the executor. Destroying the
// executor cancels its context and joins every thread it started; an owner
// that wants the outcomes calls Close and Wait first. No Submit may be in
// progress, and neither the analyzer nor `finished` may destroy the executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "async_context.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "stats/count.h"
#include "store.h"

namespace wordtally {

class sqlTaskRepository;
class sqlTaskTable;

// One item of the executor's queue.
struct queuedTask {
  // The task's number, 0 or more; its identifier is taskID(position) and its
  // outcome is filed in slot `position`.
  int64_t position = 0;
  std::string text;
  // The task's own context; when null the executor's context serves.
  rt::ContextPtr ctx;
  // Cancels ctx; called by the worker that takes the task once it is done
  // with it. May be empty.
  rt::CancelFunc cancel;
  // When set, the task's text instead of `text`: a text its submitter keeps
  // alive until the executor is destroyed (the batch runner's list), so that
  // it is not copied.
  const std::string* borrowedText = nullptr;
  // With a SQL table, the owner its row is held under (sqlTaskTable); 0
  // when the process holds the table alone.
  int64_t owner = 0;

  // The text to analyze.
  std::string_view textView() const { return borrowedText ? std::string_view(*borrowedText) : text; }
};

// The result of one task.
struct taskOutcome {
  int64_t position = 0;
  // As the analyzer gave them; zero when the task never ran.
  stats::Counts counts;
  // The analyzer's error, rt::Canceled() for a task canceled in the store, or
  // none on success.
  rt::Error err;
};

// Waits for the first of: a task arriving on inputs (given with true); inputs
// closed and empty; ctx canceled; stop set (these give an empty task and
// false; a set stop wins over a ready task). When a task is ready it is taken
// even if ctx is already canceled; the caller checks ctx again before
// processing it.
std::pair<queuedTask, bool> receiveTask(const rt::ContextPtr& ctx, rt::BoundedQueue<queuedTask>& inputs,
                                        rt::Event* stop = nullptr);

class taskExecutor {
 public:
  using FinishedFunc = std::function<void(const std::string& id)>;

  ~taskExecutor();
  taskExecutor(const taskExecutor&) = delete;
  taskExecutor& operator=(const taskExecutor&) = delete;

  // Queues task. Gives ErrExecutorClosed() once Close was called;
  // the submission context's or the executor context's error (unwrapped) when
  // either is done before the task is queued; with rejectFull, ErrQueueFull()
  // when the queue has no room at once (it never waits then). Without
  // rejectFull it waits for room, for either context, or for Close.
  // The queue and the store are unchanged whenever it gives an error.
  rt::Error Submit(const rt::ContextPtr& ctx, queuedTask task, bool rejectFull);

  // Stops further submissions and returns once no Submit is in progress and
  // the queue is closed. Later calls only wait for the same moment.
  void Close();

  // Stops the workers from taking tasks: each ends once its current task is
  // done, and the tasks still queued are released (their cancel functions
  // and finished(id) called) without being processed. Call before Close,
  // which then ends the submissions as usual. Later calls do nothing.
  void StopTaking();

  // Waits until every worker has ended, or ctx is done; gives whether they
  // have.
  bool WaitWorkers(const rt::ContextPtr& ctx);

  // Whether at least half of the queue's places are taken, at the moment of
  // the call. Any thread may ask.
  bool QueueHalfFull() { return inputs.size() * 2 >= queueCapacity; }

  // For the metrics, at the moment of the call, from any thread: tasks
  // waiting in the queue, its places, the workers, and the workers that
  // hold a task (from taking it until they are done with it).
  size_t QueueDepth() { return inputs.size(); }
  size_t QueueCapacity() const { return queueCapacity; }
  size_t Workers() const { return workers.size(); }
  int64_t BusyWorkers() const { return busyWorkers.load(std::memory_order_relaxed); }

  // Waits until every worker has ended and every delivered outcome is filed,
  // then gives a copy of the result slots: slot i holds the outcome of
  // position i, or an all-zero outcome when none was delivered. There are
  // taskCount slots, or more when a higher position was delivered. When the
  // executor's context was canceled it first cancels every open task in the
  // store. May be called more than once.
  std::vector<taskOutcome> Wait();

  // The executor's context, a cancelable child of the context given at
  // construction; tasks' own contexts are normally made from it.
  const rt::ContextPtr ctx;
  // Cancels ctx. The executor itself calls it only when it is destroyed; its
  // owner calls it to abandon the tasks still queued and stop running ones.
  const rt::CancelFunc cancel;

  // The SQL repository of a database-backed service and the table as the
  // process holds it, or null. Set after construction and before the first
  // Submit.
  sqlTaskRepository* sqlStore = nullptr;
  sqlTaskTable* sqlTable = nullptr;
  // The word limit handed to the analyzer with every task.
  const int64_t maxWords;

 private:
  friend std::unique_ptr<taskExecutor> newTaskExecutorWithDone(const rt::ContextPtr& ctx, int64_t taskCount,
                                                               int64_t maxWords, int64_t workerCount,
                                                               int64_t queueCapacity, taskAnalyzer analyze,
                                                               TaskStore* store, FinishedFunc finished,
                                                               bool keepOutcomes);

  taskExecutor(rt::ContextAndCancel cc, int64_t taskCount, int64_t maxWords, int64_t queueCapacity,
               taskAnalyzer analyze, TaskStore* store, FinishedFunc finished, bool keepOutcomes);
  void start(int64_t workerCount);

  // Undoes one admission of Submit; the last submitter out after Close
  // closes the queue.
  void leaveSubmission();
  // Worker thread body.
  void work();
  // Processes one taken task against the store.
  void process(queuedTask task);
  // Offers an outcome to the collector until it is taken or either context
  // is done (then it is dropped).
  void deliver(taskOutcome outcome, const rt::ContextPtr& taskCtx);
  // Calls the task's cancel function, then finished(id).
  void release(queuedTask& task, const std::string& id);
  // Collector thread body.
  void collect();

  // The SQL path, defined with the SQL repository: processing one task
  // against its row, and canceling every open row (under a fresh 2-second
  // context, with "SQL shutdown cleanup failed: %v" on standard error when
  // that fails).
  void processSQL(const rt::ContextPtr& ctx, const std::string& id, const queuedTask& task);
  // The SQL path of a task whose context ended before a worker ran it: a
  // task handed back after a claim of unknown outcome ends CANCELED in its
  // row (which that claim may have left RUNNING); any other row was settled
  // by whoever canceled the task.
  void skipSQL(const std::string& id, const queuedTask& task);
  void cancelOpenSQL();

  rt::Mutex mu;
  const size_t queueCapacity;
  rt::BoundedQueue<queuedTask> inputs;
  rt::Event stopAccepting;
  rt::Event stopTaking;
  // Set, together with the closing of `inputs`, when `closing` is set and
  // no Submit is in progress.
  rt::Event submissionsDone;
  bool closing GUARDED_BY(mu) = false;
  // Submit calls in progress past the admission check.
  int64_t submitters GUARDED_BY(mu) = 0;
  rt::Handoff<taskOutcome> outputs;
  // Set when the collector has filed every outcome and ended.
  rt::Event done;
  // Written by the collector thread alone; read only after `done` is set.
  std::vector<taskOutcome> results;
  std::vector<std::thread> workers;
  std::atomic<int64_t> busyWorkers{0};
  std::thread closer;
  std::thread collector;
  const taskAnalyzer analyze;
  TaskStore* const store;
  const FinishedFunc finished;
  // False when the owner reads no outcomes: they are dropped as soon as a
  // task is done, without a hand-off to the collector.
  const bool keepOutcomes;
};

// Starts an executor whose context is a cancelable child of ctx, with
// taskCount all-zero result slots, workerCount worker threads and a queue of
// queueCapacity places (values below 1 are taken as 1; callers check them).
// finished may be empty. With keepOutcomes false the owner promises to read
// no outcome: every outcome counts as dropped once its task is done (so
// finished(id) follows at once), and Wait gives taskCount all-zero slots.
std::unique_ptr<taskExecutor> newTaskExecutorWithDone(const rt::ContextPtr& ctx, int64_t taskCount,
                                                      int64_t maxWords, int64_t workerCount,
                                                      int64_t queueCapacity, taskAnalyzer analyze,
                                                      TaskStore* store, taskExecutor::FinishedFunc finished,
                                                      bool keepOutcomes = true);

// newTaskExecutorWithDone with no finished callback.
std::unique_ptr<taskExecutor> newTaskExecutor(const rt::ContextPtr& ctx, int64_t taskCount, int64_t maxWords,
                                              int64_t workerCount, int64_t queueCapacity,
                                              taskAnalyzer analyze, TaskStore* store);

}  // namespace wordtally
