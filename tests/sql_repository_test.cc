// The SQL task repository against a real PostgreSQL: every operation on a
// row in every (status, cancel_requested) state and on an absent row, the
// operations' errors (done contexts, duplicate inserts, missing rows, counts
// the 32-bit columns cannot hold), Lookup's joined errors, concurrent claims,
// and the table definition and upgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/format.h"
#include "runtime/pg/db.h"
#include "sql_tasks.h"
#include "support/pg_test_env.h"
#include "support/sql_repository_fixture.h"
#include "support/sql_task_rows.h"

namespace wordtally {
namespace {

using testsupport::CanceledContext;
using testsupport::ExpiredContext;
using testsupport::MustExec;
using testsupport::QueryInt;
using testsupport::ReadAllRows;
using testsupport::ReadRow;
using testsupport::SeedRow;
using testsupport::SqlTaskRow;
using testsupport::StartsWith;
using testsupport::StepContext;

class SqlRepositoryTest : public testsupport::SqlRepositoryFixture {};

constexpr const char* kID = "task[4]";
constexpr const char* kSeedText = "seed text";
constexpr const char* kSeedReason = "seeded reason";
constexpr stats::Counts kSeedCounts{5, 6, 7};
constexpr stats::Counts kZero{};
constexpr stats::Counts kFinishCounts{2, 3, 4};

// A row under kID with the seed's text, counts and reason unless given.
SqlTaskRow Row(const std::string& status, bool cancelRequested, stats::Counts c = kSeedCounts,
               std::string reason = kSeedReason, std::string text = kSeedText) {
  return SqlTaskRow{kID,     std::move(text), status,  cancelRequested,
                    c.Words, c.Bytes,         c.Runes, std::move(reason)};
}

// ---------------------------------------------------------------------------
// Every operation on every state of a row.

// The starting states, in the order of each operation's expectations below:
// no row, then (status, cancel_requested) pairs. (QUEUED, true) is not made
// by the repository itself but is a valid row, and Claim's edge names it.
struct State {
  const char* name;
  std::optional<SqlTaskRow> seed;
};
const std::vector<State>& States() {
  static const std::vector<State> states = {
      {"absent", std::nullopt},
      {"(QUEUED,false)", Row(kQueued, false)},
      {"(QUEUED,true)", Row(kQueued, true)},
      {"(RUNNING,false)", Row(kRunning, false)},
      {"(RUNNING,true)", Row(kRunning, true)},
      {"(SUCCEEDED,false)", Row(kSucceeded, false)},
      {"(FAILED,false)", Row(kFailed, false)},
      {"(CANCELED,false)", Row(kCanceled, false)},
      {"(CANCELED,true)", Row(kCanceled, true)},
  };
  return states;
}

struct Want {
  std::string result;               // the operation's result, as its lambda renders it
  std::optional<SqlTaskRow> after;  // the row afterwards; nullopt: no row
};

using Op = std::function<std::string(sqlTaskRepository&, const std::shared_ptr<rt::pg::DB>&)>;

std::string Bool(bool b) {
  return b ? "true" : "false";
}
std::string ErrText(const rt::Error& err) {
  return "error: " + err.message();
}

const Op kInsert = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  rt::Error err = repo.InsertQueued(step.ctx, kID, "new text");
  if (!err) return "ok";
  const std::string prefix = "insert queued SQL task: ";
  EXPECT_TRUE(StartsWith(err.message(), prefix) && err.message().size() > prefix.size()) << err.message();
  EXPECT_NE(err.message().find("duplicate key"), std::string::npos) << err.message();
  return "insert refused";
};
const Op kDelete = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  rt::Error err = repo.DeleteQueued(step.ctx, kID);
  return err ? ErrText(err) : "ok";
};
// Renders "row" when the record and text are exactly the stored row's.
const Op kLookup = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>& db) -> std::string {
  StepContext step;
  SQLLookupResult got = repo.Lookup(step.ctx, kID);
  if (rt::Is(got.err, ErrSQLTaskNotFound())) {
    EXPECT_EQ(got.err.message(), "SQL task not found");
    EXPECT_EQ(got.record, TaskRecord{});
    EXPECT_EQ(got.text, "");
    return "not found";
  }
  if (got.err) return ErrText(got.err);
  std::optional<SqlTaskRow> row = ReadRow(db, kID);
  if (!row) return "record without a row";
  SqlTaskRow fromRecord{got.record.ID,    got.text,         got.record.Status, got.record.CancelRequested,
                        got.record.Words, got.record.Bytes, got.record.Runes,  got.record.FailureReason};
  EXPECT_EQ(fromRecord, *row);
  return fromRecord == *row ? "row" : "other record";
};
const Op kClaim = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  auto [claimed, err] = repo.Claim(step.ctx, kID);
  return err ? ErrText(err) : Bool(claimed);
};
const Op kClaimAgain = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  auto [claimed, err] = repo.ClaimAgain(step.ctx, kID);
  return err ? ErrText(err) : Bool(claimed);
};
const Op kCancelUnclaimed = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  auto [changed, err] = repo.CancelUnclaimed(step.ctx, kID);
  return err ? ErrText(err) : Bool(changed);
};
const Op kCancel = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  auto [changed, err] = repo.Cancel(step.ctx, kID);
  return err ? ErrText(err) : Bool(changed);
};
Op FinishOp(bool succeeded) {
  return [succeeded](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
    StepContext step;
    auto [status, err] = repo.Finish(step.ctx, kID, kFinishCounts, succeeded);
    if (err.same(ErrSQLTaskNotRunning())) {
      EXPECT_EQ(status, "");
      return "not running";
    }
    return err ? ErrText(err) : status;
  };
}
const Op kCancelOpen = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  rt::Error err = repo.CancelOpen(step.ctx);
  return err ? ErrText(err) : "ok";
};
const Op kRecover = [](sqlTaskRepository& repo, const std::shared_ptr<rt::pg::DB>&) -> std::string {
  StepContext step;
  auto [rec, err] = repo.Recover(step.ctx);
  if (err) return ErrText(err);
  std::string out = rt::Sprintf("failed=%d next=%d queued=[", rec.failed, rec.nextID);
  for (const queuedTask& t : rec.queued) out += rt::Sprintf("%d:%s", t.position, t.text);
  return out + "]";
};

