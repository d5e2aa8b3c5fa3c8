/*
 * Drives one PostgreSQL session through libpq's asynchronous calls, so that a wait on the socket
 * can end early. Dial builds the connection, Send queues and flushes a statement, and Collect or
 * ReadRow then read until libpq gives a null result, which has to happen before the next Send.
 * Both readers go through NextResult, which waits in WaitSocket and starts the cancel when the
 * context ends. The methods share broken_: a failure that leaves the stream in an unknown state
 * sets it, and nothing here clears it. Send resets aborted_ and rows_query_ for each statement it
 * sends, and NextResult and the readers rely on them.
 */
#include "runtime/pg/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/sync.h"
#include "runtime/pg/watcher.h"

namespace rt::pg::internal {
namespace {

// from_chars leaves n alone when it finds no number, so a null or empty count, as for a CREATE
// TABLE, gives 0; "12" gives 12.
int64_t ParseCount(const char* s) {
  int64_t n = 0;
  if (s != nullptr) std::from_chars(s, s + std::strlen(s), n);
  return n;
}

}  // namespace

Conn::~Conn() {
  // libpq wants PQfinish even for a connection that failed to open, so pg_ is finished whatever
  // state it is in. Either member may be unset when connect returned early.
  if (pg_) PQ().PQfinish(pg_);
  if (efd_ >= 0) close(efd_);
}

Error Conn::Dial(const ContextPtr& ctx, const std::string& dsn, const std::string& setup) {
  if (Error err = connect(ctx, dsn)) {
    countFailure("", ctx->Done());
    return err;
  }
  // The setup's statements count their own failures.
  if (!setup.empty()) {
    // Statement keeps a pointer to its parameters, so the empty list needs an address that
    // outlives the call. With no parameters and no single-row mode the setup goes as a simple
    // query and may hold several statements.
    static const Params kNone;
    if (Error e = Send(ctx, Statement{setup, &kNone, false}).err) return e;
    if (Error e = Collect(ctx).err) return e;
  }
  return {};
}

void Conn::countFailure(const std::string& sqlstate, bool contextEnded) {
  if (errors_ == nullptr) return;
  // A SQLSTATE wins over an ended context: a call whose server error was read before its context
  // ended counts under server. The counters guard no other data, so relaxed order is enough.
  std::atomic<uint64_t>& n = !sqlstate.empty() ? errors_->server
                             : contextEnded    ? errors_->context
                                               : errors_->connection;
  n.fetch_add(1, std::memory_order_relaxed);
}

Error Conn::connect(const ContextPtr& ctx, const std::string& dsn) {
  efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd_ < 0) return ErrnoError("eventfd", "", errno);
  // Keywords are applied in order, so the connection string may override
  // the client encoding.
  const char* const keywords[] = {"client_encoding", "dbname", nullptr};
  const char* const values[] = {"UTF8", dsn.c_str(), nullptr};
  // The final 1 makes libpq expand dbname as a whole connection string or URI instead of taking it
  // as a plain database name.
  pg_ = PQ().PQconnectStartParams(keywords, values, 1);
  if (pg_ == nullptr) return Error::New("connect: out of memory");
  // Notices (and the server's farewell before it closes an idle
  // connection) would otherwise be printed on standard error.
  PQ().PQsetNoticeProcessor(
      pg_, [](void*, const char*) {}, nullptr);
  // A start that failed at once, for example on a string libpq cannot parse, shows up here and
  // must not be polled.
  if (PQ().PQstatus(pg_) == CONNECTION_BAD) return ConnError();
  ConnectTimeout limit = EffectiveConnectTimeout();
  if (limit.err) return limit.err;
  std::optional<Clock::time_point> deadline;
  // The deadline is fixed once, before the loop, so the polling rounds share one limit instead of
  // each getting a fresh one.
  if (limit.seconds > 0) deadline = Clock::now() + std::chrono::seconds(limit.seconds);
  // libpq's protocol asks for a first wait for writability, before the first PQconnectPoll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return ConnError();
    short revents = 0;
    Wait w = WaitSocket(ctx.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, &revents);
    if (w.outcome == kDone) return ctx->Err();
    if (w.outcome == kTimeout) {
      return Errorf("connection to server timed out: no answer within connect_timeout (%d s)", limit.seconds);
    }
    if (w.outcome != kReady) return w.err;
    st = PQ().PQconnectPoll(pg_);
  }
  // From here on sends may leave output in libpq's buffer, which is why Send has a flush loop of
  // its own.
  if (PQ().PQsetnonblocking(pg_, 1) != 0) return ConnError();
  // A trial run: the object is freed at once, but a connection that cannot make one fails at dial
  // time rather than when a statement has to be canceled.
  if (PGcancel* c = PQ().PQgetCancel(pg_)) {
    PQ().PQfreeCancel(c);
  } else {
    return Error::New("connect: cannot prepare cancel requests");
  }
  return {};
}

