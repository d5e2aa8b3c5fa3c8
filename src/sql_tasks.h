// Tasks kept in PostgreSQL: the repository of the table lex_tasks, the
// executor's processing path for SQL-backed tasks and start-up recovery.
// (The SQL-backed HTTP service is built in http_tasks.)
//
// Every state change of a row is one conditional UPDATE whose WHERE clause
// names the state it starts from, so the database settles races between
// workers and cancel requests. The repository keeps no state beyond the
// database handle, takes no lock and is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/metrics.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "runtime/pg/db.h"
#include "stats/count.h"

namespace wordtally {

// The reason written into failure_reason for tasks a stopped process left
// RUNNING.
inline constexpr const char* abandonedTaskReason = "process exited before worker completion";

// The result of start-up recovery.
struct sqlRecovery {
  int64_t nextID = 0;              // one more than the largest task number found; 0 for none
  std::vector<queuedTask> queued;  // QUEUED rows with a task identifier, by number
  int64_t failed = 0;              // rows changed from RUNNING to FAILED
  // The largest number found is INT64_MAX: there is no next number (nextID
  // then holds INT64_MAX).
  bool exhausted = false;
};

struct SQLLookupResult {
  TaskRecord record;
  std::string text;  // the row's input_text
  rt::Error err;     // wraps ErrSQLTaskNotFound() when there is no row
};

class sqlPendingWrites;

// What a failed write left in the table.
enum class sqlWriteFate {
  kNotStored,  // the server refused it, or it was never sent: nothing changed
  kStored,     // the call failed (its context ended) after the statement took effect
  kUnknown,    // its answer was lost: either may be true
};

// The fate of a statement that failed with r.err.
sqlWriteFate fateOf(const rt::pg::ExecResult& r);

class sqlTaskRepository {
 public:
  explicit sqlTaskRepository(std::shared_ptr<rt::pg::DB> db) : db(std::move(db)) {}

  // Inserts a QUEUED row; "insert queued SQL task: %w" on failure. With
  // fate given, tells what a failed insert left.
  rt::Error InsertQueued(const rt::ContextPtr& ctx, const std::string& id, const std::string& text,
                         sqlWriteFate* fate = nullptr);
  // Inserts one QUEUED row for each ids[i] with texts[i] in one statement,
  // so that all of them are stored or none; "insert queued SQL tasks: %w"
  // on failure, and fate as for InsertQueued. ids and texts have the same,
  // nonzero size.
  rt::Error InsertQueuedRows(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                             const std::vector<std::string_view>& texts, sqlWriteFate* fate = nullptr);
  // Deletes the row if it is still QUEUED; "delete unaccepted SQL task: %w".
  rt::Error DeleteQueued(const rt::ContextPtr& ctx, const std::string& id);
  // DeleteQueued for every one of ids (nonempty), in one statement.
  rt::Error DeleteQueuedRows(const rt::ContextPtr& ctx, const std::vector<std::string>& ids);
  // Reads one row. The error joins the operation's own error and that of
  // closing the result set.
  SQLLookupResult Lookup(const rt::ContextPtr& ctx, const std::string& id);
  // QUEUED -> RUNNING; true when the row changed.
  std::pair<bool, rt::Error> Claim(const rt::ContextPtr& ctx, const std::string& id);
  // The claim of a task whose earlier claim failed with its outcome unknown:
  // a RUNNING row is that claim's, stored after all, and counts as claimed.
  // Sound only while this process holds the table (sqlTableLock), so that
  // no other process runs its rows.
  std::pair<bool, rt::Error> ClaimAgain(const rt::ContextPtr& ctx, const std::string& id);
  // QUEUED or RUNNING -> CANCELED with a cancel request and zero counts: the
  // end of a task whose context ended while its claim was on the wire.
  // "cancel unclaimed SQL task: %w".
  // Gives whether the row changed.
  std::pair<bool, rt::Error> CancelUnclaimed(const rt::ContextPtr& ctx, const std::string& id);
  // RUNNING -> SUCCEEDED (with counts), FAILED, or CANCELED when a cancel was
  // requested; gives the status stored, or exactly ErrSQLTaskNotRunning().
  std::pair<TaskStatus, rt::Error> Finish(const rt::ContextPtr& ctx, const std::string& id,
                                          const stats::Counts& counts, bool succeeded);
  // QUEUED -> CANCELED, or RUNNING -> RUNNING with a cancel request; true
  // when exactly one row changed.
  std::pair<bool, rt::Error> Cancel(const rt::ContextPtr& ctx, const std::string& id);
  // Every QUEUED or RUNNING row -> CANCELED with a cancel request; with
  // canceled given, how many rows changed.
  rt::Error CancelOpen(const rt::ContextPtr& ctx, int64_t* canceled = nullptr);
  // In one transaction, whose statements wait at most 5 s for a lock (then
  // ErrSQLTableInUse(), nothing changed): the registrations of processes
  // that shared the table are cleared (a process recovering holds it alone,
  // so they are gone); RUNNING rows become FAILED with abandonedTaskReason;
  // any identifier of the task form that is not exact fails the recovery
  // ("invalid SQL task ID: %q"); the next number follows the largest one;
  // the QUEUED rows with an exact identifier are collected, by number. Each
  // step reads an index, not the whole table.
  std::pair<sqlRecovery, rt::Error> Recover(const rt::ContextPtr& ctx);
  // The largest task number of the table, as Recover finds it (none for a
  // table without one): "invalid SQL task ID: %q" for an identifier of the
  // task form that is not exact, or the query's error.
  std::pair<std::optional<int64_t>, rt::Error> LargestNumber(const rt::ContextPtr& ctx);

