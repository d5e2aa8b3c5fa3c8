// The pool, its result sets and its transactions. A connection (dialing,
// sending, reading, canceling) is a Conn of conn.h; libpq itself is reached
// through libpq.h.
#include "runtime/pg/db.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/pg/conn.h"
#include "runtime/pg/libpq.h"

namespace rt::pg {

const Error& ErrNoRows() {
  static const Error e = Error::New("no rows in result set");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::New("database is closed");
  return e;
}

const Error& ErrTxDone() {
  static const Error e = Error::New("transaction has already been committed or rolled back");
  return e;
}

const Error& ErrConnBusy() {
  static const Error e = Error::New("connection busy: a result set of the transaction is still open");
  return e;
}

namespace {

const Params kNoParams;

// A statement's answer as an ExecResult: a failure the server did not
// report, and whose statement the server did not answer after a cancel
// either, is of unknown outcome.
ExecResult Outcome(const internal::Collected& r) {
  ExecResult out{r.rows, r.err, r.sqlstate, false, false, r.first_value};
  if (!r.err) return out;
  out.completed = r.aborted == internal::Aborted::kCompleted;
  out.uncertain = r.sqlstate.empty() && r.aborted != internal::Aborted::kFailed && !out.completed;
  return out;
}

}  // namespace

namespace internal {

struct Acquired {
  std::unique_ptr<Conn> conn;
  bool reused = false;  // taken from the idle list rather than dialed
  Error err;
};

struct Started {
  std::unique_ptr<Conn> conn;
  Error err;
};

// A connection taken from the pool for a result set or a transaction; given
// back when the rows end (outside a transaction), at Commit or Rollback, or
// when the last holder lets go.
struct Session {
  std::shared_ptr<DB> db;
  std::unique_ptr<Conn> conn;  // null once given back
  bool in_tx = false;
  bool stream_open = false;  // a Rows is reading from conn

  ~Session() { GiveBack(); }
  void GiveBack() {
    if (conn) db->Release(std::move(conn));
  }
};

struct RowsState {
  std::shared_ptr<Session> session;
  ContextPtr ctx;
  Result first;  // the row read while starting the query
  Result cur;
  bool ended = false;
  bool closed = false;
  Error err;

  static Rows Make(std::unique_ptr<RowsState> s) { return Rows(std::move(s)); }

  // The stream is over: the connection is free for the next statement.
  void End(Error e) {
    ended = true;
    if (!err) err = std::move(e);
    session->stream_open = false;
    if (!session->in_tx) session->GiveBack();
  }
};

struct TxState {
  std::shared_ptr<Session> session;
  ContextPtr ctx;  // Begin's: Commit runs under it
  bool done = false;
};

}  // namespace internal

using internal::Collected;
using internal::Conn;
using internal::ElideQuoted;
using internal::OneLine;
using internal::PQ;
using internal::RowsState;
using internal::RowStep;
using internal::Session;
using internal::Statement;
using internal::TxState;

// ---------------------------------------------------------------------------
// Rows and Row.

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // The rows held so far are closed first: dropping their state alone would
    // close a pooled connection instead of draining it, and would leave a
    // transaction's connection marked busy. A failure only means the
    // connection was dropped.
    Close().IgnoreError();
    s_ = std::move(other.s_);
  }
  return *this;
}
// A failure only means the connection was dropped instead of reused.
Rows::~Rows() {
  Close().IgnoreError();
}

bool Rows::Next() {
  if (!s_ || s_->closed) return false;
  s_->cur.reset();
  if (s_->first) {
    s_->cur = std::move(s_->first);
    return true;
  }
  if (s_->ended) return false;
  Conn* c = s_->session->conn.get();
  if (c == nullptr) {
    s_->End(ErrTxDone());
    return false;
  }
  RowStep step = c->ReadRow(s_->ctx);
  if (!step.row) {
    s_->End(step.err);
    return false;
  }
  s_->cur = std::move(step.row);
  return true;
}

