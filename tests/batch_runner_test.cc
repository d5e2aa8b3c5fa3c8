// The command line's batch runner: outcomes in list order, the argument
// check, and the precedence of the run's context error over a submission
// error over the outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "errors.h"
#include "queue.h"
#include "record.h"
#include "runtime/base/context.h"
#include "store.h"
#include "support/scripted_analyzer.h"

namespace wordtally {
namespace {

using testing::ScriptedAnalyzer;

constexpr int64_t kMaxWords = 3;

std::vector<TaskRecord> records(const TaskStore& store, size_t n) {
  std::vector<TaskRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(store.Lookup(taskID(static_cast<int64_t>(i))).first);
  return out;
}

TEST(BatchRunnerTest, OutcomesInListOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    int64_t workers, capacity;
  } cases[] = {
      {"empty list", {}, 2, 2},
      {"one worker, one place", {"a", "b c", "d e f", "g", "h i"}, 1, 1},
      {"more workers than texts", {"one two", "three"}, 4, 1},
      {"wide pool", {"a", "b", "c", "d", "e", "f", "g", "h"}, 3, 8},
      // Every free place wakes one of the many idle workers.
      {"128 workers behind two places", std::vector<std::string>(2000, "x y"), 128, 2},
      {"128 workers, as many places", std::vector<std::string>(2000, "x y z"), 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAnalyzer analyzer;
    auto store = newTaskStore(c.texts);
    auto [results, err] = processTasksContextWithLimits(rt::Background(), c.texts, kMaxWords, analyzer.fn(),
                                                        store.get(), c.workers, c.capacity, false);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(results.size(), c.texts.size());
    EXPECT_EQ(analyzer.totalCalls(), static_cast<int>(c.texts.size()));
    std::vector<TaskRecord> recs = records(*store, c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(results[i].position, static_cast<int64_t>(i));
      EXPECT_FALSE(results[i].err) << results[i].err.message();
      EXPECT_EQ(results[i].counts.Bytes, static_cast<int64_t>(c.texts[i].size())) << i;
      EXPECT_EQ(recs[i].Status, kSucceeded) << i;
      EXPECT_EQ(static_cast<stats::Counts>(recs[i]), results[i].counts) << i;
    }
    EXPECT_EQ(store->TerminalCount(), c.texts.size());
  }
}

// The real analyzer, on its cache of threads, under 128 workers: every slot
// holds what the direct analyzer gives for its text.
TEST(BatchRunnerTest, ManyWorkersOnTheThreadedAnalyzer) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i)
    texts.push_back(std::string(static_cast<size_t>(i % 7), 'w') + " x" + (i % 5 == 0 ? " y z" : ""));
  auto store = newTaskStore(texts);
  auto [results, err] = processTasksContextWithLimits(rt::Background(), texts, kMaxWords,
                                                      analyzeTaskAsyncContext, store.get(), 128, 16, false);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(results.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    auto [counts, want] = analyzeTaskContext(rt::Background(), texts[i], kMaxWords);
    EXPECT_EQ(results[i].position, static_cast<int64_t>(i));
    EXPECT_EQ(results[i].counts, counts);
    EXPECT_EQ(results[i].err.message(), want.message());
    EXPECT_EQ(store->Lookup(taskID(static_cast<int64_t>(i))).first.Status, want ? kFailed : kSucceeded);
  }
}

// A task's own failure stays in its slot and stops nothing.
TEST(BatchRunnerTest, FailingTasksKeepTheirSlots) {
  const std::vector<std::string> texts = {"one two", "   ", "a b c d e", "three"};
  ScriptedAnalyzer analyzer;
  auto store = newTaskStore(texts);
  auto [results, err] = processTasksContextWithLimits(rt::Background(), texts, kMaxWords, analyzer.fn(),
                                                      store.get(), 2, 1, false);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(analyzer.totalCalls(), 4);

  EXPECT_FALSE(results[0].err);
  EXPECT_EQ(results[0].counts, (stats::Counts{2, 7, 7}));
  EXPECT_TRUE(rt::Is(results[1].err, ErrInvalidInput())) << results[1].err.message();
  EXPECT_EQ(results[1].counts, stats::Counts{});
  EXPECT_TRUE(rt::Is(results[2].err, ErrInvalidInput())) << results[2].err.message();
  EXPECT_EQ(results[2].counts, (stats::Counts{5, 9, 9}));  // the word limit keeps the full counts
  EXPECT_FALSE(results[3].err);

  std::vector<TaskRecord> recs = records(*store, 4);
  EXPECT_EQ(recs[0].Status, kSucceeded);
  EXPECT_EQ(recs[1].Status, kFailed);
  EXPECT_EQ(recs[2].Status, kFailed);
  EXPECT_EQ(static_cast<stats::Counts>(recs[2]), stats::Counts{});
  EXPECT_EQ(recs[3].Status, kSucceeded);
}

