// Several processes on one task table, each played by a table or a service
// of its own in this process, against a real PostgreSQL: fenced writes of a
// registration that was taken over, task numbers under concurrent creates
// of two processes, a renewal racing a takeover, any process answering for
// any task (cancels reaching the process that runs the task), leaving
// without losing work, a lost lease, and the exclusion of the two modes.
//
// Orders are held with gated analyzers, the takeover's submit hook and row
// locks held by the test; the few waits for the database's own state (a
// lease passing by the database's clock, a backend waiting on a lock) ask
// the database again until it says so, bounded by the hang guard.
#include "sql_shared.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "http_tasks.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/sync.h"
#include "runtime/pg/db.h"
#include "sql_tasks.h"
#include "support/pg_test_env.h"
#include "support/scripted_analyzer.h"
#include "support/service_probe.h"
#include "support/sql_task_rows.h"
#include "support/task_requests.h"
#include "support/waits.h"

namespace wordtally {
namespace {

using testing::Call;
using testing::Create;
using testing::ExpectCreated;
using testing::ExpectDocument;
using testing::ExpectError;
using testing::OpenGatesOnExit;
using testing::ScriptedAnalyzer;
using testsupport::MustExec;
using testsupport::QueryInt;
using testsupport::ReadAllRows;
using testsupport::ReadRow;
using testsupport::SqlTaskRow;
using testsupport::StepContext;
using testsupport::WaitFor;
using testsupport::WaitForDatabase;

constexpr std::chrono::seconds kLongLease(60);

// One process's hold on the shared table, without a service: its own pool
// (with the shared sessions' settings), the lock in shared mode, the
// repository and the table.
struct Holder {
  std::shared_ptr<rt::pg::DB> pool;
  std::shared_ptr<sqlTaskRepository> repo;
  std::unique_ptr<sqlSharedTable> table;
  int64_t owner() const { return table->lease().Owner(); }
};

class SqlSharedTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    db = OpenDB();
  }

  Holder hold(std::chrono::milliseconds lease = kLongLease, int64_t batch = 8, bool sessionSettings = true) {
    Holder h;
    rt::pg::PoolOptions options;
    if (sessionSettings) options.session_setup = sqlSharedSessionSetup;
    h.pool = OpenDB(options);
    StepContext step;
    auto [lock, lockErr] = sqlTableLock::Acquire(step.ctx, h.pool, sqlTableLock::Mode::kShared);
    EXPECT_FALSE(lockErr) << lockErr.message();
    if (lockErr) return h;
    auto [repo, repoErr] = newSQLTaskRepository(step.ctx, h.pool);
    EXPECT_FALSE(repoErr) << repoErr.message();
    if (repoErr) return h;
    h.repo = repo;
    auto [table, err] = sqlSharedTable::Open(step.ctx, repo, std::move(lock), lease, batch);
    EXPECT_FALSE(err) << err.message();
    h.table = std::move(table);
    return h;
  }

  // Ends owner's registration as an expired lease would.
  void expire(int64_t owner) {
    MustExec(db,
             "UPDATE lex_task_owners SET lease_end = clock_timestamp() - interval '1 second' WHERE id = $1",
             {owner});
  }

  std::shared_ptr<rt::pg::DB> db;
};