  const std::shared_ptr<rt::pg::DB> db;  // never closed here
  // Where the executor's SQL path leaves the writes it could not make; null
  // when nobody retries them. Set and cleared by the SQL-backed service.
  std::atomic<sqlPendingWrites*> pending{nullptr};

 private:
  std::pair<bool, rt::Error> claimWith(const rt::ContextPtr& ctx, const std::string& id, bool again);
};

// "task table lex_tasks is in use by another process": another process holds
// the table (its lock did not come free within the wait).
const rt::Error& ErrSQLTableInUse();

// Wrapped by every "invalid SQL task ID: %q" error (the message is that).
const rt::Error& ErrInvalidSQLTaskID();

// "SQL task table not writable by this process now": a write not made
// because the process does not hold the table (its lock, or in a shared
// process its lease) at the moment; the pending writes make it later.
const rt::Error& ErrSQLTableNotWritable();

// This process's claim on the task table: a session-level advisory lock,
// keyed by the table's name and the schema it is made in, held on a
// connection of its own for the life of the process: in exclusive mode by a
// process that holds the table alone (two such processes would recover each
// other's live tasks and hand out the same numbers), in shared mode by each
// of the processes that share it (sql_shared.h). The modes exclude each
// other: a process of one mode does not start while one of the other holds
// the table.
//
// A keeper thread watches the connection without polling. When it is lost
// (a restart, a terminated backend) the lock is gone with it: Held() turns
// false, and the keeper dials and takes the lock again, with a backoff from
// 50 ms up to 400 ms between attempts, until it holds it or Release(). When
// a process of the other mode has taken the table meanwhile (for the whole
// wait of an attempt), the lock is lost for good: Lost() is set, Held()
// stays false, and the process must stop writing and exit.
class sqlTableLock {
 public:
  enum class Mode { kExclusive, kShared };

  // How long an attempt waits for a holder of the other mode to let go,
  // asking again and again without queueing.
  static constexpr std::chrono::seconds kWait{5};

  // Dials a dedicated connection and takes the lock in mode, waiting up to
  // kWait for holders of the other mode; ErrSQLTableInUse() when they do not
  // let go, "lock SQL task table: %w" on any other failure.
  static std::pair<std::unique_ptr<sqlTableLock>, rt::Error> Acquire(const rt::ContextPtr& ctx,
                                                                     std::shared_ptr<rt::pg::DB> db,
                                                                     Mode mode = Mode::kExclusive);
  ~sqlTableLock();
  sqlTableLock(const sqlTableLock&) = delete;
  sqlTableLock& operator=(const sqlTableLock&) = delete;

  // Whether the lock is held now. One atomic load.
  bool Held() const { return held.load(std::memory_order_acquire); }
  // Waits until Held() equals want or ctx is done; gives Held().
  bool WaitHeld(const rt::ContextPtr& ctx, bool want);
  // Fires when Held() changes.
  rt::Signal& HeldChanged() { return changed; }
  // Also notifies s whenever Held() changes (one more listener's signal,
  // set once, before it matters).
  void AlsoNotify(rt::Signal* s) { alsoNotify.store(s, std::memory_order_release); }
  // Set once the table has passed to a process of the other mode.
  rt::Event& Lost() { return lost; }
  // Stops the keeper and closes the connection, which lets the lock go.
  // Later calls do nothing.
  void Release();

