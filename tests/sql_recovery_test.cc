// Start-up recovery against a real PostgreSQL: abandoned RUNNING rows become
// FAILED, the next task number and the QUEUED tasks are found, identifiers
// not of the task form are ignored, malformed or out-of-range task numbers
// stop the start and roll every change back, and the SQL-recovering service
// constructor hands those failures on unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "http_tasks.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/format.h"
#include "runtime/pg/db.h"
#include "sql_tasks.h"
#include "support/pg_test_env.h"
#include "support/scripted_analyzer.h"
#include "support/sql_repository_fixture.h"
#include "support/sql_task_rows.h"

namespace wordtally {
namespace {

using testsupport::MustExec;
using testsupport::ReadAllRows;
using testsupport::SeedRow;
using testsupport::SqlTaskRow;
using testsupport::StartsWith;
using testsupport::StepContext;

class SqlRecoveryTest : public testsupport::SqlRepositoryFixture {
 protected:
  std::pair<sqlRecovery, rt::Error> recover() {
    StepContext step;
    return repo->Recover(step.ctx);
  }
};

SqlTaskRow Row(std::string id, std::string status, bool cancelRequested = false, stats::Counts c = {},
               std::string reason = "", std::string text = "some text") {
  return SqlTaskRow{std::move(id), std::move(text), std::move(status), cancelRequested,
                    c.Words,       c.Bytes,         c.Runes,           std::move(reason)};
}

// (position, text) of each queued task, in the recovery's order (by number).
std::vector<std::pair<int64_t, std::string>> Queued(const sqlRecovery& r) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const queuedTask& t : r.queued) {
    EXPECT_FALSE(t.ctx);
    EXPECT_FALSE(t.cancel);
    out.emplace_back(t.position, t.text);
  }
  return out;
}

TEST_F(SqlRecoveryTest, EmptyTable) {
  auto [rec, err] = recover();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rec.nextID, 0);
  EXPECT_TRUE(rec.queued.empty());
  EXPECT_EQ(rec.failed, 0);
}

TEST_F(SqlRecoveryTest, MixedTable) {
  SeedRow(db, Row("task[0]", kSucceeded, false, {1, 2, 3}));
  SeedRow(db, Row("task[3]", kRunning, false, {4, 5, 6}, "", "running text"));
  SeedRow(db, Row("task[1]", kQueued, false, {}, "", "queued text"));
  SeedRow(db, Row("task[7]", kCanceled, true));
  auto before = ReadAllRows(db);

  auto [rec, err] = recover();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.nextID, 8);
  EXPECT_EQ(Queued(rec), (std::vector<std::pair<int64_t, std::string>>{{1, "queued text"}}));

  auto after = ReadAllRows(db);
  EXPECT_EQ(after["task[3]"],
            Row("task[3]", kFailed, false, {}, "process exited before worker completion", "running text"));
  after.erase("task[3]");
  before.erase("task[3]");
  EXPECT_EQ(after, before);

  // A second recovery finds nothing abandoned and the same tasks.
  auto [again, againErr] = recover();
  ASSERT_FALSE(againErr) << againErr.message();
  EXPECT_EQ(again.failed, 0);
  EXPECT_EQ(again.nextID, 8);
  EXPECT_EQ(Queued(again), Queued(rec));
}

// Every RUNNING row is marked, whatever its identifier, cancel flag, counts
// or reason; only rows with an exact task identifier count for the number or
// are resubmitted.
TEST_F(SqlRecoveryTest, IdentifiersNotOfTheTaskForm) {
  const std::vector<SqlTaskRow> ignoredQueued = {
      Row("job-1", kQueued),    Row("task[5", kQueued),    Row("Task[6]", kQueued), Row("task[7]x", kQueued),
      Row("xtask[8]", kQueued), Row("task]", kQueued),     Row("task[", kQueued),   Row("", kQueued),
      Row("task(9)", kQueued),  Row("[task[9]]", kQueued),
  };
  for (const SqlTaskRow& r : ignoredQueued) SeedRow(db, r);
  SeedRow(db, Row("job-2", kRunning, true, {1, 1, 1}, "old reason"));
  SeedRow(db, Row("task[12", kRunning));
  SeedRow(db, Row("task[2]", kRunning));
  SeedRow(db, Row("task[1]", kQueued, false, {}, "", "one"));

  auto [rec, err] = recover();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rec.failed, 3);
  EXPECT_EQ(rec.nextID, 3);
  EXPECT_EQ(Queued(rec), (std::vector<std::pair<int64_t, std::string>>{{1, "one"}}));

  auto rows = ReadAllRows(db);
  const std::string abandoned = abandonedTaskReason;
  for (const SqlTaskRow& r : ignoredQueued) EXPECT_EQ(rows[r.id], r);
  EXPECT_EQ(rows["job-2"], Row("job-2", kFailed, true, {}, abandoned));
  EXPECT_EQ(rows["task[12"], Row("task[12", kFailed, false, {}, abandoned));
  EXPECT_EQ(rows["task[2]"], Row("task[2]", kFailed, false, {}, abandoned));
}