Error Rows::ScanV(std::initializer_list<Dest> dest) {
  if (!s_ || !s_->cur) return Error::New("scan: no current row (call Next first)");
  const PGresult* r = s_->cur.get();
  const int n = PQ().PQnfields(r);
  if (static_cast<size_t>(n) != dest.size()) {
    return Errorf("scan: expected %d destination arguments, not %d", n, dest.size());
  }
  int i = 0;
  for (const Dest& d : dest) {
    const char* name = PQ().PQfname(r, i);
    if (PQ().PQgetisnull(r, 0, i)) {
      return Errorf("scan column %d (%s): NULL cannot be stored in a non-nullable destination", i, name);
    }
    const char* v = PQ().PQgetvalue(r, 0, i);
    const int len = PQ().PQgetlength(r, 0, i);
    switch (d.kind()) {
      case Dest::Kind::kString:
        static_cast<std::string*>(d.ptr())->assign(v, static_cast<size_t>(len));
        break;
      case Dest::Kind::kInt64: {
        int64_t x = 0;
        auto [end, ec] = std::from_chars(v, v + len, x);
        if (ec != std::errc() || end != v + len) {
          return Errorf("scan column %d (%s): %q is not a 64-bit integer", i, name, std::string_view(v, len));
        }
        *static_cast<int64_t*>(d.ptr()) = x;
        break;
      }
      case Dest::Kind::kBool: {
        std::string_view s(v, len);
        if (s == "t" || s == "true") {
          *static_cast<bool*>(d.ptr()) = true;
        } else if (s == "f" || s == "false") {
          *static_cast<bool*>(d.ptr()) = false;
        } else {
          return Errorf("scan column %d (%s): %q is not a boolean", i, name, s);
        }
        break;
      }
    }
    ++i;
  }
  return {};
}

Error Rows::Err() const {
  return s_ ? s_->err : Error();
}

Error Rows::Close() {
  if (!s_ || s_->closed) return {};
  s_->closed = true;
  s_->cur.reset();
  s_->first.reset();
  if (s_->ended) return {};
  Error err;
  if (Conn* c = s_->session->conn.get()) err = c->Collect(s_->ctx).err;
  s_->End(err);
  return err;
}

Error Row::ScanV(std::initializer_list<Dest> dest) {
  if (err_) return err_;
  if (!rows_.Next()) {
    Error read = rows_.Err();
    Error close = rows_.Close();
    if (read) return read;
    return close ? close : ErrNoRows();
  }
  Error scan = rows_.ScanV(dest);
  Error close = rows_.Close();
  return scan ? scan : close;
}

// ---------------------------------------------------------------------------
// Transactions.

namespace {

// The rows of a statement already sent on the session's connection.
QueryResult StartRows(const std::shared_ptr<Session>& session, const ContextPtr& ctx) {
  RowStep first = session->conn->ReadRow(ctx);
  if (!first.row) {
    // Outside a transaction the session is the only holder: dropping it gives
    // the connection back.
    return {Rows(), first.err};
  }
  session->stream_open = true;
  auto st = std::make_unique<RowsState>();
  st->session = session;
  st->ctx = ctx;
  st->first = std::move(first.row);
  return {RowsState::Make(std::move(st)), {}};
}

}  // namespace

Tx::Tx() = default;
Tx::Tx(std::unique_ptr<internal::TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (s_ && !s_->done) Rollback().IgnoreError();  // see ~Tx
    s_ = std::move(other.s_);
  }
  return *this;
}
// A rollback that fails closes the connection, which ends the transaction on
// the server all the same.
Tx::~Tx() {
  if (s_ && !s_->done) Rollback().IgnoreError();
}

namespace {

// The transaction's connection, when a statement may run on it now.
Error TxConn(const std::unique_ptr<TxState>& s, const ContextPtr& ctx, Conn** out) {
  if (!s || s->done || !s->session->conn) return ErrTxDone();
  if (s->session->stream_open) return ErrConnBusy();
  if (const Error& e = ctx->Err()) return e;
  *out = s->session->conn.get();
  return {};
}

}  // namespace

