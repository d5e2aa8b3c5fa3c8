// The PostgreSQL client against a real server (the throwaway cluster of
// ./scripts/test; one test starts a private cluster of its own to restart it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/pg/db.h"
#include "support/pg_test_env.h"
#include "support/silent_listener.h"
#include "support/waits.h"

namespace rt::pg {
namespace {

using testsupport::PgTest;
using testsupport::WithDSNParam;

// Bounds one test step, so that a hang fails the test instead of blocking it.
struct StepContext {
  explicit StepContext(std::chrono::nanoseconds d = testsupport::kHangGuard) {
    ContextAndCancel c = WithTimeout(Background(), d);
    ctx = c.ctx;
    cancel = c.cancel;
  }
  ~StepContext() { cancel(); }
  ContextPtr ctx;
  CancelFunc cancel;
};

int64_t QueryInt(const std::shared_ptr<DB>& db, const std::string& sql, const Params& params = {}) {
  StepContext step;
  int64_t v = -1;
  Error err = db->QueryRow(step.ctx, sql, params).Scan(&v);
  EXPECT_FALSE(err) << sql << ": " << err.message();
  return v;
}

void MustExec(const std::shared_ptr<DB>& db, const std::string& sql, const Params& params = {}) {
  StepContext step;
  ExecResult r = db->Exec(step.ctx, sql, params);
  ASSERT_FALSE(r.err) << sql << ": " << r.err.message();
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------

TEST(PgOpenTest, OpenDoesNotConnectAndPingReportsLibpqWordsWithoutThePassword) {
  const std::string password = "Pw-7c1f9e-secret";
  struct Case {
    std::string name, dsn, want;
  } cases[] = {
      {"refused URI", "postgresql://someone:" + password + "@127.0.0.1:1/db?sslmode=disable",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      {"refused key=value", "host=127.0.0.1 port=1 user=someone password=" + password + " sslmode=disable",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      {"bad port", "host=127.0.0.1 port=notaport password=" + password,
       "invalid integer value \"notaport\" for connection option \"port\""},
      {"missing equals", "host=127.0.0.1 password " + password,
       "invalid connection string: missing \"=\" after \"...\" in connection info string"},
      {"unknown option", "host=127.0.0.1 colour=blue password=" + password,
       "invalid connection string: invalid connection option"},
      {"broken URI", "postgresql://someone:" + password + "@[::1/db", "invalid connection string: "},
      {"bad percent escape", "postgresql://someone:" + password + "%zz@127.0.0.1/db",
       "invalid connection string: invalid percent-encoded token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [db, err] = Open(c.dsn);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(db->Stats().open, 0);
    StepContext step;
    Error ping = db->Ping(step.ctx);
    ASSERT_TRUE(ping);
    EXPECT_TRUE(Contains(ping.message(), c.want)) << ping.message();
    EXPECT_FALSE(Contains(ping.message(), password)) << ping.message();
    EXPECT_FALSE(Contains(ping.message(), "\n")) << ping.message();
    EXPECT_FALSE(Is(ping, Canceled()) || Is(ping, DeadlineExceeded())) << ping.message();
    // The failed dial gave its slot back.
    EXPECT_EQ(db->Stats().open, 0);
    // Later calls report the same kind of failure.
    ExecResult again = db->Exec(step.ctx, "SELECT 1");
    EXPECT_TRUE(Contains(again.err.message(), c.want)) << again.err.message();
  }
}

TEST(PgOpenTest, DialEndsWithTheContextWhenTheServerNeverAnswers) {
  // A listener that never accepts: the TCP handshake completes in the
  // kernel, and the startup message is never answered.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto [db, err] = Open("host=127.0.0.1 port=" + std::to_string(port) + " user=x dbname=x sslmode=disable");
  ASSERT_FALSE(err);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "canceled" : "deadline");
    StepContext step(cancel ? std::chrono::seconds(30) : std::chrono::milliseconds(200));
    std::thread canceler;
    if (cancel) {
      // Canceling before or during the dial must end it the same way.
      canceler = std::thread([&] { step.cancel(); });
    }
    Error ping = db->Ping(step.ctx);
    if (canceler.joinable()) canceler.join();
    EXPECT_TRUE(Is(ping, cancel ? Canceled() : DeadlineExceeded())) << ping.message();
    EXPECT_EQ(db->Stats().open, 0);
  }
  close(fd);
}

TEST(PgOpenTest, ConnectTimeoutOfTheStringBoundsTheDial) {
  // A server that accepts and never answers the startup message.
  testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string port = std::to_string(silent.port());
  struct Case {
    std::string name, dsn;
    std::string want;  // in the error; empty: the context's deadline ends the dial
  } cases[] = {
      {"key=value", "host=127.0.0.1 port=" + port + " user=x dbname=x sslmode=disable connect_timeout=2",
       "connection to server timed out: no answer within connect_timeout (2 s)"},
      {"URI, 1 taken as 2", "postgresql://x@127.0.0.1:" + port + "/x?sslmode=disable&connect_timeout=1",
       "connection to server timed out: no answer within connect_timeout (2 s)"},
      {"zero: no limit", "host=127.0.0.1 port=" + port + " user=x dbname=x sslmode=disable connect_timeout=0",
       ""},
      {"not an integer", "host=127.0.0.1 port=" + port + " user=x dbname=x connect_timeout=2s",
       "invalid integer value \"2s\" for connection option \"connect_timeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [db, err] = Open(c.dsn);
    ASSERT_FALSE(err);
    // Without a limit of its own the dial ends only with this deadline,
    // which a limited dial never reaches first.
    StepContext step(c.want.empty() ? std::chrono::milliseconds(300) : std::chrono::seconds(60));
    Error ping = db->Ping(step.ctx);
    ASSERT_TRUE(ping);
    if (c.want.empty()) {
      EXPECT_TRUE(Is(ping, DeadlineExceeded())) << ping.message();
    } else {
      EXPECT_TRUE(Contains(ping.message(), c.want)) << ping.message();
      EXPECT_FALSE(Is(ping, DeadlineExceeded()) || Is(ping, Canceled())) << ping.message();
    }
    EXPECT_EQ(db->Stats().open, 0);
  }
}

// ---------------------------------------------------------------------------

TEST_F(PgTest, ExecAndQueryCarryTextIntegerAndBooleanParameters) {
  auto db = OpenDB();
  StepContext step;
  ExecResult created = db->Exec(step.ctx,
                                "CREATE TABLE items (id TEXT PRIMARY KEY, n BIGINT NOT NULL, "
                                "small INTEGER NOT NULL DEFAULT 0, flag BOOLEAN NOT NULL, note TEXT)");
  ASSERT_FALSE(created.err) << created.err.message();
  EXPECT_EQ(created.rows_affected, 0);

  struct Item {
    std::string id;
    int64_t n;
    bool flag;
  } items[] = {
      {"", std::numeric_limits<int64_t>::min(), true},
      {"plain", -1, false},
      {"quote ' \" \\ $1 and ;", 0, true},
      {"multi\nline\ttab", 42, false},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", std::numeric_limits<int64_t>::max(), true},
  };
  for (const Item& it : items) {
    ExecResult r =
        db->Exec(step.ctx, "INSERT INTO items (id, n, flag) VALUES ($1, $2, $3)", {it.id, it.n, it.flag});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.rows_affected, 1);
  }

  auto [rows, qerr] = db->Query(step.ctx, "SELECT id, n, flag FROM items ORDER BY n");
  ASSERT_FALSE(qerr) << qerr.message();
  size_t i = 0;
  while (rows.Next()) {
    ASSERT_LT(i, std::size(items));
    std::string id;
    int64_t n = 0;
    bool flag = false;
    ASSERT_FALSE(rows.Scan(&id, &n, &flag));
    EXPECT_EQ(id, items[i].id);
    EXPECT_EQ(n, items[i].n);
    EXPECT_EQ(flag, items[i].flag);
    ++i;
  }
  EXPECT_FALSE(rows.Err());
  EXPECT_FALSE(rows.Close());
  EXPECT_EQ(i, std::size(items));

  struct Change {
    std::string sql;
    Params params;
    int64_t want;
  } changes[] = {
      {"UPDATE items SET small = $1 WHERE flag = $2", {int64_t{7}, true}, 3},
      {"UPDATE items SET small = $1 WHERE id = $2 AND small = $1", {7, "plain"}, 0},
      {"DELETE FROM items WHERE id = $1", {std::string("absent")}, 0},
      {"DELETE FROM items WHERE id = $1", {"plain"}, 1},
      // Without parameters a script of several statements runs; the count is the last one's.
      {"UPDATE items SET small = 1; UPDATE items SET small = 2 WHERE flag", {}, 3},
  };
  for (const Change& c : changes) {
    ExecResult r = db->Exec(step.ctx, c.sql, c.params);
    ASSERT_FALSE(r.err) << c.sql << ": " << r.err.message();
    EXPECT_EQ(r.rows_affected, c.want) << c.sql;
  }

  struct Failure {
    std::string sql;
    Params params;
    std::string want;
  } failures[] = {
      {"INSERT INTO items (id, n, flag) VALUES ($1, $2, $3)",
       {"", 1, true},
       "ERROR: duplicate key value violates unique constraint \"items_pkey\" (SQLSTATE 23505)"},
      {"UPDATE items SET small = $1 WHERE id = $2", {int64_t{2147483648}, ""}, "(SQLSTATE 22003)"},
      {"SELEC 1", {}, "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"UPDATE items SET note = $1", {std::string("a\0b", 3)}, "parameter $1 holds a NUL byte"},
  };
  for (const Failure& f : failures) {
    ExecResult r = db->Exec(step.ctx, f.sql, f.params);
    EXPECT_TRUE(Contains(r.err.message(), f.want)) << f.sql << ": " << r.err.message();
  }

  // NULL goes in; it cannot come out into a non-nullable destination.
  ASSERT_FALSE(db->Exec(step.ctx, "UPDATE items SET note = $1 WHERE id = $2", {Param::Null(), ""}).err);
  std::string note;
  Error null_scan = db->QueryRow(step.ctx, "SELECT note FROM items WHERE id = $1", {""}).Scan(&note);
  EXPECT_TRUE(Contains(null_scan.message(), "NULL")) << null_scan.message();
  bool is_null = false;
  ASSERT_FALSE(db->QueryRow(step.ctx, "SELECT note IS NULL FROM items WHERE id = $1", {""}).Scan(&is_null));
  EXPECT_TRUE(is_null);

  // A text far larger than the socket buffers travels whole both ways.
  std::string big(4 << 20, 'x');
  for (size_t k = 0; k < big.size(); k += 997) big[k] = static_cast<char>('a' + k % 26);
  ASSERT_FALSE(db->Exec(step.ctx, "UPDATE items SET note = $1 WHERE id = $2", {big, ""}).err);
  ASSERT_FALSE(
      db->Exec(step.ctx, "INSERT INTO items (id, n, flag, note) VALUES ($1, 1, false, $2)", {"big", big})
          .err);
  std::string back;
  ASSERT_FALSE(db->QueryRow(step.ctx, "SELECT note FROM items WHERE id = $1", {"big"}).Scan(&back));
  EXPECT_TRUE(back == big);
}

TEST_F(PgTest, QueryRowTellsNoRowsApartFromFailures) {
  auto db = OpenDB({.max_open = 1});
  struct Case {
    std::string sql;
    bool no_rows;
    std::string want;
  } cases[] = {
      {"SELECT 'a', 1::bigint, true WHERE false", true, "no rows in result set"},
      {"SELECT * FROM missing_table", false, "relation \"missing_table\" does not exist (SQLSTATE 42P01)"},
      {"SELECT 'a', 1/0, true", false, "division by zero"},
      {"SELECT 'a', 2", false, "expected 2 destination arguments, not 3"},
      {"SELECT 'a', 'x1', true", false, "\"x1\" is not a 64-bit integer"},
      {"SELECT 'a', 1, 'maybe'", false, "\"maybe\" is not a boolean"},
  };
  for (const Case& c : cases) {
    StepContext step;
    std::string s;
    int64_t n = 0;
    bool b = false;
    Error err = db->QueryRow(step.ctx, c.sql).Scan(&s, &n, &b);
    EXPECT_EQ(Is(err, ErrNoRows()), c.no_rows) << c.sql << ": " << err.message();
    EXPECT_TRUE(Contains(err.message(), c.want)) << c.sql << ": " << err.message();
  }

  // The first of several rows; the rest are discarded and the single
  // connection is free again.
  StepContext step;
  int64_t first = 0;
  ASSERT_FALSE(db->QueryRow(step.ctx, "SELECT g FROM generate_series(7, 100000) AS g").Scan(&first));
  EXPECT_EQ(first, 7);
  EXPECT_EQ(QueryInt(db, "SELECT $1::bigint + 1", {41}), 42);
  EXPECT_EQ(db->Stats().open, 1);
  EXPECT_EQ(db->Stats().idle, 1);
}

TEST_F(PgTest, RowsStreamAndReportFailuresAfterTheFirstRow) {
  auto db = OpenDB({.max_open = 1});
  StepContext step;

  // Rows arrive one by one: the failure at the third comes after two good ones.
  {
    auto [rows, err] = db->Query(step.ctx, "SELECT 10 / (3 - g) FROM generate_series(1, 5) AS g");
    ASSERT_FALSE(err) << err.message();
    std::vector<int64_t> got;
    while (rows.Next()) {
      int64_t v = 0;
      ASSERT_FALSE(rows.Scan(&v));
      got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{5, 10}));
    EXPECT_TRUE(Contains(rows.Err().message(), "division by zero")) << rows.Err().message();
    EXPECT_FALSE(rows.Close());
  }
  // A failure before any row is the query's own.
  {
    auto [rows, err] = db->Query(step.ctx, "SELECT * FROM missing_table");
    EXPECT_TRUE(Contains(err.message(), "does not exist")) << err.message();
    EXPECT_FALSE(rows.Next());
  }
  // Open rows hold the connection; closing them early gives it back clean.
  {
    auto [rows, err] = db->Query(step.ctx, "SELECT g FROM generate_series(1, 200000) AS g");
    ASSERT_FALSE(err);
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(db->Stats().idle, 0);
    StepContext short_step(std::chrono::milliseconds(100));
    EXPECT_TRUE(Is(db->Exec(short_step.ctx, "SELECT 1").err, DeadlineExceeded()));
    EXPECT_FALSE(rows.Close());
    EXPECT_FALSE(rows.Next());
  }
  // Rows read to their end give the connection back before Close.
  {
    auto [rows, err] = db->Query(step.ctx, "SELECT 1");
    ASSERT_FALSE(err);
    while (rows.Next()) {
    }
    EXPECT_EQ(db->Stats().idle, 1);
  }
  EXPECT_EQ(QueryInt(db, "SELECT 3"), 3);
  EXPECT_EQ(db->Stats().open, 1);
}

// BeginExec sends BEGIN and one statement together: nothing of it commits
// without Commit (dropped, or failed, it rolls back and the connection goes
// back clean); Literal writes any string so that the server reads it back.
TEST_F(PgTest, BeginExecCommitsOnlyWithCommit) {
  std::shared_ptr<DB> db = OpenDB({.max_open = 1});
  MustExec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)");
  StepContext step;
  const std::string texts[] = {"plain", "it's", "back\\slash 'and' quote", "ü 日本", ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    BeginExecResult b = db->BeginExec(
        step.ctx, "INSERT INTO t VALUES (" + Literal(text) + ", " + Literal(text) + ") RETURNING v");
    ASSERT_FALSE(b.err) << b.err.message();
    EXPECT_EQ(b.rows_affected, 1);
    ASSERT_TRUE(b.first_value);
    EXPECT_EQ(*b.first_value, text);
    ASSERT_FALSE(b.tx.Commit());
    EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE k = $1 AND v = $1", {text}), 1);
  }
  {
    BeginExecResult b = db->BeginExec(step.ctx, "UPDATE t SET v = 'x' WHERE k = 'plain'");
    ASSERT_FALSE(b.err) << b.err.message();
    EXPECT_EQ(b.rows_affected, 1);
    EXPECT_FALSE(b.first_value);
  }  // dropped: rolled back
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE v = 'x'"), 0);
  {
    BeginExecResult b = db->BeginExec(step.ctx, "INSERT INTO t VALUES ('plain', 'again')");
    EXPECT_TRUE(b.err);
    EXPECT_FALSE(b.unsent);
    EXPECT_TRUE(Contains(b.err.message(), "duplicate key")) << b.err.message();
  }
  ContextAndCancel canceled = WithCancel(Background());
  canceled.cancel();
  BeginExecResult done = db->BeginExec(canceled.ctx, "SELECT 1");
  EXPECT_TRUE(done.unsent);
  EXPECT_TRUE(Is(done.err, Canceled()));
  // The one connection came back clean every time.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 5);
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(PgTest, TransactionsCommitRollBackAndEndOnEveryWayOut) {
  // One connection: a transaction that failed to give it back would block
  // every later step (until its step deadline).
  auto db = OpenDB({.max_open = 1});
  MustExec(db, "CREATE TABLE t (id TEXT PRIMARY KEY)");
  StepContext step;
  auto count = [&](const std::string& id) {
    return QueryInt(db, "SELECT count(*) FROM t WHERE id = $1", {id});
  };

  {
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err) << err.message();
    ExecResult r = tx.Exec(step.ctx, "INSERT INTO t VALUES ($1)", {"committed"});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.rows_affected, 1);
    int64_t inside = 0;
    ASSERT_FALSE(tx.QueryRow(step.ctx, "SELECT count(*) FROM t").Scan(&inside));
    EXPECT_EQ(inside, 1);
    ASSERT_FALSE(tx.Commit());
    EXPECT_TRUE(Is(tx.Rollback(), ErrTxDone()));
    EXPECT_TRUE(Is(tx.Commit(), ErrTxDone()));
    EXPECT_TRUE(Is(tx.Exec(step.ctx, "SELECT 1").err, ErrTxDone()));
  }
  EXPECT_EQ(count("committed"), 1);

  {
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx.Exec(step.ctx, "INSERT INTO t VALUES ($1)", {"rolled back"}).err);
    EXPECT_FALSE(tx.Rollback());
  }
  EXPECT_EQ(count("rolled back"), 0);