// The next number follows the largest one, by value rather than by text,
// over the whole range of 64-bit numbers; the largest of all leaves no next
// number.
TEST_F(SqlRecoveryTest, NextIDFollowsTheLargestNumberWhateverItsStatus) {
  struct Case {
    std::vector<SqlTaskRow> rows;
    int64_t nextID;
    bool exhausted;
  };
  const Case cases[] = {
      {{Row("task[0]", kQueued)}, 1, false},
      {{Row("task[0]", kFailed), Row("task[41]", kSucceeded), Row("task[9]", kQueued)}, 42, false},
      {{Row("task[5]", kRunning), Row("task[2]", kCanceled)}, 6, false},
      {{Row("job-100", kSucceeded), Row("task[10]", kQueued), Row("task[9]", kQueued)}, 11, false},
      {{Row("task[999]", kSucceeded), Row("task[1000]", kCanceled), Row("task[9999]", kFailed)},
       10000,
       false},
      {{Row("task[9]", kSucceeded), Row("task[5000000000]", kSucceeded), Row("task[10000000]", kQueued)},
       5000000001,
       false},
      {{Row("task[9223372036854775806]", kCanceled), Row("task[922337203685477580]", kSucceeded)},
       INT64_MAX,
       false},
      {{Row("task[9223372036854775807]", kSucceeded), Row("task[1]", kQueued)}, INT64_MAX, true},
      {{Row("job-9223372036854775807", kSucceeded), Row("task[3]", kSucceeded)}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.front().id);
    MustExec(db, "DELETE FROM lex_tasks");
    for (const SqlTaskRow& r : c.rows) SeedRow(db, r);
    auto [rec, err] = recover();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(rec.nextID, c.nextID);
    EXPECT_EQ(rec.exhausted, c.exhausted);
  }
}

// Several QUEUED rows all come back with their own texts, in the order of
// their numbers.
TEST_F(SqlRecoveryTest, EveryQueuedTaskIsCollected) {
  std::vector<std::pair<int64_t, std::string>> want;
  for (int64_t i : {6, 0, 3, 11, 4}) {
    SeedRow(db, Row(taskID(i), kQueued, false, {}, "", rt::Sprintf("text %d", i)));
    want.emplace_back(i, rt::Sprintf("text %d", i));
  }
  SeedRow(db, Row("task[12]", kRunning));
  std::sort(want.begin(), want.end());
  auto [rec, err] = recover();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Queued(rec), want);
  EXPECT_EQ(rec.nextID, 13);
  EXPECT_EQ(rec.failed, 1);
}

// A task-form identifier that is not exactly "task[N]" with N as formatted,
// or whose number does not fit 64 bits, fails the whole recovery: the
// RUNNING rows it had already marked are RUNNING again.
TEST_F(SqlRecoveryTest, MalformedOrOutOfRangeIdentifiersRollBack) {
  struct Case {
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {"task[01]", "invalid SQL task ID: \"task[01]\""},
      {"task[-1]", "invalid SQL task ID: \"task[-1]\""},
      {"task[+1]", "invalid SQL task ID: \"task[+1]\""},
      {"task[]", "invalid SQL task ID: \"task[]\""},
      {"task[1a]", "invalid SQL task ID: \"task[1a]\""},
      {"task[-0]", "invalid SQL task ID: \"task[-0]\""},
      {"task[00]", "invalid SQL task ID: \"task[00]\""},
      {"task[ 1]", "invalid SQL task ID: \"task[ 1]\""},
      {"task[1 ]", "invalid SQL task ID: \"task[1 ]\""},
      {"task[0x1]", "invalid SQL task ID: \"task[0x1]\""},
      {"task[1]]", "invalid SQL task ID: \"task[1]]\""},
      {"task[[1]", "invalid SQL task ID: \"task[[1]\""},
      {"task[\"1]", "invalid SQL task ID: \"task[\\\"1]\""},
      {"task[9223372036854775808]", "invalid SQL task ID: \"task[9223372036854775808]\""},
      {"task[99999999999999999999]", "invalid SQL task ID: \"task[99999999999999999999]\""},
  };
  const char* statuses[] = {"QUEUED", "SUCCEEDED", "RUNNING", "CANCELED", "FAILED"};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MustExec(db, "DELETE FROM lex_tasks");
    SeedRow(db, Row("task[2]", kRunning, false, {4, 5, 6}));
    SeedRow(db, Row("task[0]", kQueued));
    SeedRow(db, Row("job-3", kRunning, true));
    SeedRow(db, Row(c.id, statuses[n++ % std::size(statuses)]));
    const auto before = ReadAllRows(db);

    auto [rec, err] = recover();
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(rec.nextID, 0);
    EXPECT_EQ(rec.failed, 0);
    EXPECT_TRUE(rec.queued.empty());
    EXPECT_EQ(ReadAllRows(db), before);
  }
}

