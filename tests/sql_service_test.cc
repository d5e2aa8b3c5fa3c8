// SQL-backed execution against a real PostgreSQL: the executor's processing
// path for rows (every outcome of claim, analysis, cancellation and finish),
// the SQL-backed HTTP service driven through its route table (numbers
// continuing after recovery, failed inserts, refused submissions, lookups
// and cancels read from the rows), the recovery thread (waiting on a full
// queue, Close while it waits) and the shutdown after a stop signal.
//
// Timing is controlled by scripted analyzers whose gates the tests open;
// rows are read once the executor has reported the task finished, or after
// the service's Close has waited for the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "executor.h"
#include "http_tasks.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/sync.h"
#include "runtime/http/http.h"
#include "runtime/pg/db.h"
#include "sql_tasks.h"
#include "store.h"
#include "support/pg_test_env.h"
#include "support/response_recorder.h"
#include "support/scripted_analyzer.h"
#include "support/service_probe.h"
#include "support/sql_repository_fixture.h"
#include "support/sql_task_rows.h"
#include "support/task_requests.h"
#include "support/waits.h"

namespace wordtally {
namespace {

using testing::Call;
using testing::CountedContext;
using testing::Create;
using testing::ExpectCreated;
using testing::ExpectDocument;
using testing::ExpectError;
using testing::FinishedLog;
using testing::OpenGatesOnExit;
using testing::Reply;
using testing::ScriptedAnalyzer;
using testing::StopSignal;
using testsupport::MustExec;
using testsupport::ReadAllRows;
using testsupport::ReadRow;
using testsupport::SeedRow;
using testsupport::SqlTaskRow;
using testsupport::StartsWith;
using testsupport::StepContext;
using testsupport::WaitFor;

SqlTaskRow Row(std::string id, std::string text, std::string status, bool cancelRequested = false,
               stats::Counts c = {}, std::string reason = "") {
  return SqlTaskRow{std::move(id), std::move(text), std::move(status), cancelRequested,
                    c.Words,       c.Bytes,         c.Runes,           std::move(reason)};
}

class SqlServiceTest : public testsupport::SqlRepositoryFixture {};

// ---------------------------------------------------------------------------
// processSQL, through an executor bound to the repository.

constexpr stats::Counts kScripted{2, 11, 11};
constexpr stats::Counts kStubbornCounts{3, 17, 17};
constexpr int64_t kBeyondInt32 = int64_t{1} << 31;

// The scripted analyzer plus one text, "stubborn", whose count finishes and
// gives kStubbornCounts whatever happens to its context meanwhile.
struct TestAnalyzer {
  ScriptedAnalyzer scripted;
  rt::Event stubbornStarted, stubbornRelease;
  std::atomic<int> stubbornCalls{0};

  taskAnalyzer fn() {
    taskAnalyzer inner = scripted.fn();
    return [this, inner](const rt::ContextPtr& ctx, std::string_view text,
                         int64_t maxWords) -> stats::CountResult {
      if (text != "stubborn") return inner(ctx, text, maxWords);
      ++stubbornCalls;
      stubbornStarted.Set();
      stubbornRelease.Wait();
      return {kStubbornCounts, rt::Error()};
    };
  }
  int calls() { return scripted.totalCalls() + stubbornCalls.load(); }
};

// One executor with the repository as its store of record, one worker, a
// maxWords of 1 and a stop-signal context of its own.
struct ExecHarness {
  explicit ExecHarness(const std::shared_ptr<sqlTaskRepository>& repo) : table(repo, nullptr, taskNumbers{}) {
    auto& counted = analyzer.scripted["counted"];
    counted.counts = kScripted;
    auto& gated = analyzer.scripted["gated"];
    gated.counts = kScripted;
    gated.gated = true;
    analyzer.scripted["huge"].counts = {kBeyondInt32, 1, 1};
    rt::ContextAndCancel stop = rt::WithCancel(rt::Background());
    stopCtx = stop.ctx;
    stopSignal = stop.cancel;
    ex = newTaskExecutorWithDone(stopCtx, 1, /*maxWords=*/1, /*workers=*/1, /*queueCapacity=*/2,
                                 analyzer.fn(), &store, finished.fn());
    ex->sqlStore = repo.get();
    ex->sqlTable = &table;
  }
  ~ExecHarness() {
    analyzer.scripted["gated"].release.Set();
    analyzer.stubbornRelease.Set();
    ex.reset();
    stopSignal();
  }

  // Waits until the analysis of text has begun.
  bool started(const std::string& text) {
    return WaitFor(text == "stubborn" ? analyzer.stubbornStarted : analyzer.scripted[text].started);
  }
  void release(const std::string& text) {
    if (text == "stubborn") {
      analyzer.stubbornRelease.Set();
    } else {
      analyzer.scripted[text].release.Set();
    }
  }

