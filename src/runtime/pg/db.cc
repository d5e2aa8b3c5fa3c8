#include "runtime/pg/db.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/thread_name.h"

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

// ---------------------------------------------------------------------------
// libpq, loaded on first use. The declarations of <libpq-fe.h> give the
// types; the program itself never links the library.

#define RT_PG_FUNCTIONS(X)                                                                                   \
  X(PQconnectStartParams) X(PQconnectPoll) X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem) X(PQfinish)     \
  X(PQstatus) X(PQtransactionStatus) X(PQerrorMessage) X(PQsocket) X(PQsetnonblocking)                       \
  X(PQsetNoticeProcessor) X(PQsendQuery) X(PQsendQueryParams) X(PQsetSingleRowMode) X(PQflush)               \
  X(PQconsumeInput) X(PQisBusy) X(PQgetResult) X(PQresultStatus) X(PQresultErrorMessage) X(PQresultErrorField) \
  X(PQcmdStatus) X(PQcmdTuples) X(PQnfields) X(PQfname) X(PQgetvalue) X(PQgetlength) X(PQgetisnull)          \
  X(PQclear) X(PQgetCancel) X(PQcancel) X(PQfreeCancel) X(PQenterPipelineMode) X(PQexitPipelineMode)           \
  X(PQpipelineSync) X(PQntuples)

struct Api {
#define RT_PG_MEMBER(name) decltype(&::name) name = nullptr;
  RT_PG_FUNCTIONS(RT_PG_MEMBER)
#undef RT_PG_MEMBER
};

struct Library {
  Api api;
  Error err;  // set when the library or one of its functions is missing
};

const Library& Lib() {
  // Loaded once and never unloaded: connections may live until exit.
  static const Library* lib = [] {
    auto* l = new Library();
    void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      l->err = Error::New(Sprintf("load PostgreSQL client library: %s", why ? why : "libpq.so.5 not found"));
      return l;
    }
#define RT_PG_LOAD(name)                                                                          \
  l->api.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));                              \
  if (l->api.name == nullptr) {                                                                   \
    l->err = Error::New("load PostgreSQL client library: libpq.so.5 lacks " #name);               \
    return l;                                                                                     \
  }
    RT_PG_FUNCTIONS(RT_PG_LOAD)
#undef RT_PG_LOAD
    return l;
  }();
  return *lib;
}

// Only called once Open() has loaded the library successfully.
const Api& PQ() { return Lib().api; }

#undef RT_PG_FUNCTIONS

// ---------------------------------------------------------------------------
// Messages.

// libpq's messages on one line: lines that start with a tab (hints and
// wrapped text) are dropped, the others are joined with "; ".
std::string OneLine(std::string_view msg) {
  std::string out;
  size_t pos = 0;
  while (pos <= msg.size()) {
    size_t end = msg.find('\n', pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view line = msg.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.front() == '\t') continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Replaces the text between double quotes (when longer than one character)
// with "...": libpq quotes pieces of a connection string it cannot parse,
// and those pieces may be a password.
std::string ElideQuoted(std::string_view msg) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = msg.find('"', pos);
    size_t close = open == std::string_view::npos ? open : msg.find('"', open + 1);
    if (close == std::string_view::npos) {
      out += msg.substr(pos);
      return out;
    }
    out += msg.substr(pos, open + 1 - pos);
    out += close - open - 1 > 1 ? "..." : msg.substr(open + 1, close - open - 1);
    out += '"';
    pos = close + 1;
  }
}

// Passwords shorter than this are not searched for: libpq never quotes a
// password it has parsed, and removing every "ab" would only garble text.
constexpr size_t kMinRedactedPassword = 4;

std::string Redact(std::string msg, const std::string& password) {
  if (password.size() < kMinRedactedPassword) return msg;
  for (size_t at = msg.find(password); at != std::string::npos; at = msg.find(password, at + 10)) {
    msg.replace(at, password.size(), "[redacted]");
  }
  return msg;
}

// ---------------------------------------------------------------------------
// Waking a poll(2) on a context: a process-wide watcher thread subscribes to
// the contexts of the calls that wait on a socket and writes the waiting
// call's eventfd when its context is done.

class ContextWatcher {
 public:
  static ContextWatcher& Get() {
    static ContextWatcher* w = new ContextWatcher();  // lives until exit, like its thread
    return *w;
  }