  {
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx.Exec(step.ctx, "INSERT INTO t VALUES ($1)", {"dropped"}).err);
  }  // the destructor rolls back
  EXPECT_EQ(count("dropped"), 0);

  {
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx.Exec(step.ctx, "INSERT INTO t VALUES ($1)", {"failed"}).err);
    EXPECT_TRUE(tx.Exec(step.ctx, "SELECT 1/0").err);
    Error commit = tx.Commit();
    EXPECT_EQ(commit.message(), "commit unexpectedly resulted in rollback");
  }
  EXPECT_EQ(count("failed"), 0);

  {
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err);
    auto [rows, qerr] = tx.Query(step.ctx, "SELECT g FROM generate_series(1, 3) AS g");
    ASSERT_FALSE(qerr);
    ASSERT_TRUE(rows.Next());
    EXPECT_TRUE(Is(tx.Exec(step.ctx, "INSERT INTO t VALUES ('busy')").err, ErrConnBusy()));
    EXPECT_TRUE(Is(tx.Commit(), ErrConnBusy()));
    EXPECT_FALSE(rows.Close());
    ASSERT_FALSE(tx.Exec(step.ctx, "INSERT INTO t VALUES ('after rows')").err);
    EXPECT_FALSE(tx.Commit());
  }
  EXPECT_EQ(count("after rows"), 1);

  {
    // Rolling back under open rows closes the connection; the rows end.
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err);
    auto [rows, qerr] = tx.Query(step.ctx, "SELECT g FROM generate_series(1, 100000) AS g");
    ASSERT_FALSE(qerr);
    ASSERT_TRUE(rows.Next());
    EXPECT_FALSE(tx.Rollback());
    EXPECT_FALSE(rows.Next());
    EXPECT_TRUE(Is(rows.Err(), ErrTxDone()));
    EXPECT_EQ(db->Stats().open, 0);
  }

  {
    // Commit runs under Begin's context: once that is done the transaction
    // is rolled back and Commit gives the context's error.
    ContextAndCancel c = WithCancel(Background());
    auto [tx, err] = db->Begin(c.ctx);
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx.Exec(step.ctx, "INSERT INTO t VALUES ($1)", {"canceled"}).err);
    c.cancel();
    EXPECT_TRUE(Is(tx.Commit(), Canceled()));
    EXPECT_TRUE(Is(tx.Rollback(), ErrTxDone()));
  }
  EXPECT_EQ(count("canceled"), 0);
  EXPECT_LE(db->Stats().open, 1);
}