  TestAnalyzer analyzer;
  FinishedLog finished;
  TaskStore store;
  sqlExclusiveTable table;
  rt::ContextPtr stopCtx;
  rt::CancelFunc stopSignal;
  std::unique_ptr<taskExecutor> ex;  // last: destroyed first
};

struct OutcomeWant {
  stats::Counts counts;
  const char* err;  // description, checked by `matches`
  std::function<bool(const rt::Error&)> matches;
  bool mayBeDropped = false;  // its context was canceled, so it may be dropped
};

std::function<bool(const rt::Error&)> NoError() {
  return [](const rt::Error& e) { return e.ok(); };
}
std::function<bool(const rt::Error&)> Exactly(const rt::Error& want) {
  return [&want](const rt::Error& e) { return e.same(want); };
}
std::function<bool(const rt::Error&)> Wraps(const rt::Error& want) {
  return [&want](const rt::Error& e) { return rt::Is(e, want) && !e.same(want); };
}
std::function<bool(const rt::Error&)> Prefixed(std::string prefix) {
  return [prefix](const rt::Error& e) {
    return StartsWith(e.message(), prefix) && e.message().size() > prefix.size();
  };
}

TEST_F(SqlServiceTest, ProcessSQLOutcomes) {
  using Step = std::function<void(ExecHarness&, const CountedContext&)>;
  const Step cancelRow = [this](ExecHarness&, const CountedContext&) {
    StepContext step;
    ASSERT_TRUE(repo->Cancel(step.ctx, "task[0]").first);
  };
  const Step cancelRowAndContext = [this](ExecHarness&, const CountedContext& task) {
    StepContext step;
    ASSERT_TRUE(repo->Cancel(step.ctx, "task[0]").first);
    task.cancelNow();
  };
  const Step cancelContext = [](ExecHarness&, const CountedContext& task) { task.cancelNow(); };
  const Step stop = [](ExecHarness& h, const CountedContext&) { h.stopSignal(); };
  const Step claimElsewhere = [this](ExecHarness&, const CountedContext&) {
    StepContext step;
    ASSERT_TRUE(repo->Claim(step.ctx, "task[0]").first);
  };
  const Step cancelOpenRows = [this](ExecHarness&, const CountedContext&) {
    StepContext step;
    ASSERT_FALSE(repo->CancelOpen(step.ctx));
  };
  const Step hideTable = [this](ExecHarness&, const CountedContext&) {
    MustExec(db, "ALTER TABLE lex_tasks RENAME TO lex_tasks_away");
  };
  const Step restoreTable = [this](ExecHarness&, const CountedContext&) {
    MustExec(db, "ALTER TABLE lex_tasks_away RENAME TO lex_tasks");
  };
  // Makes the database refuse to record a cancel request on a RUNNING row.
  const Step refuseCancelRequests = [this](ExecHarness&, const CountedContext&) {
    MustExec(db,
             "CREATE FUNCTION refuse_cancel_request() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF NEW.cancel_requested AND NOT OLD.cancel_requested AND OLD.status = 'RUNNING' THEN "
             "RAISE EXCEPTION 'cancel request refused'; END IF; RETURN NEW; END $$");
    MustExec(db,
             "CREATE TRIGGER refuse_cancel_request BEFORE UPDATE ON lex_tasks FOR EACH ROW "
             "EXECUTE FUNCTION refuse_cancel_request()");
  };

  struct Case {
    const char* name;
    bool insert;  // a QUEUED row task[0] with the text
    std::string text;
    Step beforeSubmit, whileRunning, afterFinished;
    std::optional<SqlTaskRow> row;  // task[0] once the worker is done
    OutcomeWant outcome;
    int analyzed;
  };
  auto row = [](const std::string& text, const TaskStatus& s, bool cancelRequested = false,
                stats::Counts c = {}) { return Row("task[0]", text, s, cancelRequested, c); };
  const rt::Error& canceled = rt::Canceled();
  const Case cases[] = {
      {"succeeds",
       true,
       "counted",
       nullptr,
       nullptr,
       nullptr,
       row("counted", kSucceeded, false, kScripted),
       {kScripted, "none", NoError()},
       1},
      {"word limit",
       true,
       "two words",
       nullptr,
       nullptr,
       nullptr,
       row("two words", kFailed),
       {{2, 9, 9}, "wraps ErrInvalidInput", Wraps(ErrInvalidInput())},
       1},
      {"blank text",
       true,
       " \t ",
       nullptr,
       nullptr,
       nullptr,
       row(" \t ", kFailed),
       {{}, "wraps ErrInvalidInput", Wraps(ErrInvalidInput())},
       1},
      {"no row",
       false,
       "counted",
       nullptr,
       nullptr,
       nullptr,
       std::nullopt,
       {{}, "canceled", Exactly(canceled)},
       0},
      {"row canceled while queued",
       true,
       "counted",
       cancelRow,
       nullptr,
       nullptr,
       row("counted", kCanceled),
       {{}, "canceled", Exactly(canceled)},
       0},
      {"row claimed by another worker",
       true,
       "counted",
       claimElsewhere,
       nullptr,
       nullptr,
       row("counted", kRunning),
       {{}, "canceled", Exactly(canceled)},
       0},
      {"claim fails",
       true,
       "counted",
       hideTable,
       nullptr,
       restoreTable,
       row("counted", kQueued),
       {{}, "claim SQL task: ...", Prefixed("claim SQL task: ")},
       0},
      {"cancel request and context while running",
       true,
       "gated",
       nullptr,
       cancelRowAndContext,
       nullptr,
       row("gated", kCanceled, true),
       {{}, "canceled", Exactly(canceled), true},
       1},
      {"cancel request reaches the row alone",
       true,
       "gated",
       nullptr,
       cancelRow,
       nullptr,
       row("gated", kCanceled, true),
       {kScripted, "canceled", Exactly(canceled)},
       1},
      {"cancel request and context after the count completed",
       true,
       "stubborn",
       nullptr,
       cancelRowAndContext,
       nullptr,
       row("stubborn", kCanceled, true),
       {kStubbornCounts, "canceled", Exactly(canceled), true},
       1},
      {"task context canceled while running",
       true,
       "gated",
       nullptr,
       cancelContext,
       nullptr,
       row("gated", kCanceled, true),
       {{}, "canceled", Exactly(canceled), true},
       1},
      {"stop signal while running",
       true,
       "gated",
       nullptr,
       stop,
       nullptr,
       row("gated", kCanceled, true),
       {{}, "canceled", Exactly(canceled), true},
       1},
      {"stop signal after the count completed",
       true,
       "stubborn",
       nullptr,
       stop,
       nullptr,
       row("stubborn", kCanceled, true),
       {kStubbornCounts, "canceled", Exactly(canceled), true},
       1},
      {"recording the cancel request fails",
       true,
       "stubborn",
       refuseCancelRequests,
       cancelContext,
       nullptr,
       row("stubborn", kFailed),
       {kStubbornCounts, "cancel SQL task: ...", Prefixed("cancel SQL task: "), true},
       1},
      {"row no longer RUNNING at finish",
       true,
       "gated",
       nullptr,
       cancelOpenRows,
       nullptr,
       row("gated", kCanceled, true),
       {kScripted, "ErrSQLTaskNotRunning", Exactly(ErrSQLTaskNotRunning())},
       1},
      {"finish fails",
       true,
       "huge",
       nullptr,
       nullptr,
       nullptr,
       row("huge", kRunning),
       {{kBeyondInt32, 1, 1}, "finish SQL task: ...", Prefixed("finish SQL task: ")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(db, "DROP TRIGGER IF EXISTS refuse_cancel_request ON lex_tasks");
    MustExec(db, "DROP FUNCTION IF EXISTS refuse_cancel_request()");
    MustExec(db, "DELETE FROM lex_tasks");
    if (c.insert) {
      StepContext step;
      ASSERT_FALSE(repo->InsertQueued(step.ctx, "task[0]", c.text));
    }
    ExecHarness h(repo);
    CountedContext task = CountedContext::ChildOf(h.ex->ctx);
    if (c.beforeSubmit) c.beforeSubmit(h, task);
    ASSERT_FALSE(
        h.ex->Submit(rt::Background(), queuedTask{0, c.text, task.ctx, task.countingCancel()}, false));
    if (c.whileRunning) {
      ASSERT_TRUE(h.started(c.text));
      c.whileRunning(h, task);
      h.release(c.text);
    }
    ASSERT_TRUE(WaitFor(h.finished.event("task[0]")));
    if (c.afterFinished) c.afterFinished(h, task);
    EXPECT_EQ(ReadRow(db, "task[0]"), c.row);

    h.ex->Close();
    std::vector<taskOutcome> out = h.ex->Wait();
    ASSERT_EQ(out.size(), 1u);
    const taskOutcome& o = out[0];
    const bool dropped = o.counts == stats::Counts{} && !o.err;
    if (!(c.outcome.mayBeDropped && dropped)) {
      EXPECT_EQ(o.position, 0);
      EXPECT_EQ(o.counts, c.outcome.counts);
      EXPECT_TRUE(c.outcome.matches(o.err)) << "got \"" << o.err.message() << "\", want " << c.outcome.err;
    }
    EXPECT_EQ(h.analyzer.calls(), c.analyzed);
    EXPECT_EQ(h.finished.count("task[0]"), 1);
    EXPECT_EQ(*task.calls, 1);
    // The row is the record: the in-memory store is never touched.
    EXPECT_FALSE(h.store.Lookup("task[0]").second);
    task.cancelNow();
  }
}

// ---------------------------------------------------------------------------
// The SQL-backed service through its route table.

TEST_F(SqlServiceTest, EmptyTableStartsAtTaskZero) {
  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 2, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.service);
  ASSERT_TRUE(TaskServiceProbe::recoveryDone(*r.service));
  EXPECT_TRUE(WaitFor(*TaskServiceProbe::recoveryDone(*r.service)));
  EXPECT_EQ(TaskServiceProbe::sqlRequestTimeout(*r.service), std::chrono::seconds(2));
  EXPECT_EQ(TaskServiceProbe::executorRepository(*r.service), TaskServiceProbe::repository(*r.service));
  rt::http::Handler h = r.service->Handler();
  ExpectCreated(Create(h, "a b"), "task[0]");
  ExpectCreated(Create(h, "c"), "task[1]");
  r.service->Close();
  EXPECT_EQ(ReadRow(db, "task[0]"), Row("task[0]", "a b", kSucceeded, false, {2, 3, 3}));
  EXPECT_EQ(ReadRow(db, "task[1]"), Row("task[1]", "c", kSucceeded, false, {1, 1, 1}));
}

// Recovery runs the QUEUED task under its old identifier, and new tasks
// continue after the largest number in the table.
TEST_F(SqlServiceTest, CreateContinuesAfterRecoveredNumbers) {
  SeedRow(db, Row("task[0]", "done", kSucceeded, false, {1, 4, 4}));
  SeedRow(db, Row("task[3]", "abandoned", kRunning, false, {1, 9, 9}));
  SeedRow(db, Row("task[1]", "left over", kQueued));
  SeedRow(db, Row("task[7]", "stopped", kCanceled, true));
  SeedRow(db, Row("job-1", "not ours", kQueued));

  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.recovery.nextID, 8);
  EXPECT_EQ(r.recovery.failed, 1);
  ASSERT_EQ(r.recovery.queued.size(), 1u);
  EXPECT_EQ(r.recovery.queued[0].position, 1);
  EXPECT_EQ(r.recovery.queued[0].text, "left over");

  rt::http::Handler h = r.service->Handler();
  ExpectCreated(Create(h, "one two three"), "task[8]");
  ExpectCreated(Create(h, "x"), "task[9]");
  // Close stops the recovery thread where it is: let it submit first.
  ASSERT_TRUE(WaitFor(*TaskServiceProbe::recoveryDone(*r.service)));
  r.service->Close();

  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows["task[1]"], Row("task[1]", "left over", kSucceeded, false, {2, 9, 9}));
  EXPECT_EQ(rows["task[3]"], Row("task[3]", "abandoned", kFailed, false, {}, abandonedTaskReason));
  EXPECT_EQ(rows["task[8]"], Row("task[8]", "one two three", kSucceeded, false, {3, 13, 13}));
  EXPECT_EQ(rows["task[9]"], Row("task[9]", "x", kSucceeded, false, {1, 1, 1}));
  EXPECT_EQ(rows["job-1"], Row("job-1", "not ours", kQueued));
  EXPECT_EQ(rows["task[0]"], Row("task[0]", "done", kSucceeded, false, {1, 4, 4}));
  EXPECT_EQ(rows.size(), 7u);
  EXPECT_EQ(analyzer.totalCalls(), 3);