TEST_F(SqlRepositoryTest, EveryOperationOnEveryRowState) {
  const std::optional<SqlTaskRow> gone;
  const std::string abandoned = abandonedTaskReason;
  auto unchanged = [](const State& s) { return s.seed; };
  struct OpCase {
    const char* name;
    Op op;
    // One expectation per entry of States(), in that order; a null result
    // means "the row is left as seeded" with the given result text.
    std::vector<Want> want;
  };
  const auto& st = States();
  auto same = [&](size_t i, std::string result) { return Want{std::move(result), unchanged(st[i])}; };
  const std::vector<OpCase> ops = {
      {"InsertQueued",
       kInsert,
       {{"ok", Row(kQueued, false, kZero, "", "new text")},
        same(1, "insert refused"),
        same(2, "insert refused"),
        same(3, "insert refused"),
        same(4, "insert refused"),
        same(5, "insert refused"),
        same(6, "insert refused"),
        same(7, "insert refused"),
        same(8, "insert refused")}},
      // Deletes whatever is QUEUED under the identifier; a row that has left
      // QUEUED, or no row, is no error.
      {"DeleteQueued",
       kDelete,
       {{"ok", gone},
        {"ok", gone},
        {"ok", gone},
        same(3, "ok"),
        same(4, "ok"),
        same(5, "ok"),
        same(6, "ok"),
        same(7, "ok"),
        same(8, "ok")}},
      {"Lookup",
       kLookup,
       {{"not found", gone},
        same(1, "row"),
        same(2, "row"),
        same(3, "row"),
        same(4, "row"),
        same(5, "row"),
        same(6, "row"),
        same(7, "row"),
        same(8, "row")}},
      {"Claim",
       kClaim,
       {{"false", gone},
        {"true", Row(kRunning, false)},
        {"true", Row(kRunning, true)},
        same(3, "false"),
        same(4, "false"),
        same(5, "false"),
        same(6, "false"),
        same(7, "false"),
        same(8, "false")}},
      // A claim whose earlier attempt may have been stored: RUNNING is its own.
      {"ClaimAgain",
       kClaimAgain,
       {{"false", gone},
        {"true", Row(kRunning, false)},
        {"true", Row(kRunning, true)},
        same(3, "true"),
        same(4, "true"),
        same(5, "false"),
        same(6, "false"),
        same(7, "false"),
        same(8, "false")}},
      {"CancelUnclaimed",
       kCancelUnclaimed,
       {{"false", gone},
        {"true", Row(kCanceled, true, kZero)},
        {"true", Row(kCanceled, true, kZero)},
        {"true", Row(kCanceled, true, kZero)},
        {"true", Row(kCanceled, true, kZero)},
        same(5, "false"),
        same(6, "false"),
        same(7, "false"),
        same(8, "false")}},
      {"Cancel",
       kCancel,
       {{"false", gone},
        {"true", Row(kCanceled, false)},
        same(2, "false"),
        {"true", Row(kRunning, true)},
        same(4, "false"),
        same(5, "false"),
        same(6, "false"),
        same(7, "false"),
        same(8, "false")}},
      {"Finish succeeded",
       FinishOp(true),
       {{"not running", gone},
        same(1, "not running"),
        same(2, "not running"),
        {kSucceeded, Row(kSucceeded, false, kFinishCounts)},
        {kCanceled, Row(kCanceled, true, kZero)},
        same(5, "not running"),
        same(6, "not running"),
        same(7, "not running"),
        same(8, "not running")}},
      {"Finish failed",
       FinishOp(false),
       {{"not running", gone},
        same(1, "not running"),
        same(2, "not running"),
        {kFailed, Row(kFailed, false, kZero)},
        {kCanceled, Row(kCanceled, true, kZero)},
        same(5, "not running"),
        same(6, "not running"),
        same(7, "not running"),
        same(8, "not running")}},
      {"CancelOpen",
       kCancelOpen,
       {{"ok", gone},
        {"ok", Row(kCanceled, true)},
        {"ok", Row(kCanceled, true)},
        {"ok", Row(kCanceled, true)},
        {"ok", Row(kCanceled, true)},
        same(5, "ok"),
        same(6, "ok"),
        same(7, "ok"),
        same(8, "ok")}},
      {"Recover",
       kRecover,
       {{"failed=0 next=0 queued=[]", gone},
        same(1, "failed=0 next=5 queued=[4:seed text]"),
        same(2, "failed=0 next=5 queued=[4:seed text]"),
        {"failed=1 next=5 queued=[]", Row(kFailed, false, kZero, abandoned)},
        {"failed=1 next=5 queued=[]", Row(kFailed, true, kZero, abandoned)},
        same(5, "failed=0 next=5 queued=[]"),
        same(6, "failed=0 next=5 queued=[]"),
        same(7, "failed=0 next=5 queued=[]"),
        same(8, "failed=0 next=5 queued=[]")}},
  };
  for (const OpCase& oc : ops) {
    ASSERT_EQ(oc.want.size(), st.size()) << oc.name;
    for (size_t i = 0; i < st.size(); ++i) {
      SCOPED_TRACE(std::string(oc.name) + " on " + st[i].name);
      MustExec(db, "DELETE FROM lex_tasks");
      if (st[i].seed) SeedRow(db, *st[i].seed);
      EXPECT_EQ(oc.op(*repo, db), oc.want[i].result);
      EXPECT_EQ(ReadRow(db, kID), oc.want[i].after);
      EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM lex_tasks"), oc.want[i].after ? 1 : 0);
    }
  }
}

