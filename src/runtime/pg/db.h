// A pooled PostgreSQL client on libpq, which is loaded at run time.
//
// Open() gives a DB: a pool of connections made from one connection string.
// It neither connects nor checks the string; the first call that needs a
// connection (Ping, Exec, Query, QueryRow, Begin) dials one and reports what
// libpq or the server said. libpq ("libpq.so.5") is loaded on the first
// Open(), so programs that never open a database never load it.
//
// Calls:
//   Exec      runs one statement (or, without parameters, a script of several)
//             and gives the number of rows it changed.
//   Query     runs one statement and gives its rows as a stream (Rows).
//   QueryRow  the first row of a query; its Scan reports ErrNoRows() when there
//             is none.
//   Begin     a transaction (Tx) that holds one connection until Commit or
//             Rollback.
// Parameters are $1, $2, ... in the SQL text, given as Param values (strings,
// 64-bit integers, booleans, NULL) and sent in text form.
//
// Contexts: every call takes a context. A context that is already done fails
// the call at once with the context's own error (rt::Canceled() or
// rt::DeadlineExceeded(), unwrapped). A context that ends during a call ends
// the wait at once: the statement is canceled on the server (libpq's cancel
// request, a short extra connection to the server), its remaining results
// are drained, both within PoolOptions::cleanup_timeout, the call gives the
// context's error (with what the drained answer said of the statement, see
// ExecResult), and the connection goes back to the pool only if it came out
// clean. A query for rows (Query, QueryRow, Tx::Query) waits for none of
// that: its cancel request goes out on a helper thread and the connection is
// closed, so it gives the context's error as soon as the context ends. A server that hangs (takes connections
// but never answers) holds no call longer than that: the connection is then dropped. Dialing honours the
// context, and the connect_timeout of the string (seconds, at least 2; zero or absent for none) as a limit on
// the whole dial. Waits on the network and for a free connection wake on the context; nothing polls.
//
// Pool: connections are dialed on demand up to PoolOptions::max_open (counting
// idle ones, busy ones and ones being dialed); a caller that finds none free
// waits until one is given back or its context ends. Open Rows and Tx values
// hold their connection, so a caller that keeps one open while making another
// call needs two connections. A connection goes back to the pool only when it
// is healthy and idle (no transaction, no pending result). An idle connection
// is checked before reuse; one the server has closed meanwhile (restart,
// terminated backend) is discarded before anything is sent on it, and another
// is taken or dialed. A statement whose sending failed because a pooled
// connection turned out dead, so that the server cannot have run it, is
// retried once on a freshly dialed connection; nothing else is retried. So the
// pool recovers by itself when the database comes back.
//
// Errors carry libpq's or the server's words on one line (server errors as
// "SEVERITY: message (SQLSTATE code)"); they never contain the connection
// string or its password.
//
// Thread safety: a DB is safe for concurrent use by any number of threads.
// A Tx, and the Rows and Row it gives, are used by one thread at a time; Rows
// from DB::Query are independent of each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/metrics.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"

namespace rt::pg {

// "no rows in result set": QueryRow found no row.
const Error& ErrNoRows();
// "database is closed": the DB was closed before or during the call.
const Error& ErrClosed();
// "transaction has already been committed or rolled back"
const Error& ErrTxDone();
// "connection busy: a result set of the transaction is still open": a
// statement or Commit was issued on a Tx while a Rows of it was not closed.
const Error& ErrConnBusy();

// One statement parameter, sent in text form. Strings travel untyped (the
// server infers their type from the statement), integers as int8, booleans
// as bool. A string holding a NUL byte cannot be sent and fails the call.
class Param {
 public:
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(v) {}
  Param(std::string&& v) : value_(std::move(v)) {}
  Param(const char* v) : value_(v) {}
  template <typename T, typename std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                                      !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                                  int> = 0>
  Param(T v) : value_(std::to_string(static_cast<int64_t>(v))), type_(kInt8) {}
  Param(bool v) : value_(v ? "true" : "false"), type_(kBool) {}