  // Lookups still answer after Close, from the rows; creates are refused.
  ExpectDocument(Call(h, "GET", "/tasks/task[1]"), 200,
                 "{\"id\":\"task[1]\",\"status\":\"SUCCEEDED\",\"words\":2,\"bytes\":9,\"runes\":9}");
  ExpectDocument(Call(h, "GET", "/tasks/task%5B3%5D"), 200,
                 "{\"id\":\"task[3]\",\"status\":\"FAILED\",\"words\":0,\"bytes\":0,\"runes\":0,"
                 "\"failure_reason\":\"process exited before worker completion\"}");
  ExpectError(Create(h, "late"), 503, "task service closed");
  EXPECT_FALSE(ReadRow(db, "task[10]"));
}

// A failed insert answers 503 and leaves the number for the next create.
TEST_F(SqlServiceTest, FailedInsertDoesNotConsumeTheNumber) {
  SeedRow(db, Row("task[4]", "old", kSucceeded));
  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  rt::http::Handler h = r.service->Handler();

  MustExec(db, "ALTER TABLE lex_tasks RENAME TO lex_tasks_away");
  ExpectError(Create(h, "a"), 503, "task database unavailable");
  ExpectError(Create(h, "b"), 503, "task database unavailable");
  MustExec(db, "ALTER TABLE lex_tasks_away RENAME TO lex_tasks");
  // A client that has gone away: the database calls fail with the request's
  // context, and a missing task is not what the answer says.
  const rt::ContextPtr gone = testsupport::CanceledContext();
  ExpectError(Call(h, "POST", "/tasks", "{\"text\":\"a\"}", gone), 503, "task database unavailable");
  ExpectError(Call(h, "GET", "/tasks/task[4]", "", gone), 503, "task database unavailable");
  ExpectError(Call(h, "POST", "/tasks/task[4]/cancel", "", gone), 503, "task database unavailable");
  ExpectCreated(Create(h, "c"), "task[5]");

  // A text the database cannot hold (NUL) and a duplicate row under the next
  // number are failed inserts too.
  ExpectError(Call(h, "POST", "/tasks", "{\"text\":\"a\\u0000b\"}"), 503, "task database unavailable");
  SeedRow(db, Row("task[6]", "squatter", kSucceeded));
  ExpectError(Create(h, "d"), 503, "task database unavailable");
  MustExec(db, "DELETE FROM lex_tasks WHERE id = 'task[6]'");
  ExpectCreated(Create(h, "e"), "task[6]");

  // An insert held by a lock past its deadline is canceled on the server,
  // which says so: nothing was stored, and the number is used again.
  TaskServiceProbe::setSQLRequestTimeout(*r.service, std::chrono::milliseconds(300));
  {
    StepContext step;
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(tx.Exec(step.ctx, "LOCK TABLE lex_tasks").err);
    ExpectError(Create(h, "f"), 503, "task database unavailable");
    ASSERT_FALSE(tx.Rollback());
  }
  ExpectCreated(Create(h, "g"), "task[7]");
  r.service->Close();

  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["task[5]"].text, "c");
  EXPECT_EQ(rows["task[6]"].text, "e");
  EXPECT_EQ(rows["task[7]"].text, "g");
  EXPECT_EQ(analyzer.totalCalls(), 3);
}