// Collects what a takeover submits.
struct Submitted {
  std::mutex mu;
  std::vector<queuedTask> tasks;
  rt::Signal added;
  sqlTakeover::Submit fn() {
    return [this](queuedTask t, const rt::ContextPtr&) {
      {
        std::lock_guard<std::mutex> lock(mu);
        tasks.push_back(std::move(t));
      }
      added.NotifyAll();
      return rt::Error();
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return tasks.size();
  }
  bool waitFor(size_t n) {
    return testsupport::WaitUntil(added, [&] { return count() >= n; });
  }
};

sqlSharedTable::Hooks HooksSubmittingTo(Submitted& submitted) {
  return {submitted.fn(), [](const std::string&) {}, [] {}};
}

// ---------------------------------------------------------------------------
// Fencing.

// Once another process has taken over a registration's rows, nothing that
// registration writes lands: each fenced write, made while its own lease
// still looks trusted to it, changes no row and no number.
TEST_F(SqlSharedTest, FencedWritesOfALostRegistrationChangeNothing) {
  Holder a = hold();
  ASSERT_TRUE(a.table);
  const int64_t owner = a.owner();
  StepContext step;
  sqlTaskTable::Inserted in = a.table->Insert(step.ctx, {"zero", "one", "two"});
  ASSERT_FALSE(in.err) << in.err.message();
  EXPECT_EQ(in.first, 0);
  EXPECT_EQ(in.owner, owner);
  ASSERT_TRUE(a.table->Claim(step.ctx, "task[1]", owner, false).first);

  // Another process takes the registration's rows over.
  Holder b = hold();
  ASSERT_TRUE(b.table);
  expire(owner);
  Submitted submitted;
  b.table->Start(HooksSubmittingTo(submitted));
  ASSERT_TRUE(submitted.waitFor(2));
  b.table->Release();
  const auto rows = ReadAllRows(db);
  EXPECT_EQ(rows.at("task[1]"), (SqlTaskRow{"task[1]", "one", kFailed, false, 0, 0, 0, abandonedTaskReason}));
  EXPECT_EQ(
      QueryInt(db, "SELECT count(*) FROM lex_tasks WHERE owner = $1 AND status = 'QUEUED'", {b.owner()}), 0)
      << "b left; its rows are handed back or its own";
  const int64_t counter = QueryInt(db, "SELECT last_number FROM lex_task_numbers");

  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"claim", [&] { EXPECT_FALSE(a.table->Claim(step.ctx, "task[0]", owner, false).first); }},
      {"claim again", [&] { EXPECT_FALSE(a.table->Claim(step.ctx, "task[2]", owner, true).first); }},
      {"cancel request", [&] { EXPECT_FALSE(a.table->RequestCancel(step.ctx, "task[1]", owner)); }},
      {"finish",
       [&] {
         EXPECT_TRUE(a.table->Finish(step.ctx, "task[1]", owner, {1, 3, 3}, true)
                         .second.same(ErrSQLTaskNotRunning()));
       }},
      {"cancel unclaimed", [&] { EXPECT_FALSE(a.table->CancelUnclaimed(step.ctx, "task[0]", owner).first); }},
      {"delete refused",
       [&] {
         EXPECT_TRUE(a.table->DeleteRefused({"task[0]", "task[2]"}, owner));
       }},
      {"delete group", [&] { EXPECT_FALSE(a.table->DeleteGroup(step.ctx, owner, 1)); }},
      {"insert",
       [&] {
         sqlTaskTable::Inserted late = a.table->Insert(step.ctx, {"late"});
         EXPECT_TRUE(late.err);
         EXPECT_TRUE(late.nothingStored);
       }},
      {"hand back", [&] { EXPECT_FALSE(a.table->HandBack()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(ReadAllRows(db), rows);
    EXPECT_EQ(QueryInt(db, "SELECT last_number FROM lex_task_numbers"), counter);
  }
}

// ---------------------------------------------------------------------------
// Numbers.

// Creates of two processes at once get every number once, with no gap,
// and become visible in the order of their numbers: a reader never sees a
// number without every one below it.
TEST_F(SqlSharedTest, NumbersAcrossProcessesAreGaplessAndInCommitOrder) {
  Holder holders[2] = {hold(), hold()};
  ASSERT_TRUE(holders[0].table && holders[1].table);
  std::atomic<bool> done{false};
  std::atomic<int> holes{0};
  std::thread sampler([&] {
    while (!done.load()) {
      StepContext step;
      int64_t count = 0, largest = 0;
      rt::Error err =
          db->QueryRow(step.ctx,
                       "SELECT count(*), coalesce(max(substr(id, 6, length(id) - 6)::bigint), -1) "
                       "FROM lex_tasks")
              .Scan(&count, &largest);
      if (err || count != largest + 1) ++holes;
    }
  });
  std::mutex mus[2];  // a service makes one insert at a time
  std::mutex gotMu;
  std::vector<int64_t> got;
  std::vector<std::thread> creators;
  for (int i = 0; i < 8; ++i) {
    creators.emplace_back([&, i] {
      Holder& h = holders[i % 2];
      for (int round = 0; round < 40; ++round) {
        std::vector<std::string_view> texts(static_cast<size_t>(round % 3 + 1), "a b");
        sqlTaskTable::Inserted in;
        {
          std::lock_guard<std::mutex> lock(mus[i % 2]);
          StepContext step;
          in = h.table->Insert(step.ctx, texts);
        }
        EXPECT_FALSE(in.err) << in.err.message();
        std::lock_guard<std::mutex> lock(gotMu);
        for (size_t k = 0; k < texts.size(); ++k) got.push_back(in.first + static_cast<int64_t>(k));
      }
    });
  }
  for (std::thread& t : creators) t.join();
  done = true;
  sampler.join();
  std::sort(got.begin(), got.end());
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i));
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM lex_tasks"), static_cast<int64_t>(got.size()));
  EXPECT_EQ(QueryInt(db, "SELECT last_number FROM lex_task_numbers"), static_cast<int64_t>(got.size()) - 1);
  EXPECT_EQ(holes.load(), 0);
}

