// One connection to the server, on a non-blocking libpq connection.
//
// A Conn dials under a context, sends one statement at a time and reads its
// results: all of them at once (Collect) or row by row (ReadRow, for a
// statement sent in single-row mode). A wait on the socket under a call's
// context also wakes when that context ends (through a WatchScope on the
// Conn's own eventfd); the waits of cleanup are bounded by the cleanup time
// given at construction instead. A context that ends while results are
// awaited cancels the statement on the server (libpq's cancel request) and
// drains what is left, both within the cleanup time; the call then gives the
// context's error. A connection that does not come clean in that time, that
// lost its stream, or whose output was left half sent is marked broken: Send
// refuses it, Clean() is false, and closing it ends whatever ran on the
// server.
//
// Errors carry libpq's or the server's words on one line, with the DB's
// password taken out.
//
// Thread safety: none. A Conn is used by one thread at a time (the pool hands
// it to one caller, transaction or result set). The cancel request goes out
// on a helper thread that shares nothing with the Conn but its own cancel
// object, so a Conn may be destroyed while a helper still runs.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/pg/db.h"
#include "runtime/pg/libpq.h"

namespace rt::pg::internal {

struct Statement {
  std::string_view sql;
  const Params* params;
  // Rows are delivered one PGresult each; otherwise a statement without
  // parameters goes as a simple query, which may hold several statements.
  // A statement sent this way (a query for rows) whose context ends is not
  // waited for: its cancel request goes out on a helper thread, nothing is
  // drained, and the connection is closed when it is given back, so the
  // caller gets its context's error at once.
  bool single_row;
};

// What became of a statement canceled because its call's context ended,
// read from the answer drained after the cancel request.
enum class Aborted {
  kNo,         // the call's context did not end while results were awaited
  kFailed,     // the server answered with an error: the statement did not take effect
  kCompleted,  // the server answered success: the statement took effect
  kUnknown,    // no whole answer within the cleanup time: either may be true
};

// The end of a statement's results.
struct Collected {
  int64_t rows = 0;      // from the command tag of the last statement
  std::string tag;       // the command tag of the last statement, e.g. "UPDATE 1"
  Error err;             // the first failure
  std::string sqlstate;  // the server's SQLSTATE code of err, when the server reported it
  // The first column of the first row of the last statement, when it gave
  // rows (and the value is not NULL).
  std::optional<std::string> first_value;
  Aborted aborted = Aborted::kNo;
  // Every row of the last statement, when Collect was asked to keep them
  // (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> rows_kept;
};

// A notification received on a connection that listens (LISTEN).
struct Notice {
  std::string channel;
  std::string payload;
};

// One row (or the end) of a statement run in single-row mode.
struct RowStep {
  Result row;  // null at the end
  Error err;   // why the rows ended early
};

class Conn {
 public:
  // password and errors are the DB's, which outlives its connections;
  // errors may be null.
  Conn(std::chrono::milliseconds cleanup, const std::string* password, ErrorCounters* errors = nullptr)
      : cleanup_(cleanup), password_(password), errors_(errors) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects under ctx and within the string's connect_timeout (whole
  // seconds, at least 2; 0 or absent for no limit beyond ctx). libpq parses
  // the string (URI or key=value pairs). A non-empty setup (statements
  // without parameters, e.g. SET) is run once connected.
  Error Dial(const ContextPtr& ctx, const std::string& dsn, const std::string& setup = "");

  // Healthy and idle: may go back to the pool.
  bool Clean() const;

  // Checks an idle connection before reuse without waiting. An idle
  // connection has nothing to read unless the server is closing it (a
  // restart, a terminated backend): its farewell error comes first, then the
  // end of the stream. Either makes the connection unusable.
  bool Alive();

  struct SendOutcome {
    Error err;
    // The connection was already dead, so nothing reached the server that
    // it could run; the statement may be retried elsewhere.
    bool dead_before_send = false;
  };