// A submission the executor refuses answers 503, deletes the row and still
// uses up the number. One whose row cannot be deleted at once answers 500,
// and the row is deleted later, once the table lets it: no QUEUED row stays
// that nothing runs.
TEST_F(SqlServiceTest, RefusedSubmissionDeletesTheRowAtOnceOrLater) {
  ScriptedAnalyzer analyzer;
  analyzer["blocker"].gated = true;
  analyzer["waiting"].gated = true;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 1, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, {"blocker", "waiting"}};
  sqlPendingWrites* pending = TaskServiceProbe::pendingWrites(*r.service);
  ASSERT_TRUE(pending);
  rt::http::Handler h = r.service->Handler();

  ExpectCreated(Create(h, "blocker"), "task[0]");
  ASSERT_TRUE(WaitFor(analyzer["blocker"].started));
  ExpectCreated(Create(h, "waiting"), "task[1]");  // fills the queue
  ExpectError(Create(h, "refused"), 503, "task queue unavailable");
  EXPECT_FALSE(ReadRow(db, "task[2]"));
  EXPECT_FALSE(TaskServiceProbe::store(*r.service).Lookup("task[2]").second);
  EXPECT_FALSE(TaskServiceProbe::hasCancel(*r.service, "task[2]"));
  EXPECT_TRUE(TaskServiceProbe::hasCancel(*r.service, "task[1]"));

  MustExec(db,
           "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'deletes are held'; END $$");
  MustExec(db,
           "CREATE TRIGGER hold_deletes BEFORE DELETE ON lex_tasks "
           "FOR EACH ROW EXECUTE FUNCTION refuse_delete()");
  ExpectError(Create(h, "refused again"), 500, "task rejection database cleanup uncertain");
  ASSERT_TRUE(ReadRow(db, "task[3]"));
  EXPECT_FALSE(TaskServiceProbe::hasCancel(*r.service, "task[3]"));
  StepContext step(std::chrono::seconds(60));
  ASSERT_TRUE(pending->WaitUntil(step.ctx, [](size_t n) { return n >= 1; }));
  MustExec(db, "DROP TRIGGER hold_deletes ON lex_tasks");
  ASSERT_TRUE(pending->WaitUntil(step.ctx, [](size_t n) { return n == 0; }));
  EXPECT_FALSE(ReadRow(db, "task[3]"));

  analyzer["blocker"].release.Set();
  ASSERT_TRUE(WaitFor(analyzer["waiting"].started));  // the queue has room again
  ExpectCreated(Create(h, "after"), "task[4]");
  analyzer["waiting"].release.Set();
  r.service->Close();

  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["task[0]"].status, kSucceeded);
  EXPECT_EQ(rows["task[1]"].status, kSucceeded);
  EXPECT_EQ(rows["task[4]"], Row("task[4]", "after", kSucceeded, false, {1, 5, 5}));
}

// Lookup and cancel read and change the rows only; their answers are the
// rows' documents.
TEST_F(SqlServiceTest, LookupAndCancelAnswerFromTheRows) {
  SeedRow(db, Row("task[4]", "broken", kFailed, false, {}, "disk on \"fire\""));
  SeedRow(db, Row("task[5]", "stopped", kCanceled, true));
  ScriptedAnalyzer analyzer;
  // The blocker keeps its worker until released, also after a cancel, so
  // that the cancel handler reads the row back while it still runs.
  analyzer["blocker"].gated = true;
  analyzer["blocker"].gateHonoursContext = false;
  analyzer["blocker"].counts = {1, 7, 7};
  analyzer["waiting"].gated = true;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, {"blocker", "waiting"}};
  rt::http::Handler h = r.service->Handler();

  ExpectDocument(Call(h, "GET", "/tasks/task[4]"), 200,
                 "{\"id\":\"task[4]\",\"status\":\"FAILED\",\"words\":0,\"bytes\":0,\"runes\":0,"
                 "\"failure_reason\":\"disk on \\\"fire\\\"\"}");
  ExpectDocument(Call(h, "GET", "/tasks/task[5]"), 200,
                 "{\"id\":\"task[5]\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0,"
                 "\"cancel_requested\":true}");
  for (const char* id : {"task[6]", "task[04]", "job-1"}) {
    SCOPED_TRACE(id);
    ExpectError(Call(h, "GET", std::string("/tasks/") + id), 404, "task not found");
    ExpectError(Call(h, "POST", std::string("/tasks/") + id + "/cancel"), 404, "task not found");
  }
  ExpectError(Call(h, "POST", "/tasks/task[4]/cancel"), 409, "task already terminal or cancel requested");
  ExpectError(Call(h, "POST", "/tasks/task[5]/cancel"), 409, "task already terminal or cancel requested");
  // The database unavailable (no task is running yet): 503, not 404.
  MustExec(db, "ALTER TABLE lex_tasks RENAME TO lex_tasks_away");
  ExpectError(Call(h, "GET", "/tasks/task[4]"), 503, "task database unavailable");
  ExpectError(Call(h, "POST", "/tasks/task[4]/cancel"), 503, "task database unavailable");
  MustExec(db, "ALTER TABLE lex_tasks_away RENAME TO lex_tasks");

  ExpectCreated(Create(h, "blocker"), "task[6]");
  ASSERT_TRUE(WaitFor(analyzer["blocker"].started));
  ExpectCreated(Create(h, "waiting"), "task[7]");
  ExpectDocument(Call(h, "GET", "/tasks/task[6]"), 200,
                 "{\"id\":\"task[6]\",\"status\":\"RUNNING\",\"words\":0,\"bytes\":0,\"runes\":0}");
  ExpectDocument(Call(h, "GET", "/tasks/task[7]"), 200,
                 "{\"id\":\"task[7]\",\"status\":\"QUEUED\",\"words\":0,\"bytes\":0,\"runes\":0}");

  // Queued: CANCELED at once, without a cancel request; never claimed.
  ExpectDocument(Call(h, "POST", "/tasks/task[7]/cancel"), 202,
                 "{\"id\":\"task[7]\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0}");
  ExpectError(Call(h, "POST", "/tasks/task[7]/cancel"), 409, "task already terminal or cancel requested");
  // Running: the cancel request is recorded and the task's context canceled.
  ExpectDocument(Call(h, "POST", "/tasks/task[6]/cancel"), 202,
                 "{\"id\":\"task[6]\",\"status\":\"RUNNING\",\"words\":0,\"bytes\":0,\"runes\":0,"
                 "\"cancel_requested\":true}");
  ExpectError(Call(h, "POST", "/tasks/task[6]/cancel"), 409, "task already terminal or cancel requested");

  analyzer["blocker"].release.Set();
  r.service->Close();
  EXPECT_EQ(analyzer["blocker"].calls, 1);
  EXPECT_EQ(analyzer["waiting"].calls, 0);
  EXPECT_EQ(ReadRow(db, "task[6]"), Row("task[6]", "blocker", kCanceled, true));
  EXPECT_EQ(ReadRow(db, "task[7]"), Row("task[7]", "waiting", kCanceled, false));
  ExpectDocument(Call(h, "GET", "/tasks/task[6]"), 200,
                 "{\"id\":\"task[6]\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0,"
                 "\"cancel_requested\":true}");
  // The rows answer; the process keeps nothing of the finished tasks.
  for (const char* id : {"task[6]", "task[7]"}) {
    EXPECT_FALSE(TaskServiceProbe::store(*r.service).Lookup(id).second) << id;
    EXPECT_FALSE(TaskServiceProbe::hasCancel(*r.service, id)) << id;
  }
}

// ---------------------------------------------------------------------------
// The recovery thread.

// Registers a gated script per text of task[first] .. task[first+count-1]
// and seeds their QUEUED rows.
std::vector<std::string> SeedGatedQueuedTasks(const std::shared_ptr<rt::pg::DB>& db,
                                              ScriptedAnalyzer& analyzer, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text = "recovered " + std::to_string(i);
    auto& s = analyzer[text];
    s.gated = true;
    s.counts = {2, static_cast<int64_t>(text.size()), static_cast<int64_t>(text.size())};
    SeedRow(db, Row(taskID(i), text, kQueued));
    texts.push_back(text);
  }
  return texts;
}