TEST(BatchRunnerTest, WorkerCountAndQueueCapacityMustBePositive) {
  struct Case {
    int64_t workers, capacity;
  } cases[] = {{0, 1}, {1, 0}, {-1, 4}, {4, -3}, {0, 0}};
  const std::vector<std::string> texts = {"a", "b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, capacity " + std::to_string(c.capacity));
    ScriptedAnalyzer analyzer;
    auto store = newTaskStore(texts);
    auto [results, err] = processTasksContextWithLimits(rt::Background(), texts, kMaxWords, analyzer.fn(),
                                                        store.get(), c.workers, c.capacity, false);
    EXPECT_EQ(err.message(), "worker count and queue capacity must be positive");
    EXPECT_TRUE(err.causes().empty());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(analyzer.totalCalls(), 0);
    for (const TaskRecord& r : records(*store, texts.size())) EXPECT_EQ(r.Status, kQueued);
  }
}

TEST(BatchRunnerTest, DeadlineAlreadyPassed) {
  const std::vector<std::string> texts = {"a", "b", "c"};
  ScriptedAnalyzer analyzer;
  auto store = newTaskStore(texts);
  auto [ctx, cancel] = rt::WithDeadline(rt::Background(), rt::Clock::now() - std::chrono::milliseconds(1));
  auto [results, err] =
      processTasksContextWithLimits(ctx, texts, kMaxWords, analyzer.fn(), store.get(), 2, 2, false);
  EXPECT_TRUE(err.same(rt::DeadlineExceeded())) << err.message();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(analyzer.totalCalls(), 0);
  for (const TaskRecord& r : records(*store, texts.size())) EXPECT_EQ(r.Status, kCanceled) << r.ID;
  cancel();
}

// With rejectFull, the first submission that finds the queue full fails the
// run; the producer's cancel stops the running task and abandons the queue,
// and the later texts are never submitted.
TEST(BatchRunnerTest, RejectFullFailsTheRun) {
  const std::vector<std::string> texts = {"gate", "b", "c", "d"};
  ScriptedAnalyzer analyzer;
  analyzer["gate"].gated = true;  // holds the only worker until the run is canceled
  auto store = newTaskStore(texts);
  auto [results, err] = processTasksContextWithLimits(rt::Background(), texts, kMaxWords, analyzer.fn(),
                                                      store.get(), 1, 1, true);
  EXPECT_TRUE(err.same(ErrQueueFull())) << err.message();
  EXPECT_TRUE(results.empty());
  // Only the first task can have started (whether the worker took it before
  // the queue-full error canceled the run is up to the scheduler).
  EXPECT_EQ(analyzer.totalCalls(), analyzer["gate"].calls.load());
  EXPECT_LE(analyzer.totalCalls(), 1);
  for (const TaskRecord& r : records(*store, texts.size())) EXPECT_EQ(r.Status, kCanceled) << r.ID;
  EXPECT_EQ(store->TerminalCount(), texts.size());
}

// A context canceled during the run fails it even when every task has been
// analyzed: the run's context error wins over the outcomes.
TEST(BatchRunnerTest, ContextCanceledDuringTheRunFailsIt) {
  const std::vector<std::string> texts = {"a", "b", "c", "last"};
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ScriptedAnalyzer analyzer;
  analyzer["last"].onRun = [cancel = cancel](const rt::ContextPtr&) { cancel(); };
  auto store = newTaskStore(texts);
  auto [results, err] = processTasksContextWithLimits(ctx, texts, kMaxWords, analyzer.fn(), store.get(), 1,
                                                      /*queueCapacity=*/4, false);
  EXPECT_TRUE(err.same(rt::Canceled())) << err.message();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(analyzer.totalCalls(), 4);
  std::vector<TaskRecord> recs = records(*store, texts.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recs[i].Status, kSucceeded) << i;  // one worker: in order
  EXPECT_EQ(recs[3].Status, kCanceled);
  EXPECT_TRUE(recs[3].CancelRequested);
  cancel();
}

}  // namespace
}  // namespace wordtally