  // SQL NULL.
  static Param Null() {
    Param p("");
    p.null_ = true;
    return p;
  }

  const std::string& value() const { return value_; }
  // The type OID sent with the value; 0 lets the server infer it.
  unsigned type() const { return type_; }
  bool null() const { return null_; }

 private:
  static constexpr unsigned kBool = 16;
  static constexpr unsigned kInt8 = 20;
  std::string value_;
  unsigned type_ = 0;
  bool null_ = false;
};

using Params = std::vector<Param>;

// Where Scan stores one column. A NULL column, or text that does not parse
// as the destination's type, fails the Scan.
class Dest {
 public:
  enum class Kind { kString, kInt64, kBool };
  Dest(std::string* p) : kind_(Kind::kString), ptr_(p) {}
  Dest(int64_t* p) : kind_(Kind::kInt64), ptr_(p) {}
  Dest(bool* p) : kind_(Kind::kBool), ptr_(p) {}
  Kind kind() const { return kind_; }
  void* ptr() const { return ptr_; }

 private:
  Kind kind_;
  void* ptr_;
};

namespace internal {
// The DB's counts of failed calls, kept by its connections.
struct ErrorCounters {
  std::atomic<uint64_t> server{0};
  std::atomic<uint64_t> context{0};
  std::atomic<uint64_t> connection{0};
};
class Conn;
struct Session;
struct RowsState;
struct TxState;
struct Statement;
struct Acquired;
struct Started;
}  // namespace internal

class DB;
class Tx;

// A result set, read row by row as the server sends it. While it is open it
// holds its connection (the DB's, given back when the rows end or on Close,
// or the transaction's). Close() on every way out; the destructor closes too.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row. False at the end or on a failure; Err() tells
  // which. Waits for the server under the query's context.
  bool Next();
  // Stores the current row's columns, in order, into the destinations; their
  // number must equal the number of columns.
  template <typename... T>
  Error Scan(T*... dest) {
    return ScanV({Dest(dest)...});
  }
  Error ScanV(std::initializer_list<Dest> dest);
  // The failure that ended the rows early, if any.
  Error Err() const;
  // Reads and discards the rows not yet read and gives the connection back.
  // Gives a failure met while doing so; later calls do nothing.
  Error Close();

 private:
  friend struct internal::RowsState;
  explicit Rows(std::unique_ptr<internal::RowsState> s);
  std::unique_ptr<internal::RowsState> s_;
};

// The outcome of QueryRow: the query's first row, read by Scan.
class Row {
 public:
  // Gives the query's error, ErrNoRows() when there is no row, a scan error,
  // or the error of closing the rows; extra rows are discarded.
  template <typename... T>
  Error Scan(T*... dest) {
    return ScanV({Dest(dest)...});
  }
  Error ScanV(std::initializer_list<Dest> dest);

 private:
  friend class DB;
  friend class Tx;
  Row(Rows rows, Error err) : rows_(std::move(rows)), err_(std::move(err)) {}
  Rows rows_;
  Error err_;
};

struct ExecResult {
  int64_t rows_affected = 0;  // rows changed (or returned) by the last statement
  Error err;
  std::string sqlstate;  // the server's SQLSTATE code of err, when the server reported the failure
  // The statement was sent whole and then failed without the server's
  // answer (the connection was lost, or the context ended and the answer to
  // the cancel request did not come in time): it may have run and
  // committed, or not.
  bool uncertain = false;
  // The context ended while the statement ran, but the answer drained after
  // the cancel request says it ran to its end: it took effect (outside a
  // transaction, it committed). err is still the context's error.
  bool completed = false;
  // The first column of the statement's first row, when it gave one that
  // is not NULL (e.g. from RETURNING).
  std::optional<std::string> first_value{};
};

struct QueryResult {
  Rows rows;  // empty (no rows) when err is set
  Error err;  // the statement failed before its first row
};

