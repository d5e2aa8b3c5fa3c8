#include "sql_tasks.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "errors.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/io.h"
#include "runtime/base/thread_name.h"
#include "sql_schema.h"
#include "task_metrics.h"

namespace wordtally {

namespace {

constexpr std::chrono::seconds kWriteTimeout(2);

constexpr const char* kInsertQueued = "INSERT INTO lex_tasks (id, input_text, status) VALUES ($1, $2, $3)";
constexpr const char* kDeleteQueued = "DELETE FROM lex_tasks WHERE id = $1 AND status = $2";
// Followed by one "($2i+2,$2i+3,$1)" per row, comma-separated.
constexpr const char* kInsertQueuedRowsHead = "INSERT INTO lex_tasks (id, input_text, status) VALUES ";
// Followed by "$2,$3,...)", one parameter per row.
constexpr const char* kDeleteQueuedRowsHead = "DELETE FROM lex_tasks WHERE status = $1 AND id IN (";
constexpr const char* kLookup =
    "SELECT id, input_text, status, cancel_requested, words, bytes, runes, failure_reason FROM lex_tasks "
    "WHERE id = "
    "$1";
constexpr const char* kCancelUnclaimed =
    "UPDATE lex_tasks SET status=$2, cancel_requested=TRUE, words=0, bytes=0, runes=0\n"
    "\t\tWHERE id=$1 AND status IN ($3,$4)";
constexpr const char* kCancel =
    "UPDATE lex_tasks SET\n"
    "\t\tstatus=CASE WHEN status=$2 THEN $3 ELSE status END,\n"
    "\t\tcancel_requested=CASE WHEN status=$4 THEN TRUE ELSE cancel_requested END\n"
    "\t\tWHERE id=$1 AND status IN ($2,$4) AND NOT cancel_requested";
constexpr const char* kCancelOpen =
    "UPDATE lex_tasks SET status=$1, cancel_requested=TRUE WHERE status IN ($2,$3)";
constexpr const char* kMarkAbandoned =
    "UPDATE lex_tasks SET status=$1, failure_reason=$2,\n"
    "\t\twords=0, bytes=0, runes=0 WHERE status=$3";

constexpr const char* kRecoveryLockWait = "SET LOCAL lock_timeout = '5s'";
constexpr const char* kLockNotAvailable = "55P03";
// The registrations of processes that shared the table: a process that
// recovers it holds it alone, so they are all gone.
constexpr const char* kClearOwners = "DELETE FROM lex_task_owners";
// Recovery's reads, each through an index (sql_schema.h).
// The identifier with the largest number.
constexpr const char* kLargestNumber = "SELECT id FROM lex_tasks WHERE " WORDTALLY_SQL_NUMBERED
                                       " ORDER BY " WORDTALLY_SQL_NUMBER " DESC LIMIT 1";
// An identifier of the task form that is not exact, or whose number does
// not fit 64 bits, if there is one. Ordered as the index is, so that the
// planner reads the index however many rows it expects to match.
constexpr const char* kMalformedID = "SELECT id FROM lex_tasks WHERE " WORDTALLY_SQL_TASK_FORM
                                     " AND NOT (" WORDTALLY_SQL_NUMBERED ") ORDER BY id LIMIT 1";
// The queued rows, by number where they have one.
constexpr const char* kListQueued =
    "SELECT id, input_text FROM lex_tasks WHERE status=$1 ORDER BY length(id), id COLLATE \"C\"";

// The advisory lock of the table: the first key names this program's locks,
// the second the table in the schema where the statements find it (the
// first schema of the search path). Taken with the try forms, in a loop: a
// request that waited would queue, and a queued exclusive request makes
// every later shared request queue behind it.
constexpr const char* kTryLockExclusive =
    "SELECT pg_try_advisory_lock(2004118649, hashtext('lex_tasks in ' || coalesce(current_schema(), '')))";
constexpr const char* kTryLockShared =
    "SELECT pg_try_advisory_lock_shared(2004118649, hashtext('lex_tasks in ' || coalesce(current_schema(), "
    "'')))";
constexpr std::chrono::milliseconds kLockPollFirst(20);
constexpr std::chrono::milliseconds kLockPollMax(200);
// Bounds one attempt to take the lock again after the connection was lost:
// the dial, and the wait for the lock.
constexpr std::chrono::seconds kRelockAttempt(10);
// Short, so that creates answer again soon after the database does: an
// attempt against a server that is down fails at once.
constexpr std::chrono::milliseconds kRelockBackoffFirst(50);
constexpr std::chrono::milliseconds kRelockBackoffMax(400);

struct LockAttempt {
  std::unique_ptr<rt::pg::Dedicated> conn;
  rt::Error err;
  bool inUse = false;  // another process held it in the other mode for the whole wait
};

// Dials a connection and takes the lock on it, trying again for up to
// sqlTableLock::kWait while a process of the other mode holds it.
LockAttempt takeTableLock(const rt::ContextPtr& ctx, rt::pg::DB& db, sqlTableLock::Mode mode) {
  rt::pg::DedicatedResult d = db.Dedicate(ctx);
  if (d.err) return {nullptr, d.err, false};
  const char* sql = mode == sqlTableLock::Mode::kShared ? kTryLockShared : kTryLockExclusive;
  const rt::Clock::time_point giveUp = rt::Clock::now() + sqlTableLock::kWait;
  for (std::chrono::milliseconds pause = kLockPollFirst;; pause = std::min(pause * 2, kLockPollMax)) {
    rt::pg::Dedicated::QueryResult r = d.conn->Query(ctx, sql);
    if (r.err) return {nullptr, r.err, false};
    if (r.rows.size() == 1 && r.rows[0].size() == 1 && r.rows[0][0] == "t")
      return {std::move(d.conn), {}, false};
    if (rt::Clock::now() + pause > giveUp) return {nullptr, rt::Error(), true};
    rt::ContextAndCancel wait = rt::WithTimeout(ctx, pause);
    wait.ctx->Wait();
    wait.cancel();
    if (rt::Error err = ctx->Err()) return {nullptr, err, false};
  }
}

// The task number of an identifier in its exact "task[N]" form; false for
// anything else (sign, leading zero, empty, trailing characters, overflow).
bool parseExactTaskNumber(const std::string& id, int64_t* n) {
  std::string_view middle = std::string_view(id).substr(5, id.size() - 6);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), value);
  if (ec != std::errc() || end != middle.data() + middle.size() || value < 0) return false;
  if (taskID(value) != id) return false;
  *n = value;
  return true;
}

}  // namespace