// libpq reads connect_timeout only in its blocking connect, so the dial
// applies it here, with libpq's reading of the value: whole seconds, a value
// of 1 taken as 2, zero or a negative value meaning no limit. The value is
// the one in effect for the connection (the string's, else libpq's
// environment default), read back from the connection object. The limit
// covers the whole dial, across every host and address the string names.
Conn::ConnectTimeout Conn::EffectiveConnectTimeout() const {
  ConnectTimeout out;
  PQconninfoOption* opts = PQ().PQconninfo(pg_);
  if (opts == nullptr) return out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr || o->val[0] == '\0') continue;
    std::string_view v(o->val);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the trimmed value and fit 32 bits: " 10 " gives 10, "10s" stops at the
    // s and is refused, 2147483647 passes and 2147483648 does not.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > (int64_t{1} << 31) - 1 ||
        n < -(int64_t{1} << 31)) {
      out.err =
          Errorf("invalid integer value %q for connection option \"connect_timeout\"", std::string(o->val));
    } else if (n > 0) {
      out.seconds = n < 2 ? 2 : n;
    }
  }
  // A bad value is stored in out rather than returned from the loop, so the option list is freed
  // in that case too.
  PQ().PQconninfoFree(opts);
  return out;
}

// libpq reports the idle state only outside a transaction block and with no command in progress,
// so an open BEGIN or results not yet read to their end make this false.
bool Conn::Clean() const {
  return pg_ != nullptr && !broken_ && PQ().PQstatus(pg_) == CONNECTION_OK &&
         PQ().PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::Alive() {
  if (!Clean()) return false;
  // POLLRDHUP also reports a peer that has shut down its sending side. The zero timeout below
  // makes this a glance, and anything readable, a hangup or a failed poll gives false; nothing is
  // consumed.
  pollfd p{PQ().PQsocket(pg_), POLLIN | POLLRDHUP, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

Conn::SendOutcome Conn::Send(const ContextPtr& ctx, const Statement& st) {
  if (broken_) return {Error::New("connection is broken"), false};
  const Params& params = *st.params;
  std::vector<Oid> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // libpq takes text values as NUL-terminated strings, so the value would be cut at the NUL. The
    // check comes before anything is sent, which leaves the connection usable.
    if (!p.null() && p.value().find('\0') != std::string::npos) {
      return {Errorf("parameter $%d holds a NUL byte, which PostgreSQL text cannot carry", i + 1), false};
    }
    types.push_back(p.type());
    // The pointers borrow from the caller's parameters, which must stay unchanged until the send
    // call below has copied them into the output buffer.
    values.push_back(p.null() ? nullptr : p.value().c_str());
  }
  aborted_ = Aborted::kNo;
  rows_query_ = st.single_row;
  // A string_view need not end in NUL, and libpq needs that.
  const std::string sql(st.sql);
  int ok;
  if (params.empty() && !st.single_row) {
    ok = PQ().PQsendQuery(pg_, sql.c_str());
  } else {
    // The extended protocol takes one statement per call. Null lengths and formats pass the values
    // as text, and the last 0 asks for text results.
    ok = PQ().PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(params.size()), types.data(),
                                values.data(), nullptr, nullptr, 0);
  }
  if (!ok) {
    // A message that was not sent whole carries no Sync, so the server
    // cannot have committed anything of it.
    const bool dead = PQ().PQstatus(pg_) == CONNECTION_BAD;
    // A refusal on a live connection, such as a command still in progress, leaves broken_ alone
    // and tells the caller not to retry elsewhere.
    if (dead) broken_ = true;
    countFailure("", false);
    return {ConnError(), dead};
  }
  // libpq accepts this only right after the send, before the first PQgetResult.
  if (st.single_row) PQ().PQsetSingleRowMode(pg_);
  for (;;) {
    int f = PQ().PQflush(pg_);
    if (f == 0) return {};
    if (f < 0) {
      broken_ = true;
      countFailure("", false);
      return {ConnError(), false};
    }
    short revents = 0;
    // Reading matters while writing: a server blocked on sending its own output may stop taking
    // ours, and both sides would then wait forever.
    Wait w = WaitSocket(ctx.get(), POLLIN | POLLOUT, std::nullopt, &revents);
    if (w.outcome != kReady) {
      broken_ = true;
      countFailure("", w.outcome == kDone);
      return {w.outcome == kDone ? ctx->Err() : w.err, false};
    }
    // Error and hangup bits land here too, so the failure surfaces through PQconsumeInput instead
    // of waking poll again and again.
    if ((revents & ~POLLOUT) != 0 && !PQ().PQconsumeInput(pg_)) {
      broken_ = true;
      countFailure("", false);
      return {ConnError(), false};
    }
  }
}

Collected Conn::Collect(const ContextPtr& ctx, bool keep_rows) {
  Collected c;
  for (;;) {
    Next n = NextResult(ctx);
    if (n.err) {
      // The first failure stays: a server error already read is not replaced by the context's
      // error or a lost connection.
      if (!c.err) c.err = n.err;
      c.aborted = aborted_;
      countFailure(c.sqlstate, aborted_ != Aborted::kNo);
      return c;
    }
    if (!n.res) {
      // Errors met while reading are counted here, at the end, so several failed results add one
      // failure.
      if (c.err) countFailure(c.sqlstate, false);
      return c;
    }
    switch (PQ().PQresultStatus(n.res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: {
        const PGresult* res = n.res.get();
        c.tag = PQ().PQcmdStatus(n.res.get());
        c.rows = ParseCount(PQ().PQcmdTuples(n.res.get()));
        // Each successful result overwrites the one before. After "SELECT 1; UPDATE ..." the tag
        // and count are the UPDATE's, and without this reset first_value would still hold the
        // SELECT's 1.
        c.first_value.reset();
        if (PQ().PQntuples(res) > 0 && PQ().PQnfields(res) > 0 && !PQ().PQgetisnull(res, 0, 0)) {
          c.first_value.emplace(PQ().PQgetvalue(res, 0, 0), static_cast<size_t>(PQ().PQgetlength(res, 0, 0)));
        }
        if (keep_rows) {
          c.rows_kept.clear();
          for (int row = 0; row < PQ().PQntuples(res); ++row) {
            std::vector<std::optional<std::string>>& out = c.rows_kept.emplace_back();
            for (int col = 0; col < PQ().PQnfields(res); ++col) {
              if (PQ().PQgetisnull(res, row, col)) {
                out.emplace_back();
              } else {
                out.emplace_back(std::in_place, PQ().PQgetvalue(res, row, col),
                                 static_cast<size_t>(PQ().PQgetlength(res, row, col)));
              }
            }
          }
        }
        break;
      }
      case PGRES_EMPTY_QUERY:
      case PGRES_SINGLE_TUPLE:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // In COPY state PQgetResult does not move on to a null result, so the usual draining would
        // not end; the connection is given up instead.
        broken_ = true;
        if (!c.err) c.err = Error::New("COPY is not supported");
        return c;
      default:
        // The loop goes on after an error, because the connection is not idle until the null
        // result has been read.
        if (!c.err) {
          c.err = ResultError(n.res.get());
          if (const char* code = PQ().PQresultErrorField(n.res.get(), PG_DIAG_SQLSTATE)) c.sqlstate = code;
        }
        break;
    }
  }
}

bool Conn::WaitLost(const ContextPtr& ctx) {
  // Notifications (none, unless the session listens) are dropped.
  for (std::vector<Notice> notices;; notices.clear()) {
    if (WaitNotices(ctx, &notices)) return true;
    // False with notices means a notification ended the wait, so wait again; false without any
    // means the context ended.
    if (notices.empty()) return false;
  }
}

bool Conn::WaitNotices(const ContextPtr& ctx, std::vector<Notice>* notices) {
  for (;;) {
    // Taken before the state check and the wait: notifications already received would not make the
    // socket readable again, and those that came just before a loss are still delivered.
    TakeNotices(notices);
    if (!notices->empty()) return false;
    if (broken_ || PQ().PQstatus(pg_) == CONNECTION_BAD) {
      broken_ = true;
      return true;
    }
    short revents = 0;
    Wait w = WaitSocket(ctx.get(), POLLIN | POLLRDHUP, std::nullopt, &revents);
    if (w.outcome == kDone) return false;
    if (w.outcome != kReady || !PQ().PQconsumeInput(pg_)) {
      broken_ = true;
      return true;
    }
    // An idle connection gets no results; whatever came is dropped.
    while (!PQ().PQisBusy(pg_)) {
      Result r(PQ().PQgetResult(pg_));
      // An idle connection is not busy either, so without this break the loop would spin on null
      // results.
      if (!r) break;
    }
  }
}

void Conn::TakeNotices(std::vector<Notice>* notices) {
  while (PGnotify* n = PQ().PQnotifies(pg_)) {
    // The strings are copied because the libpq block that holds them is freed next.
    notices->push_back(Notice{n->relname ? n->relname : "", n->extra ? n->extra : ""});
    PQ().PQfreemem(n);
  }
}

RowStep Conn::ReadRow(const ContextPtr& ctx) {
  Next n = NextResult(ctx);
  if (n.err) {
    countFailure("", aborted_ != Aborted::kNo);
    return {nullptr, n.err};
  }
  if (!n.res) return {};
  // A query giving three rows yields three PGRES_SINGLE_TUPLE results, then an empty
  // PGRES_TUPLES_OK, then null. The second kind ends the rows, and Collect reads the rest so that
  // the connection becomes idle; it also counts its own failures.
  switch (PQ().PQresultStatus(n.res.get())) {
    case PGRES_SINGLE_TUPLE:
      return {std::move(n.res), {}};
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return {nullptr, Collect(ctx).err};
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      broken_ = true;
      return {nullptr, Error::New("COPY is not supported")};
    default: {
      Error err = ResultError(n.res.get());
      const char* code = PQ().PQresultErrorField(n.res.get(), PG_DIAG_SQLSTATE);
      // The placeholder keeps a server error without a code from being counted as a connection
      // failure, which an empty string would mean.
      countFailure(code ? code : "unknown", false);
      Collect(ctx).err.IgnoreError();  // the statement's own error is the one to report
      return {nullptr, err};
    }
  }
}

Conn::Wait Conn::WaitSocket(Context* ctx, short events, std::optional<Clock::time_point> deadline,
                            short* revents) {
  // Asked anew on each wait, since libpq may change sockets while it tries several addresses
  // during the dial.
  int sock = PQ().PQsocket(pg_);
  if (sock < 0) return {kFailed, Error::New("no connection to the server")};
  WatchScope watch(ctx, efd_);
  for (;;) {
    pollfd fds[2] = {{sock, events, 0}, {efd_, POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would report a timeout too
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return {kTimeout, {}};
      // poll takes an int, so one sleep is capped at 2^30 ms, about 12 days. A longer deadline
      // just goes round the loop again.
      timeout = left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
    }
    int r = poll(fds, ctx ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {kFailed, ErrnoError("poll", "", errno)};
    }
    if (r == 0) continue;  // the deadline is checked above
    // The context is looked at first: when both descriptors are ready the caller gets kDone, and
    // *revents is not written.
    if (ctx && fds[1].revents != 0) return {kDone, {}};
    *revents = fds[0].revents;
    // Ready may also mean an error or a hangup on the socket; the caller learns which from its
    // next libpq call.
    return {kReady, {}};
  }
}

Conn::Next Conn::NextResult(const ContextPtr& ctx) {
  // A result that is already buffered is returned without looking at the context, even if that has
  // ended.
  while (PQ().PQisBusy(pg_)) {
    short revents = 0;
    Wait w = WaitSocket(ctx.get(), POLLIN, std::nullopt, &revents);
    if (w.outcome == kDone) {
      // Kept in aborted_ because Next has no place for it; Collect and ReadRow read it afterwards
      // to classify the failure.
      aborted_ = rows_query_ ? AbortWithoutWaiting() : Abort();
      return {nullptr, ctx->Err()};
    }
    if (w.outcome != kReady) {
      broken_ = true;
      return {nullptr, w.err};
    }
    if (!PQ().PQconsumeInput(pg_)) {
      broken_ = true;
      return {nullptr, ConnError()};
    }
  }
  Next n{Result(PQ().PQgetResult(pg_)), {}};
  // A lost connection can still yield a last error result, so the result is passed on and only the
  // flag is set.
  if (PQ().PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  return n;
}

// The cancel request counts against the cleanup time too: libpq sends it on
// a blocking socket and waits, without a limit, for the server to close that
// socket, which a hung server never does. So it goes out on a helper thread
// with a cancel object of its own, and a request not done in time leaves the
// connection broken while the helper ends by itself whenever the server (or
// the process) does.
Aborted Conn::Abort() {
  if (broken_) return Aborted::kUnknown;
  // Set before the cancel goes out, so the drain gets what is left: with a cleanup time of 2 s and
  // 0.5 s spent on the cancel, 1.5 s remain.
  const Clock::time_point deadline = Clock::now() + cleanup_;
  if (!SendCancel()) {
    broken_ = true;
    return Aborted::kUnknown;
  }
  bool failed = false;
  for (;;) {
    while (PQ().PQisBusy(pg_)) {
      short revents = 0;
      // No context is passed, because the call's own has already ended and would stop this wait at
      // once.
      if (WaitSocket(nullptr, POLLIN, deadline, &revents).outcome != kReady || !PQ().PQconsumeInput(pg_)) {
        broken_ = true;
        return Aborted::kUnknown;
      }
    }
    Result r(PQ().PQgetResult(pg_));
    if (!r) break;
    switch (PQ().PQresultStatus(r.get())) {
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_ = true;
        return Aborted::kUnknown;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
      case PGRES_EMPTY_QUERY:
        break;
      default:
        failed = true;  // the cancel (or anything else) ended it with an error
        break;
    }
  }
  // Checked before failed is used: a lost connection also shows up as an error result, which says
  // nothing about whether the statement took effect.
  if (PQ().PQstatus(pg_) == CONNECTION_BAD) {
    broken_ = true;
    return Aborted::kUnknown;
  }
  // A cancel that arrives too late changes nothing, and the statement's normal success then gives
  // kCompleted.
  return failed ? Aborted::kFailed : Aborted::kCompleted;
}

Aborted Conn::AbortWithoutWaiting() {
  // Best effort: the connection is closed anyway, which ends the statement
  // once the server notices.
  if (!broken_) (void)StartCancel();
  broken_ = true;
  return Aborted::kUnknown;
}

// Owned jointly by the helper thread and the waiter, so whichever finishes last frees it.
struct Conn::CancelRequest {
  PGcancel* cancel = nullptr;
  std::atomic<bool> sent{false};
  Event done;
};

std::shared_ptr<Conn::CancelRequest> Conn::StartCancel() {
  auto request = std::make_shared<CancelRequest>();
  request->cancel = PQ().PQgetCancel(pg_);
  if (request->cancel == nullptr) return nullptr;
  try {
    std::thread([request] {
      char errbuf[256];
      // Success means that the request was delivered, not that a statement was stopped; Abort
      // learns that from the drained results.
      request->sent.store(PQ().PQcancel(request->cancel, errbuf, sizeof errbuf) != 0);
      PQ().PQfreeCancel(request->cancel);
      // Set last, so a waiter that sees done also sees the final value of sent.
      request->done.Set();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its own PQfreeCancel will not run and the object is freed here.
    PQ().PQfreeCancel(request->cancel);
    return nullptr;
  }
  return request;
}

bool Conn::SendCancel() {
  std::shared_ptr<CancelRequest> request = StartCancel();
  if (!request) return false;
  ContextAndCancel limit = WithTimeout(Background(), cleanup_);
  // The callback gives 0 once the request is finished, 1 once the time is up and -1 while neither
  // holds.
  WaitFirst({&request->done.signal(), &limit.ctx->signal()}, [&] {
    if (request->done.IsSet()) return 0;
    return limit.ctx->Done() ? 1 : -1;
  });
  limit.cancel();
  // Asked again after the wait, so a request that finished just as the time ran out still counts.
  // On false the helper may still be running with its share of the request.
  return request->done.IsSet() && request->sent.load();
}

Error Conn::ConnError() const {
  // pg_ can be null, and libpq's message can be empty or span several lines; the fallback text
  // covers the first two cases.
  std::string msg = pg_ ? OneLine(PQ().PQerrorMessage(pg_)) : std::string();
  if (msg.empty()) msg = "connection failed";
  return Error::New(Redact(std::move(msg), *password_));
}

Error Conn::ResultError(const PGresult* r) const {
  const char* primary = PQ().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string msg;
  // With the fields present the text reads like "ERROR: division by zero (SQLSTATE 22012)". Errors
  // that libpq makes itself usually carry no code, and the part in brackets is then left out.
  if (primary != nullptr) {
    const char* severity = PQ().PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* code = PQ().PQresultErrorField(r, PG_DIAG_SQLSTATE);
    msg = Sprintf("%s: %s", severity ? severity : "ERROR", OneLine(primary));
    if (code != nullptr) msg += Sprintf(" (SQLSTATE %s)", code);
  } else {
    msg = OneLine(PQ().PQresultErrorMessage(r));
    // A result without any text falls back to the connection's own message.
    if (msg.empty()) return ConnError();
  }
  return Error::New(Redact(std::move(msg), *password_));
}

}  // namespace rt::pg::internal
