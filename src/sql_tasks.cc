#include "sql_tasks.h"

#include <charconv>
#include <thread>

#include "errors.h"
#include "runtime/base/format.h"
#include "runtime/base/thread_name.h"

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
constexpr const char* kUpgrade = "ALTER TABLE lex_tasks ADD COLUMN IF NOT EXISTS failure_reason TEXT NOT NULL DEFAULT ''";
constexpr const char* kInsertQueued = "INSERT INTO lex_tasks (id, input_text, status) VALUES ($1, $2, $3)";
constexpr const char* kDeleteQueued = "DELETE FROM lex_tasks WHERE id = $1 AND status = $2";
constexpr const char* kLookup =
    "SELECT id, input_text, status, cancel_requested, words, bytes, runes, failure_reason FROM lex_tasks WHERE id = "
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
constexpr const char* kCancelOpen = "UPDATE lex_tasks SET status=$1, cancel_requested=TRUE WHERE status IN ($2,$3)";
constexpr const char* kMarkAbandoned =
    "UPDATE lex_tasks SET status=$1, failure_reason=$2,\n"
    "\t\twords=0, bytes=0, runes=0 WHERE status=$3";
constexpr const char* kListForRecovery = "SELECT id, input_text, status FROM lex_tasks";

// Rolls a transaction back on every way out; after a commit this does nothing.
struct RollbackOnExit {
  rt::pg::Tx& tx;
  ~RollbackOnExit() { (void)tx.Rollback(); }
};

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

