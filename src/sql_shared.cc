/*
 * Implements the shared-mode task table as single SQL statements, so that no lock or transaction
 * is carried from one call to the next. Open raises the number counter, builds the object,
 * registers the lease and creates the takeover, in that order; Start then sets the last two
 * running. The methods that change rows for this process first ask Writable(), then repeat the
 * check in SQL by matching the row's owner, so a registration that ended in between changes
 * nothing. Abandon ends writing at once, while Release stops the takeover, leaves the lease and
 * gives up the table lock, once.
 */
#include "sql_shared.h"

#include <charconv>

#include "errors.h"
#include "record.h"
#include "runtime/base/format.h"
#include "sql_schema.h"

namespace wordtally {

const char* const sqlSharedSessionSetup =
    "SET statement_timeout = '2s'; SET idle_in_transaction_session_timeout = '2s'";

namespace {

// Bounds the writes made on a background context: cleanup, hand back and leaving the lease must
// still run when the caller's context has already ended.
constexpr std::chrono::seconds kWriteTimeout(2);

// GREATEST keeps the counter from moving back when a process starts beside running ones: with the
// counter at 12 and 9 the largest number in the table, it stays 12, as 10 to 12 were already
// handed out.
constexpr const char* kRaiseCounter =
    "INSERT INTO lex_task_numbers (name, last_number) VALUES ('lex_tasks', $1) "
    "ON CONFLICT (name) DO UPDATE SET last_number = GREATEST(lex_task_numbers.last_number, "
    "EXCLUDED.last_number)";
// $1: how many rows, $2: owner, $3: group, $4: QUEUED; then one text per
// row, in "(i, $k::text)" pairs. Gives the number before the first row's,
// or no row when this registration is not live (nothing changed then).
constexpr const char* kInsertHead =
    "WITH n AS (UPDATE lex_task_numbers SET last_number = last_number + $1 WHERE name = 'lex_tasks' "
    "AND EXISTS (SELECT 1 FROM lex_task_owners WHERE id = $2 AND lease_end > clock_timestamp()) "
    "RETURNING last_number - $1 AS base), "
    "stored AS (INSERT INTO lex_tasks (id, input_text, status, owner, insert_group) "
    "SELECT 'task[' || (n.base + t.i) || ']', t.input_text, $4::text, $2, $3 FROM n, (VALUES ";
// PostgreSQL runs the insert in "stored" to its end although the outer query reads only n. When
// the counter update matched no row, n is empty, so nothing is inserted and no base comes back.
constexpr const char* kInsertTail = ") AS t(i, input_text) RETURNING 1) SELECT base FROM n";
constexpr const char* kClaim = "UPDATE lex_tasks SET status=$2 WHERE id=$1 AND status=$3 AND owner=$4";
// Also matches a row already RUNNING, so a claim whose first attempt landed without its answer
// arriving can be repeated and still count as one changed row.
constexpr const char* kClaimAgain =
    "UPDATE lex_tasks SET status=$2 WHERE id=$1 AND status IN ($2,$3) AND owner=$4";
constexpr const char* kRequestCancel =
    "UPDATE lex_tasks SET cancel_requested=TRUE WHERE id=$1 AND status=$2 AND NOT cancel_requested AND "
    "owner=$3";
// The right-hand sides see the row as it was before the update, so a cancel request stored earlier
// wins over the result. A task that succeeded with 12 words but has cancel_requested set is stored
// as CANCELED with zero counts; a failed one also gets zeros. RETURNING tells the caller which
// status was stored.
constexpr const char* kFinish =
    "UPDATE lex_tasks SET\n"
    "\t\tstatus=CASE WHEN cancel_requested THEN $2 ELSE $3 END,\n"
    "\t\twords=CASE WHEN cancel_requested OR $3 <> $4 THEN 0 ELSE $5 END,\n"
    "\t\tbytes=CASE WHEN cancel_requested OR $3 <> $4 THEN 0 ELSE $6 END,\n"
    "\t\trunes=CASE WHEN cancel_requested OR $3 <> $4 THEN 0 ELSE $7 END\n"
    "\t\tWHERE id=$1 AND status=$8 AND owner=$9 RETURNING status";
constexpr const char* kCancelUnclaimed =
    "UPDATE lex_tasks SET status=$2, cancel_requested=TRUE, words=0, bytes=0, runes=0\n"
    "\t\tWHERE id=$1 AND status IN ($3,$4) AND owner=$5";
// Followed by "$3,$4,...)", one parameter per row.
constexpr const char* kDeleteHead = "DELETE FROM lex_tasks WHERE status = $1 AND owner = $2 AND id IN (";
constexpr const char* kDeleteGroup =
    "DELETE FROM lex_tasks WHERE status = $1 AND owner = $2 AND insert_group = $3";
// RUNNING rows keep their owner, as their tasks still have to finish under it.
constexpr const char* kHandBack = "UPDATE lex_tasks SET owner = NULL WHERE status = $1 AND owner = $2";
// A client's cancel: the statement of a process holding the table alone,
// and, for a row left RUNNING that another process holds, a notification
// on the table's channel, sent when the statement commits. Gives how many
// rows changed.
constexpr const char* kCancel =
    "WITH c AS (UPDATE lex_tasks SET\n"
    "\t\tstatus=CASE WHEN status=$2 THEN $3 ELSE status END,\n"
    "\t\tcancel_requested=CASE WHEN status=$4 THEN TRUE ELSE cancel_requested END\n"
    "\t\tWHERE id=$1 AND status IN ($2,$4) AND NOT cancel_requested RETURNING status, owner) "
    "SELECT (SELECT count(*) FROM c), "
    "(SELECT count(pg_notify($5, $1)) FROM c WHERE status = $4 AND owner IS DISTINCT FROM $6)";

// Accepts the text only when all of it is one number in range: "12" passes, while "12x" and the
// empty text fail. After "12x" *value has still been written, so use it only on true.
bool parseInt(const std::string& text, int64_t* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::pair<std::unique_ptr<sqlSharedTable>, rt::Error> sqlSharedTable::Open(
    const rt::ContextPtr& ctx, std::shared_ptr<sqlTaskRepository> repository,
    std::unique_ptr<sqlTableLock> lock, std::chrono::milliseconds lease, int64_t batch) {
  auto [largest, err] = repository->LargestNumber(ctx);
  if (err) {
    if (rt::Is(err, ErrInvalidSQLTaskID())) return {nullptr, err};
    return {nullptr, rt::Errorf("prepare SQL task numbers: %w", err)};
  }
  // An empty table gives -1, so that numbering starts at 0: a first insert of three rows moves the
  // counter from -1 to 2 and gets base -1, hence the numbers 0, 1 and 2.
  if (rt::Error raiseErr = repository->db->Exec(ctx, kRaiseCounter, {largest.value_or(-1)}).err) {
    return {nullptr, rt::Errorf("prepare SQL task numbers: %w", raiseErr)};
  }
  auto [channel, channelErr] = sqlCancelChannel(ctx, *repository->db);
  if (channelErr) return {nullptr, rt::Errorf("register SQL task process: %w", channelErr)};
  // Built before registering because the lease is given the address of its signal. From here on
  // the repository and lock arguments are moved from, and an error return destroys t, whose
  // Release copes with a lease or takeover not yet set.
  std::unique_ptr<sqlSharedTable> t(new sqlSharedTable(std::move(repository), std::move(lock), channel));
  auto [keeper, leaseErr] = sqlLease::Register(ctx, t->repository->db, lease, channel, &t->writable);
  if (leaseErr) return {nullptr, leaseErr};
  // The takeover keeps a plain pointer to the lease, so the lease is stored first; by member order
  // it is also destroyed after the takeover.
  t->leaseKeeper = std::move(keeper);
  t->taker = std::make_unique<sqlTakeover>(t->repository->db, t->leaseKeeper.get(), batch);
  return {std::move(t), rt::Error()};
}

sqlSharedTable::sqlSharedTable(std::shared_ptr<sqlTaskRepository> repository,
                               std::unique_ptr<sqlTableLock> lock, std::string channel)
    : repository(std::move(repository)), lock(std::move(lock)), channel(std::move(channel)) {
  // Without "this->" the name would mean the parameter, which has been moved from and is null.
  this->lock->AlsoNotify(&writable);
}

sqlSharedTable::~sqlSharedTable() {
  Release();
}

// The takeover's callback captures this object, so the takeover has to be stopped before the
// object goes; Release does that.
void sqlSharedTable::Start(Hooks hooks) {
  leaseKeeper->Start(sqlLease::Hooks{
      [cancelTask = hooks.cancelTask](const std::vector<std::string>& ids) {
        for (const std::string& id : ids) cancelTask(id);
      },
      hooks.dropTasks,
  });
  taker->Start(hooks.submit, [this](int64_t owner) { return Current(owner); });
}

bool sqlSharedTable::Accepting() {
  return Writable();
}

uint64_t sqlSharedTable::NumbersLeft() {
  // The counter row decides: past INT64_MAX its statement fails, and the
  // create with it.
  return UINT64_MAX;
}

// Tells whether a task stamped with this owner still belongs to the present registration; 0 stands
// for none. Lease trust is left out, unlike in Writable(), so tasks can remain current while
// writes are being refused.
bool sqlSharedTable::Current(int64_t owner) {
  return owner != 0 && owner == leaseKeeper->Owner() && !abandoned.load(std::memory_order_acquire) &&
         !lock->Lost().IsSet();
}

bool sqlSharedTable::Writable() {
  return lock->Held() && leaseKeeper->Owner() != 0 && leaseKeeper->Trusted() &&
         !abandoned.load(std::memory_order_acquire);
}

// Stores all texts or none, under consecutive numbers. Needs at least one text, since an empty
// VALUES list is not valid SQL.
sqlTaskTable::Inserted sqlSharedTable::Insert(const rt::ContextPtr& ctx,
                                              const std::vector<std::string_view>& texts) {
  Inserted out;
  // Read once, so that the rows, the cleanup and the result name the same registration. Writable()
  // reads the owner afresh and could pass on a registration made just after this line, hence the
  // separate test for 0.
  const int64_t owner = leaseKeeper->Owner();
  if (!Writable() || owner == 0) {
    out.err = ErrSQLTableNotWritable();
    out.nothingStored = true;
    return out;
  }
  // Only uniqueness within this object matters, so relaxed order is enough. The first group is 1.
  const int64_t group = lastGroup.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string sql = kInsertHead;
  rt::pg::Params params;
  params.reserve(4 + texts.size());
  params.emplace_back(static_cast<int64_t>(texts.size()));
  params.emplace_back(owner);
  params.emplace_back(group);
  params.emplace_back(kQueued);
  // Parameters $1 to $4 are taken, so two texts give "(1, $5::text),(2, $6::text)". The first
  // column is the offset added to the base.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) sql += ',';
    sql += rt::Sprintf("(%d, $%d::text)", i + 1, i + 5);
    params.emplace_back(texts[i]);
  }
  sql += kInsertTail;
  rt::pg::ExecResult r = repository->db->Exec(ctx, sql, params);
  if (r.err) {
    out.err = rt::Errorf("insert queued SQL tasks: %w", r.err);
    switch (fateOf(r)) {
      case sqlWriteFate::kNotStored:
        out.nothingStored = true;
        break;
      case sqlWriteFate::kStored:
      case sqlWriteFate::kUnknown: {
        // Answered 503: the rows that may exist go, found by their token.
        rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kWriteTimeout);
        // Even an insert known to be stored is deleted, because the caller is told it failed.
        rt::Error deleteErr = DeleteGroup(cleanup.ctx, owner, group);
        cleanup.cancel();
        if (deleteErr) {
          // The delete did not go through, so it is passed on to the pending writes, when the
          // repository has them.
          if (sqlPendingWrites* pending = repository->pending.load(std::memory_order_acquire)) {
            pending->DeleteGroup(owner, group);
          }
        }
        break;
      }
    }
    return out;
  }
  int64_t base = 0;
  if (!r.first_value || !parseInt(*r.first_value, &base)) {
    // The registration was not live: the statement changed nothing.
    out.err = ErrSQLTableNotWritable();
    out.nothingStored = true;
    return out;
  }
  // With the counter at 9 and three texts, the statement leaves it at 12 and returns base 9; the
  // rows are task[10] to task[12] and first is 10.
  out.first = base + 1;
  out.owner = owner;
  return out;
}

// True means the delete statement succeeded, even if it matched no row; false covers a table that
// is not writable as well as a failed statement.
bool sqlSharedTable::DeleteRefused(const std::vector<std::string>& ids, int64_t owner) {
  rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kWriteTimeout);
  rt::Error err = DeleteQueued(cleanup.ctx, ids, owner);
  cleanup.cancel();
  return !err;
}