const rt::Error& ErrSQLTableInUse() {
  static const rt::Error e = rt::Error::New("task table lex_tasks is in use by another process");
  return e;
}

const rt::Error& ErrInvalidSQLTaskID() {
  static const rt::Error e = rt::Error::New("invalid SQL task ID");
  return e;
}

const rt::Error& ErrSQLTableNotWritable() {
  static const rt::Error e = rt::Error::New("SQL task table not writable by this process now");
  return e;
}

sqlExclusiveTable::sqlExclusiveTable(std::shared_ptr<sqlTaskRepository> repository,
                                     std::unique_ptr<sqlTableLock> lock, taskNumbers numbers)
    : repository(std::move(repository)), lock(std::move(lock)), numbers(numbers) {}

sqlExclusiveTable::~sqlExclusiveTable() {
  Release();
}

bool sqlExclusiveTable::Accepting() {
  return Writable();
}

uint64_t sqlExclusiveTable::NumbersLeft() {
  return numbers.Left();
}

sqlTaskTable::Inserted sqlExclusiveTable::Insert(const rt::ContextPtr& ctx,
                                                 const std::vector<std::string_view>& texts) {
  settleUncertain(ctx);
  std::vector<std::string> ids;
  ids.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) ids.push_back(taskID(numbers.next + static_cast<int64_t>(i)));
  sqlWriteFate fate = sqlWriteFate::kNotStored;
  rt::Error err = ids.size() == 1 ? repository->InsertQueued(ctx, ids[0], std::string(texts[0]), &fate)
                                  : repository->InsertQueuedRows(ctx, ids, texts, &fate);
  Inserted out;
  if (err) {
    out.err = err;
    switch (fate) {
      case sqlWriteFate::kNotStored:
        out.nothingStored = true;  // the numbers are used again
        break;
      case sqlWriteFate::kStored:
        // Answered 503 all the same: the rows go, and their numbers with
        // them unless they are gone at once.
        if (!DeleteRefused(ids, 0)) {
          if (sqlPendingWrites* pending = repository->pending.load(std::memory_order_acquire)) {
            for (const std::string& id : ids) pending->DeleteQueued(id, 0);
          }
          numbers.Use(ids.size());
        }
        break;
      case sqlWriteFate::kUnknown:
        dropUncertain(ids);
        break;
    }
    return out;
  }
  uncertainRows = 0;
  out.first = numbers.next;
  numbers.Use(ids.size());
  return out;
}

void sqlExclusiveTable::settleUncertain(const rt::ContextPtr& ctx) {
  // A row under the next number means the uncertain insert was stored after
  // all: its numbers are taken, and reusing them would fail on its rows for
  // as long as the process lives. Those rows were answered 503 and nothing
  // runs them: they are deleted.
  if (uncertainRows == 0 || repository->Lookup(ctx, taskID(numbers.next)).err) return;
  std::vector<std::string> ids;
  for (int64_t i = 0; i < uncertainRows; ++i) ids.push_back(taskID(numbers.next + i));
  if (!DeleteRefused(ids, 0)) {
    if (sqlPendingWrites* pending = repository->pending.load(std::memory_order_acquire)) {
      for (const std::string& id : ids) pending->DeleteQueued(id, 0);
    }
  }
  numbers.Use(static_cast<uint64_t>(uncertainRows));
  uncertainRows = 0;
}

void sqlExclusiveTable::dropUncertain(const std::vector<std::string>& ids) {
  if (DeleteRefused(ids, 0)) {
    uncertainRows = static_cast<int64_t>(ids.size());
    return;
  }
  // The deletes are left to the pending writes, and the numbers are never
  // used again, so that they cannot delete a later task's row.
  if (sqlPendingWrites* pending = repository->pending.load(std::memory_order_acquire)) {
    for (const std::string& id : ids) pending->DeleteQueued(id, 0);
  }
  numbers.Use(ids.size());
}