 private:
  sqlTableLock(std::shared_ptr<rt::pg::DB> db, Mode mode, std::unique_ptr<rt::pg::Dedicated> conn);
  void setHeld(bool value);
  void keep();

  const std::shared_ptr<rt::pg::DB> db;
  const Mode mode;
  // Used by the keeper thread alone once it runs, then by Release.
  std::unique_ptr<rt::pg::Dedicated> conn;
  std::atomic<bool> held{true};
  rt::Signal changed;  // fires when `held` changes
  std::atomic<rt::Signal*> alsoNotify{nullptr};
  rt::Event lost;
  const rt::ContextAndCancel stop;
  std::thread keeper;
  std::once_flag released;
};

// The task table as this process holds it: alone (sqlExclusiveTable,
// below) or shared with other processes (sqlSharedTable, sql_shared.h). It
// decides what differs between the two: how a create's tasks get their
// numbers and rows, how a client's cancel request reaches the row, when and
// how the rows of this process's tasks are written, and what becomes of its
// tasks when it stops.
//
// Every task this process runs is held under an owner: 0 in a process that
// holds the table alone; in a shared one, the registration under which its
// row was stored or taken over. Nothing is written for a task whose owner
// is no longer Current(): the task is dropped (which is not canceled: its
// row is left to whoever holds it now).
//
// Thread safety: Insert, NumbersLeft and DeleteRefused are called by the
// service one at a time (under its mu); everything else from any thread.
class sqlTaskTable {
 public:
  virtual ~sqlTaskTable() = default;

  // ---- Creates.

  // Whether a create may be stored now (the table's lock is held; in a
  // shared process, its lease is trusted too).
  virtual bool Accepting() = 0;
  // How many more tasks can be numbered; the last number is INT64_MAX.
  virtual uint64_t NumbersLeft() = 0;
  struct Inserted {
    int64_t first = 0;  // the first row's number; row i has first + i
    int64_t owner = 0;  // the owner the tasks are held under
    // Set when the rows were not stored. Whatever they may have left is
    // settled already (deleted now, or later by the pending writes).
    rt::Error err;
    // With err: nothing was stored, so that each text may be tried again
    // on its own.
    bool nothingStored = false;
  };
  // Stores one QUEUED row per text, all or none, under consecutive numbers
  // in the order of texts (texts.size() <= NumbersLeft()).
  virtual Inserted Insert(const rt::ContextPtr& ctx, const std::vector<std::string_view>& texts) = 0;
  // Deletes the QUEUED rows of tasks the executor refused, under a fresh
  // 2-second deadline; false when that failed (the caller leaves the
  // deletes to the pending writes).
  virtual bool DeleteRefused(const std::vector<std::string>& ids, int64_t owner) = 0;

  // ---- A client's cancel request, from any process for any task.

  // QUEUED -> CANCELED, or RUNNING -> RUNNING with a cancel request (which
  // reaches the process running it); true when the row changed.
  virtual std::pair<bool, rt::Error> Cancel(const rt::ContextPtr& ctx, const std::string& id) = 0;

  // ---- The writes of a task's row by the executor's SQL path and the
  // pending writes. Each is conditional on the task's owner in a shared
  // process; errors as sqlTaskRepository's.

  // Whether the tasks held under owner are still this process's.
  virtual bool Current(int64_t owner) = 0;
  // Whether writes may be made now; WritableChanged fires when that may
  // have changed.
  virtual bool Writable() = 0;
  virtual rt::Signal& WritableChanged() = 0;
  // QUEUED -> RUNNING; with again (a task whose earlier claim was of
  // unknown outcome), a RUNNING row of this process counts as claimed too.
  virtual std::pair<bool, rt::Error> Claim(const rt::ContextPtr& ctx, const std::string& id, int64_t owner,
                                           bool again) = 0;
  // The cancel request of a task whose context ended while it ran.
  virtual rt::Error RequestCancel(const rt::ContextPtr& ctx, const std::string& id, int64_t owner) = 0;
  virtual std::pair<TaskStatus, rt::Error> Finish(const rt::ContextPtr& ctx, const std::string& id,
                                                  int64_t owner, const stats::Counts& counts,
                                                  bool succeeded) = 0;
  // Gives whether the row changed.
  virtual std::pair<bool, rt::Error> CancelUnclaimed(const rt::ContextPtr& ctx, const std::string& id,
                                                     int64_t owner) = 0;
  // Deletes the rows of ids (nonempty) that are still QUEUED.
  virtual rt::Error DeleteQueued(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                                 int64_t owner) = 0;
  // Deletes the QUEUED rows stored by the grouped insert numbered group
  // under owner (a shared process's insert of unknown outcome).
  virtual rt::Error DeleteGroup(const rt::ContextPtr& ctx, int64_t owner, int64_t group) = 0;