// A second Claim or Cancel finds nothing to do; the first one's change stays.
TEST_F(SqlRepositoryTest, RepeatedClaimAndCancel) {
  StepContext step;
  ASSERT_FALSE(repo->InsertQueued(step.ctx, "task[0]", "a b"));
  ASSERT_FALSE(repo->InsertQueued(step.ctx, "task[1]", "c d"));
  auto first = repo->Claim(step.ctx, "task[0]");
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(first.second);
  auto second = repo->Claim(step.ctx, "task[0]");
  EXPECT_FALSE(second.first);
  EXPECT_FALSE(second.second);
  auto c1 = repo->Cancel(step.ctx, "task[0]");
  EXPECT_TRUE(c1.first);
  EXPECT_FALSE(c1.second);
  auto c2 = repo->Cancel(step.ctx, "task[0]");
  EXPECT_FALSE(c2.first);
  EXPECT_FALSE(c2.second);
  // A canceled queued task cannot be claimed any more.
  EXPECT_TRUE(repo->Cancel(step.ctx, "task[1]").first);
  EXPECT_FALSE(repo->Claim(step.ctx, "task[1]").first);

  auto rows = ReadAllRows(db);
  EXPECT_EQ(rows["task[0]"], (SqlTaskRow{"task[0]", "a b", kRunning, true, 0, 0, 0, ""}));
  EXPECT_EQ(rows["task[1]"], (SqlTaskRow{"task[1]", "c d", kCanceled, false, 0, 0, 0, ""}));
}

// Of many concurrent claims of one row exactly one succeeds.
TEST_F(SqlRepositoryTest, ConcurrentClaimsOfOneRowGiveOneWinner) {
  constexpr int kRounds = 5, kClaimers = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = taskID(round);
    {
      StepContext step;
      ASSERT_FALSE(repo->InsertQueued(step.ctx, id, "x"));
    }
    std::atomic<int> won{0}, failed{0};
    rt::Event go;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimers; ++i) {
      threads.emplace_back([&] {
        go.Wait();
        StepContext step;
        auto [claimed, err] = repo->Claim(step.ctx, id);
        if (err) ++failed;
        if (claimed) ++won;
      });
    }
    go.Set();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0) << id;
    EXPECT_EQ(won, 1) << id;
    EXPECT_EQ(ReadRow(db, id)->status, kRunning);
  }
}

// ---------------------------------------------------------------------------
// Errors.