  // Writes fd once ctx is done (at once if it is already). The caller keeps
  // ctx alive and fd open until Remove().
  uint64_t Add(Context* ctx, int fd) {
    uint64_t id;
    {
      MutexLock lock(&mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] {
          SetThreadName("pg-cancel-watch");
          Run();
        }).detach();
      }
      id = ++next_id_;
      entries_.emplace(id, Entry{ctx, fd, false});
    }
    ctx->signal().Subscribe(&waiter_);
    if (ctx->Done()) Fire(id);
    return id;
  }

  // Ends the watch; gives whether fd was written. No write happens later.
  bool Remove(Context* ctx, uint64_t id) {
    ctx->signal().Unsubscribe(&waiter_);
    MutexLock lock(&mu_);
    auto it = entries_.find(id);
    bool fired = it->second.fired;
    entries_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    Context* ctx;
    int fd;
    bool fired;
  };

  static void Write(int fd) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // an eventfd write fails only on counter overflow
  }

  void Fire(uint64_t id) {
    MutexLock lock(&mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.fired) {
      it->second.fired = true;
      Write(it->second.fd);
    }
  }

  void Run() {
    for (;;) {
      waiter_.Wait();
      MutexLock lock(&mu_);
      for (auto& [id, e] : entries_) {
        if (!e.fired && e.ctx->Done()) {
          e.fired = true;
          Write(e.fd);
        }
      }
    }
  }

  Waiter waiter_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
};

// The root context, which is never done: waits under it need no watch.
Context* NeverDone() {
  static Context* const bg = Background().get();
  return bg;
}

// Watches ctx for the lifetime of the scope; a fired eventfd is reset on the
// way out so the next wait starts clean.
class WatchScope {
 public:
  WatchScope(Context* ctx, int fd) : ctx_(ctx == NeverDone() ? nullptr : ctx), fd_(fd) {
    if (ctx_) id_ = ContextWatcher::Get().Add(ctx_, fd_);
  }
  ~WatchScope() {
    if (ctx_ && ContextWatcher::Get().Remove(ctx_, id_)) {
      uint64_t v;
      ssize_t n = read(fd_, &v, sizeof v);
      (void)n;
    }
  }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  Context* ctx_;
  int fd_;
  uint64_t id_ = 0;
};