// A shared start counts on from the table's largest number, whoever stored
// it; at the end of the range a create stores nothing.
TEST_F(SqlSharedTest, NumbersContinueFromTheTableToTheEndOfTheRange) {
  {
    StepContext step;
    ASSERT_FALSE(newSQLTaskRepository(step.ctx, db).second);
  }
  testsupport::SeedRow(db, {"task[41]", "alone", kSucceeded, false, 0, 0, 0, ""});
  {
    Holder a = hold();
    ASSERT_TRUE(a.table);
    StepContext step;
    EXPECT_EQ(a.table->Insert(step.ctx, {"next"}).first, 42);
  }
  testsupport::SeedRow(db, {"task[9223372036854775806]", "nearly", kSucceeded, false, 0, 0, 0, ""});
  Holder b = hold();
  ASSERT_TRUE(b.table);
  StepContext step;
  sqlTaskTable::Inserted two = b.table->Insert(step.ctx, {"x", "y"});
  EXPECT_TRUE(two.err);
  EXPECT_TRUE(two.nothingStored);
  EXPECT_EQ(b.table->Insert(step.ctx, {"last"}).first, INT64_MAX);
  sqlTaskTable::Inserted none = b.table->Insert(step.ctx, {"none"});
  EXPECT_TRUE(none.err);
  EXPECT_TRUE(none.nothingStored);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM lex_tasks"), 4);
}

// ---------------------------------------------------------------------------
// Leases.