ExecResult Tx::Exec(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  Conn* c = nullptr;
  if (Error e = TxConn(s_, ctx, &c)) return {0, e, "", false};
  if (Error e = c->Send(ctx, Statement{sql, &params, false}).err) return {0, e, "", false};
  Collected r = c->Collect(ctx);
  return {r.rows, r.err, r.sqlstate, r.err && r.sqlstate.empty()};
}

QueryResult Tx::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  Conn* c = nullptr;
  if (Error e = TxConn(s_, ctx, &c)) return {Rows(), e};
  if (Error e = c->Send(ctx, Statement{sql, &params, true}).err) return {Rows(), e};
  return StartRows(s_->session, ctx);
}

Row Tx::QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  QueryResult q = Query(ctx, sql, params);
  return Row(std::move(q.rows), q.err);
}

Error Tx::Commit() {
  if (!s_ || s_->done || !s_->session->conn) return ErrTxDone();
  if (s_->session->stream_open) return ErrConnBusy();
  const ContextPtr ctx = s_->ctx;
  if (Error e = ctx->Err()) {
    Rollback().IgnoreError();  // the context's error is the one to report
    return e;
  }
  Conn* c = s_->session->conn.get();
  const bool failed = c->TxStatus() == PQTRANS_INERROR;
  Error err = c->Send(ctx, Statement{"COMMIT", &kNoParams, false}).err;
  Collected r;
  if (!err) {
    r = c->Collect(ctx);
    err = r.err;
  }
  s_->done = true;
  s_->session->GiveBack();
  if (err) return err;
  if (failed || r.tag == "ROLLBACK") return Error::New("commit unexpectedly resulted in rollback");
  return {};
}

Error Tx::Rollback() {
  if (!s_ || s_->done) return ErrTxDone();
  s_->done = true;
  Session& session = *s_->session;
  Conn* c = session.conn.get();
  if (c == nullptr) return {};
  if (session.stream_open || c->broken()) {
    // Closing the connection ends the transaction on the server.
    c->MarkBroken();
    session.GiveBack();
    return {};
  }
  auto [ctx, cancel] = WithTimeout(Background(), session.db->options_.cleanup_timeout);
  Error err = c->Send(ctx, Statement{"ROLLBACK", &kNoParams, false}).err;
  if (!err) err = c->Collect(ctx).err;
  cancel();
  session.GiveBack();
  return err;
}

// ---------------------------------------------------------------------------
// The pool.

OpenResult Open(std::string dsn, PoolOptions options) {
  if (const Error& e = internal::Lib().err) return {nullptr, e};
  if (options.max_open < 1) options.max_open = 1;
  return {std::shared_ptr<DB>(new DB(std::move(dsn), options)), {}};
}

DB::DB(std::string dsn, PoolOptions options) : dsn_(std::move(dsn)), options_(options) {
  // Parsed here only to learn the password (to keep it out of messages) and
  // to prepare a safe message for a string that does not parse; errors are
  // reported when a connection is needed.
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQ().PQconninfoParse(dsn_.c_str(), &errmsg);
  if (opts == nullptr) {
    dsn_error_ =
        Error::New("invalid connection string: " + ElideQuoted(OneLine(errmsg ? errmsg : "out of memory")));
    if (errmsg) PQ().PQfreemem(errmsg);
    return;
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password_ = o->val;
  }
  PQ().PQconninfoFree(opts);
}

DB::~DB() = default;