// Works on any process's row, so it checks neither the owner nor Writable(). A QUEUED row becomes
// CANCELED at once; a RUNNING one only gets its request set, and a second cancel of it gives
// false. The notified count is read just to match the two result columns.
std::pair<bool, rt::Error> sqlSharedTable::Cancel(const rt::ContextPtr& ctx, const std::string& id) {
  int64_t changed = 0, notified = 0;
  rt::Error err =
      repository->db
          ->QueryRow(ctx, kCancel, {id, kQueued, kCanceled, kRunning, channel, leaseKeeper->Owner()})
          .Scan(&changed, &notified);
  if (err) return {false, rt::Errorf("cancel SQL task: %w", err)};
  return {changed == 1, rt::Error()};
}

// False without an error means that no row matched: it was canceled, is gone, or has another
// owner.
std::pair<bool, rt::Error> sqlSharedTable::Claim(const rt::ContextPtr& ctx, const std::string& id,
                                                 int64_t owner, bool again) {
  if (!Writable()) return {false, ErrSQLTableNotWritable()};
  rt::pg::ExecResult r =
      repository->db->Exec(ctx, again ? kClaimAgain : kClaim, {id, kRunning, kQueued, owner});
  if (r.err) return {false, rt::Errorf("claim SQL task: %w", r.err)};
  return {r.rows_affected == 1, rt::Error()};
}