// With a context that is already done every operation fails at once with its
// own message around the context's error, and the table stays as it was.
TEST_F(SqlRepositoryTest, DoneContextFailsEveryOperationAndChangesNothing) {
  SeedRow(db, SqlTaskRow{"task[0]", "q", kQueued, false, 0, 0, 0, ""});
  SeedRow(db, SqlTaskRow{"task[1]", "r", kRunning, false, 0, 0, 0, ""});
  const auto before = ReadAllRows(db);

  struct Case {
    const char* name;
    const char* prefix;
    std::function<rt::Error(const rt::ContextPtr&)> call;
  };
  const Case cases[] = {
      {"newSQLTaskRepository", "ping SQL database: ",
       [&](const rt::ContextPtr& ctx) {
         auto [r, err] = newSQLTaskRepository(ctx, db);
         EXPECT_FALSE(r);
         return err;
       }},
      {"InsertQueued", "insert queued SQL task: ",
       [&](const rt::ContextPtr& ctx) { return repo->InsertQueued(ctx, "task[2]", "new"); }},
      {"DeleteQueued", "delete unaccepted SQL task: ",
       [&](const rt::ContextPtr& ctx) { return repo->DeleteQueued(ctx, "task[0]"); }},
      {"Lookup", "query SQL task: ",
       [&](const rt::ContextPtr& ctx) {
         SQLLookupResult r = repo->Lookup(ctx, "task[0]");
         EXPECT_EQ(r.record, TaskRecord{});
         EXPECT_EQ(r.text, "");
         return r.err;
       }},
      {"Claim", "begin SQL claim: ",
       [&](const rt::ContextPtr& ctx) {
         auto [claimed, err] = repo->Claim(ctx, "task[0]");
         EXPECT_FALSE(claimed);
         return err;
       }},
      {"Finish", "begin SQL finish: ",
       [&](const rt::ContextPtr& ctx) {
         auto [status, err] = repo->Finish(ctx, "task[1]", kFinishCounts, true);
         EXPECT_EQ(status, "");
         return err;
       }},
      {"Cancel", "cancel SQL task: ",
       [&](const rt::ContextPtr& ctx) {
         auto [changed, err] = repo->Cancel(ctx, "task[0]");
         EXPECT_FALSE(changed);
         return err;
       }},
      {"CancelOpen",
       "cancel open SQL tasks: ", [&](const rt::ContextPtr& ctx) { return repo->CancelOpen(ctx); }},
      {"Recover", "begin SQL recovery: ",
       [&](const rt::ContextPtr& ctx) {
         auto [rec, err] = repo->Recover(ctx);
         EXPECT_EQ(rec.nextID, 0);
         EXPECT_EQ(rec.failed, 0);
         EXPECT_TRUE(rec.queued.empty());
         return err;
       }},
  };
  struct Done {
    const char* name;
    rt::ContextPtr ctx;
    const rt::Error& want;
  };
  const Done dones[] = {{"canceled", CanceledContext(), rt::Canceled()},
                        {"deadline exceeded", ExpiredContext(), rt::DeadlineExceeded()}};
  for (const Done& d : dones) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", context " + d.name);
      rt::Error err = c.call(d.ctx);
      EXPECT_TRUE(rt::Is(err, d.want)) << err.message();
      EXPECT_EQ(err.message(), std::string(c.prefix) + d.want.message());
      EXPECT_EQ(ReadAllRows(db), before);
    }
  }
}

// A count the INTEGER columns cannot hold makes the finishing update fail;
// the transaction is rolled back and the row stays RUNNING. Counts that are
// not stored (a failure, a cancel request) are never range-checked.
TEST_F(SqlRepositoryTest, FinishWithCountsBeyondTheColumns) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    stats::Counts counts;
    bool succeeded;
    bool cancelRequested;
    std::string status;  // "" when Finish must fail
    stats::Counts stored;
  };
  const Case cases[] = {
      {"largest storable counts", {kMax, kMax, kMax}, true, false, kSucceeded, {kMax, kMax, kMax}},
      {"words too large", {kMax + 1, 1, 1}, true, false, "", {}},
      {"bytes too large", {1, kMax + 1, 1}, true, false, "", {}},
      {"runes too large", {1, 1, kMax + 1}, true, false, "", {}},
      {"largest int64", {std::numeric_limits<int64_t>::max(), 1, 1}, true, false, "", {}},
      {"negative beyond int32", {std::numeric_limits<int64_t>::min(), 1, 1}, true, false, "", {}},
      {"failure stores zeros", {kMax + 1, kMax + 1, kMax + 1}, false, false, kFailed, {}},
      {"cancel request stores zeros", {kMax + 1, kMax + 1, kMax + 1}, true, true, kCanceled, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = taskID(n++);
    const SqlTaskRow running{id, "t", kRunning, c.cancelRequested, 0, 0, 0, ""};
    SeedRow(db, running);
    StepContext step;
    auto [status, err] = repo->Finish(step.ctx, id, c.counts, c.succeeded);
    if (c.status.empty()) {
      EXPECT_EQ(status, "");
      EXPECT_TRUE(StartsWith(err.message(), "finish SQL task: ")) << err.message();
      EXPECT_NE(err.message().find("out of range"), std::string::npos) << err.message();
      EXPECT_FALSE(rt::Is(err, ErrSQLTaskNotRunning()));
      EXPECT_EQ(ReadRow(db, id), running);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(status, c.status);
      SqlTaskRow want = running;
      want.status = c.status;
      want.words = c.stored.Words;
      want.bytes = c.stored.Bytes;
      want.runes = c.stored.Runes;
      EXPECT_EQ(ReadRow(db, id), want);
    }
  }
  // The connection that carried a failed Finish is usable again.
  StepContext step;
  EXPECT_TRUE(repo->Claim(step.ctx, "task[none]").second.ok());
}