  // ---- Stopping.

  // Set when the table has passed to a process of the other mode: the
  // process must stop writing and exit.
  virtual rt::Event& Lost() = 0;
  // Whether a stop hands this process's queued tasks back to the table
  // (for others to run) and lets its running tasks finish, rather than
  // canceling them.
  virtual bool HandsBack() const = 0;
  // Hands every QUEUED row of this process back (no owner).
  virtual rt::Error HandBack() = 0;
  // Drops every task of this process: Current() is false from now on.
  virtual void Abandon() = 0;
  // Lets the table go (its lock, and a shared process's registration).
  virtual void Release() = 0;

  // The metrics of this way of holding the table, if any.
  virtual void WriteMetrics(rt::metrics::Exposition&) {}
};

// The table held alone, under the exclusive table lock: the statements of
// the repository, numbers handed out in this process from the recovery's
// next number, and writes made only while the lock is held. Without a lock
// (a service built on a repository alone) it is always held.
class sqlExclusiveTable final : public sqlTaskTable {
 public:
  sqlExclusiveTable(std::shared_ptr<sqlTaskRepository> repository, std::unique_ptr<sqlTableLock> lock,
                    taskNumbers numbers);
  ~sqlExclusiveTable() override;

  bool Accepting() override;
  uint64_t NumbersLeft() override;
  Inserted Insert(const rt::ContextPtr& ctx, const std::vector<std::string_view>& texts) override;
  bool DeleteRefused(const std::vector<std::string>& ids, int64_t owner) override;
  std::pair<bool, rt::Error> Cancel(const rt::ContextPtr& ctx, const std::string& id) override;
  bool Current(int64_t owner) override;
  bool Writable() override;
  rt::Signal& WritableChanged() override;
  std::pair<bool, rt::Error> Claim(const rt::ContextPtr& ctx, const std::string& id, int64_t owner,
                                   bool again) override;
  rt::Error RequestCancel(const rt::ContextPtr& ctx, const std::string& id, int64_t owner) override;
  std::pair<TaskStatus, rt::Error> Finish(const rt::ContextPtr& ctx, const std::string& id, int64_t owner,
                                          const stats::Counts& counts, bool succeeded) override;
  std::pair<bool, rt::Error> CancelUnclaimed(const rt::ContextPtr& ctx, const std::string& id,
                                             int64_t owner) override;
  rt::Error DeleteQueued(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                         int64_t owner) override;
  // Its inserts name their rows: nothing to do.
  rt::Error DeleteGroup(const rt::ContextPtr&, int64_t, int64_t) override { return rt::Error(); }
  rt::Event& Lost() override;
  bool HandsBack() const override { return false; }
  rt::Error HandBack() override { return rt::Error(); }
  void Abandon() override;
  void Release() override;

  // The lock held, or null.
  sqlTableLock* tableLock() const { return lock.get(); }

 private:
  // After an insert whose outcome was unknown: when its first row has been
  // stored after all, deletes its rows and skips their numbers.
  void settleUncertain(const rt::ContextPtr& ctx);
  // The rows numbered from numbers.next may have been stored: deletes them
  // now, or leaves them to the pending writes and skips their numbers.
  void dropUncertain(const std::vector<std::string>& ids);

  const std::shared_ptr<sqlTaskRepository> repository;
  std::unique_ptr<sqlTableLock> lock;  // null: always held
  std::atomic<bool> abandoned{false};
  rt::Signal never;   // WritableChanged without a lock
  rt::Event notLost;  // Lost() without a lock: never set