// Matching no row is no error here: the request may already be set, or the task no longer RUNNING.
rt::Error sqlSharedTable::RequestCancel(const rt::ContextPtr& ctx, const std::string& id, int64_t owner) {
  if (!Writable()) return ErrSQLTableNotWritable();
  if (rt::Error err = repository->db->Exec(ctx, kRequestCancel, {id, kRunning, owner}).err) {
    return rt::Errorf("cancel SQL task: %w", err);
  }
  return rt::Error();
}

// The returned status can differ from what succeeded suggests, because a stored cancel request
// takes precedence. No row back means the task is not RUNNING under this owner, which is also what
// a repeat finds after a finish that landed.
std::pair<TaskStatus, rt::Error> sqlSharedTable::Finish(const rt::ContextPtr& ctx, const std::string& id,
                                                        int64_t owner, const stats::Counts& counts,
                                                        bool succeeded) {
  if (!Writable()) return {"", ErrSQLTableNotWritable()};
  std::string status;
  rt::Error err = repository->db
                      ->QueryRow(ctx, kFinish,
                                 {id, kCanceled, succeeded ? kSucceeded : kFailed, kSucceeded, counts.Words,
                                  counts.Bytes, counts.Runes, kRunning, owner})
                      .Scan(&status);
  if (rt::Is(err, rt::pg::ErrNoRows())) return {"", ErrSQLTaskNotRunning()};
  if (err) return {"", rt::Errorf("finish SQL task: %w", err)};
  return {status, rt::Error()};
}