// A transaction that cannot commit (a deferred check refuses the new state)
// fails Claim and Finish with their commit messages and leaves the row as it
// was; a state the check accepts commits as usual.
TEST_F(SqlRepositoryTest, CommitFailuresLeaveTheRowAsItWas) {
  MustExec(db,
           "CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.status IN ('RUNNING', 'SUCCEEDED') THEN RAISE EXCEPTION 'refused at commit'; END IF; "
           "RETURN NULL; END $$");
  MustExec(
      db,
      "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER UPDATE ON lex_tasks DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()");
  const SqlTaskRow queued{"task[0]", "q", kQueued, false, 0, 0, 0, ""};
  const SqlTaskRow running{"task[1]", "r", kRunning, false, 0, 0, 0, ""};
  SeedRow(db, queued);
  SeedRow(db, running);
  StepContext step;

  auto [claimed, claimErr] = repo->Claim(step.ctx, "task[0]");
  EXPECT_FALSE(claimed);
  EXPECT_TRUE(StartsWith(claimErr.message(), "commit SQL claim: ")) << claimErr.message();
  EXPECT_NE(claimErr.message().find("refused at commit"), std::string::npos) << claimErr.message();
  EXPECT_EQ(ReadRow(db, "task[0]"), queued);

  auto [status, finishErr] = repo->Finish(step.ctx, "task[1]", kFinishCounts, true);
  EXPECT_EQ(status, "");
  EXPECT_TRUE(StartsWith(finishErr.message(), "commit SQL finish: ")) << finishErr.message();
  EXPECT_FALSE(rt::Is(finishErr, ErrSQLTaskNotRunning()));
  EXPECT_EQ(ReadRow(db, "task[1]"), running);

  // Rows that do not change fire nothing: the ordinary answers.
  auto absent = repo->Claim(step.ctx, "task[9]");
  EXPECT_FALSE(absent.first);
  EXPECT_FALSE(absent.second) << absent.second.message();
  EXPECT_TRUE(repo->Finish(step.ctx, "task[0]", kFinishCounts, true).second.same(ErrSQLTaskNotRunning()));

  auto [failedStatus, failErr] = repo->Finish(step.ctx, "task[1]", kFinishCounts, false);
  EXPECT_FALSE(failErr) << failErr.message();
  EXPECT_EQ(failedStatus, kFailed);
  EXPECT_EQ(ReadRow(db, "task[1]")->status, kFailed);
}