// ---------------------------------------------------------------------------

TEST_F(PgTest, DoneContextFailsEveryCallAtOnce) {
  auto db = OpenDB();
  ContextAndCancel canceled = WithCancel(Background());
  canceled.cancel();
  ContextAndCancel expired = WithTimeout(Background(), std::chrono::nanoseconds(0));
  struct Op {
    const char* name;
    std::function<Error(const ContextPtr&)> run;
  } ops[] = {
      {"Ping", [&](const ContextPtr& c) { return db->Ping(c); }},
      {"Exec", [&](const ContextPtr& c) { return db->Exec(c, "SELECT 1").err; }},
      {"Query", [&](const ContextPtr& c) { return db->Query(c, "SELECT 1").err; }},
      {"QueryRow",
       [&](const ContextPtr& c) {
         int64_t v;
         return db->QueryRow(c, "SELECT 1").Scan(&v);
       }},
      {"Begin", [&](const ContextPtr& c) { return db->Begin(c).err; }},
  };
  for (const Op& op : ops) {
    EXPECT_TRUE(op.run(canceled.ctx).same(Canceled())) << op.name;
    EXPECT_TRUE(op.run(expired.ctx).same(DeadlineExceeded())) << op.name;
  }
  EXPECT_EQ(db->Stats().open, 0);  // nothing was dialed

  // In a transaction too; the transaction itself is unharmed.
  StepContext step;
  auto [tx, err] = db->Begin(step.ctx);
  ASSERT_FALSE(err);
  EXPECT_TRUE(tx.Exec(canceled.ctx, "SELECT 1").err.same(Canceled()));
  EXPECT_TRUE(tx.Query(expired.ctx, "SELECT 1").err.same(DeadlineExceeded()));
  EXPECT_FALSE(tx.Exec(step.ctx, "SELECT 1").err);
  EXPECT_FALSE(tx.Commit());
}