// Covers both QUEUED and RUNNING, so it settles the row whether or not an earlier claim reached
// the table.
std::pair<bool, rt::Error> sqlSharedTable::CancelUnclaimed(const rt::ContextPtr& ctx, const std::string& id,
                                                           int64_t owner) {
  if (!Writable()) return {false, ErrSQLTableNotWritable()};
  rt::pg::ExecResult r =
      repository->db->Exec(ctx, kCancelUnclaimed, {id, kCanceled, kQueued, kRunning, owner});
  if (r.err) return {false, rt::Errorf("cancel unclaimed SQL task: %w", r.err)};
  return {r.rows_affected == 1, rt::Error()};
}

// Needs at least one id, since "IN ()" is not valid SQL. Two ids give "IN ($3,$4)", after the
// status and owner. Rows that have left QUEUED are not touched.
rt::Error sqlSharedTable::DeleteQueued(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                                       int64_t owner) {
  if (!Writable()) return ErrSQLTableNotWritable();
  std::string sql = kDeleteHead;
  rt::pg::Params params;
  params.reserve(2 + ids.size());
  params.emplace_back(kQueued);
  params.emplace_back(owner);
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += rt::Sprintf(i == 0 ? "$%d" : ",$%d", i + 3);
    params.emplace_back(ids[i]);
  }
  sql += ')';
  if (rt::Error err = repository->db->Exec(ctx, sql, params).err) {
    return rt::Errorf("delete unaccepted SQL tasks: %w", err);
  }
  return rt::Error();
}