bool sqlExclusiveTable::DeleteRefused(const std::vector<std::string>& ids, int64_t owner) {
  if (!Writable()) return false;
  rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kWriteTimeout);
  rt::Error err = DeleteQueued(cleanup.ctx, ids, owner);
  cleanup.cancel();
  return !err;
}

std::pair<bool, rt::Error> sqlExclusiveTable::Cancel(const rt::ContextPtr& ctx, const std::string& id) {
  return repository->Cancel(ctx, id);
}

bool sqlExclusiveTable::Current(int64_t) {
  return !abandoned.load(std::memory_order_acquire) && !Lost().IsSet();
}

bool sqlExclusiveTable::Writable() {
  return !lock || lock->Held();
}

rt::Signal& sqlExclusiveTable::WritableChanged() {
  return lock ? lock->HeldChanged() : never;
}

std::pair<bool, rt::Error> sqlExclusiveTable::Claim(const rt::ContextPtr& ctx, const std::string& id, int64_t,
                                                    bool again) {
  return again ? repository->ClaimAgain(ctx, id) : repository->Claim(ctx, id);
}

rt::Error sqlExclusiveTable::RequestCancel(const rt::ContextPtr& ctx, const std::string& id, int64_t) {
  return repository->Cancel(ctx, id).second;
}

std::pair<TaskStatus, rt::Error> sqlExclusiveTable::Finish(const rt::ContextPtr& ctx, const std::string& id,
                                                           int64_t, const stats::Counts& counts,
                                                           bool succeeded) {
  return repository->Finish(ctx, id, counts, succeeded);
}

std::pair<bool, rt::Error> sqlExclusiveTable::CancelUnclaimed(const rt::ContextPtr& ctx,
                                                              const std::string& id, int64_t) {
  return repository->CancelUnclaimed(ctx, id);
}

rt::Error sqlExclusiveTable::DeleteQueued(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                                          int64_t) {
  return ids.size() == 1 ? repository->DeleteQueued(ctx, ids[0]) : repository->DeleteQueuedRows(ctx, ids);
}

rt::Event& sqlExclusiveTable::Lost() {
  return lock ? lock->Lost() : notLost;
}

void sqlExclusiveTable::Abandon() {
  abandoned.store(true, std::memory_order_release);
}

void sqlExclusiveTable::Release() {
  if (lock) lock->Release();
}

std::pair<std::unique_ptr<sqlTableLock>, rt::Error> sqlTableLock::Acquire(const rt::ContextPtr& ctx,
                                                                          std::shared_ptr<rt::pg::DB> db,
                                                                          Mode mode) {
  LockAttempt a = takeTableLock(ctx, *db, mode);
  if (a.inUse) return {nullptr, ErrSQLTableInUse()};
  if (a.err) return {nullptr, rt::Errorf("lock SQL task table: %w", a.err)};
  return {std::unique_ptr<sqlTableLock>(new sqlTableLock(std::move(db), mode, std::move(a.conn))),
          rt::Error()};
}

sqlTableLock::sqlTableLock(std::shared_ptr<rt::pg::DB> db, Mode mode, std::unique_ptr<rt::pg::Dedicated> conn)
    : db(std::move(db)), mode(mode), conn(std::move(conn)), stop(rt::WithCancel(rt::Background())) {
  keeper = std::thread([this] {
    rt::SetThreadName("sql-table-lock");
    keep();
  });
}

sqlTableLock::~sqlTableLock() {
  Release();
}

void sqlTableLock::Release() {
  std::call_once(released, [this] {
    stop.cancel();
    if (keeper.joinable()) keeper.join();
    conn.reset();
    setHeld(false);
  });
}

void sqlTableLock::setHeld(bool value) {
  held.store(value, std::memory_order_release);
  changed.NotifyAll();
  if (rt::Signal* s = alsoNotify.load(std::memory_order_acquire)) s->NotifyAll();
}

bool sqlTableLock::WaitHeld(const rt::ContextPtr& ctx, bool want) {
  rt::WaitFirst({&changed, &ctx->signal()}, [&] { return Held() == want || ctx->Done() ? 0 : -1; });
  return Held();
}

void sqlTableLock::keep() {
  for (;;) {
    if (!conn->WaitLost(stop.ctx)) return;  // released
    conn.reset();
    setHeld(false);
    for (std::chrono::milliseconds backoff = kRelockBackoffFirst;;
         backoff = std::min(backoff * 2, kRelockBackoffMax)) {
      rt::ContextAndCancel pause = rt::WithTimeout(stop.ctx, backoff);
      pause.ctx->Wait();
      pause.cancel();
      if (stop.ctx->Done()) return;
      rt::ContextAndCancel attempt = rt::WithTimeout(stop.ctx, kRelockAttempt);
      LockAttempt a = takeTableLock(attempt.ctx, *db, mode);
      attempt.cancel();
      if (a.inUse) {
        // A process of the other mode has the table: this one must not
        // write to it again.
        lost.Set();
        if (rt::Signal* s = alsoNotify.load(std::memory_order_acquire)) s->NotifyAll();
        return;
      }
      if (!a.err) {
        conn = std::move(a.conn);
        setHeld(true);
        break;
      }
    }
  }
}