// More recovered tasks than the queue holds: the thread waits for room and
// submits every one, in the order of the recovery's list.
TEST_F(SqlServiceTest, RecoveryThreadSubmitsMoreTasksThanTheQueueHolds) {
  ScriptedAnalyzer analyzer;
  const std::vector<std::string> texts = SeedGatedQueuedTasks(db, analyzer, 7);
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 2, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, texts};
  ASSERT_EQ(r.recovery.queued.size(), texts.size());
  EXPECT_EQ(r.recovery.nextID, 7);

  // One worker: each task starts only after the one before was let go, so
  // the start order is the submission order.
  for (size_t i = 0; i < r.recovery.queued.size(); ++i) {
    const std::string& text = r.recovery.queued[i].text;
    SCOPED_TRACE(text);
    ASSERT_TRUE(WaitFor(analyzer[text].started));
    for (size_t j = i + 1; j < r.recovery.queued.size(); ++j) {
      EXPECT_EQ(analyzer[r.recovery.queued[j].text].calls, 0) << r.recovery.queued[j].text;
    }
    analyzer[text].release.Set();
  }
  EXPECT_TRUE(WaitFor(*TaskServiceProbe::recoveryDone(*r.service)));
  ExpectCreated(Create(r.service->Handler(), "new"), "task[7]");
  r.service->Close();
  for (const queuedTask& t : r.recovery.queued) {
    EXPECT_EQ(ReadRow(db, taskID(t.position)),
              Row(taskID(t.position), t.text, kSucceeded, false,
                  {2, static_cast<int64_t>(t.text.size()), static_cast<int64_t>(t.text.size())}));
    EXPECT_EQ(analyzer[t.text].calls, 1);
  }
  EXPECT_EQ(ReadRow(db, "task[7]")->status, kSucceeded);
}

// The recovery thread registers each task's cancel function, so a cancel
// request reaches a recovered task's context as it does a created one's.
TEST_F(SqlServiceTest, RecoveredTasksCanBeCanceledOverHTTP) {
  ScriptedAnalyzer analyzer;
  const std::vector<std::string> texts = SeedGatedQueuedTasks(db, analyzer, 2);
  rt::Event firstEnded;
  for (const std::string& t : texts)
    analyzer[t].onRun = [&firstEnded](const rt::ContextPtr&) { firstEnded.Set(); };
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, texts};
  const std::vector<queuedTask>& queued = r.recovery.queued;
  ASSERT_EQ(queued.size(), 2u);
  const std::string running = taskID(queued[0].position), waiting = taskID(queued[1].position);
  rt::http::Handler h = r.service->Handler();

  ASSERT_TRUE(WaitFor(analyzer[queued[0].text].started));
  ExpectDocument(Call(h, "POST", "/tasks/" + waiting + "/cancel"), 202,
                 "{\"id\":\"" + waiting + "\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0}");
  // The worker may finish the row before the handler reads it back.
  Reply canceled = Call(h, "POST", "/tasks/" + running + "/cancel");
  EXPECT_EQ(canceled.status, 202);
  const std::string tail = "\",\"words\":0,\"bytes\":0,\"runes\":0,\"cancel_requested\":true}\n";
  EXPECT_TRUE(canceled.body == "{\"id\":\"" + running + "\",\"status\":\"RUNNING" + tail ||
              canceled.body == "{\"id\":\"" + running + "\",\"status\":\"CANCELED" + tail)
      << canceled.body;
  // Its gate is still shut: only the canceled context can end the analysis.
  ASSERT_TRUE(WaitFor(firstEnded));
  EXPECT_FALSE(analyzer[queued[0].text].release.IsSet());
  r.service->Close();

  EXPECT_EQ(ReadRow(db, running), Row(running, queued[0].text, kCanceled, true));
  EXPECT_EQ(ReadRow(db, waiting), Row(waiting, queued[1].text, kCanceled, false));
  EXPECT_EQ(analyzer[queued[1].text].calls, 0);
}

// Close while the recovery thread waits for queue space: the waiting
// submission fails, its task leaves the store and the cancel map, the thread
// ends, and Close returns once the running work is done. The rows of tasks
// never submitted stay QUEUED for the next start.
TEST_F(SqlServiceTest, CloseWhileTheRecoveryThreadWaits) {
  ScriptedAnalyzer analyzer;
  const std::vector<std::string> texts = SeedGatedQueuedTasks(db, analyzer, 5);
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 1, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, texts};
  taskHTTPService& service = *r.service;
  const std::vector<queuedTask>& queued = r.recovery.queued;
  ASSERT_EQ(queued.size(), 5u);
  const std::string running = taskID(queued[0].position), inQueue = taskID(queued[1].position),
                    waiting = taskID(queued[2].position);

  // The worker holds the first task and the queue's one place holds the
  // second, so the third submission must wait. The thread registers that
  // task and then blocks in the executor, which gives no event of its own:
  // watch the registration in the cancel map.
  ASSERT_TRUE(WaitFor(analyzer[queued[0].text].started));
  {
    StepContext limit;
    bool registered = false;
    while (!registered && !limit.ctx->Done()) {
      registered = TaskServiceProbe::hasCancel(service, waiting);
      if (!registered) std::this_thread::yield();
    }
    ASSERT_TRUE(registered);
  }
  EXPECT_TRUE(TaskServiceProbe::store(service).Lookup(waiting).second);

  std::thread closer([&] { service.Close(); });
  ASSERT_TRUE(WaitFor(*TaskServiceProbe::recoveryDone(service)));
  EXPECT_FALSE(TaskServiceProbe::hasCancel(service, waiting));
  EXPECT_TRUE(TaskServiceProbe::hasCancel(service, running));
  EXPECT_TRUE(TaskServiceProbe::hasCancel(service, inQueue));
  EXPECT_EQ(TaskServiceProbe::cancelCount(service), 2u);
  EXPECT_FALSE(TaskServiceProbe::store(service).Lookup(waiting).second);
  EXPECT_FALSE(TaskServiceProbe::store(service).Lookup(taskID(queued[3].position)).second);
  EXPECT_EQ(analyzer[queued[2].text].calls, 0);

  // Close still waits for the running and the queued task.
  analyzer[queued[0].text].release.Set();
  analyzer[queued[1].text].release.Set();
  closer.join();
  EXPECT_EQ(TaskServiceProbe::cancelCount(service), 0u);
  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows[running].status, kSucceeded);
  EXPECT_EQ(rows[inQueue].status, kSucceeded);
  for (size_t i = 2; i < queued.size(); ++i) {
    EXPECT_EQ(rows[taskID(queued[i].position)].status, kQueued) << queued[i].text;
    EXPECT_EQ(analyzer[queued[i].text].calls, 0);
  }
  service.Close();  // a second Close returns at once
}