  // Used by the one create at a time (see sqlTaskTable).
  taskNumbers numbers;
  // An insert of the rows numbered from numbers.next, this many, failed
  // without the server's answer (its context ended, or the connection was
  // lost) and its rows were deleted; a server that hung and ran it later
  // holds rows under those numbers (all of them: one statement), which the
  // next create deletes before it skips the numbers. 0 for none; cleared by
  // the next successful insert.
  int64_t uncertainRows = 0;
};

// The writes that could not be made when they were due, made later by a
// thread of their own, so that no worker and no request waits for them:
// a finish that failed (retried with the outcome the worker had), a task
// whose claim failed (run again, through `resubmit`, once the database
// answers), the end of a task canceled while its claim was on the wire, and
// the row of an insert whose outcome is unknown (deleted if it was stored).
// Each write is made through the table (sqlTaskTable) under the task's
// owner, only while the table is Writable(), and is dropped once its owner
// is no longer Current(). Each runs under a fresh 2-second context. A write
// that fails is tried again after its own backoff, from 100 ms doubling to
// 2 s. The thread sleeps until the earliest write is due, a write is added,
// the table's writability changes or Stop() is called. Writes still pending
// at Stop() are dropped: the cancellation of open rows at a stop by signal,
// the next start's recovery, or another process's takeover ends their rows.
class sqlPendingWrites {
 public:
  // Hands a task back to the executor; ErrQueueFull() (retried later) or
  // any other error (the task is dropped: the service is closing).
  using Resubmit = std::function<rt::Error(queuedTask)>;
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{2000};

  sqlPendingWrites(sqlTaskRepository* repository, sqlTaskTable* table, Resubmit resubmit);
  ~sqlPendingWrites();
  sqlPendingWrites(const sqlPendingWrites&) = delete;
  sqlPendingWrites& operator=(const sqlPendingWrites&) = delete;

  void Finish(std::string id, int64_t owner, stats::Counts counts, bool succeeded) EXCLUDES(mu);
  void CancelUnclaimed(std::string id, int64_t owner) EXCLUDES(mu);
  // Runs the task again after delay, once the database answers; its claim
  // then counts a RUNNING row as claimed (TakeReclaim).
  void Rerun(int64_t position, int64_t owner, std::string text, std::chrono::milliseconds delay) EXCLUDES(mu);
  void DeleteQueued(std::string id, int64_t owner) EXCLUDES(mu);
  void DeleteGroup(int64_t owner, int64_t group) EXCLUDES(mu);
  // For a task handed back by Rerun: the delay it waited (its claim must
  // accept a RUNNING row); clears the mark. Empty for any other task.
  std::optional<std::chrono::milliseconds> TakeReclaim(const std::string& id) EXCLUDES(mu);

  // Writes waiting or being tried.
  size_t Pending() EXCLUDES(mu);
  // Waits until done(Pending()) holds or ctx is done; gives done(Pending()).
  bool WaitUntil(const rt::ContextPtr& ctx, const std::function<bool(size_t)>& done) EXCLUDES(mu);
  // Ends the thread; later calls do nothing.
  void Stop();

 private:
  struct Write {
    enum Kind { kFinish, kCancelUnclaimed, kRerun, kDelete, kDeleteGroup } kind;
    std::string id;
    stats::Counts counts;
    bool succeeded = false;
    int64_t position = 0;  // a rerun's task number; a group delete's group
    int64_t owner = 0;
    std::string text;
    std::chrono::milliseconds delay{0};  // a rerun's; then the backoff after a failure
    rt::Clock::time_point due;
  };
  void add(Write w) EXCLUDES(mu);
  // True when the write is done: made, or no longer needed.
  bool attempt(const Write& w) EXCLUDES(mu);
  void run() EXCLUDES(mu);

  sqlTaskRepository* const repository;
  sqlTaskTable* const table;
  const Resubmit resubmit;
  rt::Mutex mu;
  std::deque<Write> writes GUARDED_BY(mu);
  size_t trying GUARDED_BY(mu) = 0;
  uint64_t added GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, std::chrono::milliseconds> reclaim GUARDED_BY(mu);
  rt::Signal changed;  // a write was added, or a pass ended
  const rt::ContextAndCancel stop;
  std::thread thread;
  std::once_flag stopped;
};

// Pings the database, creates the table if needed and upgrades it.
std::pair<std::shared_ptr<sqlTaskRepository>, rt::Error> newSQLTaskRepository(const rt::ContextPtr& ctx,
                                                                              std::shared_ptr<rt::pg::DB> db);

}  // namespace wordtally