// Start-up and shutdown do not read the table's history: on a table of
// many finished rows, recovery and the cancellation of open rows read
// indexes only (the server's own count of sequential scans of the table
// does not move), and still find what a full read would.
TEST_F(SqlRecoveryTest, StatementsOnOpenRowsReadIndexesOnly) {
  // One connection, so that its statistics can be flushed on demand before
  // they are read.
  rt::pg::PoolOptions options;
  options.max_open = 1;
  std::shared_ptr<rt::pg::DB> one = OpenDB(options);
  sqlTaskRepository repository(one);
  MustExec(one,
           "INSERT INTO lex_tasks (id, input_text, status) "
           "SELECT 'task[' || n || ']', 'done', 'SUCCEEDED' FROM generate_series(0, 49999) n");
  SeedRow(one, Row("task[70000]", kRunning));
  SeedRow(one, Row("task[60000]", kQueued, false, {}, "", "sixty"));
  SeedRow(one, Row("task[100000]", kQueued, false, {}, "", "hundred thousand"));
  SeedRow(one, Row("job-1", kQueued));
  MustExec(one, "ANALYZE lex_tasks");
  auto sequentialScans = [&] {
    MustExec(one, "SELECT pg_stat_force_next_flush()");
    return testsupport::QueryInt(
        one, "SELECT seq_scan FROM pg_stat_user_tables WHERE relid = 'lex_tasks'::regclass");
  };
  const int64_t before = sequentialScans();

  StepContext step;
  auto [rec, err] = repository.Recover(step.ctx);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.nextID, 100001);
  EXPECT_EQ(Queued(rec),
            (std::vector<std::pair<int64_t, std::string>>{{60000, "sixty"}, {100000, "hundred thousand"}}));
  ASSERT_FALSE(repository.CancelOpen(step.ctx));
  EXPECT_EQ(sequentialScans(), before);
  EXPECT_EQ(testsupport::QueryInt(one, "SELECT count(*) FROM lex_tasks WHERE status IN ('QUEUED','RUNNING')"),
            0);
}

// The constructor gives a failure of the repository or of the recovery
// unchanged, with no service and a zero recovery, and leaves the table as
// the failed recovery found it.
TEST_F(SqlRecoveryTest, ConstructorHandsOnFailures) {
  testing::ScriptedAnalyzer analyzer;
  {
    SeedRow(db, Row("task[3]", kRunning));
    SeedRow(db, Row("task[01]", kQueued));
    const auto before = ReadAllRows(db);
    StepContext step;
    SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(step.ctx, 1, 1, 3, db, analyzer.fn());
    EXPECT_FALSE(r.service);
    EXPECT_EQ(r.err.message(), "invalid SQL task ID: \"task[01]\"");
    EXPECT_EQ(r.recovery.nextID, 0);
    EXPECT_TRUE(r.recovery.queued.empty());
    EXPECT_EQ(ReadAllRows(db), before);
  }
  {
    auto [unreachable, openErr] = rt::pg::Open("postgresql://nobody@127.0.0.1:1/none?sslmode=disable");
    ASSERT_FALSE(openErr);
    StepContext step;
    SQLServiceResult r =
        newTaskHTTPServiceWithSQLRecoveringUsing(step.ctx, 1, 1, 3, unreachable, analyzer.fn());
    EXPECT_FALSE(r.service);
    EXPECT_TRUE(StartsWith(r.err.message(), "ping SQL database: ")) << r.err.message();
    unreachable->Close().IgnoreError();
  }
  {
    StepContext step;
    auto [service, err] = newTaskHTTPServiceWithSQLRecovering(testsupport::CanceledContext(), 1, 1, 3, db);
    EXPECT_FALSE(service);
    EXPECT_EQ(err.message(), "ping SQL database: context canceled");
    EXPECT_TRUE(rt::Is(err, rt::Canceled()));
  }
  EXPECT_EQ(analyzer.totalCalls(), 0);
}

}  // namespace
}  // namespace wordtally
