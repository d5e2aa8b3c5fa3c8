// The task executor: admission and queue-full handling, waits that end on the
// first of their events, outcome filing by position, the store transitions of
// each task, cancellation of the executor, the finished callback, and
// receiveTask.
#include "executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "record.h"
#include "runtime/base/context.h"
#include "store.h"
#include "support/scripted_analyzer.h"

namespace wordtally {
namespace {

using testing::CountedContext;
using testing::FinishedLog;
using testing::ScriptedAnalyzer;

// One executor with a scripted analyzer, a finished log and a store holding
// task[0] .. task[storedTasks-1]. Register scripts before submitting: the
// workers read them without a lock.
struct Harness {
  // taskCount is the number of tasks the executor is told of, storedTasks the number of records in
  // the store; they may differ, as in the test where results grow from 0 slots. The executor gets
  // a raw pointer to the store and functions made from analyzer and finished, so those members
  // must be declared, and so built, before ex.
  Harness(int64_t taskCount, int64_t workers, int64_t capacity, int storedTasks,
          const rt::ContextPtr& parent = rt::Background())
      : store(newTaskStore(std::vector<std::string>(static_cast<size_t>(storedTasks), "text"))),
        ex(newTaskExecutorWithDone(parent, taskCount, /*maxWords=*/3, workers, capacity, analyzer.fn(),
                                   store.get(), finished.fn())) {}

  rt::Error submit(int64_t position, std::string text, bool rejectFull = false,
                   const rt::ContextPtr& submission = rt::Background()) {
    return ex->Submit(submission, queuedTask{position, std::move(text), nullptr, nullptr}, rejectFull);
  }
  // Submits with a task context made from the executor's context.
  rt::Error submitWithContext(int64_t position, std::string text, const CountedContext& task) {
    return ex->Submit(rt::Background(),
                      queuedTask{position, std::move(text), task.ctx, task.countingCancel()}, false);
  }
  TaskRecord record(int64_t position) {
    auto [r, ok] = store->Lookup(taskID(position));
    EXPECT_TRUE(ok) << taskID(position);
    return r;
  }