sqlPendingWrites::sqlPendingWrites(sqlTaskRepository* repository, sqlTaskTable* table, Resubmit resubmit)
    : repository(repository),
      table(table),
      resubmit(std::move(resubmit)),
      stop(rt::WithCancel(rt::Background())) {
  thread = std::thread([this] {
    rt::SetThreadName("sql-pending");
    run();
  });
}

sqlPendingWrites::~sqlPendingWrites() {
  Stop();
}

void sqlPendingWrites::Stop() {
  std::call_once(stopped, [this] {
    stop.cancel();
    if (thread.joinable()) thread.join();
  });
}

void sqlPendingWrites::add(Write w) {
  w.due = rt::Clock::now() + w.delay;
  {
    rt::MutexLock lock(&mu);
    writes.push_back(std::move(w));
    ++added;
  }
  changed.NotifyAll();
}

void sqlPendingWrites::Finish(std::string id, int64_t owner, stats::Counts counts, bool succeeded) {
  add(Write{Write::kFinish, std::move(id), counts, succeeded, 0, owner, "", {}, {}});
}

void sqlPendingWrites::CancelUnclaimed(std::string id, int64_t owner) {
  add(Write{Write::kCancelUnclaimed, std::move(id), {}, false, 0, owner, "", {}, {}});
}

void sqlPendingWrites::Rerun(int64_t position, int64_t owner, std::string text,
                             std::chrono::milliseconds delay) {
  add(Write{Write::kRerun, taskID(position), {}, false, position, owner, std::move(text), delay, {}});
}

void sqlPendingWrites::DeleteQueued(std::string id, int64_t owner) {
  add(Write{Write::kDelete, std::move(id), {}, false, 0, owner, "", {}, {}});
}

void sqlPendingWrites::DeleteGroup(int64_t owner, int64_t group) {
  add(Write{Write::kDeleteGroup, "", {}, false, group, owner, "", {}, {}});
}

std::optional<std::chrono::milliseconds> sqlPendingWrites::TakeReclaim(const std::string& id) {
  rt::MutexLock lock(&mu);
  auto it = reclaim.find(id);
  if (it == reclaim.end()) return std::nullopt;
  std::chrono::milliseconds delay = it->second;
  reclaim.erase(it);
  return delay;
}

size_t sqlPendingWrites::Pending() {
  rt::MutexLock lock(&mu);
  return writes.size() + trying;
}

bool sqlPendingWrites::WaitUntil(const rt::ContextPtr& ctx, const std::function<bool(size_t)>& done) {
  rt::WaitFirst({&changed, &ctx->signal()}, [&] { return done(Pending()) || ctx->Done() ? 0 : -1; });
  return done(Pending());
}

bool sqlPendingWrites::attempt(const Write& w) {
  // A task dropped meanwhile is no longer this process's to write.
  if (!table->Current(w.owner)) return true;
  // Under the thread's own context too, so that Stop() ends a write under
  // way at once.
  rt::ContextAndCancel write = rt::WithTimeout(stop.ctx, kWriteTimeout);
  rt::Defer release{[&] { write.cancel(); }};
  switch (w.kind) {
    case Write::kFinish: {
      auto [status, err] = table->Finish(write.ctx, w.id, w.owner, w.counts, w.succeeded);
      if (!err) taskMetrics::process().finished(status);
      return !err || err.same(ErrSQLTaskNotRunning());
    }
    case Write::kCancelUnclaimed: {
      auto [changed, err] = table->CancelUnclaimed(write.ctx, w.id, w.owner);
      if (changed) taskMetrics::process().finished(kCanceled);
      return !err;
    }
    case Write::kDelete:
      return !table->DeleteQueued(write.ctx, {w.id}, w.owner);
    case Write::kDeleteGroup:
      return !table->DeleteGroup(write.ctx, w.owner, w.position);
    case Write::kRerun: {
      if (repository->db->Ping(write.ctx)) return false;
      {
        rt::MutexLock lock(&mu);
        reclaim[w.id] = w.delay;
      }
      queuedTask task{w.position, w.text, nullptr, nullptr};
      task.owner = w.owner;
      rt::Error err = resubmit(std::move(task));
      if (err) {
        rt::MutexLock lock(&mu);
        reclaim.erase(w.id);
      }
      return !err.same(ErrQueueFull());
    }
  }
  return true;
}

