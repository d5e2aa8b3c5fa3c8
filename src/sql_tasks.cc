#include "sql_tasks.h"

#include <unistd.h>

#include <charconv>

#include "errors.h"
#include "runtime/base/format.h"
#include "runtime/base/io.h"

namespace wordtally {

namespace {

constexpr std::chrono::seconds kWriteTimeout(2);

constexpr const char* kTableDefinition =
    "CREATE TABLE IF NOT EXISTS lex_tasks (\n"
    "\t\tid TEXT PRIMARY KEY,\n"
    "\t\tinput_text TEXT NOT NULL,\n"
    "\t\tstatus TEXT NOT NULL CHECK (status IN ('QUEUED','RUNNING','SUCCEEDED','FAILED','CANCELED')),\n"
    "\t\tcancel_requested BOOLEAN NOT NULL DEFAULT FALSE,\n"
    "\t\twords INTEGER NOT NULL DEFAULT 0,\n"
    "\t\tbytes INTEGER NOT NULL DEFAULT 0,\n"
    "\t\trunes INTEGER NOT NULL DEFAULT 0,\n"
    "\t\tfailure_reason TEXT NOT NULL DEFAULT ''\n"
    "\t)";
constexpr const char* kUpgrade =
    "ALTER TABLE lex_tasks ADD COLUMN IF NOT EXISTS failure_reason TEXT NOT NULL DEFAULT ''";
constexpr const char* kInsertQueued = "INSERT INTO lex_tasks (id, input_text, status) VALUES ($1, $2, $3)";
constexpr const char* kDeleteQueued = "DELETE FROM lex_tasks WHERE id = $1 AND status = $2";
constexpr const char* kLookup =
    "SELECT id, input_text, status, cancel_requested, words, bytes, runes, failure_reason FROM lex_tasks "
    "WHERE id = "
    "$1";
constexpr const char* kClaim = "UPDATE lex_tasks SET status=$2 WHERE id=$1 AND status=$3";
constexpr const char* kFinish =
    "UPDATE lex_tasks SET\n"
    "\t\tstatus=CASE WHEN cancel_requested THEN $2 ELSE $3 END,\n"
    "\t\twords=CASE WHEN cancel_requested OR $3 <> $4 THEN 0 ELSE $5 END,\n"
    "\t\tbytes=CASE WHEN cancel_requested OR $3 <> $4 THEN 0 ELSE $6 END,\n"
    "\t\trunes=CASE WHEN cancel_requested OR $3 <> $4 THEN 0 ELSE $7 END\n"
    "\t\tWHERE id=$1 AND status=$8 RETURNING status";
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
constexpr const char* kListForRecovery = "SELECT id, input_text, status FROM lex_tasks";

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

std::pair<std::shared_ptr<sqlTaskRepository>, rt::Error> newSQLTaskRepository(
    const rt::ContextPtr& ctx, std::shared_ptr<rt::pg::DB> db) {
  if (rt::Error err = db->Ping(ctx)) return {nullptr, rt::Errorf("ping SQL database: %w", err)};
  if (rt::Error err = db->Exec(ctx, kTableDefinition).err) {
    return {nullptr, rt::Errorf("prepare SQL task table: %w", err)};
  }
  if (rt::Error err = db->Exec(ctx, kUpgrade).err)
    return {nullptr, rt::Errorf("upgrade SQL task table: %w", err)};
  return {std::make_shared<sqlTaskRepository>(std::move(db)), rt::Error()};
}

rt::Error sqlTaskRepository::InsertQueued(const rt::ContextPtr& ctx, const std::string& id,
                                          const std::string& text) {
  if (rt::Error err = db->Exec(ctx, kInsertQueued, {id, text, kQueued}).err) {
    return rt::Errorf("insert queued SQL task: %w", err);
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

std::pair<bool, rt::Error> sqlTaskRepository::Claim(const rt::ContextPtr& ctx, const std::string& id) {
  rt::pg::BeginResult b = db->Begin(ctx);
  if (b.err) return {false, rt::Errorf("begin SQL claim: %w", b.err)};
  // b.tx rolls back on every way out that does not commit.
  rt::pg::ExecResult r = b.tx.Exec(ctx, kClaim, {id, kRunning, kQueued});
  if (r.err) return {false, rt::Errorf("claim SQL task: %w", r.err)};
  if (r.rows_affected == 0) return {false, rt::Error()};
  if (rt::Error err = b.tx.Commit()) return {false, rt::Errorf("commit SQL claim: %w", err)};
  return {true, rt::Error()};
}

std::pair<TaskStatus, rt::Error> sqlTaskRepository::Finish(const rt::ContextPtr& ctx, const std::string& id,
                                                           const stats::Counts& counts, bool succeeded) {
  rt::pg::BeginResult b = db->Begin(ctx);
  if (b.err) return {"", rt::Errorf("begin SQL finish: %w", b.err)};
  // b.tx rolls back on every way out that does not commit.
  TaskStatus status;
  rt::Error err = b.tx.QueryRow(ctx, kFinish,
                                {id, kCanceled, succeeded ? kSucceeded : kFailed, kSucceeded, counts.Words,
                                 counts.Bytes, counts.Runes, kRunning})
                      .Scan(&status);
  if (rt::Is(err, rt::pg::ErrNoRows())) return {"", ErrSQLTaskNotRunning()};
  if (err) return {"", rt::Errorf("finish SQL task: %w", err)};
  if (rt::Error commitErr = b.tx.Commit()) return {"", rt::Errorf("commit SQL finish: %w", commitErr)};
  return {status, rt::Error()};
}

std::pair<bool, rt::Error> sqlTaskRepository::Cancel(const rt::ContextPtr& ctx, const std::string& id) {
  rt::pg::ExecResult r = db->Exec(ctx, kCancel, {id, kQueued, kCanceled, kRunning});
  if (r.err) return {false, rt::Errorf("cancel SQL task: %w", r.err)};
  return {r.rows_affected == 1, rt::Error()};
}

rt::Error sqlTaskRepository::CancelOpen(const rt::ContextPtr& ctx) {
  if (rt::Error err = db->Exec(ctx, kCancelOpen, {kCanceled, kQueued, kRunning}).err) {
    return rt::Errorf("cancel open SQL tasks: %w", err);
  }
  return rt::Error();
}

std::pair<sqlRecovery, rt::Error> sqlTaskRepository::Recover(const rt::ContextPtr& ctx) {
  rt::pg::BeginResult b = db->Begin(ctx);
  if (b.err) return {sqlRecovery{}, rt::Errorf("begin SQL recovery: %w", b.err)};
  // b.tx rolls back on every way out that does not commit; the rows below
  // are closed (by their destructor, or explicitly before the commit) first.

  rt::pg::ExecResult marked = b.tx.Exec(ctx, kMarkAbandoned, {kFailed, abandonedTaskReason, kRunning});
  if (marked.err) return {sqlRecovery{}, rt::Errorf("mark abandoned SQL tasks: %w", marked.err)};
  sqlRecovery recovery;
  recovery.failed = marked.rows_affected;

  rt::pg::QueryResult listed = b.tx.Query(ctx, kListForRecovery);
  if (listed.err) return {sqlRecovery{}, rt::Errorf("list SQL tasks for recovery: %w", listed.err)};
  rt::pg::Rows& rows = listed.rows;
  while (rows.Next()) {
    std::string id, text, status;
    if (rt::Error err = rows.Scan(&id, &text, &status)) {
      return {sqlRecovery{}, rt::Errorf("scan SQL recovery row: %w", err)};
    }
    if (id.size() < 6 || id.compare(0, 5, "task[") != 0 || id.back() != ']') continue;
    int64_t n = 0;
    if (!parseExactTaskNumber(id, &n)) {
      return {sqlRecovery{}, rt::Errorf("invalid SQL task ID: %q", id)};
    }
    if (n > maxRecoveredTaskNumber) {
      return {sqlRecovery{}, rt::Errorf("SQL task number out of range: %q", id)};
    }
    if (n >= recovery.nextID) recovery.nextID = n + 1;
    if (status == kQueued) recovery.queued.push_back(queuedTask{n, std::move(text), nullptr, nullptr});
  }
  if (rt::Error err = rows.Err()) return {sqlRecovery{}, rt::Errorf("read SQL recovery rows: %w", err)};
  if (rt::Error err = rows.Close()) return {sqlRecovery{}, rt::Errorf("close SQL recovery rows: %w", err)};
  if (rt::Error err = b.tx.Commit()) return {sqlRecovery{}, rt::Errorf("commit SQL recovery: %w", err)};
  return {std::move(recovery), rt::Error()};
}

void taskExecutor::processSQL(const rt::ContextPtr& ctx, const std::string& id, const queuedTask& task) {
  stats::Counts counts;
  rt::Error outcomeErr;
  auto [claimed, claimErr] = sqlStore->Claim(ctx, id);
  if (claimErr) {
    outcomeErr = claimErr;
  } else if (!claimed) {
    outcomeErr = rt::Canceled();
  } else {
    rt::Error analysisErr;
    std::tie(counts, analysisErr) = analyze(ctx, task.text, maxWords);
    // Writes run under a fresh context so that they still happen after the
    // task's or the executor's context was canceled.
    rt::ContextAndCancel write = rt::WithTimeout(rt::Background(), kWriteTimeout);
    if (ctx->Err()) {
      if (rt::Error cancelErr = sqlStore->Cancel(write.ctx, id).second) analysisErr = cancelErr;
    }
    auto [status, finishErr] = sqlStore->Finish(write.ctx, id, counts, !analysisErr);
    write.cancel();
    if (finishErr) {
      outcomeErr = finishErr;
    } else if (status == kCanceled) {
      outcomeErr = rt::Canceled();
    } else {
      outcomeErr = analysisErr;
    }
  }
  deliver(taskOutcome{task.position, counts, outcomeErr}, ctx);
}

void taskExecutor::cancelOpenSQL() {
  rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kWriteTimeout);
  rt::Error err = sqlStore->CancelOpen(cleanup.ctx);
  cleanup.cancel();
  if (err) {
    rt::FdWriter out(STDERR_FILENO);
    rt::WriteString(out, rt::Sprintf("SQL shutdown cleanup failed: %v\n", err));
  }
}

}  // namespace wordtally