  ScriptedAnalyzer analyzer;
  FinishedLog finished;
  std::unique_ptr<TaskStore> store;
  std::unique_ptr<taskExecutor> ex;  // last: destroyed first, while the rest still exists
};

// An unfilled slot of Wait's result equals a default outcome. A filed outcome at position 0 with
// zero counts and no error would look the same, so telling the two apart there takes nonzero
// counts or an error.
bool isZero(const taskOutcome& o) {
  return o.position == 0 && o.counts == stats::Counts{} && !o.err;
}

void expectOutcome(const taskOutcome& got, int64_t position, stats::Counts counts, const rt::Error& err) {
  EXPECT_EQ(got.position, position);
  EXPECT_EQ(got.counts, counts);
  EXPECT_TRUE(got.err.same(err)) << "got \"" << got.err.message() << "\", want \"" << err.message() << "\"";
}

TEST(ExecutorTest, SubmitAfterCloseIsRefused) {
  Harness h(1, 1, 1, 1);
  h.ex->Close();
  for (bool rejectFull : {false, true}) {
    EXPECT_TRUE(h.submit(0, "a", rejectFull).same(ErrExecutorClosed())) << rejectFull;
  }
  h.ex->Close();  // returns at once: nothing in progress
  std::vector<taskOutcome> out = h.ex->Wait();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(isZero(out[0]));
  EXPECT_EQ(h.analyzer.totalCalls(), 0);
  // Close and Wait leave the record of a task that was never accepted as it was. Canceling the
  // executor, by contrast, turns the records of its queued tasks to kCanceled.
  EXPECT_EQ(h.record(0).Status, kQueued);
  EXPECT_EQ(h.finished.count("task[0]"), 0);
  EXPECT_EQ(h.ex->Wait().size(), 1u);  // a later Wait returns at once
}

TEST(ExecutorTest, FullQueueRefusesOrWaits) {
  Harness h(3, 1, 1, 3);
  h.analyzer["busy"].gated = true;
  h.analyzer["busy"].counts = {1, 4, 4};
  h.analyzer["queued"].counts = {1, 6, 6};
  h.analyzer["late"].counts = {1, 4, 4};

  ASSERT_FALSE(h.submit(0, "busy"));
  h.analyzer["busy"].started.Wait();  // the only worker is busy
  ASSERT_FALSE(h.submit(1, "queued"));

  // The queue's one place is taken: refused at once, nothing changes.
  EXPECT_TRUE(h.submit(2, "late", /*rejectFull=*/true).same(ErrQueueFull()));
  EXPECT_EQ(h.record(2).Status, kQueued);

  // Without rejectFull the same submission waits for the worker to take the
  // queued task.
  rt::Event returned;
  rt::Error lateErr;
  // This Submit blocks until the test thread opens the gate, so it needs a thread of its own.
  // lateErr is read only after the join.
  std::thread submitter([&] {
    lateErr = h.submit(2, "late");
    returned.Set();
  });
  // Holds whatever the timing: while busy is gated the queue's one place stays taken, so the
  // submitter is either waiting or not yet started.
  EXPECT_FALSE(returned.IsSet());
  h.analyzer["busy"].release.Set();
  returned.Wait();
  submitter.join();
  EXPECT_FALSE(lateErr) << lateErr.message();

  h.ex->Close();
  std::vector<taskOutcome> out = h.ex->Wait();
  ASSERT_EQ(out.size(), 3u);
  expectOutcome(out[0], 0, {1, 4, 4}, rt::Error());
  expectOutcome(out[1], 1, {1, 6, 6}, rt::Error());
  expectOutcome(out[2], 2, {1, 4, 4}, rt::Error());
  // The one call belongs to the second submission; the refused one must not have left a copy in
  // the queue.
  EXPECT_EQ(h.analyzer["late"].calls, 1);
}

// A Submit waiting for room ends on the first of its other events, and the
// task is not queued.
TEST(ExecutorTest, WaitingSubmitEndsOnFirstEvent) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const rt::CancelFunc& cancelSubmission)> fire;
    const rt::Error& want;
  } cases[] = {
      {"submission context canceled", [](Harness&, const rt::CancelFunc& c) { c(); }, rt::Canceled()},
      {"executor context canceled", [](Harness& h, const rt::CancelFunc&) { h.ex->cancel(); },
       rt::Canceled()},
      // Close itself waits until the waiting submission has left.
      {"executor closed", [](Harness& h, const rt::CancelFunc&) { h.ex->Close(); }, ErrExecutorClosed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(3, 1, 1, 3);
    h.analyzer["busy"].gated = true;
    h.analyzer["busy"].gateHonoursContext = false;  // the queue stays full whatever happens
    ASSERT_FALSE(h.submit(0, "busy"));
    h.analyzer["busy"].started.Wait();
    ASSERT_FALSE(h.submit(1, "queued"));

    auto [subCtx, cancelSubmission] = rt::WithCancel(rt::Background());
    rt::Error err;
    // Lambdas could not capture structured bindings before C++20, so subCtx is copied through an
    // init capture.
    std::thread submitter([&, subCtx = subCtx] { err = h.submit(2, "late", false, subCtx); });
    // The event may fire before Submit has begun to wait. The expected error is the same, since a
    // submission that starts with a done context or a closed executor is refused with that error
    // too.
    c.fire(h, cancelSubmission);
    submitter.join();
    EXPECT_TRUE(err.same(c.want)) << err.message();

    // The gate opens only after the submitter has ended, so no place can come free and let late in
    // before the event does its work. It also means that the Close fired above has to return while
    // busy is still running.
    h.analyzer["busy"].release.Set();
    h.ex->Close();
    std::vector<taskOutcome> out = h.ex->Wait();
    EXPECT_EQ(h.analyzer["late"].calls, 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(isZero(out[2]));
    cancelSubmission();
  }
}

// Submissions whose context (or the executor's) is already done queue nothing,
// whether or not they would wait.
TEST(ExecutorTest, SubmitWithDoneContextQueuesNothing) {
  auto [canceled, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto [expired, cancelExpired] =
      rt::WithDeadline(rt::Background(), rt::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    rt::ContextPtr submission;
    bool cancelExecutor;
    const rt::Error& want;
  } cases[] = {
      {"submission canceled", canceled, false, rt::Canceled()},
      {"submission past its deadline", expired, false, rt::DeadlineExceeded()},
      {"executor canceled", rt::Background(), true, rt::Canceled()},
  };
  for (const Case& c : cases) {
    // The queue is empty here, so with either value the refusal can only come from a context, not
    // from a lack of room.
    for (bool rejectFull : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rejectFull ? ", rejectFull" : ""));
      Harness h(1, 1, 1, 1);
      if (c.cancelExecutor) h.ex->cancel();
      EXPECT_TRUE(h.submit(0, "a", rejectFull, c.submission).same(c.want));
      h.ex->Close();
      std::vector<taskOutcome> out = h.ex->Wait();
      EXPECT_EQ(h.analyzer.totalCalls(), 0);
      EXPECT_EQ(h.finished.count("task[0]"), 0);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(isZero(out[0]));
    }
  }
  cancelExpired();
}