void sqlPendingWrites::run() {
  for (;;) {
    if (!table->Writable()) {
      // Nothing is written meanwhile; writes of tasks dropped meanwhile go.
      uint64_t seen = 0;
      {
        rt::MutexLock lock(&mu);
        std::erase_if(writes, [&](const Write& w) { return !table->Current(w.owner); });
        seen = added;
      }
      changed.NotifyAll();
      rt::WaitFirst({&table->WritableChanged(), &changed, &stop.ctx->signal()}, [&] {
        if (stop.ctx->Done() || table->Writable()) return 0;
        rt::MutexLock lock(&mu);
        return added != seen ? 0 : -1;
      });
      if (stop.ctx->Done()) return;
      continue;
    }
    std::vector<Write> ready;
    std::optional<rt::Clock::time_point> next;
    uint64_t seen = 0;
    {
      rt::MutexLock lock(&mu);
      const rt::Clock::time_point now = rt::Clock::now();
      std::deque<Write> later;
      for (Write& w : writes) {
        if (w.due <= now) {
          ready.push_back(std::move(w));
        } else {
          if (!next || w.due < *next) next = w.due;
          later.push_back(std::move(w));
        }
      }
      writes.swap(later);
      trying = ready.size();
      seen = added;
    }
    if (ready.empty()) {
      // Until the earliest write is due, a write is added, the table stops
      // being writable, or Stop().
      rt::ContextAndCancel pause = next ? rt::WithDeadline(stop.ctx, *next) : rt::WithCancel(stop.ctx);
      rt::WaitFirst({&changed, &table->WritableChanged(), &pause.ctx->signal()}, [&] {
        if (pause.ctx->Done() || !table->Writable()) return 0;
        rt::MutexLock lock(&mu);
        return added != seen ? 0 : -1;
      });
      pause.cancel();
      if (stop.ctx->Done()) return;
      continue;
    }
    std::deque<Write> undone;
    for (Write& w : ready) {
      if (stop.ctx->Done()) return;
      if (attempt(w)) continue;
      w.delay = std::clamp(w.delay * 2, kFirstBackoff, kMaxBackoff);
      w.due = rt::Clock::now() + w.delay;
      undone.push_back(std::move(w));
    }
    {
      rt::MutexLock lock(&mu);
      trying = 0;
      writes.insert(writes.end(), std::make_move_iterator(undone.begin()),
                    std::make_move_iterator(undone.end()));
    }
    changed.NotifyAll();
  }
}

std::pair<std::shared_ptr<sqlTaskRepository>, rt::Error> newSQLTaskRepository(
    const rt::ContextPtr& ctx, std::shared_ptr<rt::pg::DB> db) {
  if (rt::Error err = db->Ping(ctx)) return {nullptr, rt::Errorf("ping SQL database: %w", err)};
  if (rt::Error err = prepareSQLTaskTable(ctx, *db)) return {nullptr, err};
  return {std::make_shared<sqlTaskRepository>(std::move(db)), rt::Error()};
}

sqlWriteFate fateOf(const rt::pg::ExecResult& r) {
  if (r.uncertain) return sqlWriteFate::kUnknown;
  return r.completed ? sqlWriteFate::kStored : sqlWriteFate::kNotStored;
}

rt::Error sqlTaskRepository::InsertQueued(const rt::ContextPtr& ctx, const std::string& id,
                                          const std::string& text, sqlWriteFate* fate) {
  rt::pg::ExecResult r = db->Exec(ctx, kInsertQueued, {id, text, kQueued});
  if (fate) *fate = fateOf(r);
  if (r.err) return rt::Errorf("insert queued SQL task: %w", r.err);
  return rt::Error();
}

rt::Error sqlTaskRepository::InsertQueuedRows(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                                              const std::vector<std::string_view>& texts,
                                              sqlWriteFate* fate) {
  // $1 is the status of every row; row i takes $(2i+2) and $(2i+3).
  std::string sql = kInsertQueuedRowsHead;
  rt::pg::Params params;
  params.reserve(1 + 2 * ids.size());
  params.emplace_back(kQueued);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ',';
    sql += "($";
    sql += std::to_string(2 * i + 2);
    sql += ",$";
    sql += std::to_string(2 * i + 3);
    sql += ",$1)";
    params.emplace_back(ids[i]);
    params.emplace_back(texts[i]);
  }
  rt::pg::ExecResult r = db->Exec(ctx, sql, params);
  if (fate) *fate = fateOf(r);
  if (r.err) return rt::Errorf("insert queued SQL tasks: %w", r.err);
  return rt::Error();
}

rt::Error sqlTaskRepository::DeleteQueuedRows(const rt::ContextPtr& ctx,
                                              const std::vector<std::string>& ids) {
  std::string sql = kDeleteQueuedRowsHead;
  rt::pg::Params params;
  params.reserve(1 + ids.size());
  params.emplace_back(kQueued);
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "$" : ",$";
    sql += std::to_string(i + 2);
    params.emplace_back(ids[i]);
  }
  sql += ')';
  if (rt::Error err = db->Exec(ctx, sql, params).err) {
    return rt::Errorf("delete unaccepted SQL tasks: %w", err);
  }
  return rt::Error();
}

rt::Error sqlTaskRepository::DeleteQueued(const rt::ContextPtr& ctx, const std::string& id) {
  if (rt::Error err = db->Exec(ctx, kDeleteQueued, {id, kQueued}).err) {
    return rt::Errorf("delete unaccepted SQL task: %w", err);
  }
  return rt::Error();
}