// How long the statements the tests end early would run: far past every
// step of the test, so that a statement the server was not told to stop shows
// in the time its call took.
constexpr auto kLongStatement = 2 * testsupport::kHangGuard;

// A statement that first releases advisory lock 4242, which its connection
// holds, then runs for kLongStatement; a second pool waiting for that lock
// learns that the statement runs.
std::string Sleeper(const std::string& tag) {
  return "SELECT pg_advisory_unlock(4242), pg_sleep(" +
         std::to_string(std::chrono::seconds(kLongStatement).count()) + ") /* " + tag + " */";
}

TEST_F(PgTest, ContextEndingDuringAStatementCancelsItOnTheServer) {
  auto db = OpenDB({.max_open = 1});
  auto watcher = OpenDB({.max_open = 1});
  const std::string sleeper = Sleeper(schema());
  auto lockHeld = [&] {
    return QueryInt(db,
                    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND "
                    "pid = pg_backend_pid()");
  };
  // Canceled: once the watcher has the lock, so the statement runs. Past its
  // deadline: the deadline must pass while the statement runs, which only the
  // lock tells afterwards; when it passed before (a busy machine), the lock
  // is still held, and the round is run again with twice the time.
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    for (std::chrono::milliseconds timeout(200);; timeout *= 2) {
      ASSERT_LE(timeout, testsupport::kHangGuard) << "the statement never started before its deadline";
      MustExec(db, "SELECT pg_advisory_lock(4242)");
      StepContext call(deadline ? std::chrono::nanoseconds(timeout) : testsupport::kHangGuard);
      std::thread canceler([&] {
        MustExec(watcher, "SELECT pg_advisory_lock(4242)");
        if (!deadline) call.cancel();
        MustExec(watcher, "SELECT pg_advisory_unlock(4242)");
      });
      auto start = Clock::now();
      ExecResult r = db->Exec(call.ctx, sleeper);
      auto took = Clock::now() - start;
      const bool ran = lockHeld() == 0;
      if (!ran) MustExec(db, "SELECT pg_advisory_unlock(4242)");  // lets the watcher go on
      canceler.join();
      EXPECT_TRUE(r.err.same(deadline ? DeadlineExceeded() : Canceled())) << r.err.message();
      if (!ran) {
        ASSERT_TRUE(deadline) << "a canceled statement that never ran";
        continue;
      }
      // The server stopped the statement long before its end, and the
      // connection came back clean.
      EXPECT_LT(took, kLongStatement);
      EXPECT_EQ(
          QueryInt(watcher, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = $1",
                   {sleeper}),
          0);
      EXPECT_EQ(db->Stats().open, 1);
      EXPECT_EQ(db->Stats().idle, 1);
      EXPECT_EQ(QueryInt(db, "SELECT 5"), 5);
      break;
    }
  }

  // In a transaction the canceled statement aborts the transaction, which
  // still rolls back, and the connection is reused afterwards.
  StepContext step;
  auto [tx, err] = db->Begin(step.ctx);
  ASSERT_FALSE(err);
  ASSERT_FALSE(tx.Exec(step.ctx, "SELECT pg_advisory_lock(4242)").err);
  StepContext call;
  std::thread canceler([&] {
    MustExec(watcher, "SELECT pg_advisory_lock(4242)");
    call.cancel();
    MustExec(watcher, "SELECT pg_advisory_unlock(4242)");
  });
  auto start = Clock::now();
  Error canceled = tx.Exec(call.ctx, sleeper).err;
  auto took = Clock::now() - start;
  canceler.join();
  EXPECT_TRUE(canceled.same(Canceled())) << canceled.message();
  EXPECT_LT(took, kLongStatement);
  Error after = tx.Exec(step.ctx, "SELECT 1").err;
  EXPECT_TRUE(Contains(after.message(), "current transaction is aborted")) << after.message();
  EXPECT_FALSE(tx.Rollback());
  EXPECT_EQ(QueryInt(db, "SELECT 6"), 6);
  EXPECT_EQ(db->Stats().open, 1);
}

