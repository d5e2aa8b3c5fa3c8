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

class sqlTaskRepository {
 public:
  explicit sqlTaskRepository(std::shared_ptr<rt::pg::DB> db) : db(std::move(db)) {}

  // Inserts a QUEUED row; "insert queued SQL task: %w" on failure. With
  // uncertain given, tells whether a failed insert may have been stored
  // all the same (its answer was lost).
  rt::Error InsertQueued(const rt::ContextPtr& ctx, const std::string& id, const std::string& text,
                         bool* uncertain = nullptr);
  // Inserts one QUEUED row for each ids[i] with texts[i] in one statement,
  // so that all of them are stored or none; "insert queued SQL tasks: %w"
  // on failure, and uncertain as for InsertQueued. ids and texts have the
  // same, nonzero size.
  rt::Error InsertQueuedRows(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                             const std::vector<std::string_view>& texts, bool* uncertain = nullptr);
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
  rt::Error CancelUnclaimed(const rt::ContextPtr& ctx, const std::string& id);
  // RUNNING -> SUCCEEDED (with counts), FAILED, or CANCELED when a cancel was
  // requested; gives the status stored, or exactly ErrSQLTaskNotRunning().
  std::pair<TaskStatus, rt::Error> Finish(const rt::ContextPtr& ctx, const std::string& id,
                                          const stats::Counts& counts, bool succeeded);
  // QUEUED -> CANCELED, or RUNNING -> RUNNING with a cancel request; true
  // when exactly one row changed.
  std::pair<bool, rt::Error> Cancel(const rt::ContextPtr& ctx, const std::string& id);
  // Every QUEUED or RUNNING row -> CANCELED with a cancel request.
  rt::Error CancelOpen(const rt::ContextPtr& ctx);
  // In one transaction: RUNNING rows become FAILED with abandonedTaskReason;
  // any identifier of the task form that is not exact fails the recovery
  // ("invalid SQL task ID: %q"); the next number follows the largest one;
  // the QUEUED rows with an exact identifier are collected, by number. Each
  // step reads an index, not the whole table.
  std::pair<sqlRecovery, rt::Error> Recover(const rt::ContextPtr& ctx);

  const std::shared_ptr<rt::pg::DB> db;  // never closed here
  // Where the executor's SQL path leaves the writes it could not make; null
  // when nobody retries them. Set and cleared by the SQL-backed service.
  std::atomic<sqlPendingWrites*> pending{nullptr};

 private:
  std::pair<bool, rt::Error> claimWith(const rt::ContextPtr& ctx, const std::string& id, bool again);
};

// The writes that could not be made when they were due, made later by a
// thread of their own, so that no worker and no request waits for them:
// a finish that failed (retried with the outcome the worker had), a task
// whose claim failed (run again, through `resubmit`, once the database
// answers), the end of a task canceled while its claim was on the wire, and
// the row of an insert whose outcome is unknown (deleted if it was stored).
// Each write runs under a fresh 2-second context. A write that fails is
// tried again after its own backoff, from 100 ms doubling to 2 s. The
// thread sleeps until the earliest write is due, a write is added or Stop()
// is called, and nothing else wakes it. Writes still pending at Stop() are
// dropped: the cancellation of open rows at a stop by signal, or the next
// start's recovery, ends their rows.
class sqlPendingWrites {
 public:
  // Hands a task back to the executor; ErrQueueFull() (retried later) or
  // any other error (the task is dropped: the service is closing).
  using Resubmit = std::function<rt::Error(queuedTask)>;
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{2000};

  sqlPendingWrites(sqlTaskRepository* repository, Resubmit resubmit);
  ~sqlPendingWrites();
  sqlPendingWrites(const sqlPendingWrites&) = delete;
  sqlPendingWrites& operator=(const sqlPendingWrites&) = delete;

  void Finish(std::string id, stats::Counts counts, bool succeeded) EXCLUDES(mu);
  void CancelUnclaimed(std::string id) EXCLUDES(mu);
  // Runs the task again after delay, once the database answers; its claim
  // then counts a RUNNING row as claimed (TakeReclaim).
  void Rerun(int64_t position, std::string text, std::chrono::milliseconds delay) EXCLUDES(mu);
  void DeleteQueued(std::string id) EXCLUDES(mu);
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
    enum Kind { kFinish, kCancelUnclaimed, kRerun, kDelete } kind;
    std::string id;
    stats::Counts counts;
    bool succeeded = false;
    int64_t position = 0;
    std::string text;
    std::chrono::milliseconds delay{0};  // a rerun's; then the backoff after a failure
    rt::Clock::time_point due;
  };
  void add(Write w) EXCLUDES(mu);
  // True when the write is done: made, or no longer needed.
  bool attempt(const Write& w) EXCLUDES(mu);
  void run() EXCLUDES(mu);

  sqlTaskRepository* const repository;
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

// "task table lex_tasks is in use by another process": another process holds
// the table (its lock did not come free within the wait).
const rt::Error& ErrSQLTableInUse();

// This process's claim on the task table: a session-level advisory lock,
// keyed by the table's name and the schema it is made in, held on a
// connection of its own for the life of the process. Two processes on one
// table would recover each other's live tasks and hand out the same numbers;
// with the lock, the second one does not start.
//
// A keeper thread watches the connection without polling. When it is lost
// (a restart, a terminated backend) the lock is gone with it: Held() turns
// false, and the keeper dials again and takes the lock again, with a backoff
// from 50 ms up to 400 ms between attempts, until it holds it or Release().
class sqlTableLock {
 public:
  // How long a start waits for another holder to let go.
  static constexpr std::chrono::seconds kWait{5};

  // Dials a dedicated connection and takes the lock, waiting up to kWait
  // for another holder; ErrSQLTableInUse() when it does not let go, "lock
  // SQL task table: %w" on any other failure.
  static std::pair<std::unique_ptr<sqlTableLock>, rt::Error> Acquire(const rt::ContextPtr& ctx,
                                                                     std::shared_ptr<rt::pg::DB> db);
  ~sqlTableLock();
  sqlTableLock(const sqlTableLock&) = delete;
  sqlTableLock& operator=(const sqlTableLock&) = delete;

  // Whether the lock is held now. One atomic load.
  bool Held() const { return held.load(std::memory_order_acquire); }
  // Waits until Held() equals want or ctx is done; gives Held().
  bool WaitHeld(const rt::ContextPtr& ctx, bool want);
  // Stops the keeper and closes the connection, which lets the lock go.
  // Later calls do nothing.
  void Release();

 private:
  sqlTableLock(std::shared_ptr<rt::pg::DB> db, std::unique_ptr<rt::pg::Dedicated> conn);
  void setHeld(bool value);
  void keep();

  const std::shared_ptr<rt::pg::DB> db;
  // Used by the keeper thread alone once it runs, then by Release.
  std::unique_ptr<rt::pg::Dedicated> conn;
  std::atomic<bool> held{true};
  rt::Signal changed;  // fires when `held` changes
  const rt::ContextAndCancel stop;
  std::thread keeper;
  std::once_flag released;
};

// Pings the database, creates the table if needed and upgrades it.
std::pair<std::shared_ptr<sqlTaskRepository>, rt::Error> newSQLTaskRepository(const rt::ContextPtr& ctx,
                                                                              std::shared_ptr<rt::pg::DB> db);

}  // namespace wordtally