SQLLookupResult sqlTaskRepository::Lookup(const rt::ContextPtr& ctx, const std::string& id) {
  rt::pg::QueryResult q = db->Query(ctx, kLookup, {id});
  if (q.err) return {TaskRecord{}, "", rt::Errorf("query SQL task: %w", q.err)};

  SQLLookupResult out;
  rt::Error found;
  if (!q.rows.Next()) {
    found = q.rows.Err() ? rt::Errorf("read SQL task: %w", q.rows.Err()) : ErrSQLTaskNotFound();
  } else if (rt::Error err = q.rows.Scan(&out.record.ID, &out.text, &out.record.Status,
                                         &out.record.CancelRequested, &out.record.Words, &out.record.Bytes,
                                         &out.record.Runes, &out.record.FailureReason)) {
    found = rt::Errorf("scan SQL task: %w", err);
  } else if (q.rows.Err()) {
    found = rt::Errorf("read SQL task: %w", q.rows.Err());
  }
  if (found) {
    out.record = TaskRecord{};
    out.text.clear();
  }
  rt::Error closeErr = q.rows.Close();
  if (found || closeErr) out.err = rt::Join({found, closeErr});
  return out;
}

// Claim and Finish run their one statement in a transaction that is
// committed only when the statement's outcome is the expected one, so the
// change takes effect only once this process, alive, has sent COMMIT: a
// statement left waiting (for a row lock, say) by a process that died
// meanwhile is rolled back when the server notices, rather than committed
// behind the next process's recovery. BEGIN goes out with the statement
// (rt::pg::DB::BeginExec), so each takes two round trips, and the values
// are written into the statement's text as literals. Their failures before
// the COMMIT leave the row as it was; a failed COMMIT leaves its outcome
// unknown (the executor's SQL path settles that, see processSQL).
std::pair<bool, rt::Error> sqlTaskRepository::Claim(const rt::ContextPtr& ctx, const std::string& id) {
  return claimWith(ctx, id, false);
}

std::pair<bool, rt::Error> sqlTaskRepository::ClaimAgain(const rt::ContextPtr& ctx, const std::string& id) {
  return claimWith(ctx, id, true);
}

std::pair<bool, rt::Error> sqlTaskRepository::claimWith(const rt::ContextPtr& ctx, const std::string& id,
                                                        bool again) {
  const std::string sql =
      rt::Sprintf("UPDATE lex_tasks SET status=%s WHERE id=%s AND status%s", rt::pg::Literal(kRunning),
                  rt::pg::Literal(id),
                  again ? " IN (" + rt::pg::Literal(kRunning) + "," + rt::pg::Literal(kQueued) + ")"
                        : "=" + rt::pg::Literal(kQueued));
  rt::pg::BeginExecResult b = db->BeginExec(ctx, sql);
  if (b.err) return {false, rt::Errorf(b.unsent ? "begin SQL claim: %w" : "claim SQL task: %w", b.err)};
  // b.tx rolls back on every way out that does not commit.
  if (b.rows_affected == 0) return {false, rt::Error()};
  if (rt::Error err = b.tx.Commit()) return {false, rt::Errorf("commit SQL claim: %w", err)};
  return {true, rt::Error()};
}

std::pair<bool, rt::Error> sqlTaskRepository::CancelUnclaimed(const rt::ContextPtr& ctx,
                                                              const std::string& id) {
  rt::pg::ExecResult r = db->Exec(ctx, kCancelUnclaimed, {id, kCanceled, kQueued, kRunning});
  if (r.err) return {false, rt::Errorf("cancel unclaimed SQL task: %w", r.err)};
  return {r.rows_affected == 1, rt::Error()};
}

std::pair<TaskStatus, rt::Error> sqlTaskRepository::Finish(const rt::ContextPtr& ctx, const std::string& id,
                                                           const stats::Counts& counts, bool succeeded) {
  const std::string outcome = rt::pg::Literal(succeeded ? kSucceeded : kFailed);
  const std::string zeroUnless = rt::Sprintf("CASE WHEN cancel_requested OR %s <> %s THEN 0 ELSE ", outcome,
                                             rt::pg::Literal(kSucceeded));
  const std::string sql = rt::Sprintf(
      "UPDATE lex_tasks SET\n"
      "\t\tstatus=CASE WHEN cancel_requested THEN %s ELSE %s END,\n"
      "\t\twords=%s%d END,\n"
      "\t\tbytes=%s%d END,\n"
      "\t\trunes=%s%d END\n"
      "\t\tWHERE id=%s AND status=%s RETURNING status",
      rt::pg::Literal(kCanceled), outcome, zeroUnless, counts.Words, zeroUnless, counts.Bytes, zeroUnless,
      counts.Runes, rt::pg::Literal(id), rt::pg::Literal(kRunning));
  rt::pg::BeginExecResult b = db->BeginExec(ctx, sql);
  if (b.err) return {"", rt::Errorf(b.unsent ? "begin SQL finish: %w" : "finish SQL task: %w", b.err)};
  // b.tx rolls back on every way out that does not commit.
  if (!b.first_value) return {"", ErrSQLTaskNotRunning()};
  if (rt::Error commitErr = b.tx.Commit()) return {"", rt::Errorf("commit SQL finish: %w", commitErr)};
  return {*b.first_value, rt::Error()};
}