TEST(ExecutorTest, OutcomesAreFiledByPosition) {
  // One worker for each task, so all three can be held at their gates at once and then finished in
  // a chosen order.
  Harness h(3, 3, 3, 3);
  const std::string texts[] = {"t0", "t1", "t2"};
  for (int i = 0; i < 3; ++i) {
    h.analyzer[texts[i]].gated = true;
    // Each task has its own counts, from {1, 10, 10} to {3, 30, 30}, so an outcome filed in the
    // wrong slot shows.
    h.analyzer[texts[i]].counts = {i + 1, 10 * (i + 1), 10 * (i + 1)};
  }
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.submit(i, texts[i]));
  for (const auto& t : texts) h.analyzer[t].started.Wait();
  // Finish in the order 2, 0, 1; finished() runs after the outcome is handed over.
  for (int i : {2, 0, 1}) {
    h.analyzer[texts[i]].release.Set();
    h.finished.event(taskID(i)).Wait();
  }
  h.ex->Close();
  std::vector<taskOutcome> out = h.ex->Wait();
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    expectOutcome(out[i], i, {i + 1, 10 * (i + 1), 10 * (i + 1)}, rt::Error());
    EXPECT_EQ(h.record(i).Status, kSucceeded);
    EXPECT_EQ(static_cast<stats::Counts>(h.record(i)), out[i].counts);
  }
}

TEST(ExecutorTest, ResultsGrowToTheHighestPosition) {
  // With taskCount 0 no slots are expected up front; the outcome at position 5 must extend the
  // results to 6 and leave slots 0 to 4 empty. The store gets six records so that task[5] exists.
  Harness h(0, 2, 2, 6);
  h.analyzer["five"].counts = {1, 4, 4};
  ASSERT_FALSE(h.submit(5, "five"));
  h.ex->Close();
  std::vector<taskOutcome> out = h.ex->Wait();
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(isZero(out[i])) << i;
  expectOutcome(out[5], 5, {1, 4, 4}, rt::Error());
  EXPECT_EQ(h.record(5).Status, kSucceeded);
}

// An owner that reads no outcomes: every task still goes through the store
// and gets its finished call, and nothing is filed.
TEST(ExecutorTest, OwnerWithoutOutcomesGetsStoreChangesAndFinishedCalls) {
  // Built by hand because Harness does not pass keepOutcomes. The order of the locals matters as
  // it does there: ex is declared last and destroyed first, while the analyzer, log and store it
  // uses still exist.
  ScriptedAnalyzer analyzer;
  FinishedLog finished;
  auto store = newTaskStore(std::vector<std::string>(4, "text"));
  analyzer["a b"].counts = {2, 3, 3};
  analyzer["fails"].err = rt::Errorf("word count 9 exceeds max-words 3: %w", ErrInvalidInput());
  auto ex = newTaskExecutorWithDone(rt::Background(), 4, 3, 2, 1, analyzer.fn(), store.get(), finished.fn(),
                                    /*keepOutcomes=*/false);
  ASSERT_FALSE(ex->Submit(rt::Background(), queuedTask{0, "a b", nullptr, nullptr}, false));
  ASSERT_FALSE(ex->Submit(rt::Background(), queuedTask{1, "fails", nullptr, nullptr}, false));
  // The record is already canceled when the task is submitted. Submit still accepts the task and
  // its finished call still comes, but it is not analyzed, which is why totalCalls is 2 and not 3.
  ASSERT_TRUE(store->Cancel("task[2]"));
  ASSERT_FALSE(ex->Submit(rt::Background(), queuedTask{2, "a b", nullptr, nullptr}, false));
  ex->Close();
  std::vector<taskOutcome> out = ex->Wait();
  ASSERT_EQ(out.size(), 4u);
  for (const taskOutcome& o : out) EXPECT_TRUE(isZero(o));
  EXPECT_EQ(store->Lookup("task[0]").first.Status, kSucceeded);
  EXPECT_EQ(static_cast<stats::Counts>(store->Lookup("task[0]").first), (stats::Counts{2, 3, 3}));
  EXPECT_EQ(store->Lookup("task[1]").first.Status, kFailed);
  EXPECT_EQ(store->Lookup("task[2]").first.Status, kCanceled);
  EXPECT_EQ(store->Lookup("task[3]").first.Status, kQueued);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(finished.count(taskID(i)), 1) << i;
  EXPECT_EQ(finished.count("task[3]"), 0);
  EXPECT_EQ(analyzer.totalCalls(), 2);
}