  // Sends a statement and flushes it. A context that ends while the output
  // is still being flushed leaves a partial message: the connection is then
  // marked broken (closing it ends the statement on the server).
  SendOutcome Send(const ContextPtr& ctx, const Statement& st);

  // Reads the remaining results of the statement. A context that ends
  // meanwhile cancels the statement (Abort) and gives the context's error,
  // with what the drained answer said in `aborted`. With keep_rows, every
  // row of the last statement is kept in rows_kept.
  Collected Collect(const ContextPtr& ctx, bool keep_rows = false);

  // The next row of a statement sent in single-row mode, or its end.
  RowStep ReadRow(const ContextPtr& ctx);

  // Waits on an idle connection until the server closes it (a restart, a
  // terminated backend, a network failure) or ctx is done: true when the
  // connection is lost (it is then broken), false when ctx ended first.
  // Messages the server sends meanwhile (notices, parameter changes) are
  // consumed.
  bool WaitLost(const ContextPtr& ctx);

  // Waits on an idle connection for the first of: notifications (given in
  // *notices), the connection lost (true), ctx done (false with none).
  // Notifications that arrived with earlier results are given at once.
  bool WaitNotices(const ContextPtr& ctx, std::vector<Notice>* notices);

  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  PGTransactionStatusType TxStatus() const { return PQ().PQtransactionStatus(pg_); }

 private:
  enum Outcome { kReady, kDone, kTimeout, kFailed };
  struct Wait {
    Outcome outcome;
    Error err;  // kFailed
  };
  struct Next {
    Result res;  // null at the end of the statement's results
    Error err;
  };

  // Waits until the socket is ready for events, ctx (if given) is done, or
  // the deadline (if given) passes.
  Wait WaitSocket(Context* ctx, short events, std::optional<Clock::time_point> deadline, short* revents);

  // The next result of the current statement, waiting for it under ctx. A
  // context that ends while waiting aborts the statement.
  Next NextResult(const ContextPtr& ctx);

  // Asks the server to cancel the running statement and drains its results
  // for at most the cleanup time, telling what they said; a connection that
  // does not come clean in that time is marked broken (kUnknown).
  Aborted Abort();

  // Moves the notifications libpq has received into *notices.
  void TakeNotices(std::vector<Notice>* notices);

  // A cancel request sent by a helper thread of its own, which PQcancel may
  // hold for as long as the server does not answer.
  struct CancelRequest;
  // Starts sending the cancel request; null when libpq cannot make one.
  std::shared_ptr<CancelRequest> StartCancel();
  // Sends the cancel request; true when the server took it within the
  // cleanup time.
  bool SendCancel();
  // Sends the cancel request on a helper thread, without waiting for it,
  // and marks the connection broken; what the statement did is unknown.
  Aborted AbortWithoutWaiting();

  // The connect step of Dial.
  Error connect(const ContextPtr& ctx, const std::string& dsn);

  Error ConnError() const;

  // The connect_timeout in effect for this connection, in seconds; 0 for no
  // limit. An error for a value that is not an integer.
  struct ConnectTimeout {
    int64_t seconds = 0;
    Error err;
  };
  ConnectTimeout EffectiveConnectTimeout() const;

  // "SEVERITY: message (SQLSTATE code)" for a server error; libpq's own
  // words for a failure it detected itself.
  Error ResultError(const PGresult* r) const;

  const std::chrono::milliseconds cleanup_;
  const std::string* password_;  // owned by the DB, which outlives its connections
  ErrorCounters* errors_;        // the same; null for none

  // Counts a failed call once: refused by the server (sqlstate), ended by
  // its context (contextEnded), or lost with the connection.
  void countFailure(const std::string& sqlstate, bool contextEnded);
  PGconn* pg_ = nullptr;
  int efd_ = -1;  // written when the context of the current wait is done
  bool broken_ = false;
  // Set by NextResult when the current statement was aborted; reset by Send.
  Aborted aborted_ = Aborted::kNo;
  // The current statement is a query for rows (Statement::single_row).
  bool rows_query_ = false;
};

}  // namespace rt::pg::internal