// Deleting nothing counts as success, which suits an insert that may never have landed.
rt::Error sqlSharedTable::DeleteGroup(const rt::ContextPtr& ctx, int64_t owner, int64_t group) {
  if (!Writable()) return ErrSQLTableNotWritable();
  if (rt::Error err = repository->db->Exec(ctx, kDeleteGroup, {kQueued, owner, group}).err) {
    return rt::Errorf("delete unaccepted SQL tasks: %w", err);
  }
  return rt::Error();
}

rt::Error sqlSharedTable::HandBack() {
  // Stopped first, so that it cannot take queued rows back while they are being handed over.
  taker->Stop();
  const int64_t owner = leaseKeeper->Owner();
  if (owner == 0 || !Writable()) return ErrSQLTableNotWritable();
  rt::ContextAndCancel write = rt::WithTimeout(rt::Background(), kWriteTimeout);
  rt::Error err = repository->db->Exec(write.ctx, kHandBack, {kQueued, owner}).err;
  write.cancel();
  if (err) return rt::Errorf("hand back SQL tasks: %w", err);
  return rt::Error();
}

void sqlSharedTable::WriteMetrics(rt::metrics::Exposition& out) {
  using Type = rt::metrics::Exposition::Type;
  out.Family("wordtally_sql_lease_renewals_total",
             "Renewals of this process's lease on the shared task table.", Type::kCounter);
  out.Sample("wordtally_sql_lease_renewals_total", {}, leaseKeeper->Renewals());
  out.Family("wordtally_sql_leases_lost_total",
             "Leases of this process found ended (expired or taken over): its tasks were dropped.",
             Type::kCounter);
  out.Sample("wordtally_sql_leases_lost_total", {}, leaseKeeper->Losses());
  out.Family(
      "wordtally_sql_rows_taken_over_total",
      "Open rows of ended leases this process took over, by their status then: RUNNING ones it failed, "
      "QUEUED ones it runs.",
      Type::kCounter);
  out.Sample("wordtally_sql_rows_taken_over_total", {{"status", "RUNNING"}}, taker->Failed());
  out.Sample("wordtally_sql_rows_taken_over_total", {{"status", "QUEUED"}}, taker->Taken());
}

// The flag is set before the notification so that a woken waiter already sees it. Nothing here
// clears it, so Current() and Writable() stay false from then on.
void sqlSharedTable::Abandon() {
  abandoned.store(true, std::memory_order_release);
  writable.NotifyAll();
}

void sqlSharedTable::Release() {
  std::call_once(released, [this] {
    // Both pointers can be null when Open failed partway.
    if (taker) taker->Stop();
    if (leaseKeeper) {
      // A table that passed to the other mode gets no write at all; should
      // the delete fail, the registration ends with its lease all the same.
      rt::ContextAndCancel write = rt::WithTimeout(rt::Background(), kWriteTimeout);
      leaseKeeper->Leave(write.ctx, /*unregister=*/!lock->Lost().IsSet()).IgnoreError();
      write.cancel();
    }
    // Released last, so that a process wanting the table alone is kept out until the takeover has
    // stopped and the lease has been left.
    lock->Release();
  });
}

}  // namespace wordtally
