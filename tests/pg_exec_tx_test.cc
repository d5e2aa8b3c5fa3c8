// rt::pg::DB::ExecTx (BEGIN, one statement and COMMIT in one round trip)
// against the throwaway PostgreSQL cluster of ./scripts/test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/base/context.h"
#include "runtime/pg/db.h"
#include "support/pg_test_env.h"

namespace rt::pg {
namespace {

using Step = TxExecResult::Step;
using testsupport::PgTest;

// Checks that ExecTx commits a statement that succeeds, and that one that fails, or whose context
// ends, leaves the table as it was. SetUp gives every test a fresh table with rows a and b and a
// pool of a single connection, so a transaction left open would show in the next call. Tests call
// ExecTx through the helper, or directly on db_ when they need a context of their own, then read
// the row back with Row.
class ExecTxTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // setup would go on.
    if (HasFatalFailure()) return;
    db_ = OpenDB(PoolOptions{1, std::chrono::milliseconds(2000)});  // one connection: reuse is visible
    ASSERT_FALSE(Run("CREATE TABLE t (id TEXT PRIMARY KEY, status TEXT NOT NULL, n INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_FALSE(Run("INSERT INTO t (id, status) VALUES ('a', 'QUEUED'), ('b', 'DONE')"));
  }

  Error Run(const std::string& sql) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    Error err = db_->Exec(ctx, sql).err;
    cancel();
    return err;
  }

  // Gives "status n", such as "RUNNING 7", or the error's message in its place, so a missing row
  // can be compared like any other.
  std::string Row(const std::string& id) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    std::string status;
    int64_t n = 0;
    Error err = db_->QueryRow(ctx, "SELECT status, n FROM t WHERE id = $1", {id}).Scan(&status, &n);
    cancel();
    if (err) return err.message();
    return status + " " + std::to_string(n);
  }

  TxExecResult ExecTx(const std::string& sql, const Params& params) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    TxExecResult r = db_->ExecTx(ctx, sql, params);
    cancel();
    return r;
  }

  std::shared_ptr<DB> db_;
};

TEST_F(ExecTxTest, CommitsTheStatementAndReportsItsRows) {
  const std::string update = "UPDATE t SET status=$2, n=$3 WHERE id=$1 AND status=$4 RETURNING status, n";
  struct Case {
    std::string name, id;
    int64_t rows;
    // Values come as text: the INTEGER 7 is expected as "7".
    std::vector<std::string> firstRow;
    std::string after;
  } cases[] = {
      {"changes the row", "a", 1, {"RUNNING", "7"}, "RUNNING 7"},
      {"row no longer in the start state", "a", 0, {}, "RUNNING 7"},
      {"no such row", "zz", 0, {}, "no rows in result set"},
  };
  // The order matters: the first case moves row a from QUEUED to RUNNING, which is why the second,
  // with the same parameters, matches no row and still commits without error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxExecResult r = ExecTx(update, {c.id, "RUNNING", int64_t{7}, "QUEUED"});
    EXPECT_EQ(r.failed, Step::kNone);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.rows_affected, c.rows);
    EXPECT_EQ(r.first_row, c.firstRow);
    EXPECT_EQ(Row(c.id), c.after);
  }
  EXPECT_EQ(db_->Stats().open, 1);
}

TEST_F(ExecTxTest, FailedStatementRollsBackAndLeavesTheConnectionUsable) {
  // The value does not fit INTEGER: the UPDATE fails after BEGIN ran.
  TxExecResult r = ExecTx("UPDATE t SET n=$2 WHERE id=$1", {std::string("a"), int64_t{1} << 40});
  EXPECT_EQ(r.failed, Step::kStatement);
  EXPECT_NE(r.err.message().find("integer out of range"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.rows_affected, 0);
  EXPECT_EQ(Row("a"), "QUEUED 0");
  // The same (only) connection is clean again: no transaction left open.
  PoolStats stats = db_->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  TxExecResult ok = ExecTx("UPDATE t SET n=$2 WHERE id=$1", {std::string("a"), int64_t{3}});
  EXPECT_EQ(ok.failed, Step::kNone) << ok.err.message();
  EXPECT_EQ(Row("a"), "QUEUED 3");
}

TEST_F(ExecTxTest, DoneContextFailsAtBeginAndChangesNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  TxExecResult r = db_->ExecTx(ctx, "UPDATE t SET n=1 WHERE id='a'");
  EXPECT_EQ(r.failed, Step::kBegin);
  EXPECT_TRUE(Is(r.err, Canceled()));
  // Row makes its own context, so it works although the test's is canceled.
  EXPECT_EQ(Row("a"), "QUEUED 0");
}

TEST_F(ExecTxTest, ContextEndingDuringTheStatementCancelsItAndRollsBack) {
  // pg_sleep keeps the statement running past the deadline; the COMMIT
  // behind it has been sent already and must not take effect.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  TxExecResult r = db_->ExecTx(ctx, "UPDATE t SET n=(SELECT 5 FROM pg_sleep(30)) WHERE id='a'");
  cancel();
  EXPECT_EQ(r.failed, Step::kStatement);
  EXPECT_TRUE(Is(r.err, DeadlineExceeded())) << r.err.message();
  // Had the COMMIT taken effect, n would be 5.
  EXPECT_EQ(Row("a"), "QUEUED 0");
  PoolStats stats = db_->Stats();  // the connection came out clean
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

}  // namespace
}  // namespace rt::pg