// After a stop signal, Close leaves no row QUEUED or RUNNING: the running
// task ends CANCELED with a cancel request, the queued and never-submitted
// ones are canceled by the executor's shutdown; finished rows stay.
TEST_F(SqlServiceTest, StopSignalCancelsEveryOpenRow) {
  SeedRow(db, Row("task[9]", "done", kSucceeded, false, {1, 4, 4}));
  SeedRow(db, Row("task[8]", "failed", kFailed, false, {}, "why"));
  ScriptedAnalyzer analyzer;
  const std::vector<std::string> texts = SeedGatedQueuedTasks(db, analyzer, 5);
  analyzer["created"].gated = true;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 1, 3, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<std::string> all = texts;
  all.push_back("created");
  OpenGatesOnExit gates{analyzer, all};
  const auto before = ReadAllRows(db);
  const std::vector<queuedTask>& queued = r.recovery.queued;
  ASSERT_EQ(queued.size(), 5u);
  rt::http::Handler h = r.service->Handler();

  ASSERT_TRUE(WaitFor(analyzer[queued[0].text].started));
  stop.cancel();
  // The executor's context is gone: a create is refused and its row removed.
  ExpectError(Create(h, "created"), 503, "task queue unavailable");
  EXPECT_FALSE(ReadRow(db, "task[10]"));
  r.service->Close();

  EXPECT_TRUE(TaskServiceProbe::recoveryDone(*r.service)->IsSet());
  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows.size(), before.size());
  for (const queuedTask& t : queued) {
    const std::string id = taskID(t.position);
    EXPECT_EQ(rows[id], Row(id, t.text, kCanceled, true)) << id;
  }
  EXPECT_EQ(rows["task[9]"], before.at("task[9]"));
  EXPECT_EQ(rows["task[8]"], before.at("task[8]"));
  for (size_t i = 1; i < queued.size(); ++i) EXPECT_EQ(analyzer[queued[i].text].calls, 0);
  EXPECT_EQ(analyzer["created"].calls, 0);
}

// ---------------------------------------------------------------------------
// One process per table: the table's advisory lock.

// A second service on the same table waits for the lock and gives up with
// the one message, having read and written nothing; once the first is
// closed, the table passes to the next.
TEST_F(SqlServiceTest, SecondServiceOnTheTableDoesNotStart) {
  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult first = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_TRUE(WaitFor(*TaskServiceProbe::recoveryDone(*first.service)));
  // Rows the first process owns: recovery by another would fail the
  // RUNNING one and run the QUEUED one.
  SeedRow(db, Row("task[5]", "running", kRunning));
  SeedRow(db, Row("task[6]", "queued", kQueued));
  const auto before = ReadAllRows(db);

  {
    StepContext step;
    SQLServiceResult second = newTaskHTTPServiceWithSQLRecoveringUsing(step.ctx, 1, 4, 3, db, analyzer.fn());
    EXPECT_FALSE(second.service);
    EXPECT_TRUE(second.err.same(ErrSQLTableInUse())) << second.err.message();
    EXPECT_EQ(second.err.message(), "task table lex_tasks is in use by another process");
  }
  EXPECT_EQ(ReadAllRows(db), before);
  EXPECT_EQ(analyzer.totalCalls(), 0);

  first.service->Close();
  StepContext step;
  SQLServiceResult next = newTaskHTTPServiceWithSQLRecoveringUsing(step.ctx, 1, 4, 3, db, analyzer.fn());
  ASSERT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(next.recovery.failed, 1);
  ASSERT_EQ(next.recovery.queued.size(), 1u);
  EXPECT_EQ(next.recovery.nextID, 7);
  next.service->Close();
}

// The lock's connection is lost (its backend terminated) while the service
// cannot log in again (its role refuses logins for a while): creates answer
// 503 "task database unavailable" until the keeper has the lock again, then
// go on.
TEST_F(SqlServiceTest, LostTableLockRefusesCreatesUntilTakenAgain) {
  // A role of this test alone, so that refusing its logins disturbs no other.
  const std::string role = schema() + "_lock";
  MustExec(db, "CREATE ROLE " + role + " LOGIN SUPERUSER");
  struct DropRole {
    std::shared_ptr<rt::pg::DB> db;
    std::string role;
    ~DropRole() {
      testsupport::QueryInt(db,
                            "SELECT count(pg_terminate_backend(pid, 20000)) FROM pg_stat_activity "
                            "WHERE usename = '" +
                                role + "'");
      MustExec(db, "DROP ROLE IF EXISTS " + role);
    }
  } dropRole{db, role};
  std::shared_ptr<rt::pg::DB> roleDB;
  {
    auto [opened, err] = rt::pg::Open(testsupport::WithDSNParam(dsn(), "user", role));
    ASSERT_FALSE(err) << err.message();
    roleDB = opened;
  }
  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 3, roleDB, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  sqlTableLock* lock = TaskServiceProbe::tableLock(*r.service);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->Held());
  rt::http::Handler h = r.service->Handler();
  ExpectCreated(Create(h, "a"), "task[0]");

  MustExec(db, "ALTER ROLE " + role + " NOLOGIN");
  EXPECT_EQ(testsupport::QueryInt(
                db,
                "SELECT count(pg_terminate_backend(pid, 20000)) FROM pg_locks WHERE locktype = 'advisory' "
                "AND granted AND classid = 2004118649 AND objsubid = 2 "
                "AND objid::text::bigint = (hashtext('lex_tasks in ' || $1::text)::bigint & 4294967295)",
                {schema()}),
            1);
  StepContext step(std::chrono::seconds(60));
  EXPECT_FALSE(lock->WaitHeld(step.ctx, false));
  ExpectError(Create(h, "b"), 503, "task database unavailable");

  MustExec(db, "ALTER ROLE " + role + " LOGIN");
  EXPECT_TRUE(lock->WaitHeld(step.ctx, true));
  ExpectCreated(Create(h, "c"), "task[1]");
  r.service->Close();
  EXPECT_FALSE(lock->Held());
  roleDB->Close().IgnoreError();
}

// ---------------------------------------------------------------------------
// Creates in groups: the create at the head of the queue admits every create
// queued behind it, their rows stored in one statement.

// Creates that queue up while the test holds the service's mu: the first
// comes to the head of the queue and waits for mu; each later one starts
// once the one before it has joined the queue, so the queue holds them in
// the order they were added. Answers() lets mu go, and the first admits
// them all as one group.
class QueuedCreates {
 public:
  QueuedCreates(taskHTTPService& service, rt::http::Handler handler)
      : service(service), handler(std::move(handler)) {
    TaskServiceProbe::mu(service).Lock();
  }
  ~QueuedCreates() { join(); }

  // Starts a create of text; gives whether it joined the queue.
  bool Add(const std::string& text) {
    const size_t before = threads.size();
    Reply* out = &replies.emplace_back();
    threads.emplace_back([this, text, out] { *out = Create(handler, text); });
    return testsupport::WaitUntil(TaskServiceProbe::createQueued(service),
                                  [&] { return TaskServiceProbe::queuedCreates(service) == before + 1; });
  }
  // The answers, in the order the creates were added.
  const std::deque<Reply>& Answers() {
    join();
    return replies;
  }

 private:
  void join() {
    if (held) {
      held = false;
      TaskServiceProbe::mu(service).Unlock();
    }
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  taskHTTPService& service;
  rt::http::Handler handler;
  bool held = true;
  std::deque<Reply> replies;  // stays in place as it grows
  std::vector<std::thread> threads;
};

// How many transactions stored the rows of ids (one for rows stored by one
// statement).
int64_t StoringTransactions(const std::shared_ptr<rt::pg::DB>& db, const std::vector<std::string>& ids) {
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "'" : ",'") + id + "'";
  return testsupport::QueryInt(db,
                               "SELECT count(DISTINCT xmin::text) FROM lex_tasks WHERE id IN (" + list + ")");
}