TEST(ExecutorTest, EmptyExecutorGivesEmptyResults) {
  Harness h(0, 1, 1, 0);
  h.ex->Close();
  EXPECT_TRUE(h.ex->Wait().empty());
}

// One task at position 1 goes through the store while a gated task at
// position 0 holds the only worker; actions run while the task is queued or
// while it runs.
TEST(ExecutorTest, TaskLifecycle) {
  const rt::Error wordLimit = rt::Errorf("word count 4 exceeds max-words 3: %w", ErrInvalidInput());
  const stats::Counts counts{4, 19, 19};
  using Action = std::function<void(Harness&, const CountedContext&)>;
  const Action cancelInStore = [](Harness& h, const CountedContext&) { h.store->Cancel("task[1]"); };
  const Action cancelContext = [](Harness&, const CountedContext& t) { t.cancelNow(); };
  const Action cancelBoth = [](Harness& h, const CountedContext& t) {
    h.store->Cancel("task[1]");
    t.cancelNow();
  };
  struct Case {
    const char* name;
    rt::Error analyzerErr;
    bool ownContext;
    // Both run on the test thread: whileQueued after the task is accepted and before the blocker's
    // gate opens, whileRunning after the task's analysis has started and before its own gate
    // opens. Null means no action.
    Action whileQueued, whileRunning;
    // The outcome in slot 1; nullopt when there must be none.
    std::optional<rt::Error> outcomeErr;
    stats::Counts outcomeCounts;
    // Set where the task's own context ends while it runs: its outcome may then be filed or
    // dropped, and an empty slot 1 is accepted as well.
    bool outcomeMayBeDropped;
    TaskRecord record;
    int analyzed;
  };
  auto rec = [](TaskStatus s, stats::Counts c = {}, bool cancelRequested = false) {
    TaskRecord r = newTaskRecord("task[1]");
    static_cast<stats::Counts&>(r) = c;
    r.Status = std::move(s);
    r.CancelRequested = cancelRequested;
    return r;
  };
  // Outcome and record can disagree. Over the word limit, the outcome keeps {4, 19, 19} while the
  // kFailed record has no counts. A store cancel of a queued task makes its record kCanceled with
  // CancelRequested false; for a running task CancelRequested is true and the record ends
  // kCanceled without counts, whether the analysis succeeds or fails. Canceling only the context
  // of a queued task leaves its record kQueued and files no outcome.
  const Case cases[] = {
      {"succeeds", {}, false, nullptr, nullptr, rt::Error(), counts, false, rec(kSucceeded, counts), 1},
      {"word limit keeps the counts", wordLimit, true, nullptr, nullptr, wordLimit, counts, false,
       rec(kFailed), 1},
      {"canceled in the store while queued",
       {},
       false,
       cancelInStore,
       nullptr,
       rt::Canceled(),
       {},
       false,
       rec(kCanceled),
       0},
      {"canceled in the store and through its context while queued",
       {},
       true,
       cancelBoth,
       nullptr,
       std::nullopt,
       {},
       false,
       rec(kCanceled),
       0},
      {"own context canceled before it is taken",
       {},
       true,
       cancelContext,
       nullptr,
       std::nullopt,
       {},
       false,
       rec(kQueued),
       0},
      {"cancel requested while running, then success",
       {},
       true,
       nullptr,
       cancelInStore,
       rt::Canceled(),
       counts,
       false,
       rec(kCanceled, {}, true),
       1},
      {"cancel requested while running, then failure", wordLimit, false, nullptr, cancelInStore,
       rt::Canceled(), counts, false, rec(kCanceled, {}, true), 1},
      {"own context canceled while running",
       {},
       true,
       nullptr,
       cancelContext,
       rt::Canceled(),
       {},
       true,
       rec(kCanceled, {}, true),
       1},
      {"canceled in the store and through its context while running",
       {},
       true,
       nullptr,
       cancelBoth,
       rt::Canceled(),
       {},
       true,
       rec(kCanceled, {}, true),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(2, 1, 1, 2);
    h.analyzer["blocker"].gated = true;
    auto& script = h.analyzer["task"];
    script.counts = counts;
    script.err = c.analyzerErr;
    // The gate is opened only where there is a whileRunning action; in any other case a gated task
    // would have nothing to release it.
    script.gated = c.whileRunning != nullptr;

    ASSERT_FALSE(h.submit(0, "blocker"));
    // Once the blocker is running, the queue's one place is free for the task, which then stays
    // queued until the blocker's gate opens, so whileQueued cannot come too late.
    h.analyzer["blocker"].started.Wait();
    CountedContext task = c.ownContext ? CountedContext::ChildOf(h.ex->ctx) : CountedContext{};
    ASSERT_FALSE(c.ownContext ? h.submitWithContext(1, "task", task) : h.submit(1, "task"));
    if (c.whileQueued) c.whileQueued(h, task);
    h.analyzer["blocker"].release.Set();
    if (c.whileRunning) {
      script.started.Wait();
      c.whileRunning(h, task);
      script.release.Set();
    }
    h.ex->Close();
    std::vector<taskOutcome> out = h.ex->Wait();

    ASSERT_EQ(out.size(), 2u);
    if (!c.outcomeErr) {
      EXPECT_TRUE(isZero(out[1]));
    } else if (!(c.outcomeMayBeDropped && isZero(out[1]))) {
      expectOutcome(out[1], 1, c.outcomeCounts, *c.outcomeErr);
    }
    EXPECT_EQ(h.record(1), c.record) << h.record(1).Status;
    EXPECT_EQ(script.calls, c.analyzed);
    // Exactly once in each case, including those that file no outcome or never reach the analyzer.
    EXPECT_EQ(h.finished.count("task[1]"), 1);
    if (c.ownContext) {
      // Counts calls of the cancel function handed over with the task. The executor must make one,
      // and the cancelNow calls of some cases do not add to it.
      EXPECT_EQ(*task.calls, 1);
    }
    if (task.cancelNow) task.cancelNow();
  }
}

// Canceling the executor abandons the queued tasks: no outcomes, records
// CANCELED by Wait, and neither cancel nor finished for a task no worker took.
TEST(ExecutorTest, CanceledExecutorAbandonsQueuedTasks) {
  Harness h(3, 1, 2, 3);
  h.analyzer["a"].gated = true;
  std::vector<CountedContext> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(CountedContext::ChildOf(h.ex->ctx));
  ASSERT_FALSE(h.submitWithContext(0, "a", tasks[0]));
  h.analyzer["a"].started.Wait();
  ASSERT_FALSE(h.submitWithContext(1, "b", tasks[1]));
  ASSERT_FALSE(h.submitWithContext(2, "c", tasks[2]));

  h.ex->cancel();
  std::vector<taskOutcome> out = h.ex->Wait();  // ends without Close
  h.ex->Close();                                // and Close still returns

  EXPECT_EQ(h.analyzer.totalCalls(), 1);
  ASSERT_EQ(out.size(), 3u);
  // Whether the outcome of the running task is filed or dropped on cancellation depends on timing,
  // so an empty slot passes too; a filed one must carry Canceled and no counts.
  if (!isZero(out[0])) expectOutcome(out[0], 0, {}, rt::Canceled());
  EXPECT_TRUE(isZero(out[1]));
  EXPECT_TRUE(isZero(out[2]));
  EXPECT_EQ(h.record(0).Status, kCanceled);
  // Only the task that was running has a cancel request on record; the queued ones go straight to
  // kCanceled.
  EXPECT_TRUE(h.record(0).CancelRequested);
  for (int i : {1, 2}) {
    EXPECT_EQ(h.record(i).Status, kCanceled) << i;
    EXPECT_FALSE(h.record(i).CancelRequested) << i;
  }
  EXPECT_EQ(h.store->TerminalCount(), 3u);
  // The running task, and at most one more that the single worker took and
  // dropped; the last one was never taken.
  EXPECT_EQ(h.finished.count("task[0]"), 1);
  EXPECT_EQ(*tasks[0].calls, 1);
  // After a ends, the worker may take b or see the cancellation first, so the count is 0 or 1. The
  // next check ties the two calls together: a task that was taken gets both its cancel and its
  // finished call, an abandoned one gets neither.
  EXPECT_LE(h.finished.count("task[1]"), 1);
  EXPECT_EQ(*tasks[1].calls, h.finished.count("task[1]"));
  EXPECT_EQ(h.finished.count("task[2]"), 0);
  EXPECT_EQ(*tasks[2].calls, 0);
  for (auto& t : tasks) t.cancelNow();
}

// The parent context's cancellation reaches the executor like its own cancel.
TEST(ExecutorTest, ParentContextCancelsTheExecutor) {
  auto [parent, cancelParent] = rt::WithCancel(rt::Background());
  Harness h(1, 1, 1, 1, parent);
  h.analyzer["a"].gated = true;
  ASSERT_FALSE(h.submit(0, "a"));
  h.analyzer["a"].started.Wait();
  // The gate of a is never released, so Wait can return only because the cancellation reaches the
  // running analysis.
  cancelParent();
  std::vector<taskOutcome> out = h.ex->Wait();
  EXPECT_TRUE(h.ex->ctx->Err().same(rt::Canceled()));
  EXPECT_EQ(h.record(0).Status, kCanceled);
  // The submission's own context is Background, so this Canceled comes from the executor, which
  // nobody has closed.
  EXPECT_TRUE(h.submit(0, "a").same(rt::Canceled()));
}

TEST(ExecutorTest, DestroyingARunningExecutorEndsItsThreads) {
  auto h = std::make_unique<Harness>(2, 1, 1, 2);
  h->analyzer["a"].gated = true;
  ASSERT_FALSE(h->submit(0, "a"));
  ASSERT_FALSE(h->submit(1, "b"));
  h->analyzer["a"].started.Wait();
  // Only the executor goes; the store, analyzer and log stay in the Harness, so the checks below
  // can read them once the threads have ended.
  h->ex.reset();  // no Close, no Wait: the destructor cancels and joins
  EXPECT_EQ(h->finished.count("task[0]"), 1);
  EXPECT_EQ(h->analyzer["a"].calls, 1);
  EXPECT_EQ(h->analyzer.totalCalls(), 1);
  auto [r, ok] = h->store->Lookup("task[0]");
  EXPECT_EQ(r.Status, kCanceled);
}

TEST(ExecutorTest, ReceiveTaskEndsOnFirstEvent) {
  struct Case {
    const char* name;
    std::function<void(rt::BoundedQueue<queuedTask>&, const rt::CancelFunc&)> fire;
    bool wantTask;
  } cases[] = {
      {"task arrives",
       [](rt::BoundedQueue<queuedTask>& q, const rt::CancelFunc&) {
         // Position 7 and a text that is not empty differ from the default queuedTask, which is
         // what receiveTask gives along with false when the queue closes or the context ends.
         queuedTask t{7, "seven", nullptr, nullptr};
         q.TrySend(t);
       },
       true},
      {"queue closed", [](rt::BoundedQueue<queuedTask>& q, const rt::CancelFunc&) { q.Close(); }, false},
      {"context canceled", [](rt::BoundedQueue<queuedTask>&, const rt::CancelFunc& cancel) { cancel(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::BoundedQueue<queuedTask> q(1);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::pair<queuedTask, bool> got;
    std::thread receiver([&, ctx = ctx] { got = receiveTask(ctx, q); });
    // The event may come before or after receiveTask starts to wait: the queue has room for one
    // task, so TrySend needs no waiting receiver, and a closed queue or a canceled context stays
    // that way.
    c.fire(q, cancel);
    receiver.join();
    EXPECT_EQ(got.second, c.wantTask);
    EXPECT_EQ(got.first.position, c.wantTask ? 7 : 0);
    EXPECT_EQ(got.first.text, c.wantTask ? "seven" : "");
    EXPECT_FALSE(got.first.ctx);
    EXPECT_FALSE(got.first.cancel);
    cancel();
  }
}

}  // namespace
}  // namespace wordtally