// A statement whose context ends while it runs is canceled; the answer the
// server gives to the cancel says whether it took effect, so the call is
// not of unknown outcome: stopped by the cancel (nothing stored), or run to
// its end all the same (here: a function that rides out the cancel).
TEST_F(PgTest, CanceledStatementsAnswerTellsWhetherItTookEffect) {
  auto db = OpenDB({.max_open = 1});
  auto watcher = OpenDB({.max_open = 1});
  MustExec(db, "CREATE TABLE notes (n INTEGER)");
  const std::string sleep = std::to_string(std::chrono::seconds(kLongStatement).count());
  MustExec(db,
           "CREATE FUNCTION rides_out_cancel() RETURNS void LANGUAGE plpgsql AS $$ BEGIN "
           "BEGIN PERFORM pg_advisory_unlock(4242); PERFORM pg_sleep(" +
               sleep +
               "); EXCEPTION WHEN query_canceled THEN NULL; END; "
               "INSERT INTO notes VALUES (1); END $$");
  struct Case {
    const char* name;
    std::string sql;
    bool completed;
    int64_t stored;  // rows of notes afterwards
  };
  const Case cases[] = {
      {"stopped",
       "INSERT INTO notes SELECT 2 FROM (SELECT pg_advisory_unlock(4242), pg_sleep(" + sleep + ")) s", false,
       0},
      {"ran to its end", "SELECT rides_out_cancel()", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(db, "DELETE FROM notes");
    MustExec(db, "SELECT pg_advisory_lock(4242)");
    StepContext call;
    std::thread canceler([&] {
      MustExec(watcher, "SELECT pg_advisory_lock(4242)");  // the statement runs
      call.cancel();
      MustExec(watcher, "SELECT pg_advisory_unlock(4242)");
    });
    ExecResult r = db->Exec(call.ctx, c.sql);
    canceler.join();
    EXPECT_TRUE(r.err.same(Canceled())) << r.err.message();
    EXPECT_FALSE(r.uncertain);
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM notes"), c.stored);
    EXPECT_EQ(db->Stats().idle, 1);  // the connection came back clean
  }
}

// A query for rows whose context ends while the server does not answer (its
// backend frozen) gives the context's error at once: the cancel request and
// the end of the connection happen off the caller's path. The cleanup time
// is made longer than the hang guard, so that a call that waited for the
// frozen server would show.
TEST_F(PgTest, QueryEndsAtItsDeadlineWhileTheServerIsFrozen) {
  PoolOptions options;
  options.max_open = 1;
  options.cleanup_timeout = 2 * testsupport::kHangGuard;
  auto db = OpenDB(options);
  const int64_t pid = QueryInt(db, "SELECT pg_backend_pid()");
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0) << "cannot freeze the backend";
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{static_cast<pid_t>(pid)};

  const auto start = Clock::now();
  StepContext call(std::chrono::milliseconds(200));
  int64_t v = 0;
  Error err = db->QueryRow(call.ctx, "SELECT 1").Scan(&v);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(err.same(DeadlineExceeded())) << err.message();
  EXPECT_LT(took, testsupport::kHangGuard);  // only a wait for the frozen server reaches it
  kill(static_cast<pid_t>(pid), SIGCONT);
  // The connection is gone; the pool serves with a new one.
  EXPECT_EQ(QueryInt(db, "SELECT 7"), 7);
  EXPECT_NE(QueryInt(db, "SELECT pg_backend_pid()"), pid);
}