std::pair<std::shared_ptr<sqlTaskRepository>, rt::Error> newSQLTaskRepository(const rt::ContextPtr& ctx,
                                                                              std::shared_ptr<rt::pg::DB> db) {
  if (rt::Error err = db->Ping(ctx)) return {nullptr, rt::Errorf("ping SQL database: %w", err)};
  if (rt::Error err = db->Exec(ctx, kTableDefinition).err) {
    return {nullptr, rt::Errorf("prepare SQL task table: %w", err)};
  }
  if (rt::Error err = db->Exec(ctx, kUpgrade).err) return {nullptr, rt::Errorf("upgrade SQL task table: %w", err)};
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

sqlLookupResult sqlTaskRepository::Lookup(const rt::ContextPtr& ctx, const std::string& id) {
  rt::pg::QueryResult q = db->Query(ctx, kLookup, {id});
  if (q.err) return {TaskRecord{}, "", rt::Errorf("query SQL task: %w", q.err)};

  sqlLookupResult out;
  rt::Error found;
  if (!q.rows.Next()) {
    found = q.rows.Err() ? rt::Errorf("read SQL task: %w", q.rows.Err()) : ErrSQLTaskNotFound();
  } else if (rt::Error err = q.rows.Scan(&out.record.ID, &out.text, &out.record.Status, &out.record.CancelRequested,
                                         &out.record.Words, &out.record.Bytes, &out.record.Runes,
                                         &out.record.FailureReason)) {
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
  RollbackOnExit rollback{b.tx};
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
  RollbackOnExit rollback{b.tx};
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
  RollbackOnExit rollback{b.tx};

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
      (void)rows.Close();
      return {sqlRecovery{}, rt::Errorf("scan SQL recovery row: %w", err)};
    }
    if (id.size() < 6 || id.compare(0, 5, "task[") != 0 || id.back() != ']') continue;
    int64_t n = 0;
    if (!parseExactTaskNumber(id, &n)) {
      (void)rows.Close();
      return {sqlRecovery{}, rt::Errorf("invalid SQL task ID: %q", id)};
    }
    if (n > maxRecoveredTaskNumber) {
      (void)rows.Close();
      return {sqlRecovery{}, rt::Errorf("SQL task number out of range: %q", id)};
    }
    if (n >= recovery.nextID) recovery.nextID = n + 1;
    if (status == kQueued) recovery.queued.push_back(queuedTask{n, std::move(text), nullptr, nullptr});
  }
  if (rows.Err()) {
    rt::Error err = rows.Err();
    (void)rows.Close();
    return {sqlRecovery{}, rt::Errorf("read SQL recovery rows: %w", err)};
  }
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

std::unique_ptr<taskHTTPService> newTaskHTTPServiceFromSQLRepository(
    const rt::ContextPtr& ctx, int64_t workers, int64_t queueCapacity, int64_t maxWords,
    std::shared_ptr<sqlTaskRepository> repository, taskAnalyzer analyze) {
  std::unique_ptr<taskHTTPService> service =
      newTaskHTTPServiceUsing(ctx, workers, queueCapacity, maxWords, std::move(analyze));
  service->sqlRequestTimeout = std::chrono::seconds(2);
  service->executor->sqlStore = repository.get();
  service->sqlStore = std::move(repository);
  return service;
}

namespace {

// Resubmits the recovered QUEUED tasks in order, waiting for queue space,
// until all are in, the service is closed, or a submission is refused. Sets
// recoveryDone on every way out.
void resubmitRecovered(taskHTTPService* service, std::vector<queuedTask> queued) {
  rt::SetThreadName("sql-recovery");
  struct SetOnExit {
    rt::Event& done;
    ~SetOnExit() { done.Set(); }
  } setDone{*service->recoveryDone};
  taskExecutor& executor = *service->executor;
  for (queuedTask& task : queued) {
    const std::string id = taskID(task.position);
    rt::ContextAndCancel taskCtx;
    {
      std::lock_guard<std::mutex> lock(service->mu);
      if (service->closed) return;
      service->store->Add(id);
      taskCtx = rt::WithCancel(executor.ctx);
      std::lock_guard<std::mutex> cancelsLock(service->cancelsMu);
      service->cancels[id] = taskCtx.cancel;
    }
    task.ctx = taskCtx.ctx;
    task.cancel = taskCtx.cancel;
    if (executor.Submit(executor.ctx, std::move(task), /*rejectFull=*/false)) {
      taskCtx.cancel();
      std::lock_guard<std::mutex> lock(service->mu);
      {
        std::lock_guard<std::mutex> cancelsLock(service->cancelsMu);
        service->cancels.erase(id);
      }
      service->store->RemoveQueued(id);
      return;
    }
  }
}

}  // namespace

sqlServiceResult newTaskHTTPServiceWithSQLRecoveringUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                          int64_t queueCapacity, int64_t maxWords,
                                                          std::shared_ptr<rt::pg::DB> db, taskAnalyzer analyze) {
  auto [repository, err] = newSQLTaskRepository(ctx, std::move(db));
  if (err) return {nullptr, sqlRecovery{}, err};
  auto [recovery, recoverErr] = repository->Recover(ctx);
  if (recoverErr) return {nullptr, sqlRecovery{}, recoverErr};

  std::unique_ptr<taskHTTPService> service =
      newTaskHTTPServiceFromSQLRepository(ctx, workers, queueCapacity, maxWords, repository, std::move(analyze));
  {
    std::lock_guard<std::mutex> lock(service->mu);
    service->nextID = recovery.nextID;
  }
  service->recoveryDone = std::make_shared<rt::Event>();
  std::vector<queuedTask> queued = recovery.queued;
  service->recovery = std::thread(resubmitRecovered, service.get(), std::move(queued));
  return {std::move(service), std::move(recovery), rt::Error()};
}

std::pair<std::unique_ptr<taskHTTPService>, rt::Error> newTaskHTTPServiceWithSQLRecovering(
    const rt::ContextPtr& ctx, int64_t workers, int64_t queueCapacity, int64_t maxWords,
    std::shared_ptr<rt::pg::DB> db) {
  sqlServiceResult r =
      newTaskHTTPServiceWithSQLRecoveringUsing(ctx, workers, queueCapacity, maxWords, std::move(db),
                                               analyzeTaskAsyncContext);
  return {std::move(r.service), r.err};
}

}  // namespace wordtally