internal::Acquired DB::Acquire(const ContextPtr& ctx, bool fresh) {
  const auto start = Clock::now();
  Defer observe{[&] { waits_.Observe(Clock::now() - start); }};
  for (;;) {
    std::unique_ptr<Conn> idle;
    std::unique_ptr<Conn> evicted;
    bool dial = false;
    bool counted = false;  // this caller is in waiting_
    Error err;
    // Whatever a try takes (a connection or a slot) is what one notification
    // of released_ announces; the wait learns of it (NoteTaken), so that a
    // caller leaving through its context or a closed pool instead passes the
    // notification it was woken for on to the next waiter.
    WaitFirst({&released_, &ctx->signal()}, [&]() -> int {
      if (ctx->Done()) {
        err = ctx->Err();
      } else {
        MutexLock lock(&mu_);
        if (closed_) {
          err = ErrClosed();
        } else if (!idle_.empty() && !fresh) {
          idle = std::move(idle_.back());
          idle_.pop_back();
        } else if (!idle_.empty() && open_ >= options_.max_open) {
          // Dial in the slot of the least recently used idle connection.
          evicted = std::move(idle_.front());
          idle_.erase(idle_.begin());
          dial = true;
        } else if (open_ < options_.max_open) {
          ++open_;
          dial = true;
        } else {
          if (!counted) ++waiting_;
          counted = true;
          return -1;
        }
      }
      if (idle || dial) WaitInProgress::NoteTaken(&released_);
      return 0;
    });
    if (counted) {
      MutexLock lock(&mu_);
      --waiting_;
    }
    evicted.reset();
    if (err) return {nullptr, false, err};
    if (idle) {
      if (idle->Alive()) return {std::move(idle), true, {}};
      idle->MarkBroken();
      Release(std::move(idle));  // closes it and frees its slot
      continue;
    }
    auto conn = std::make_unique<Conn>(options_.cleanup_timeout, &password_, &errors_);
    Error e = dsn_error_ ? dsn_error_ : conn->Dial(ctx, dsn_, options_.session_setup);
    if (e) {
      conn->MarkBroken();
      Release(std::move(conn));
      return {nullptr, false, e};
    }
    return {std::move(conn), false, {}};
  }
}

internal::Started DB::Start(const ContextPtr& ctx, const Statement& st) {
  for (int attempt = 0;; ++attempt) {
    internal::Acquired a = Acquire(ctx, attempt > 0);
    if (a.err) return {nullptr, a.err};
    Conn::SendOutcome s = a.conn->Send(ctx, st);
    if (!s.err) return {std::move(a.conn), {}};
    const bool retry = attempt == 0 && a.reused && s.dead_before_send;
    Release(std::move(a.conn));
    if (!retry) return {nullptr, s.err};
  }
}

void DB::Release(std::unique_ptr<Conn> conn) {
  const bool keep = conn->Clean();
  {
    MutexLock lock(&mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  conn.reset();  // a discarded connection is closed outside the lock
  // One connection or one slot: one waiter can go on.
  released_.NotifyOne();
}

Error DB::Ping(const ContextPtr& ctx) {
  if (const Error& e = ctx->Err()) return e;
  internal::Started st = Start(ctx, Statement{"", &kNoParams, false});
  if (st.err) return st.err;
  Error err = st.conn->Collect(ctx).err;
  Release(std::move(st.conn));
  return err;
}

ExecResult DB::Exec(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  if (const Error& e = ctx->Err()) return {0, e, "", false};
  internal::Started st = Start(ctx, Statement{sql, &params, false});
  if (st.err) return {0, st.err, "", false};
  Collected r = st.conn->Collect(ctx);
  Release(std::move(st.conn));
  return Outcome(r);
}

QueryResult DB::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  if (const Error& e = ctx->Err()) return {Rows(), e};
  internal::Started st = Start(ctx, Statement{sql, &params, true});
  if (st.err) return {Rows(), st.err};
  return StartRows(Adopt(std::move(st.conn), false), ctx);
}

Row DB::QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  QueryResult q = Query(ctx, sql, params);
  return Row(std::move(q.rows), q.err);
}

BeginResult DB::Begin(const ContextPtr& ctx) {
  if (const Error& e = ctx->Err()) return {Tx(), e};
  internal::Started st = Start(ctx, Statement{"BEGIN", &kNoParams, false});
  if (st.err) return {Tx(), st.err};
  Collected r = st.conn->Collect(ctx);
  if (r.err) {
    Release(std::move(st.conn));
    return {Tx(), r.err};
  }
  return {TxOn(std::move(st.conn), ctx), {}};
}