// A SQL-backed service whose database calls get kHangGuard instead of 2 s,
// so that creates held in the queue cannot reach their deadlines.
SQLServiceResult GroupService(const rt::ContextPtr& stop, int64_t workers, int64_t queue,
                              const std::shared_ptr<rt::pg::DB>& db, ScriptedAnalyzer& analyzer) {
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop, workers, queue, 5, db, analyzer.fn());
  if (r.service) TaskServiceProbe::setSQLRequestTimeout(*r.service, testsupport::kHangGuard);
  return r;
}

// A queued group gets the numbers in queue order, each row holding its
// create's text, all stored by one statement; creates of many threads at
// once get every number once, each thread's in increasing order.
TEST_F(SqlServiceTest, GroupedCreatesGetGaplessNumbersInQueueOrder) {
  ScriptedAnalyzer analyzer;
  analyzer["blocker"].gated = true;
  StopSignal stop;
  SQLServiceResult r = GroupService(stop.ctx, 1, 4096, db, analyzer);
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, {"blocker"}};
  rt::http::Handler h = r.service->Handler();
  // The worker stays on this task, so that the group's rows keep the
  // version their insert made until they are checked.
  ExpectCreated(Create(h, "blocker"), "task[0]");
  ASSERT_TRUE(WaitFor(analyzer["blocker"].started));

  std::vector<std::string> texts, ids;
  {
    QueuedCreates q(*r.service, h);
    for (int i = 0; i < 6; ++i) {
      texts.push_back("queued " + std::to_string(i));
      ASSERT_TRUE(q.Add(texts.back()));
    }
    const std::deque<Reply>& answers = q.Answers();
    for (size_t i = 0; i < texts.size(); ++i) {
      ids.push_back("task[" + std::to_string(i + 1) + "]");
      ExpectCreated(answers[i], ids.back());
      auto row = ReadRow(db, ids.back());
      ASSERT_TRUE(row) << ids.back();
      EXPECT_EQ(row->text, texts[i]);
    }
  }
  EXPECT_EQ(StoringTransactions(db, ids), 1);
  analyzer["blocker"].release.Set();

  constexpr int kThreads = 16, kEach = 12;
  std::vector<std::vector<Reply>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) answers[t].push_back(Create(h, rt::Sprintf("t%d n%d", t, i)));
    });
  }
  for (std::thread& t : threads) t.join();
  const int64_t first = 7, total = kThreads * kEach;
  std::vector<int> seen(total, 0);
  for (int t = 0; t < kThreads; ++t) {
    int64_t previous = -1;
    for (int i = 0; i < kEach; ++i) {
      const Reply& a = answers[t][i];
      ASSERT_EQ(a.status, 202) << a.body;
      const std::string id = a.location.substr(std::string("/tasks/").size());
      const int64_t n = std::stoll(id.substr(5, id.size() - 6));
      ASSERT_GE(n, first);
      ASSERT_LT(n, first + total);
      EXPECT_GT(n, previous) << "thread " << t;
      previous = n;
      ++seen[n - first];
      auto row = ReadRow(db, id);
      ASSERT_TRUE(row) << id;
      EXPECT_EQ(row->text, rt::Sprintf("t%d n%d", t, i));
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), total);
  r.service->Close();
  EXPECT_EQ(ReadAllRows(db).size(), static_cast<size_t>(first + total));
}

// A group whose statement fails as a whole stores its rows one by one: each
// create gets the answer it would get alone, and a failed row uses no
// number.
TEST_F(SqlServiceTest, GroupWithARowThatFailsStoresRowsOneByOne) {
  struct Case {
    const char* name;
    const char* squatter;  // a row seeded under this number, or null
    std::vector<std::string> texts;
    std::vector<const char*> want;  // the identifier created, or null for 503
  };
  const std::vector<Case> cases = {
      {"a text the database cannot hold", nullptr, {"p", "a\\u0000b", "q"}, {"task[0]", nullptr, "task[1]"}},
      {"a row under a number of the group", "task[3]", {"r", "s", "t"}, {"task[2]", nullptr, nullptr}},
  };
  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult r = GroupService(stop.ctx, 1, 64, db, analyzer);
  ASSERT_FALSE(r.err) << r.err.message();
  rt::http::Handler h = r.service->Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.squatter) SeedRow(db, Row(c.squatter, "squatter", kSucceeded));
    QueuedCreates q(*r.service, h);
    for (const std::string& text : c.texts) ASSERT_TRUE(q.Add(text));
    const std::deque<Reply>& answers = q.Answers();
    for (size_t i = 0; i < c.texts.size(); ++i) {
      if (!c.want[i]) {
        ExpectError(answers[i], 503, "task database unavailable");
        continue;
      }
      ExpectCreated(answers[i], c.want[i]);
      auto row = ReadRow(db, c.want[i]);
      ASSERT_TRUE(row) << c.want[i];
      EXPECT_EQ(row->text, c.texts[i]);
    }
  }
  MustExec(db, "DELETE FROM lex_tasks WHERE id = 'task[3]'");
  ExpectCreated(Create(h, "after"), "task[3]");
  r.service->Close();
  EXPECT_EQ(ReadAllRows(db).size(), 4u);
}

// Submissions refused within a group answer 503 and delete their rows
// alone; the members before them are queued, and the numbers stay used.
TEST_F(SqlServiceTest, RefusedSubmissionInAGroupDeletesOnlyItsRow) {
  ScriptedAnalyzer analyzer;
  analyzer["blocker"].gated = true;
  analyzer["a"].gated = true;
  StopSignal stop;
  SQLServiceResult r = GroupService(stop.ctx, 1, 2, db, analyzer);
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, {"blocker", "a"}};
  rt::http::Handler h = r.service->Handler();
  ExpectCreated(Create(h, "blocker"), "task[0]");
  ASSERT_TRUE(WaitFor(analyzer["blocker"].started));
  {
    QueuedCreates q(*r.service, h);
    for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(q.Add(text));
    const std::deque<Reply>& answers = q.Answers();
    ExpectCreated(answers[0], "task[1]");
    ExpectCreated(answers[1], "task[2]");
    ExpectError(answers[2], 503, "task queue unavailable");
    ExpectError(answers[3], 503, "task queue unavailable");
  }
  EXPECT_EQ(ReadRow(db, "task[1]"), Row("task[1]", "a", kQueued));
  EXPECT_EQ(ReadRow(db, "task[2]"), Row("task[2]", "b", kQueued));
  for (const char* id : {"task[3]", "task[4]"}) {
    EXPECT_FALSE(ReadRow(db, id)) << id;
    EXPECT_FALSE(TaskServiceProbe::store(*r.service).Lookup(id).second) << id;
    EXPECT_FALSE(TaskServiceProbe::hasCancel(*r.service, id)) << id;
  }
  analyzer["blocker"].release.Set();
  ASSERT_TRUE(WaitFor(analyzer["a"].started));  // the queue has room again
  ExpectCreated(Create(h, "e"), "task[5]");
  analyzer["a"].release.Set();
  r.service->Close();
  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows.size(), 4u);
  for (const char* id : {"task[0]", "task[1]", "task[2]", "task[5]"}) EXPECT_EQ(rows[id].status, kSucceeded);
}