std::pair<bool, rt::Error> sqlTaskRepository::Cancel(const rt::ContextPtr& ctx, const std::string& id) {
  rt::pg::ExecResult r = db->Exec(ctx, kCancel, {id, kQueued, kCanceled, kRunning});
  if (r.err) return {false, rt::Errorf("cancel SQL task: %w", r.err)};
  return {r.rows_affected == 1, rt::Error()};
}

rt::Error sqlTaskRepository::CancelOpen(const rt::ContextPtr& ctx, int64_t* canceled) {
  rt::pg::ExecResult r = db->Exec(ctx, kCancelOpen, {kCanceled, kQueued, kRunning});
  if (r.err) return rt::Errorf("cancel open SQL tasks: %w", r.err);
  if (canceled) *canceled = r.rows_affected;
  return rt::Error();
}

namespace {

rt::Error invalidID(const std::string& id) {
  return rt::Error::Wrap(rt::Sprintf("invalid SQL task ID: %q", id), {ErrInvalidSQLTaskID()});
}

// The largest task number of the table (none for a table without one).
// Every identifier of the task form must be exact, with a number that fits
// 64 bits: any other gives "invalid SQL task ID: %q" (wrapping
// ErrInvalidSQLTaskID()). Rows of any other form are left alone. Two index probes.
template <typename Queryable>
rt::Error readLargestNumber(const rt::ContextPtr& ctx, Queryable& q, std::optional<int64_t>* largest) {
  std::string id;
  rt::Error err = q.QueryRow(ctx, kMalformedID).Scan(&id);
  if (!err) return invalidID(id);
  if (!rt::Is(err, rt::pg::ErrNoRows())) return err;
  err = q.QueryRow(ctx, kLargestNumber).Scan(&id);
  if (rt::Is(err, rt::pg::ErrNoRows())) return rt::Error();
  if (err) return err;
  int64_t n = 0;
  if (!parseExactTaskNumber(id, &n)) return invalidID(id);
  *largest = n;
  return rt::Error();
}

}  // namespace

std::pair<std::optional<int64_t>, rt::Error> sqlTaskRepository::LargestNumber(const rt::ContextPtr& ctx) {
  std::optional<int64_t> largest;
  rt::Error err = readLargestNumber(ctx, *db, &largest);
  return {largest, err};
}

std::pair<sqlRecovery, rt::Error> sqlTaskRepository::Recover(const rt::ContextPtr& ctx) {
  rt::pg::BeginResult b = db->Begin(ctx);
  if (b.err) return {sqlRecovery{}, rt::Errorf("begin SQL recovery: %w", b.err)};
  // b.tx rolls back on every way out that does not commit; the rows below
  // are closed (by their destructor, or explicitly before the commit) first.

  // A row another session keeps locked holds the start up 5 s at most: the
  // table is in use, and nothing is changed.
  if (rt::Error err = b.tx.Exec(ctx, kRecoveryLockWait).err) {
    return {sqlRecovery{}, rt::Errorf("mark abandoned SQL tasks: %w", err)};
  }
  if (rt::pg::ExecResult cleared = b.tx.Exec(ctx, kClearOwners); cleared.err) {
    if (cleared.sqlstate == kLockNotAvailable) return {sqlRecovery{}, ErrSQLTableInUse()};
    return {sqlRecovery{}, rt::Errorf("mark abandoned SQL tasks: %w", cleared.err)};
  }
  rt::pg::ExecResult marked = b.tx.Exec(ctx, kMarkAbandoned, {kFailed, abandonedTaskReason, kRunning});
  if (marked.sqlstate == kLockNotAvailable) return {sqlRecovery{}, ErrSQLTableInUse()};
  if (marked.err) return {sqlRecovery{}, rt::Errorf("mark abandoned SQL tasks: %w", marked.err)};
  sqlRecovery recovery;
  recovery.failed = marked.rows_affected;

  std::optional<int64_t> largest;
  if (rt::Error err = readLargestNumber(ctx, b.tx, &largest)) {
    if (rt::Is(err, ErrInvalidSQLTaskID())) return {sqlRecovery{}, err};
    return {sqlRecovery{}, rt::Errorf("list SQL tasks for recovery: %w", err)};
  }
  if (largest) {
    const taskNumbers after = taskNumbers::After(*largest);
    recovery.nextID = after.next;
    recovery.exhausted = after.exhausted;
  }
  std::string id;

  rt::pg::QueryResult listed = b.tx.Query(ctx, kListQueued, {kQueued});
  if (listed.err) return {sqlRecovery{}, rt::Errorf("list SQL tasks for recovery: %w", listed.err)};
  rt::pg::Rows& rows = listed.rows;
  while (rows.Next()) {
    std::string text;
    if (rt::Error scanErr = rows.Scan(&id, &text)) {
      return {sqlRecovery{}, rt::Errorf("scan SQL recovery row: %w", scanErr)};
    }
    if (id.size() < 6 || id.compare(0, 5, "task[") != 0 || id.back() != ']') continue;
    int64_t n = 0;
    if (!parseExactTaskNumber(id, &n)) return {sqlRecovery{}, invalidID(id)};
    recovery.queued.push_back(queuedTask{n, std::move(text), nullptr, nullptr});
  }
  if (rt::Error readErr = rows.Err()) {
    return {sqlRecovery{}, rt::Errorf("read SQL recovery rows: %w", readErr)};
  }
  if (rt::Error closeErr = rows.Close()) {
    return {sqlRecovery{}, rt::Errorf("close SQL recovery rows: %w", closeErr)};
  }
  if (rt::Error commitErr = b.tx.Commit()) {
    return {sqlRecovery{}, rt::Errorf("commit SQL recovery: %w", commitErr)};
  }
  return {std::move(recovery), rt::Error()};
}