// A transaction on one connection. Statements take their own contexts;
// Commit() runs under the context given to Begin (a done context rolls the
// transaction back and gives the context's error). The destructor rolls back
// a transaction that was neither committed nor rolled back.
class Tx {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  ExecResult Exec(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  QueryResult Query(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Row QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params = {});

  // Commits and gives the connection back. "COMMIT" that the server turned
  // into a rollback (the transaction had failed) is an error.
  Error Commit();
  // Rolls back and gives the connection back; ErrTxDone(), with no effect,
  // after Commit or Rollback. It does not depend on any context: it waits at
  // most PoolOptions::cleanup_timeout for the server, and a connection that
  // cannot be rolled back cleanly is closed, which ends the transaction on
  // the server.
  Error Rollback();

 private:
  friend class DB;
  explicit Tx(std::unique_ptr<internal::TxState> s);
  std::unique_ptr<internal::TxState> s_;
};

struct BeginResult {
  Tx tx;
  Error err;
};

// Begin and one statement of a transaction, sent together (BeginExec).
struct BeginExecResult {
  Tx tx;  // open on success; rolls back when dropped without Commit
  int64_t rows_affected = 0;
  // The first column of the statement's first row; empty when it gave no
  // row (or its value is NULL).
  std::optional<std::string> first_value;
  Error err;
  // The failure came before anything reached the server.
  bool unsent = false;
};

// sql text for a string value: a quoted literal that the server reads back
// as v whatever its standard_conforming_strings. v must not hold NUL.
std::string Literal(std::string_view v);

struct PoolOptions {
  // Most connections open at once. Keep it below the server's max_connections.
  int max_open = 16;
  // How long cleanup may wait for the server: canceling and draining a
  // statement, rolling back. A connection that does not come clean in time
  // is closed.
  std::chrono::milliseconds cleanup_timeout{2000};
  // Statements without parameters (e.g. "SET statement_timeout = '2s'") run
  // on every connection once it is dialed, pooled or dedicated; a failure
  // fails the dial.
  std::string session_setup{};
};

struct PoolStats {
  int open = 0;     // connections open, idle or in use (or being dialed)
  int idle = 0;     // connections waiting in the pool
  int waiting = 0;  // callers waiting for a connection or a free slot
};

// A connection of its own, outside the pool and its cap, for session state
// that must last as long as the connection: session-level advisory locks
// and settings. It is closed when destroyed, which ends that state on the
// server. One thread at a time.
class Dedicated {
 public:
  ~Dedicated();
  Dedicated(const Dedicated&) = delete;
  Dedicated& operator=(const Dedicated&) = delete;