// With the table locked by another session, the group's statement waits
// until the deadline: every member answers 503 "task database unavailable",
// and once the table is free no row of theirs is left.
TEST_F(SqlServiceTest, GroupOnALockedTableFailsAtTheDeadline) {
  ScriptedAnalyzer analyzer;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 64, 5, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  sqlPendingWrites* pending = TaskServiceProbe::pendingWrites(*r.service);
  ASSERT_TRUE(pending);
  rt::http::Handler h = r.service->Handler();
  StepContext step;
  auto [tx, err] = db->Begin(step.ctx);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(tx.Exec(step.ctx, "LOCK TABLE lex_tasks").err);
  {
    QueuedCreates q(*r.service, h);
    for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(q.Add(text));
    for (const Reply& answer : q.Answers()) ExpectError(answer, 503, "task database unavailable");
  }
  ASSERT_FALSE(tx.Rollback());
  ASSERT_TRUE(pending->WaitUntil(step.ctx, [](size_t n) { return n == 0; }));
  EXPECT_TRUE(ReadAllRows(db).empty());
  Reply after = Create(h, "after");
  ASSERT_EQ(after.status, 202) << after.body;
  r.service->Close();
  auto rows = ReadAllRows(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.text, "after");
}

// ---------------------------------------------------------------------------
// No row stays open while the process lives and the database answers.

// A finish that cannot be written and a claim that cannot be written (the
// table is away) leave their rows to the pending writes, not to the next
// start: once the table is back, the finish is written with the outcome the
// worker had, and the unclaimed task runs.
TEST_F(SqlServiceTest, UnwrittenFinishAndClaimAreMadeOnceTheTableAnswers) {
  ScriptedAnalyzer analyzer;
  analyzer["first"].gated = true;
  analyzer["first"].counts = kScripted;
  StopSignal stop;
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 5, db, analyzer.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  OpenGatesOnExit gates{analyzer, {"first"}};
  sqlPendingWrites* pending = TaskServiceProbe::pendingWrites(*r.service);
  ASSERT_TRUE(pending);
  rt::http::Handler h = r.service->Handler();

  ExpectCreated(Create(h, "first"), "task[0]");
  ASSERT_TRUE(WaitFor(analyzer["first"].started));
  ExpectCreated(Create(h, "second one"), "task[1]");  // waits for the worker
  MustExec(db, "ALTER TABLE lex_tasks RENAME TO lex_tasks_away");
  analyzer["first"].release.Set();
  // task[0]'s finish and task[1]'s claim both failed, and wait.
  StepContext step(std::chrono::seconds(60));
  ASSERT_TRUE(pending->WaitUntil(step.ctx, [](size_t n) { return n >= 2; }));
  MustExec(db, "ALTER TABLE lex_tasks_away RENAME TO lex_tasks");
  ASSERT_TRUE(pending->WaitUntil(step.ctx, [](size_t n) { return n == 0; }));
  // The rerun is in the executor by now; Close waits for it.
  r.service->Close();
  EXPECT_EQ(ReadRow(db, "task[0]"), Row("task[0]", "first", kSucceeded, false, kScripted));
  EXPECT_EQ(ReadRow(db, "task[1]"), Row("task[1]", "second one", kSucceeded, false, {2, 10, 10}));
}

// A task whose claim failed is handed back by the pending writes, with its
// next claim to take a RUNNING row as its own (the failed claim may have
// been stored). Canceled after that hand-back and before a worker takes it,
// it still ends its row CANCELED, and nothing of it stays in the process.
// The worker is held by gated tasks, so the order is fixed: the failed
// claim, the hand-back into the queue, the cancel, the worker.
TEST_F(SqlServiceTest, TaskCanceledAfterItsClaimWasHandedBackSettlesItsRow) {
  struct Case {
    const char* name;
    bool claimStored;  // the failed claim reached the row after all
    const char* cancelAnswer;
    SqlTaskRow end;
  };
  const Case cases[] = {
      {"claim lost", false,
       "{\"id\":\"task[1]\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0}",
       Row("task[1]", "stranded", kCanceled, false)},
      {"claim stored", true,
       "{\"id\":\"task[1]\",\"status\":\"RUNNING\",\"words\":0,\"bytes\":0,\"runes\":0,"
       "\"cancel_requested\":true}",
       Row("task[1]", "stranded", kCanceled, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(db, "DELETE FROM lex_tasks");
    ScriptedAnalyzer analyzer;
    for (const char* text : {"first", "second"}) analyzer[text].gated = true;
    OpenGatesOnExit gates{analyzer, {"first", "second"}};
    StopSignal stop;
    SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(stop.ctx, 1, 4, 5, db, analyzer.fn());
    ASSERT_FALSE(r.err) << r.err.message();
    sqlPendingWrites* pending = TaskServiceProbe::pendingWrites(*r.service);
    ASSERT_TRUE(pending);
    rt::http::Handler h = r.service->Handler();

    ExpectCreated(Create(h, "first"), "task[0]");
    ASSERT_TRUE(WaitFor(analyzer["first"].started));
    ExpectCreated(Create(h, "stranded"), "task[1]");
    ExpectCreated(Create(h, "second"), "task[2]");
    MustExec(db,
             "CREATE FUNCTION refuse_claim() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF NEW.id = 'task[1]' AND NEW.status = 'RUNNING' THEN RAISE EXCEPTION 'claim refused'; END IF; "
             "RETURN NEW; END $$");
    MustExec(db,
             "CREATE TRIGGER refuse_claim BEFORE UPDATE ON lex_tasks FOR EACH ROW EXECUTE FUNCTION "
             "refuse_claim()");
    // task[1]'s claim fails; the worker goes on to task[2] while the pending
    // writes hand task[1] back into the queue behind it.
    analyzer["first"].release.Set();
    ASSERT_TRUE(WaitFor(analyzer["second"].started));
    StepContext step;
    ASSERT_TRUE(pending->WaitUntil(step.ctx, [](size_t n) { return n == 0; }));
    MustExec(db, "DROP TRIGGER refuse_claim ON lex_tasks");
    if (c.claimStored) MustExec(db, "UPDATE lex_tasks SET status = 'RUNNING' WHERE id = 'task[1]'");

    ExpectDocument(Call(h, "POST", "/tasks/task[1]/cancel"), 202, c.cancelAnswer);
    analyzer["second"].release.Set();
    r.service->Close();
    EXPECT_EQ(ReadRow(db, "task[1]"), c.end);
    EXPECT_EQ(analyzer["stranded"].calls, 0);
    EXPECT_FALSE(pending->TakeReclaim("task[1]"));
    EXPECT_FALSE(TaskServiceProbe::store(*r.service).Lookup("task[1]").second);
    EXPECT_EQ(TaskServiceProbe::cancelCount(*r.service), 0u);
    MustExec(db, "DROP FUNCTION refuse_claim()");
  }
}

}  // namespace
}  // namespace wordtally