// The session setup of the pool runs on every connection it dials, pooled
// or dedicated; one the server refuses fails the dial with its words.
TEST_F(PgTest, SessionSetupRunsOnEveryConnection) {
  PoolOptions options;
  options.session_setup = "SET statement_timeout = '1234ms'; SET application_name = 'setup test'";
  auto db = OpenDB(options);
  StepContext step;
  std::string value;
  ASSERT_FALSE(db->QueryRow(step.ctx, "SHOW statement_timeout").Scan(&value));
  EXPECT_EQ(value, "1234ms");
  DedicatedResult d = db->Dedicate(step.ctx);
  ASSERT_FALSE(d.err) << d.err.message();
  Dedicated::QueryResult shown = d.conn->Query(step.ctx,
                                               "SELECT current_setting('statement_timeout'), "
                                               "current_setting('application_name'), NULL::text");
  ASSERT_FALSE(shown.err) << shown.err.message();
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_EQ(shown.rows[0], (std::vector<std::optional<std::string>>{"1234ms", "setup test", std::nullopt}));

  options.session_setup = "SET no_such_setting = 1";
  auto refused = OpenDB(options);
  Error err = refused->Ping(step.ctx);
  EXPECT_TRUE(Contains(err.message(), "no_such_setting")) << err.message();
  EXPECT_TRUE(refused->Dedicate(step.ctx).err);
}

// A dedicated connection that listens gets the notifications sent to its
// channel, also those that came with the answer to a statement, and tells
// when it is lost; a wait whose context ends gives neither.
TEST_F(PgTest, DedicatedConnectionWaitsForNotifications) {
  auto db = OpenDB();
  StepContext step;
  DedicatedResult d = db->Dedicate(step.ctx);
  ASSERT_FALSE(d.err) << d.err.message();
  ASSERT_FALSE(d.conn->Exec(step.ctx, "LISTEN \"wait test\"").err);
  Dedicated::QueryResult me = d.conn->Query(step.ctx, "SELECT pg_backend_pid()");
  ASSERT_FALSE(me.err);
  ASSERT_EQ(me.rows.size(), 1u);
  const std::string pid = *me.rows[0][0];

  {
    ContextAndCancel ended = WithCancel(Background());
    ended.cancel();
    Dedicated::WaitResult none = d.conn->WaitNotified(ended.ctx);
    EXPECT_TRUE(none.notifications.empty());
    EXPECT_FALSE(none.lost);
  }
  MustExec(db, "SELECT pg_notify('wait test', 'one'), pg_notify('elsewhere', 'x')");
  Dedicated::WaitResult first = d.conn->WaitNotified(step.ctx);
  ASSERT_EQ(first.notifications.size(), 1u);
  EXPECT_EQ(first.notifications[0].channel, "wait test");
  EXPECT_EQ(first.notifications[0].payload, "one");
  // Sent while the connection runs a statement of its own.
  ASSERT_FALSE(d.conn->Exec(step.ctx, "SELECT pg_notify('wait test', 'two')").err);
  Dedicated::WaitResult second = d.conn->WaitNotified(step.ctx);
  ASSERT_EQ(second.notifications.size(), 1u);
  EXPECT_EQ(second.notifications[0].payload, "two");
  EXPECT_FALSE(second.lost);

  MustExec(db, "SELECT pg_terminate_backend(" + pid + ")");
  Dedicated::WaitResult gone = d.conn->WaitNotified(step.ctx);
  EXPECT_TRUE(gone.lost);
}