  // As DB::Exec, on this connection; a statement canceled by its context
  // leaves the connection usable when it came out clean.
  ExecResult Exec(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // As Exec, keeping every row the statement gives (NULL as nullopt).
  struct QueryResult {
    std::vector<std::vector<std::optional<std::string>>> rows;
    Error err;
    std::string sqlstate;
  };
  QueryResult Query(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // Waits until the server closes the connection (a restart, a terminated
  // backend, a network failure) or ctx is done: true when the connection is
  // lost, false when ctx ended first. Nothing polls.
  bool WaitLost(const ContextPtr& ctx);

  // A notification on a channel this connection listens on ("LISTEN
  // channel" through Exec).
  struct Notification {
    std::string channel;
    std::string payload;
  };
  struct WaitResult {
    std::vector<Notification> notifications;
    bool lost = false;  // the server closed the connection
  };
  // Waits for the first of: notifications (those that came with earlier
  // answers are given at once), the connection lost, ctx done (neither).
  // Nothing polls.
  WaitResult WaitNotified(const ContextPtr& ctx);

 private:
  friend class DB;
  explicit Dedicated(std::unique_ptr<internal::Conn> conn);
  std::unique_ptr<internal::Conn> conn_;
};

struct DedicatedResult {
  std::unique_ptr<Dedicated> conn;
  Error err;
};

class DB;
struct OpenResult {
  std::shared_ptr<DB> db;
  Error err;  // only when libpq cannot be loaded
};

// Makes a pool for the connection string (a URI or key=value pairs, as libpq
// reads them). Loads libpq if needed; does not connect.
OpenResult Open(std::string dsn, PoolOptions options = {});

class DB : public std::enable_shared_from_this<DB> {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Takes a connection (dialing one if needed) and makes one round trip.
  Error Ping(const ContextPtr& ctx);
  // Rows a statement returns are read and discarded.
  ExecResult Exec(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  QueryResult Query(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  Row QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params = {});
  // Sends BEGIN (the server's default isolation, read-write).
  BeginResult Begin(const ContextPtr& ctx);
  // Sends BEGIN and sql together as one simple query (one round trip), so
  // sql takes no parameters: values go into its text (Literal). The
  // transaction stays open for Commit; nothing commits without it.
  BeginExecResult BeginExec(const ContextPtr& ctx, std::string_view sql);
  // Dials a connection that stays outside the pool (see Dedicated).
  DedicatedResult Dedicate(const ContextPtr& ctx);

  // Closes the idle connections and refuses new calls with ErrClosed();
  // connections in use are closed when they are given back. Callers waiting
  // for a connection get ErrClosed(). Later calls do nothing.
  Error Close();

  PoolStats Stats();

  // How long calls took to get a connection: from asking the pool until
  // they had one, waiting for a free connection or slot and dialing
  // included; calls that got none (their context ended, the pool closed,
  // the dial failed) count with the time they waited. Retries of a
  // statement on a fresh connection count again.
  const metrics::Histogram& ConnectionWaits() const { return waits_; }

  // Calls that failed since Open, pooled or dedicated, by kind: the server
  // refused the statement (it reported a SQLSTATE); the call's context ended
  // first (its deadline, or its caller gave up); the connection failed (a
  // dial, a lost connection, an answer that never came). One failure counts
  // once, where it happened.
  struct ErrorCounts {
    uint64_t server = 0;
    uint64_t context = 0;
    uint64_t connection = 0;
  };
  ErrorCounts Errors() const;

 private:
  friend OpenResult Open(std::string dsn, PoolOptions options);
  friend struct internal::Session;
  friend class Tx;

  DB(std::string dsn, PoolOptions options);

  // Takes an idle healthy connection, or dials one within the cap, waiting
  // for the first of: a connection given back, the context done, Close.
  // With fresh set, never reuses an idle connection.
  internal::Acquired Acquire(const ContextPtr& ctx, bool fresh);
  // Takes a connection and sends the statement, retrying once on a fresh
  // connection when a pooled one turned out dead before anything was sent.
  internal::Started Start(const ContextPtr& ctx, const internal::Statement& st);
  // Gives a connection back: kept when healthy and idle, else closed.
  void Release(std::unique_ptr<internal::Conn> conn);
  // A session over conn, given back to this pool when its last holder lets
  // go; in_tx once its BEGIN has gone out.
  std::shared_ptr<internal::Session> Adopt(std::unique_ptr<internal::Conn> conn, bool in_tx);
  // The transaction on conn after its BEGIN; Commit runs under ctx.
  Tx TxOn(std::unique_ptr<internal::Conn> conn, const ContextPtr& ctx);

  // Constant after construction.
  const std::string dsn_;
  const PoolOptions options_;
  std::string password_;  // removed from error messages wherever it occurs
  Error dsn_error_;       // the string does not parse; every dial gives this

  Mutex mu_;
  std::vector<std::unique_ptr<internal::Conn>> idle_ GUARDED_BY(mu_);  // most recently used last
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
  // A connection came back or a slot was freed (each lets one waiter go on:
  // NotifyOne), or the DB closed (every waiter: NotifyAll).
  Signal released_;
  metrics::Histogram waits_;
  internal::ErrorCounters errors_;
};

}  // namespace rt::pg