// An operation blocked in the database (here by another transaction's row
// locks) ends when its context's deadline passes, with its own message
// around the deadline error; nothing changes, and the pool serves the next
// calls.
TEST_F(SqlRepositoryTest, BlockedOperationsEndWithTheirContext) {
  const SqlTaskRow queued{"task[0]", "q", kQueued, false, 0, 0, 0, ""};
  const SqlTaskRow running{"task[1]", "r", kRunning, false, 0, 0, 0, ""};
  SeedRow(db, queued);
  SeedRow(db, running);
  const auto before = ReadAllRows(db);

  std::shared_ptr<rt::pg::DB> other = OpenDB();
  StepContext lockStep;
  rt::pg::BeginResult holder = other->Begin(lockStep.ctx);
  ASSERT_FALSE(holder.err) << holder.err.message();
  ASSERT_FALSE(holder.tx.Exec(lockStep.ctx, "SELECT id FROM lex_tasks FOR UPDATE").err);

  struct Case {
    const char* prefix;
    std::function<rt::Error(const rt::ContextPtr&)> call;
  };
  const Case cases[] = {
      {"claim SQL task: ", [&](const rt::ContextPtr& ctx) { return repo->Claim(ctx, "task[0]").second; }},
      {"finish SQL task: ",
       [&](const rt::ContextPtr& ctx) { return repo->Finish(ctx, "task[1]", kFinishCounts, true).second; }},
      {"cancel SQL task: ", [&](const rt::ContextPtr& ctx) { return repo->Cancel(ctx, "task[0]").second; }},
      {"delete unaccepted SQL task: ",
       [&](const rt::ContextPtr& ctx) { return repo->DeleteQueued(ctx, "task[0]"); }},
      {"cancel open SQL tasks: ", [&](const rt::ContextPtr& ctx) { return repo->CancelOpen(ctx); }},
      {"mark abandoned SQL tasks: ", [&](const rt::ContextPtr& ctx) { return repo->Recover(ctx).second; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The deadline must pass while the operation waits for the locked rows.
    // On a busy machine it may pass earlier, while the operation still
    // begins its transaction, which ends it under that step's message
    // ("begin SQL ...: "); the round then runs again with twice the time.
    for (std::chrono::milliseconds timeout(300);; timeout *= 2) {
      ASSERT_LE(timeout, testsupport::kHangGuard) << "the operation never reached the locked rows";
      StepContext blocked(timeout);
      rt::Error err = c.call(blocked.ctx);
      EXPECT_TRUE(rt::Is(err, rt::DeadlineExceeded())) << err.message();
      if (StartsWith(err.message(), "begin SQL ")) continue;
      EXPECT_EQ(err.message(), std::string(c.prefix) + "context deadline exceeded");
      break;
    }
  }
  EXPECT_FALSE(holder.tx.Rollback());
  EXPECT_EQ(ReadAllRows(db), before);

  StepContext step;
  EXPECT_TRUE(repo->Claim(step.ctx, "task[0]").first);
  EXPECT_EQ(repo->Finish(step.ctx, "task[1]", kFinishCounts, true).first, kSucceeded);
}

// Lookup gives the row as stored, with the text beside the record; its
// failures are joined errors (the operation's own, then the close's).
TEST_F(SqlRepositoryTest, LookupRecordsAndErrors) {
  StepContext step;
  ASSERT_FALSE(repo->InsertQueued(step.ctx, "task[0]", "two words"));
  SQLLookupResult got = repo->Lookup(step.ctx, "task[0]");
  ASSERT_FALSE(got.err) << got.err.message();
  TaskRecord want = newTaskRecord("task[0]");
  EXPECT_EQ(got.record, want);
  EXPECT_EQ(got.record.Status, kQueued);
  EXPECT_EQ(got.text, "two words");

  // Texts travel unchanged, quotes, escapes and multi-byte characters alike.
  const std::string odd = "quote\" back\\slash tab\t nl\n \xc3\xa9 \xe2\x80\xa8 $1 '; --";
  ASSERT_FALSE(repo->InsertQueued(step.ctx, "task[1]", odd));
  EXPECT_EQ(repo->Lookup(step.ctx, "task[1]").text, odd);

  // Identifiers are compared exactly.
  for (const char* id : {"task[00]", "TASK[0]", "task[0] ", ""}) {
    SCOPED_TRACE(id);
    SQLLookupResult missing = repo->Lookup(step.ctx, id);
    EXPECT_TRUE(rt::Is(missing.err, ErrSQLTaskNotFound()));
    EXPECT_EQ(missing.err.message(), "SQL task not found");
    // Joined: the sentinel is wrapped, with no close error beside it.
    EXPECT_FALSE(missing.err.same(ErrSQLTaskNotFound()));
    ASSERT_EQ(missing.err.causes().size(), 1u);
    EXPECT_TRUE(missing.err.causes()[0].same(ErrSQLTaskNotFound()));
    EXPECT_EQ(missing.record, TaskRecord{});
    EXPECT_EQ(missing.text, "");
  }

  // A failing query is not a missing task.
  MustExec(db, "DROP TABLE lex_tasks");
  SQLLookupResult broken = repo->Lookup(step.ctx, "task[0]");
  EXPECT_TRUE(StartsWith(broken.err.message(), "query SQL task: ")) << broken.err.message();
  EXPECT_NE(broken.err.message().find("lex_tasks"), std::string::npos) << broken.err.message();
  EXPECT_FALSE(rt::Is(broken.err, ErrSQLTaskNotFound()));
  EXPECT_EQ(broken.record, TaskRecord{});
}

// Without the table every operation reports the database's error under its
// own message; Finish's is not mistaken for "not running".
TEST_F(SqlRepositoryTest, OperationsWithoutTheTable) {
  MustExec(db, "DROP TABLE lex_tasks");
  StepContext step;
  struct Case {
    const char* prefix;
    rt::Error err;
  };
  const Case cases[] = {
      {"insert queued SQL task: ", repo->InsertQueued(step.ctx, "task[0]", "x")},
      {"delete unaccepted SQL task: ", repo->DeleteQueued(step.ctx, "task[0]")},
      {"claim SQL task: ", repo->Claim(step.ctx, "task[0]").second},
      {"finish SQL task: ", repo->Finish(step.ctx, "task[0]", {}, true).second},
      {"cancel SQL task: ", repo->Cancel(step.ctx, "task[0]").second},
      {"cancel open SQL tasks: ", repo->CancelOpen(step.ctx)},
      {"mark abandoned SQL tasks: ", repo->Recover(step.ctx).second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_TRUE(StartsWith(c.err.message(), c.prefix)) << c.err.message();
    EXPECT_NE(c.err.message().find("\"lex_tasks\" does not exist"), std::string::npos) << c.err.message();
    EXPECT_FALSE(rt::Is(c.err, ErrSQLTaskNotRunning()));
  }
}

// ---------------------------------------------------------------------------
// Table definition and upgrade.

std::string Columns(const std::shared_ptr<rt::pg::DB>& db) {
  StepContext step;
  std::string cols;
  rt::Error err =
      db->QueryRow(step.ctx,
                   "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                   "coalesce(column_default, '-'), ', ' ORDER BY ordinal_position) "
                   "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = "
                   "'lex_tasks'")
          .Scan(&cols);
  EXPECT_FALSE(err) << err.message();
  return cols;
}

constexpr const char* kCurrentColumns =
    "id text NO -, input_text text NO -, status text NO -, cancel_requested boolean NO false, "
    "words integer NO 0, bytes integer NO 0, runes integer NO 0, failure_reason text NO ''::text, "
    "owner bigint YES -, insert_group bigint YES -";

// The indexes of lex_tasks and the tables beside it, by name.
std::string Relations(const std::shared_ptr<rt::pg::DB>& db) {
  StepContext step;
  std::string names;
  rt::Error err =
      db->QueryRow(step.ctx,
                   "SELECT string_agg(relname, ' ' ORDER BY relname) FROM pg_class "
                   "WHERE relnamespace = current_schema()::regnamespace AND relkind IN ('r', 'i')")
          .Scan(&names);
  EXPECT_FALSE(err) << err.message();
  return names;
}

constexpr const char* kCurrentRelations =
    "lex_task_numbers lex_task_numbers_pkey lex_task_owners lex_task_owners_pkey lex_tasks "
    "lex_tasks_malformed_ids lex_tasks_numbers lex_tasks_open lex_tasks_pkey";

// Each test's schema starts empty: the fixture's repository made the table.
TEST_F(SqlRepositoryTest, NewRepositoryCreatesTheTable) {
  EXPECT_EQ(Columns(db), kCurrentColumns);
  EXPECT_EQ(Relations(db), kCurrentRelations);
  // The primary key and the status check hold.
  StepContext step;
  ASSERT_FALSE(repo->InsertQueued(step.ctx, "task[0]", "x"));
  EXPECT_TRUE(
      db->Exec(step.ctx, "INSERT INTO lex_tasks (id, input_text, status) VALUES ('task[0]', 'y', 'QUEUED')")
          .err);
  rt::pg::ExecResult bogus =
      db->Exec(step.ctx, "INSERT INTO lex_tasks (id, input_text, status) VALUES ('task[1]', 'y', 'PAUSED')");
  EXPECT_NE(bogus.err.message().find("check constraint"), std::string::npos) << bogus.err.message();
  for (const char* s : {"QUEUED", "RUNNING", "SUCCEEDED", "FAILED", "CANCELED"}) {
    EXPECT_FALSE(db->Exec(step.ctx, "INSERT INTO lex_tasks (id, input_text, status) VALUES ($1, 'y', $2)",
                          {std::string("s-") + s, s})
                     .err)
        << s;
  }
}

TEST_F(SqlRepositoryTest, NewRepositoryUpgradesATableWithoutFailureReason) {
  MustExec(db, "DROP TABLE lex_tasks");
  MustExec(
      db,
      "CREATE TABLE lex_tasks (id TEXT PRIMARY KEY, input_text TEXT NOT NULL, status TEXT NOT NULL CHECK "
      "(status IN ('QUEUED','RUNNING','SUCCEEDED','FAILED','CANCELED')), cancel_requested BOOLEAN NOT NULL "
      "DEFAULT FALSE, words INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, runes INTEGER NOT "
      "NULL DEFAULT 0)");
  MustExec(db,
           "INSERT INTO lex_tasks (id, input_text, status, cancel_requested, words, bytes, runes) VALUES "
           "('task[0]', 'old one', 'SUCCEEDED', FALSE, 2, 7, 7), ('task[1]', 'old two', 'RUNNING', TRUE, 0, "
           "0, 0)");
  StepContext step;
  auto [upgraded, err] = newSQLTaskRepository(step.ctx, db);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(Columns(db), kCurrentColumns);
  EXPECT_EQ(Relations(db), kCurrentRelations);
  auto rows = ReadAllRows(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["task[0]"], (SqlTaskRow{"task[0]", "old one", kSucceeded, false, 2, 7, 7, ""}));
  EXPECT_EQ(rows["task[1]"], (SqlTaskRow{"task[1]", "old two", kRunning, true, 0, 0, 0, ""}));
  SQLLookupResult got = upgraded->Lookup(step.ctx, "task[0]");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.record.Summary(), "words=2 bytes=7 runes=7");
}

TEST_F(SqlRepositoryTest, NewRepositoryOnACurrentTableChangesNothing) {
  SeedRow(db, SqlTaskRow{"task[0]", "kept", kFailed, true, 1, 2, 3, "why"});
  SeedRow(db, SqlTaskRow{"job-1", "other", kQueued, false, 0, 0, 0, ""});
  const auto before = ReadAllRows(db);
  for (int i = 0; i < 2; ++i) {
    StepContext step;
    auto [again, err] = newSQLTaskRepository(step.ctx, db);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(again);
  }
  EXPECT_EQ(ReadAllRows(db), before);
  EXPECT_EQ(Columns(db), kCurrentColumns);
}

// The catalog is read first: on a current table no DDL runs, so a session
// that keeps every other one off the table does not hold the start up.
// Where something is missing, the DDL waits for such a session at most 5 s.
TEST_F(SqlRepositoryTest, NewRepositoryOnACurrentTableTakesNoLockOnIt) {
  auto other = OpenDB();
  StepContext step;
  auto [tx, err] = other->Begin(step.ctx);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(tx.Exec(step.ctx, "LOCK TABLE lex_tasks IN ACCESS EXCLUSIVE MODE").err);
  {
    auto [again, againErr] = newSQLTaskRepository(step.ctx, db);
    EXPECT_FALSE(againErr) << againErr.message();
  }
  ASSERT_FALSE(tx.Rollback());

  MustExec(db, "DROP INDEX lex_tasks_open");
  auto [tx2, err2] = other->Begin(step.ctx);
  ASSERT_FALSE(err2) << err2.message();
  ASSERT_FALSE(tx2.Exec(step.ctx, "LOCK TABLE lex_tasks IN ACCESS SHARE MODE").err);
  auto [blocked, blockedErr] = newSQLTaskRepository(step.ctx, db);
  EXPECT_FALSE(blocked);
  EXPECT_TRUE(StartsWith(blockedErr.message(), "upgrade SQL task table: ")) << blockedErr.message();
  EXPECT_NE(blockedErr.message().find("55P03"), std::string::npos) << blockedErr.message();
  ASSERT_FALSE(tx2.Rollback());
  auto [made, madeErr] = newSQLTaskRepository(step.ctx, db);
  EXPECT_FALSE(madeErr) << madeErr.message();
  EXPECT_EQ(Relations(db), kCurrentRelations);
}

// Processes that start together on a schema without the tables all start:
// one makes them, the others find them made.
TEST_F(SqlRepositoryTest, NewRepositoriesStartingTogetherAllStart) {
  MustExec(db, "DROP TABLE lex_tasks, lex_task_owners, lex_task_numbers");
  std::vector<std::shared_ptr<rt::pg::DB>> pools;
  for (int i = 0; i < 4; ++i) pools.push_back(OpenDB());
  std::vector<rt::Error> errs(pools.size());
  std::vector<std::thread> starts;
  for (size_t i = 0; i < pools.size(); ++i) {
    starts.emplace_back([&, i] {
      StepContext step;
      errs[i] = newSQLTaskRepository(step.ctx, pools[i]).second;
    });
  }
  for (std::thread& t : starts) t.join();
  for (const rt::Error& e : errs) EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(Columns(db), kCurrentColumns);
  EXPECT_EQ(Relations(db), kCurrentRelations);
}

TEST_F(SqlRepositoryTest, NewRepositoryFailures) {
  // No server: the ping fails.
  {
    auto [unreachable, openErr] = rt::pg::Open("postgresql://nobody@127.0.0.1:1/none?sslmode=disable");
    ASSERT_FALSE(openErr) << openErr.message();
    StepContext step;
    auto [r, err] = newSQLTaskRepository(step.ctx, unreachable);
    EXPECT_FALSE(r);
    EXPECT_TRUE(StartsWith(err.message(), "ping SQL database: ")) << err.message();
    EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
    unreachable->Close().IgnoreError();
  }
  // A read-only session cannot create the table.
  {
    MustExec(db, "DROP TABLE lex_tasks");
    auto [readOnly, openErr] = rt::pg::Open(
        testsupport::WithDSNParam(testsupport::TestDSN(), "options",
                                  "-csearch_path=" + schema() + " -cdefault_transaction_read_only=on"));
    ASSERT_FALSE(openErr) << openErr.message();
    StepContext step;
    auto [r, err] = newSQLTaskRepository(step.ctx, readOnly);
    EXPECT_FALSE(r);
    EXPECT_TRUE(StartsWith(err.message(), "prepare SQL task table: ")) << err.message();
    EXPECT_NE(err.message().find("read-only"), std::string::npos) << err.message();
    readOnly->Close().IgnoreError();
  }
  // Something that is not a table holds the name: the definition is
  // skipped and the upgrade fails.
  {
    MustExec(db, "CREATE VIEW lex_tasks AS SELECT 'x'::text AS id");
    StepContext step;
    auto [r, err] = newSQLTaskRepository(step.ctx, db);
    EXPECT_FALSE(r);
    EXPECT_TRUE(StartsWith(err.message(), "upgrade SQL task table: ")) << err.message();
  }
}

}  // namespace
}  // namespace wordtally
