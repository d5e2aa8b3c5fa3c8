// Tasks kept in PostgreSQL: the repository of the table lex_tasks, the
// executor's processing path for SQL-backed tasks and start-up recovery.
// (The SQL-backed HTTP service is built in http_tasks.)
//
// Every state change of a row is one conditional UPDATE whose WHERE clause
// names the state it starts from, so the database settles races between
// workers and cancel requests. The repository keeps no state beyond the
// database handle, takes no lock and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "executor.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/pg/db.h"
#include "stats/count.h"

namespace wordtally {

// The largest task number accepted from the table at recovery. The executor
// keeps one outcome slot per position up to the highest it has seen (about 48
// bytes each), so a larger number, which only a damaged or hand-edited table
// holds, stops the start with "SQL task number out of range: %q" instead of
// making the process allocate without limit.
inline constexpr int64_t maxRecoveredTaskNumber = 10'000'000;

// The reason written into failure_reason for tasks a stopped process left
// RUNNING.
inline constexpr const char* abandonedTaskReason = "process exited before worker completion";

// The result of start-up recovery.
struct sqlRecovery {
  int64_t nextID = 0;              // one more than the largest task number found; 0 for none
  std::vector<queuedTask> queued;  // QUEUED rows with a task identifier, in listing order
  int64_t failed = 0;              // rows changed from RUNNING to FAILED
};

struct SQLLookupResult {
  TaskRecord record;
  std::string text;  // the row's input_text
  rt::Error err;     // wraps ErrSQLTaskNotFound() when there is no row
};

class sqlTaskRepository {
 public:
  explicit sqlTaskRepository(std::shared_ptr<rt::pg::DB> db) : db(std::move(db)) {}

  // Inserts a QUEUED row; "insert queued SQL task: %w" on failure.
  rt::Error InsertQueued(const rt::ContextPtr& ctx, const std::string& id, const std::string& text);
  // Deletes the row if it is still QUEUED; "delete unaccepted SQL task: %w".
  rt::Error DeleteQueued(const rt::ContextPtr& ctx, const std::string& id);
  // Reads one row. The error joins the operation's own error and that of
  // closing the result set.
  SQLLookupResult Lookup(const rt::ContextPtr& ctx, const std::string& id);
  // QUEUED -> RUNNING; true when the row changed.
  std::pair<bool, rt::Error> Claim(const rt::ContextPtr& ctx, const std::string& id);
  // RUNNING -> SUCCEEDED (with counts), FAILED, or CANCELED when a cancel was
  // requested; gives the status stored, or exactly ErrSQLTaskNotRunning().
  std::pair<TaskStatus, rt::Error> Finish(const rt::ContextPtr& ctx, const std::string& id,
                                          const stats::Counts& counts, bool succeeded);
  // QUEUED -> CANCELED, or RUNNING -> RUNNING with a cancel request; true
  // when exactly one row changed.
  std::pair<bool, rt::Error> Cancel(const rt::ContextPtr& ctx, const std::string& id);
  // Every QUEUED or RUNNING row -> CANCELED with a cancel request.
  rt::Error CancelOpen(const rt::ContextPtr& ctx);
  // In one transaction: RUNNING rows become FAILED with abandonedTaskReason,
  // then every row is listed to find the next number and the QUEUED tasks.
  std::pair<sqlRecovery, rt::Error> Recover(const rt::ContextPtr& ctx);

  const std::shared_ptr<rt::pg::DB> db;  // never closed here
};

// Pings the database, creates the table if needed and upgrades it.
std::pair<std::shared_ptr<sqlTaskRepository>, rt::Error> newSQLTaskRepository(const rt::ContextPtr& ctx,
                                                                              std::shared_ptr<rt::pg::DB> db);

}  // namespace wordtally