namespace {

// Ends a task canceled while a claim of its row was of unknown outcome:
// CANCELED in its row now, or else by the pending writes.
void endUnclaimed(sqlTaskTable& table, sqlPendingWrites& pending, const std::string& id, int64_t owner) {
  rt::ContextAndCancel write = rt::WithTimeout(rt::Background(), kWriteTimeout);
  auto [changed, err] = table.Writable() ? table.CancelUnclaimed(write.ctx, id, owner)
                                         : std::pair<bool, rt::Error>{false, ErrSQLTableNotWritable()};
  write.cancel();
  if (changed) taskMetrics::process().finished(kCanceled);
  if (err) pending.CancelUnclaimed(id, owner);
}

}  // namespace

void taskExecutor::processSQL(const rt::ContextPtr& ctx, const std::string& id, const queuedTask& task) {
  sqlPendingWrites* pending = sqlStore->pending.load(std::memory_order_acquire);
  sqlTaskTable& table = *sqlTable;
  stats::Counts counts;
  rt::Error outcomeErr = rt::Canceled();
  // A dropped task (its owner's lease lost, or the process leaving) is no
  // longer this process's: nothing is written for it.
  auto dropped = [&] { return !table.Current(task.owner); };
  const std::optional<std::chrono::milliseconds> again =
      pending ? pending->TakeReclaim(id) : std::optional<std::chrono::milliseconds>();
  if (dropped()) return deliver(taskOutcome{task.position, counts, outcomeErr}, ctx);
  auto [claimed, claimErr] = table.Writable() ? table.Claim(ctx, id, task.owner, again.has_value())
                                              : std::pair<bool, rt::Error>{false, ErrSQLTableNotWritable()};
  if (claimErr) {
    outcomeErr = claimErr;
    using std::chrono::milliseconds;
    // The claim may have been stored. A task whose context ended meanwhile
    // (a cancel request, or a stop) ends CANCELED; any other task runs
    // again once the database answers, so that its row does not stay open.
    if (pending && ctx->Err()) {
      endUnclaimed(table, *pending, id, task.owner);
    } else if (pending) {
      // A rerun whose claim failed again waits twice as long as before.
      pending->Rerun(
          task.position, task.owner, task.text,
          again ? std::clamp(*again * 2, sqlPendingWrites::kFirstBackoff, sqlPendingWrites::kMaxBackoff)
                : milliseconds(0));
    }
  } else if (claimed) {
    rt::Error analysisErr;
    std::tie(counts, analysisErr) = analyze(ctx, task.textView(), maxWords);
    if (dropped()) return deliver(taskOutcome{task.position, counts, rt::Canceled()}, ctx);
    // Writes run under a fresh context so that they still happen after the
    // task's or the executor's context was canceled.
    rt::ContextAndCancel write = rt::WithTimeout(rt::Background(), kWriteTimeout);
    std::pair<TaskStatus, rt::Error> finished{"", ErrSQLTableNotWritable()};
    if (table.Writable()) {
      if (ctx->Err()) {
        if (rt::Error cancelErr = table.RequestCancel(write.ctx, id, task.owner)) analysisErr = cancelErr;
      }
      finished = table.Finish(write.ctx, id, task.owner, counts, !analysisErr);
    }
    write.cancel();
    auto& [status, finishErr] = finished;
    if (!finishErr) taskMetrics::process().finished(status);
    if (finishErr) {
      outcomeErr = finishErr;
      // The row stays RUNNING until the same finish is written.
      if (pending && !finishErr.same(ErrSQLTaskNotRunning())) {
        pending->Finish(id, task.owner, counts, !analysisErr);
      }
    } else if (status == kCanceled) {
      outcomeErr = rt::Canceled();
    } else {
      outcomeErr = analysisErr;
    }
  }
  deliver(taskOutcome{task.position, counts, outcomeErr}, ctx);
}

void taskExecutor::skipSQL(const std::string& id, const queuedTask& task) {
  sqlPendingWrites* pending = sqlStore->pending.load(std::memory_order_acquire);
  if (pending && pending->TakeReclaim(id) && sqlTable->Current(task.owner)) {
    endUnclaimed(*sqlTable, *pending, id, task.owner);
  }
}

void taskExecutor::cancelOpenSQL() {
  rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kWriteTimeout);
  int64_t canceled = 0;
  rt::Error err = sqlStore->CancelOpen(cleanup.ctx, &canceled);
  cleanup.cancel();
  taskMetrics::process().finished(kCanceled, static_cast<uint64_t>(canceled));
  if (err) {
    rt::FdWriter out(STDERR_FILENO);
    rt::WriteString(out, rt::Sprintf("SQL shutdown cleanup failed: %v\n", err));
  }
}

}  // namespace wordtally