// A renewal and a takeover meet at the registration's row, which decides:
// a renewal that waits there while the lease ends does not revive it, and
// the takeover takes the rows; never both. The test holds the row while it
// ends the lease, with the renewal waiting behind it (made at once by a
// notification on the table's channel).
TEST_F(SqlSharedTest, RenewalRacingATakeover) {
  // Sessions without a statement_timeout, so that the renewal can wait.
  Holder a = hold(kLongLease, 8, /*sessionSettings=*/false);
  ASSERT_TRUE(a.table);
  const int64_t owner = a.owner();
  StepContext step;
  ASSERT_FALSE(a.table->Insert(step.ctx, {"queued"}).err);
  // Either process may take the row over once the lease has ended (a too,
  // registered again).
  Submitted submitted;
  a.table->Start(HooksSubmittingTo(submitted));
  Holder b = hold();
  ASSERT_TRUE(b.table);

  auto [tx, err] = db->Begin(step.ctx);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(
      tx.Exec(step.ctx,
              "UPDATE lex_task_owners SET lease_end = clock_timestamp() - interval '1 second' WHERE id = $1",
              {owner})
          .err);
  MustExec(db, "SELECT pg_notify(current_schema() || '.lex_tasks', 'wake')");
  ASSERT_TRUE(
      WaitForDatabase(db,
                      "SELECT (count(*) >= 1)::int FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                      "AND query LIKE 'WITH renewed AS%'"));
  b.table->Start(HooksSubmittingTo(submitted));
  ASSERT_FALSE(tx.Commit());

  ASSERT_TRUE(submitted.waitFor(1));
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM lex_task_owners WHERE id = $1", {owner}), 0);
  EXPECT_EQ(ReadRow(db, "task[0]")->status, kQueued);
  const int64_t taker = QueryInt(db, "SELECT owner FROM lex_tasks WHERE id = 'task[0]'");
  EXPECT_NE(taker, owner);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM lex_task_owners WHERE id = $1", {taker}), 1);
  EXPECT_EQ(submitted.count(), 1u);
  // The loser learns it, and registers again.
  ASSERT_TRUE(testsupport::WaitUntil(a.table->WritableChanged(),
                                     [&] { return a.owner() != owner && a.owner() != 0; }));
  EXPECT_EQ(a.table->lease().Losses(), 1u);
  EXPECT_FALSE(a.table->Current(owner));
}

// ---------------------------------------------------------------------------
// Services sharing the table.

struct SharedService {
  ScriptedAnalyzer analyzer;
  std::unique_ptr<taskHTTPService> service;
  rt::http::Handler h;
};

class SqlSharedServiceTest : public SqlSharedTest {
 protected:
  // A service of its own pool on the test's schema.
  void start(SharedService& s, int64_t workers = 1, int64_t queue = 8,
             std::chrono::milliseconds lease = kLongLease) {
    rt::pg::PoolOptions options;
    options.session_setup = sqlSharedSessionSetup;
    StepContext step;
    SQLService built = newTaskHTTPServiceOnSharedTableUsing(step.ctx, workers, queue, 5, OpenDB(options),
                                                            lease, s.analyzer.fn());
    ASSERT_FALSE(built.err) << built.err.message();
    s.service = std::move(built.service);
    s.h = s.service->Handler();
  }
};

// Any process looks up and cancels any task; a cancel of a task running in
// another process reaches it (notified), which ends its row CANCELED.
TEST_F(SqlSharedServiceTest, AnyProcessAnswersForAnyTask) {
  SharedService a, b;
  a.analyzer["held"].gated = true;
  a.analyzer["waiting"].gated = true;
  OpenGatesOnExit gates{a.analyzer, {"held", "waiting"}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(start(b));
  ExpectCreated(Create(a.h, "held"), "task[0]");
  ASSERT_TRUE(WaitFor(a.analyzer["held"].started));
  ExpectCreated(Create(a.h, "waiting"), "task[1]");
  ExpectCreated(Create(b.h, "b one"), "task[2]");

  ExpectDocument(Call(b.h, "GET", "/tasks/task[0]"), 200,
                 "{\"id\":\"task[0]\",\"status\":\"RUNNING\",\"words\":0,\"bytes\":0,\"runes\":0}");
  ExpectDocument(Call(b.h, "POST", "/tasks/task[1]/cancel"), 202,
                 "{\"id\":\"task[1]\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0}");
  // The answer reads the row back after the notification went out, so a's
  // process may already have ended the task: either state is the cancel's.
  {
    const wordtally::testing::Reply r = Call(b.h, "POST", "/tasks/task[0]/cancel");
    EXPECT_EQ(r.status, 202);
    EXPECT_THAT(r.body, ::testing::AnyOf(
                            "{\"id\":\"task[0]\",\"status\":\"RUNNING\",\"words\":0,\"bytes\":0,\"runes\":0,"
                            "\"cancel_requested\":true}\n",
                            "{\"id\":\"task[0]\",\"status\":\"CANCELED\",\"words\":0,\"bytes\":0,\"runes\":0,"
                            "\"cancel_requested\":true}\n"));
  }
  ExpectError(Call(b.h, "POST", "/tasks/task[0]/cancel"), 409, "task already terminal or cancel requested");
  ExpectError(Call(b.h, "GET", "/tasks/task[9]"), 404, "task not found");
  // The gated analysis ends when its context does: a's process learned of
  // the cancel through the notification.
  ASSERT_TRUE(WaitForDatabase(db, "SELECT (status = 'CANCELED')::int FROM lex_tasks WHERE id = 'task[0]'"));
  EXPECT_EQ(ReadRow(db, "task[0]"), (SqlTaskRow{"task[0]", "held", kCanceled, true, 0, 0, 0, ""}));
  ASSERT_TRUE(WaitForDatabase(db, "SELECT (status = 'SUCCEEDED')::int FROM lex_tasks WHERE id = 'task[2]'"));
  a.service->Close();
  b.service->Close();
  EXPECT_EQ(a.analyzer["waiting"].calls, 0);
}

// A process that leaves hands its queued tasks back, for the others to
// run, and lets its running task finish: nothing fails, nothing is
// canceled.
TEST_F(SqlSharedServiceTest, LeavingHandsQueuedTasksBackAndFinishesRunningOnes) {
  SharedService a, b;
  a.analyzer["running"].gated = true;
  a.analyzer["running"].gateHonoursContext = false;
  OpenGatesOnExit gates{a.analyzer, {"running"}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  ExpectCreated(Create(a.h, "running"), "task[0]");
  ASSERT_TRUE(WaitFor(a.analyzer["running"].started));
  ExpectCreated(Create(a.h, "queued one"), "task[1]");
  ExpectCreated(Create(a.h, "queued two"), "task[2]");
  ASSERT_NO_FATAL_FAILURE(start(b));

  std::thread leaving([&] { a.service->Close(rt::Clock::now() + testsupport::kHangGuard); });
  // b runs the handed-back tasks while a's task still runs.
  ASSERT_TRUE(
      WaitForDatabase(db,
                      "SELECT (count(*) = 2)::int FROM lex_tasks WHERE status = 'SUCCEEDED' AND id IN "
                      "('task[1]', 'task[2]')"));
  a.analyzer["running"].release.Set();
  leaving.join();
  b.service->Close();
  auto rows = ReadAllRows(db);
  for (const char* id : {"task[0]", "task[1]", "task[2]"}) EXPECT_EQ(rows[id].status, kSucceeded) << id;
  EXPECT_EQ(a.analyzer["queued one"].calls + a.analyzer["queued two"].calls, 0);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM lex_task_owners"), 0);
}

// At the shutdown's deadline a task still running is dropped without a
// write (not canceled); another process fails it as abandoned.
TEST_F(SqlSharedServiceTest, LeavingAtTheDeadlineDropsWhatStillRuns) {
  SharedService a, b;
  a.analyzer["stuck"].gated = true;
  OpenGatesOnExit gates{a.analyzer, {"stuck"}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  ExpectCreated(Create(a.h, "stuck"), "task[0]");
  ASSERT_TRUE(WaitFor(a.analyzer["stuck"].started));
  a.service->Close(rt::Clock::now());  // the deadline has passed already
  EXPECT_EQ(ReadRow(db, "task[0]")->status, kRunning);
  ASSERT_NO_FATAL_FAILURE(start(b));
  ASSERT_TRUE(WaitForDatabase(db, "SELECT (status = 'FAILED')::int FROM lex_tasks WHERE id = 'task[0]'"));
  b.service->Close();
  EXPECT_EQ(ReadRow(db, "task[0]"),
            (SqlTaskRow{"task[0]", "stuck", kFailed, false, 0, 0, 0, abandonedTaskReason}));
}

// A process whose lease was lost (taken over while it still ran a task)
// drops its tasks without a write and goes on under a new registration.
TEST_F(SqlSharedServiceTest, LostLeaseDropsTheTasksAndRegistersAgain) {
  SharedService a, b;
  a.analyzer["long"].gated = true;
  a.analyzer["long"].gateHonoursContext = false;
  OpenGatesOnExit gates{a.analyzer, {"long"}};
  ASSERT_NO_FATAL_FAILURE(start(a, 1, 8, std::chrono::milliseconds(2000)));
  sqlTaskTable* table = TaskServiceProbe::table(*a.service);
  ExpectCreated(Create(a.h, "long"), "task[0]");
  ASSERT_TRUE(WaitFor(a.analyzer["long"].started));
  const int64_t first = QueryInt(db, "SELECT owner FROM lex_tasks WHERE id = 'task[0]'");
  ASSERT_NO_FATAL_FAILURE(start(b));
  expire(first);
  ASSERT_TRUE(WaitForDatabase(db, "SELECT (status = 'FAILED')::int FROM lex_tasks WHERE id = 'task[0]'"));
  ASSERT_TRUE(testsupport::WaitUntil(table->WritableChanged(), [&] { return !table->Current(first); }));
  a.analyzer["long"].release.Set();
  // Answered again under the new registration.
  ASSERT_TRUE(testsupport::WaitUntil(table->WritableChanged(), [&] { return table->Accepting(); }));
  ExpectCreated(Create(a.h, "after"), "task[1]");
  ASSERT_TRUE(WaitForDatabase(db, "SELECT (status = 'SUCCEEDED')::int FROM lex_tasks WHERE id = 'task[1]'"));
  a.service->Close();
  b.service->Close();
  EXPECT_EQ(ReadRow(db, "task[0]"),
            (SqlTaskRow{"task[0]", "long", kFailed, false, 0, 0, 0, abandonedTaskReason}));
  EXPECT_EQ(ReadRow(db, "task[1]")->status, kSucceeded);
}

// The two modes exclude each other at start: the second waits 5 s for the
// first to go, then gives up with the one message, having touched nothing.
TEST_F(SqlSharedServiceTest, ModesExcludeEachOther) {
  ScriptedAnalyzer analyzer;
  {
    SharedService a;
    ASSERT_NO_FATAL_FAILURE(start(a));
    ExpectCreated(Create(a.h, "shared"), "task[0]");
    StepContext step;
    SQLServiceResult exclusive =
        newTaskHTTPServiceWithSQLRecoveringUsing(step.ctx, 1, 4, 5, OpenDB(), analyzer.fn());
    EXPECT_TRUE(exclusive.err.same(ErrSQLTableInUse())) << exclusive.err.message();
    a.service->Close();
  }
  StepContext step;
  SQLServiceResult exclusive =
      newTaskHTTPServiceWithSQLRecoveringUsing(step.ctx, 1, 4, 5, OpenDB(), analyzer.fn());
  ASSERT_FALSE(exclusive.err) << exclusive.err.message();
  SharedService b;
  rt::pg::PoolOptions options;
  options.session_setup = sqlSharedSessionSetup;
  SQLService shared =
      newTaskHTTPServiceOnSharedTableUsing(step.ctx, 1, 4, 5, OpenDB(options), kLongLease, b.analyzer.fn());
  EXPECT_TRUE(shared.err.same(ErrSQLTableInUse())) << shared.err.message();
  exclusive.service->Close();
}

}  // namespace
}  // namespace wordtally