TEST_F(PgTest, PoolCapsConnectionsAndWaitersEndWithTheirContexts) {
  const std::string app = "cap_" + schema();
  auto [db, err] = Open(WithDSNParam(dsn(), "application_name", app), {.max_open = 2});
  ASSERT_FALSE(err);
  auto admin = OpenDB();
  StepContext step;

  auto [tx1, e1] = db->Begin(step.ctx);
  auto [tx2, e2] = db->Begin(step.ctx);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(db->Stats().open, 2);
  EXPECT_EQ(QueryInt(admin, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app}), 2);

  // A third caller waits; its deadline ends the wait with the context's error.
  StepContext short_step(std::chrono::milliseconds(200));
  EXPECT_TRUE(db->Exec(short_step.ctx, "SELECT 1").err.same(DeadlineExceeded()));

  // A connection given back goes to a waiter.
  std::atomic<bool> waiter_ok{false};
  std::thread waiter([&] { waiter_ok = !db->Exec(step.ctx, "SELECT 1").err; });
  ASSERT_FALSE(tx1.Commit());
  waiter.join();
  EXPECT_TRUE(waiter_ok);
  EXPECT_EQ(db->Stats().open, 2);

  // Close refuses new calls and wakes waiters with ErrClosed.
  auto [tx3, e3] = db->Begin(step.ctx);
  ASSERT_FALSE(e3);
  Error waited;
  std::thread closed_waiter([&] { waited = db->Exec(step.ctx, "SELECT 1").err; });
  EXPECT_FALSE(db->Close());
  closed_waiter.join();
  EXPECT_TRUE(Is(waited, ErrClosed())) << waited.message();
  EXPECT_TRUE(Is(db->Ping(step.ctx), ErrClosed()));
  // Connections in use are closed when given back.
  EXPECT_FALSE(tx2.Rollback());
  EXPECT_FALSE(tx3.Commit());
  EXPECT_EQ(db->Stats().open, 0);
}