struct ClearResult {
  void operator()(PGresult* r) const { PQ().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

const Params kNoParams;

int64_t ParseCount(const char* s) {
  int64_t n = 0;
  if (s != nullptr) std::from_chars(s, s + std::strlen(s), n);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// One connection. Used by one thread at a time: the pool hands it to one
// caller, a transaction or a result set.

namespace internal {

struct Statement {
  std::string_view sql;
  const Params* params;
  // Rows are delivered one PGresult each; otherwise a statement without
  // parameters goes as a simple query, which may hold several statements.
  bool single_row;
};

struct Acquired {
  std::unique_ptr<Conn> conn;
  bool reused = false;  // taken from the idle list rather than dialed
  Error err;
};

struct Started {
  std::unique_ptr<Conn> conn;
  Error err;
};

// The end of a statement's results.
struct Collected {
  int64_t rows = 0;  // from the command tag of the last statement
  std::string tag;   // the command tag of the last statement, e.g. "UPDATE 1"
  Error err;         // the first failure
};

// One row (or the end) of a statement run in single-row mode.
struct RowStep {
  Result row;        // null at the end
  Error err;         // why the rows ended early
};

class Conn {
 public:
  Conn(std::chrono::milliseconds cleanup, const std::string* password) : cleanup_(cleanup), password_(password) {}
  ~Conn() {
    if (pg_) PQ().PQfinish(pg_);
    if (efd_ >= 0) close(efd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects under ctx. libpq parses the string (URI or key=value pairs).
  Error Dial(const ContextPtr& ctx, const std::string& dsn) {
    efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd_ < 0) return ErrnoError("eventfd", "", errno);
    // Keywords are applied in order, so the connection string may override
    // the client encoding.
    const char* const keywords[] = {"client_encoding", "dbname", nullptr};
    const char* const values[] = {"UTF8", dsn.c_str(), nullptr};
    pg_ = PQ().PQconnectStartParams(keywords, values, 1);
    if (pg_ == nullptr) return Error::New("connect: out of memory");
    // Notices (and the server's farewell before it closes an idle
    // connection) would otherwise be printed on standard error.
    PQ().PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
    if (PQ().PQstatus(pg_) == CONNECTION_BAD) return ConnError();
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return ConnError();
      short revents = 0;
      Wait w = WaitSocket(ctx.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, std::nullopt, &revents);
      if (w.outcome == kDone) return ctx->Err();
      if (w.outcome != kReady) return w.err;
      st = PQ().PQconnectPoll(pg_);
    }
    if (PQ().PQsetnonblocking(pg_, 1) != 0) return ConnError();
    if (PGcancel* c = PQ().PQgetCancel(pg_)) {
      PQ().PQfreeCancel(c);
    } else {
      return Error::New("connect: cannot prepare cancel requests");
    }
    return {};
  }

  // Healthy and idle: may go back to the pool.
  bool Clean() const {
    return pg_ != nullptr && !broken_ && PQ().PQstatus(pg_) == CONNECTION_OK &&
           PQ().PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }

  // Checks an idle connection before reuse without waiting. An idle
  // connection has nothing to read unless the server is closing it (a
  // restart, a terminated backend): its farewell error comes first, then the
  // end of the stream. Either makes the connection unusable.
  bool Alive() {
    if (!Clean()) return false;
    pollfd p{PQ().PQsocket(pg_), POLLIN | POLLRDHUP, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
  }

  struct SendOutcome {
    Error err;
    // The connection was already dead, so nothing reached the server that
    // it could run; the statement may be retried elsewhere.
    bool dead_before_send = false;
  };

  // Sends a statement and flushes it. A context that ends while the output
  // is still being flushed leaves a partial message: the connection is then
  // marked broken (closing it ends the statement on the server).
  SendOutcome Send(const ContextPtr& ctx, const Statement& st) {
    if (broken_) return {Error::New("connection is broken"), false};
    const Params& params = *st.params;
    std::vector<Oid> types;
    std::vector<const char*> values;
    types.reserve(params.size());
    values.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (!p.null() && p.value().find('\0') != std::string::npos) {
        return {Errorf("parameter $%d holds a NUL byte, which PostgreSQL text cannot carry", i + 1), false};
      }
      types.push_back(p.type());
      values.push_back(p.null() ? nullptr : p.value().c_str());
    }
    const std::string sql(st.sql);
    int ok;
    if (params.empty() && !st.single_row) {
      ok = PQ().PQsendQuery(pg_, sql.c_str());
    } else {
      ok = PQ().PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                                  nullptr, nullptr, 0);
    }
    if (!ok) {
      // A message that was not sent whole carries no Sync, so the server
      // cannot have committed anything of it.
      const bool dead = PQ().PQstatus(pg_) == CONNECTION_BAD;
      if (dead) broken_ = true;
      return {ConnError(), dead};
    }
    if (st.single_row) PQ().PQsetSingleRowMode(pg_);
    for (;;) {
      int f = PQ().PQflush(pg_);
      if (f == 0) return {};
      if (f < 0) {
        broken_ = true;
        return {ConnError(), false};
      }
      short revents = 0;
      Wait w = WaitSocket(ctx.get(), POLLIN | POLLOUT, std::nullopt, &revents);
      if (w.outcome != kReady) {
        broken_ = true;
        return {w.outcome == kDone ? ctx->Err() : w.err, false};
      }
      if ((revents & ~POLLOUT) != 0 && !PQ().PQconsumeInput(pg_)) {
        broken_ = true;
        return {ConnError(), false};
      }
    }
  }

  // Reads the remaining results of the statement. A context that ends
  // meanwhile cancels the statement (Abort) and gives the context's error.
  Collected Collect(const ContextPtr& ctx) {
    Collected c;
    for (;;) {
      Next n = NextResult(ctx);
      if (n.err) {
        if (!c.err) c.err = n.err;
        return c;
      }
      if (!n.res) return c;
      switch (PQ().PQresultStatus(n.res.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          c.tag = PQ().PQcmdStatus(n.res.get());
          c.rows = ParseCount(PQ().PQcmdTuples(n.res.get()));
          break;
        case PGRES_EMPTY_QUERY:
        case PGRES_SINGLE_TUPLE:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          if (!c.err) c.err = Error::New("COPY is not supported");
          return c;
        default:
          if (!c.err) c.err = ResultError(n.res.get());
          break;
      }
    }
  }

  // The next row of a statement sent in single-row mode, or its end.
  RowStep ReadRow(const ContextPtr& ctx) {
    Next n = NextResult(ctx);
    if (n.err) return {nullptr, n.err};
    if (!n.res) return {};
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
        Collect(ctx);
        return {nullptr, err};
      }
    }
  }

  // BEGIN, st and COMMIT as one pipeline with one Sync, then their results;
  // see DB::ExecTx. SendOutcome::dead_before_send in *sent when nothing
  // could reach the server.
  TxExecResult PipelinedTx(const ContextPtr& ctx, const Statement& st, SendOutcome* sent) {
    using Step = TxExecResult::Step;
    TxExecResult out;
    // What the statement gave is kept only when it completed.
    auto fail = [&](Step step, Error err) {
      out.failed = step;
      out.err = std::move(err);
      if (step != Step::kCommit) {
        out.rows_affected = 0;
        out.first_row.clear();
      }
      return out;
    };
    if (broken_) return fail(Step::kBegin, Error::New("connection is broken"));
    const Params& params = *st.params;
    std::vector<Oid> types;
    std::vector<const char*> values;
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (!p.null() && p.value().find('\0') != std::string::npos) {
        return fail(Step::kStatement,
                    Errorf("parameter $%d holds a NUL byte, which PostgreSQL text cannot carry", i + 1));
      }
      types.push_back(p.type());
      values.push_back(p.null() ? nullptr : p.value().c_str());
    }
    const std::string sql(st.sql);
    if (!PQ().PQenterPipelineMode(pg_)) {
      const bool dead = PQ().PQstatus(pg_) == CONNECTION_BAD;
      broken_ = true;
      sent->dead_before_send = dead;
      return fail(Step::kBegin, ConnError());
    }
    // Everything after this point leaves the connection in pipeline mode
    // until the results are read; any failure closes it.
    const bool queued =
        PQ().PQsendQueryParams(pg_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
        PQ().PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                               nullptr, nullptr, 0) &&
        PQ().PQsendQueryParams(pg_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
        PQ().PQpipelineSync(pg_);
    if (!queued) {
      sent->dead_before_send = PQ().PQstatus(pg_) == CONNECTION_BAD;
      broken_ = true;
      return fail(Step::kBegin, ConnError());
    }
    if (Error err = FlushAll(ctx)) {
      broken_ = true;
      return fail(Step::kBegin, err);
    }
    // One group of results per command, each ended by a null result, then
    // the Sync's. The COMMIT is on its way already, so a context that ends
    // meanwhile cannot just drop the connection: the server cancels the
    // statement under way, and the results then tell what happened.
    PipelineWait wait;
    for (Step step : {Step::kBegin, Step::kStatement, Step::kCommit}) {
      Error stepErr;
      for (bool first = true;; first = false) {
        Next n = NextPipelineResult(ctx, &wait);
        if (n.err) {
          broken_ = true;
          return fail(out.failed == Step::kNone ? step : out.failed, wait.canceled ? ctx->Err() : n.err);
        }
        if (!n.res) break;
        PGresult* r = n.res.get();
        switch (PQ().PQresultStatus(r)) {
          case PGRES_COMMAND_OK:
          case PGRES_TUPLES_OK:
            if (step == Step::kStatement) {
              out.rows_affected = ParseCount(PQ().PQcmdTuples(r));
              if (first && PQ().PQntuples(r) > 0) {
                for (int c = 0; c < PQ().PQnfields(r); ++c) {
                  out.first_row.emplace_back(PQ().PQgetvalue(r, 0, c), PQ().PQgetlength(r, 0, c));
                }
              }
            }
            if (step == Step::kCommit && std::string_view(PQ().PQcmdStatus(r)) == "ROLLBACK") {
              stepErr = Error::New("commit unexpectedly resulted in rollback");
            }
            break;
          case PGRES_PIPELINE_ABORTED:
            break;  // skipped after an earlier failure, which is reported
          default:
            if (!stepErr) stepErr = ResultError(r);
            break;
        }
      }
      if (stepErr && out.failed == Step::kNone) {
        out.failed = step;
        out.err = stepErr;
      }
    }
    Next sync = NextPipelineResult(ctx, &wait);
    if (sync.err || !sync.res || PQ().PQresultStatus(sync.res.get()) != PGRES_PIPELINE_SYNC ||
        !PQ().PQexitPipelineMode(pg_)) {
      broken_ = true;
      if (out.failed == Step::kNone) {
        return fail(Step::kCommit, wait.canceled ? ctx->Err() : sync.err ? sync.err : ConnError());
      }
      return fail(out.failed, wait.canceled ? ctx->Err() : out.err);
    }
    if (out.failed != Step::kNone) {
      // The failed transaction block stays open after the Sync: end it.
      if (TxStatus() != PQTRANS_IDLE) RollbackNow();
      // A statement canceled because the context ended reports the context.
      return fail(out.failed, wait.canceled ? ctx->Err() : out.err);
    }
    // Committed, also when the context ended too late to stop it.
    return out;
  }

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
  Wait WaitSocket(Context* ctx, short events, std::optional<Clock::time_point> deadline, short* revents) {
    int sock = PQ().PQsocket(pg_);
    if (sock < 0) return {kFailed, Error::New("no connection to the server")};
    WatchScope watch(ctx, efd_);
    for (;;) {
      pollfd fds[2] = {{sock, events, 0}, {efd_, POLLIN, 0}};
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return {kTimeout, {}};
        timeout = left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
      }
      int r = poll(fds, ctx ? 2 : 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {kFailed, ErrnoError("poll", "", errno)};
      }
      if (r == 0) continue;  // the deadline is checked above
      if (ctx && fds[1].revents != 0) return {kDone, {}};
      *revents = fds[0].revents;
      return {kReady, {}};
    }
  }

  // Flushes what libpq holds to send, waiting under ctx.
  Error FlushAll(const ContextPtr& ctx) {
    for (;;) {
      int f = PQ().PQflush(pg_);
      if (f == 0) return {};
      if (f < 0) return ConnError();
      short revents = 0;
      Wait w = WaitSocket(ctx.get(), POLLIN | POLLOUT, std::nullopt, &revents);
      if (w.outcome != kReady) return w.outcome == kDone ? ctx->Err() : w.err;
      if ((revents & ~POLLOUT) != 0 && !PQ().PQconsumeInput(pg_)) return ConnError();
    }
  }

  // The wait state of one pipeline: once its context has ended, the
  // statement under way was asked to cancel and the remaining results are
  // awaited until the cleanup deadline.
  struct PipelineWait {
    bool canceled = false;
    Clock::time_point deadline;
  };

  // The next result of a pipeline, waiting under ctx. A context that ends
  // meanwhile sends the server a cancel request; the wait then goes on for
  // at most the cleanup time (a timeout is an error).
  Next NextPipelineResult(const ContextPtr& ctx, PipelineWait* st) {
    while (PQ().PQisBusy(pg_)) {
      short revents = 0;
      Wait w = st->canceled ? WaitSocket(nullptr, POLLIN, st->deadline, &revents)
                            : WaitSocket(ctx.get(), POLLIN, std::nullopt, &revents);
      if (w.outcome == kDone) {
        if (!SendCancel()) {
          broken_ = true;
          return {nullptr, ctx->Err()};
        }
        st->canceled = true;
        st->deadline = Clock::now() + cleanup_;
        continue;
      }
      if (w.outcome == kTimeout) return {nullptr, ctx->Err()};
      if (w.outcome != kReady) return {nullptr, w.err};
      if (!PQ().PQconsumeInput(pg_)) return {nullptr, ConnError()};
    }
    Next n{Result(PQ().PQgetResult(pg_)), {}};
    if (PQ().PQstatus(pg_) == CONNECTION_BAD) n.err = ConnError();
    return n;
  }

  // Rolls back an open transaction block, waiting at most the cleanup time;
  // a connection that does not come clean is marked broken.
  void RollbackNow() {
    if (!PQ().PQsendQuery(pg_, "ROLLBACK")) {
      broken_ = true;
      return;
    }
    const Clock::time_point deadline = Clock::now() + cleanup_;
    for (;;) {
      while (PQ().PQisBusy(pg_)) {
        short revents = 0;
        if (WaitSocket(nullptr, POLLIN | (PQ().PQflush(pg_) > 0 ? POLLOUT : 0), deadline, &revents).outcome !=
                kReady ||
            !PQ().PQconsumeInput(pg_)) {
          broken_ = true;
          return;
        }
      }
      Result r(PQ().PQgetResult(pg_));
      if (!r) break;
      if (PQ().PQresultStatus(r.get()) != PGRES_COMMAND_OK) broken_ = true;
    }
    if (PQ().PQstatus(pg_) == CONNECTION_BAD || TxStatus() != PQTRANS_IDLE) broken_ = true;
  }

  // The next result of the current statement, waiting for it under ctx. A
  // context that ends while waiting aborts the statement.
  Next NextResult(const ContextPtr& ctx) {
    while (PQ().PQisBusy(pg_)) {
      short revents = 0;
      Wait w = WaitSocket(ctx.get(), POLLIN, std::nullopt, &revents);
      if (w.outcome == kDone) {
        Abort();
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
    if (PQ().PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
    return n;
  }

  // Asks the server to cancel the running statement and drains its results
  // for at most the cleanup time; a connection that does not come clean in
  // that time is marked broken. The cancel request counts against the same
  // time: libpq sends it on a blocking socket and waits, without a limit,
  // for the server to close that socket, which a hung server never does. So
  // it goes out on a helper thread with a cancel object of its own, and a
  // request not done in time leaves the connection broken while the helper
  // ends by itself whenever the server (or the process) does.
  void Abort() {
    if (broken_) return;
    const Clock::time_point deadline = Clock::now() + cleanup_;
    if (!SendCancel()) {
      broken_ = true;
      return;
    }
    for (;;) {
      while (PQ().PQisBusy(pg_)) {
        short revents = 0;
        if (WaitSocket(nullptr, POLLIN, deadline, &revents).outcome != kReady || !PQ().PQconsumeInput(pg_)) {
          broken_ = true;
          return;
        }
      }
      Result r(PQ().PQgetResult(pg_));
      if (!r) break;
      ExecStatusType s = PQ().PQresultStatus(r.get());
      if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
        broken_ = true;
        return;
      }
    }
    if (PQ().PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  }

  // Sends the cancel request; true when the server took it within the
  // cleanup time.
  bool SendCancel() {
    struct Request {
      PGcancel* cancel;
      std::atomic<bool> sent{false};
      Event done;
    };
    auto request = std::make_shared<Request>();
    request->cancel = PQ().PQgetCancel(pg_);
    if (request->cancel == nullptr) return false;
    try {
      std::thread([request] {
        char errbuf[256];
        request->sent.store(PQ().PQcancel(request->cancel, errbuf, sizeof errbuf) != 0);
        PQ().PQfreeCancel(request->cancel);
        request->done.Set();
      }).detach();
    } catch (const std::system_error&) {
      PQ().PQfreeCancel(request->cancel);
      return false;
    }
    ContextAndCancel limit = WithTimeout(Background(), cleanup_);
    WaitFirst({&request->done.signal(), &limit.ctx->signal()}, [&] {
      if (request->done.IsSet()) return 0;
      return limit.ctx->Done() ? 1 : -1;
    });
    limit.cancel();
    return request->done.IsSet() && request->sent.load();
  }

  Error ConnError() const {
    std::string msg = pg_ ? OneLine(PQ().PQerrorMessage(pg_)) : std::string();
    if (msg.empty()) msg = "connection failed";
    return Error::New(Redact(std::move(msg), *password_));
  }

  // "SEVERITY: message (SQLSTATE code)" for a server error; libpq's own
  // words for a failure it detected itself.
  Error ResultError(const PGresult* r) const {
    const char* primary = PQ().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    std::string msg;
    if (primary != nullptr) {
      const char* severity = PQ().PQresultErrorField(r, PG_DIAG_SEVERITY);
      const char* code = PQ().PQresultErrorField(r, PG_DIAG_SQLSTATE);
      msg = Sprintf("%s: %s", severity ? severity : "ERROR", OneLine(primary));
      if (code != nullptr) msg += Sprintf(" (SQLSTATE %s)", code);
    } else {
      msg = OneLine(PQ().PQresultErrorMessage(r));
      if (msg.empty()) return ConnError();
    }
    return Error::New(Redact(std::move(msg), *password_));
  }

  const std::chrono::milliseconds cleanup_;
  const std::string* password_;  // owned by the DB, which outlives its connections
  PGconn* pg_ = nullptr;
  int efd_ = -1;  // written when the context of the current wait is done
  bool broken_ = false;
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
using internal::RowStep;
using internal::RowsState;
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
    Close().IgnoreError();  // a failure only means the connection was dropped
    s_ = std::move(other.s_);
  }
  return *this;
}
// A failure only means the connection was dropped instead of reused.
Rows::~Rows() { Close().IgnoreError(); }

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

Error Rows::Err() const { return s_ ? s_->err : Error(); }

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
  if (Error e = TxConn(s_, ctx, &c)) return {0, e};
  if (Error e = c->Send(ctx, Statement{sql, &params, false}).err) return {0, e};
  Collected r = c->Collect(ctx);
  return {r.rows, r.err};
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
  if (const Error& e = Lib().err) return {nullptr, e};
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
    dsn_error_ = Error::New("invalid connection string: " +
                            ElideQuoted(OneLine(errmsg ? errmsg : "out of memory")));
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
  for (;;) {
    std::unique_ptr<Conn> idle;
    std::unique_ptr<Conn> evicted;
    bool dial = false;
    Error err;
    WaitFirst({&released_, &ctx->signal()}, [&]() -> int {
      if (ctx->Done()) {
        err = ctx->Err();
        return 0;
      }
      MutexLock lock(&mu_);
      if (closed_) {
        err = ErrClosed();
        return 0;
      }
      if (!idle_.empty()) {
        if (!fresh) {
          idle = std::move(idle_.back());
          idle_.pop_back();
          return 0;
        }
        if (open_ >= options_.max_open) {
          // Dial in the slot of the least recently used idle connection.
          evicted = std::move(idle_.front());
          idle_.erase(idle_.begin());
          dial = true;
          return 0;
        }
      }
      if (open_ < options_.max_open) {
        ++open_;
        dial = true;
        return 0;
      }
      return -1;
    });
    evicted.reset();
    if (err) return {nullptr, false, err};
    if (idle) {
      if (idle->Alive()) return {std::move(idle), true, {}};
      idle->MarkBroken();
      Release(std::move(idle));  // closes it and frees its slot
      continue;
    }
    auto conn = std::make_unique<Conn>(options_.cleanup_timeout, &password_);
    Error e = dsn_error_ ? dsn_error_ : conn->Dial(ctx, dsn_);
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
  released_.NotifyAll();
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
  if (const Error& e = ctx->Err()) return {0, e};
  internal::Started st = Start(ctx, Statement{sql, &params, false});
  if (st.err) return {0, st.err};
  Collected r = st.conn->Collect(ctx);
  Release(std::move(st.conn));
  return {r.rows, r.err};
}

QueryResult DB::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  if (const Error& e = ctx->Err()) return {Rows(), e};
  internal::Started st = Start(ctx, Statement{sql, &params, true});
  if (st.err) return {Rows(), st.err};
  auto session = std::make_shared<Session>();
  session->db = shared_from_this();
  session->conn = std::move(st.conn);
  return StartRows(session, ctx);
}

Row DB::QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  QueryResult q = Query(ctx, sql, params);
  return Row(std::move(q.rows), q.err);
}

TxExecResult DB::ExecTx(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  using Step = TxExecResult::Step;
  if (const Error& e = ctx->Err()) return {0, {}, Step::kBegin, e};
  const Statement st{sql, &params, false};
  for (int attempt = 0;; ++attempt) {
    internal::Acquired a = Acquire(ctx, attempt > 0);
    if (a.err) return {0, {}, Step::kBegin, a.err};
    Conn::SendOutcome sent;
    TxExecResult r = a.conn->PipelinedTx(ctx, st, &sent);
    const bool retry = attempt == 0 && a.reused && sent.dead_before_send;
    Release(std::move(a.conn));
    if (!retry) return r;
  }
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
  auto session = std::make_shared<Session>();
  session->db = shared_from_this();
  session->conn = std::move(st.conn);
  session->in_tx = true;
  auto state = std::make_unique<TxState>();
  state->session = std::move(session);
  state->ctx = ctx;
  return {Tx(std::move(state)), {}};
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

PoolStats DB::Stats() {
  MutexLock lock(&mu_);
  return {open_, static_cast<int>(idle_.size())};
}

}  // namespace rt::pg