std::shared_ptr<Session> DB::Adopt(std::unique_ptr<Conn> conn, bool in_tx) {
  auto session = std::make_shared<Session>();
  session->db = shared_from_this();
  session->conn = std::move(conn);
  session->in_tx = in_tx;
  return session;
}

Tx DB::TxOn(std::unique_ptr<Conn> conn, const ContextPtr& ctx) {
  auto state = std::make_unique<TxState>();
  state->session = Adopt(std::move(conn), true);
  state->ctx = ctx;
  return Tx(std::move(state));
}

DedicatedResult DB::Dedicate(const ContextPtr& ctx) {
  if (const Error& e = ctx->Err()) return {nullptr, e};
  {
    MutexLock lock(&mu_);
    if (closed_) return {nullptr, ErrClosed()};
  }
  if (dsn_error_) return {nullptr, dsn_error_};
  auto conn = std::make_unique<Conn>(options_.cleanup_timeout, &password_, &errors_);
  if (Error e = conn->Dial(ctx, dsn_, options_.session_setup)) return {nullptr, e};
  return {std::unique_ptr<Dedicated>(new Dedicated(std::move(conn))), {}};
}

Dedicated::Dedicated(std::unique_ptr<internal::Conn> conn) : conn_(std::move(conn)) {}
Dedicated::~Dedicated() = default;

ExecResult Dedicated::Exec(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  if (const Error& e = ctx->Err()) return {0, e, "", false, false};
  if (Error e = conn_->Send(ctx, Statement{sql, &params, false}).err) return {0, e, "", false, false};
  return Outcome(conn_->Collect(ctx));
}

Dedicated::QueryResult Dedicated::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  if (const Error& e = ctx->Err()) return {{}, e, ""};
  if (Error e = conn_->Send(ctx, Statement{sql, &params, false}).err) return {{}, e, ""};
  Collected r = conn_->Collect(ctx, /*keep_rows=*/true);
  if (r.err) return {{}, r.err, r.sqlstate};
  return {std::move(r.rows_kept), {}, ""};
}

bool Dedicated::WaitLost(const ContextPtr& ctx) {
  return conn_->WaitLost(ctx);
}

Dedicated::WaitResult Dedicated::WaitNotified(const ContextPtr& ctx) {
  std::vector<internal::Notice> notices;
  WaitResult out;
  out.lost = conn_->WaitNotices(ctx, &notices);
  for (internal::Notice& n : notices) {
    out.notifications.push_back(Notification{std::move(n.channel), std::move(n.payload)});
  }
  return out;
}

std::string Literal(std::string_view v) {
  const bool backslash = v.find('\\') != std::string_view::npos;
  std::string out = backslash ? "E'" : "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

BeginExecResult DB::BeginExec(const ContextPtr& ctx, std::string_view sql) {
  BeginExecResult out;
  if (const Error& e = ctx->Err()) {
    out.err = e;
    out.unsent = true;
    return out;
  }
  if (sql.find('\0') != std::string_view::npos) {
    out.err = Error::New("statement holds a NUL byte, which PostgreSQL text cannot carry");
    out.unsent = true;
    return out;
  }
  const std::string script = "BEGIN;" + std::string(sql);
  internal::Started st = Start(ctx, Statement{script, &kNoParams, false});
  if (st.err) {
    out.err = st.err;
    out.unsent = true;
    return out;
  }
  Collected r = st.conn->Collect(ctx);
  // On a failure the transaction is rolled back as the Tx goes.
  out.tx = TxOn(std::move(st.conn), ctx);
  out.rows_affected = r.rows;
  out.first_value = std::move(r.first_value);
  out.err = r.err;
  return out;
}

Error DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock lock(&mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  idle.clear();
  released_.NotifyAll();
  return {};
}

DB::ErrorCounts DB::Errors() const {
  return {errors_.server.load(std::memory_order_relaxed), errors_.context.load(std::memory_order_relaxed),
          errors_.connection.load(std::memory_order_relaxed)};
}

PoolStats DB::Stats() {
  MutexLock lock(&mu_);
  return {open_, static_cast<int>(idle_.size()), waiting_};
}

}  // namespace rt::pg