// A connection given back wakes one waiter, not all of them. A waiter woken
// for it that leaves through its context instead passes the wake on, so the
// next waiter is served and nobody is left waiting beside a free connection.
// Whether the woken waiter sees its context end before it takes the
// connection depends on when it runs, so the round is repeated; either way
// the second waiter must be served.
TEST_F(PgTest, AWakeNotTakenGoesToTheNextWaiter) {
  auto db = OpenDB({.max_open = 1});
  StepContext step;
  // The pool has no event for a caller starting to wait; its statistics
  // show it, and nothing else changes them here.
  auto await_waiting = [&](int n) {
    const auto guard = std::chrono::steady_clock::now() + testsupport::kHangGuard;
    while (db->Stats().waiting != n && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    return db->Stats().waiting == n;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [held, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err);
    ContextAndCancel first = WithCancel(step.ctx);
    Error first_err;
    Error second_err;
    std::thread a([&] { first_err = db->Exec(first.ctx, "SELECT 1").err; });
    ASSERT_TRUE(await_waiting(1));
    std::thread b([&] { second_err = db->Exec(step.ctx, "SELECT 1").err; });
    ASSERT_TRUE(await_waiting(2));
    // The wake of the connection given back claims the first waiter; its
    // context ends right after.
    ASSERT_FALSE(held.Rollback());
    first.cancel();
    a.join();
    b.join();
    EXPECT_TRUE(!first_err || first_err.same(Canceled())) << first_err.message();
    EXPECT_FALSE(second_err) << second_err.message();
    EXPECT_EQ(db->Stats().waiting, 0);
  }
}

TEST_F(PgTest, ConnectionsTheServerClosedAreReplaced) {
  const std::string app = "kill_" + schema();
  auto [db, err] = Open(WithDSNParam(dsn(), "application_name", app), {.max_open = 2});
  ASSERT_FALSE(err);
  auto admin = OpenDB();
  StepContext step;
  const std::string kill =
      "SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 30000) AS done FROM pg_stat_activity "
      "WHERE application_name = $1) AS k WHERE done";

  // Two idle connections, both terminated by the server: the next calls
  // find them dead and dial fresh ones.
  {
    auto [a, ea] = db->Begin(step.ctx);
    auto [b, eb] = db->Begin(step.ctx);
    ASSERT_FALSE(ea);
    ASSERT_FALSE(eb);
    ASSERT_FALSE(a.Commit());
    ASSERT_FALSE(b.Commit());
  }
  EXPECT_EQ(db->Stats().idle, 2);
  EXPECT_EQ(QueryInt(admin, kill, {app}), 2);
  EXPECT_EQ(QueryInt(db, "SELECT 1"), 1);
  int64_t one = 0;
  EXPECT_FALSE(db->QueryRow(step.ctx, "SELECT 1").Scan(&one));
  EXPECT_EQ(db->Stats().open, 1);

  // A transaction whose connection dies fails with libpq's words, rolls back
  // by closing, and the pool goes on.
  auto [tx, terr] = db->Begin(step.ctx);
  ASSERT_FALSE(terr);
  EXPECT_EQ(QueryInt(admin, kill, {app}), 1);
  Error lost = tx.Exec(step.ctx, "SELECT 1").err;
  EXPECT_TRUE(lost) << "a statement on a terminated connection succeeded";
  EXPECT_FALSE(Contains(lost.message(), "\n")) << lost.message();
  // Rolled back here rather than by the destructor, so that the pool is
  // counted after the connection was given back; the connection is gone
  // either way, so the outcome is moot.
  tx.Rollback().IgnoreError();
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(QueryInt(db, "SELECT 2"), 2);
  db->Close().IgnoreError();
}

// A private cluster, so that restarting it disturbs no other test.
class PrivateCluster {
 public:
  PrivateCluster() {
    char tmpl[] = "/tmp/wordtally-pgtest-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (Run("start") != 0) return;
    std::ifstream env(dir_ + "/env");
    std::string line;
    const std::string key = "export WORDTALLY_TEST_DSN='";
    while (std::getline(env, line)) {
      if (line.rfind(key, 0) == 0) dsn_ = line.substr(key.size(), line.size() - key.size() - 1);
    }
  }
  ~PrivateCluster() {
    if (!dir_.empty()) Run("stop");
  }
  int Run(const std::string& cmd) {
    std::string line =
        std::string(WORDTALLY_SOURCE_DIR) + "/scripts/testdb " + cmd + " " + dir_ + " >/dev/null";
    return std::system(line.c_str());
  }
  const std::string& dsn() const { return dsn_; }

 private:
  std::string dir_;
  std::string dsn_;
};

TEST(PgRestartTest, PoolRecoversAfterTheServerRestarts) {
  ASSERT_FALSE(testsupport::TestDSN().empty()) << testsupport::kNoTestDSNMessage;
  PrivateCluster cluster;
  ASSERT_FALSE(cluster.dsn().empty()) << "scripts/testdb start failed";
  auto [db, err] = Open(cluster.dsn(), {.max_open = 3});
  ASSERT_FALSE(err);
  MustExec(db, "CREATE TABLE r (id BIGINT)");
  {
    StepContext step;
    auto [a, ea] = db->Begin(step.ctx);
    auto [b, eb] = db->Begin(step.ctx);
    ASSERT_FALSE(ea);
    ASSERT_FALSE(eb);
    ASSERT_FALSE(a.Commit());
    ASSERT_FALSE(b.Commit());
  }
  ASSERT_EQ(db->Stats().idle, 2);
  ASSERT_EQ(cluster.Run("restart"), 0);
  StepContext step;
  ExecResult r = db->Exec(step.ctx, "INSERT INTO r VALUES ($1)", {1});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rows_affected, 1);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM r"), 1);
  EXPECT_EQ(db->Stats().open, 1);
  db->Close().IgnoreError();
}

TEST_F(PgTest, ConcurrentCallersShareTheCappedPool) {
  const std::string app = "many_" + schema();
  auto [db, err] = Open(WithDSNParam(dsn(), "application_name", app), {.max_open = 4});
  ASSERT_FALSE(err);
  auto admin = OpenDB();
  MustExec(db, "CREATE TABLE counter (id INTEGER PRIMARY KEY, v BIGINT NOT NULL)");
  MustExec(db, "CREATE TABLE log (id TEXT PRIMARY KEY, worker BIGINT NOT NULL)");
  MustExec(db, "INSERT INTO counter VALUES (1, 0)");

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what, const Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(what + ": " + e.message());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        StepContext step;  // per round: the rounds together may take long on a busy machine
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        if (Error e = db->Exec(step.ctx, "INSERT INTO log VALUES ($1, $2)", {id, t}).err) fail("insert", e);
        auto [tx, berr] = db->Begin(step.ctx);
        if (berr) {
          fail("begin", berr);
          continue;
        }
        int64_t v = 0;
        if (Error e = tx.QueryRow(step.ctx, "SELECT v FROM counter WHERE id = 1 FOR UPDATE").Scan(&v))
          fail("read", e);
        if (Error e = tx.Exec(step.ctx, "UPDATE counter SET v = $1 WHERE id = 1", {v + 1}).err)
          fail("update", e);
        if (Error e = tx.Commit()) fail("commit", e);
        int64_t mine = 0;
        if (Error e = db->QueryRow(step.ctx, "SELECT count(*) FROM log WHERE worker = $1", {t}).Scan(&mine)) {
          fail("count", e);
        } else if (mine != i + 1) {
          fail("count",
               Error::New("worker " + std::to_string(t) + " sees " + std::to_string(mine) + " rows"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(QueryInt(db, "SELECT v FROM counter WHERE id = 1"), kThreads * kRounds);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM log"), kThreads * kRounds);
  EXPECT_LE(db->Stats().open, 4);
  EXPECT_LE(QueryInt(admin, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app}), 4);
  db->Close().IgnoreError();
}

// ---------------------------------------------------------------------------

TEST(PgLinkTest, CountModeBinaryDoesNotLinkLibpq) {
  const std::string cmd = std::string("ldd ") + WORDTALLY_BINARY;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_FALSE(Contains(out, "libpq")) << out;
}

}  // namespace
}  // namespace rt::pg
