#include "sql_takeover.h"

#include <charconv>
#include <string>

#include "errors.h"
#include "record.h"
#include "runtime/base/thread_name.h"
#include "sql_schema.h"
#include "sql_tasks.h"
#include "task_metrics.h"

namespace wordtally {

namespace {

// $1: this process's registration, $2: the reason of an abandoned task,
// $3: the most QUEUED rows to take. Gives ('failed', id, '') per RUNNING
// row failed and ('taken', id, text) per QUEUED row taken. The locking
// selects are common table expressions, which run once.
#define WT_LIVE "EXISTS (SELECT 1 FROM lex_task_owners WHERE id = $1 AND lease_end > clock_timestamp())"
#define WT_UNHELD                                                                  \
  "(owner IS NULL OR owner IN (SELECT id FROM dead) OR NOT EXISTS (SELECT 1 FROM " \
  "lex_task_owners o WHERE o.id = lex_tasks.owner))"
constexpr const char* kTakeover =
    "WITH dead AS (DELETE FROM lex_task_owners WHERE lease_end < clock_timestamp() AND " WT_LIVE
    " RETURNING id), "
    "abandoned AS (SELECT id FROM lex_tasks WHERE status = 'RUNNING' AND " WT_UNHELD " AND " WT_LIVE
    " FOR UPDATE SKIP LOCKED), "
    "failed AS (UPDATE lex_tasks t SET status = 'FAILED', failure_reason = $2, words = 0, bytes = 0, runes = "
    "0 "
    "FROM abandoned a WHERE t.id = a.id RETURNING t.id), "
    "waiting AS (SELECT id FROM lex_tasks WHERE status = 'QUEUED' AND " WORDTALLY_SQL_NUMBERED
    " AND " WT_UNHELD " AND " WT_LIVE
    " ORDER BY length(id), id COLLATE \"C\" LIMIT $3 FOR UPDATE SKIP LOCKED), "
    "taken AS (UPDATE lex_tasks t SET owner = $1 FROM waiting w WHERE t.id = w.id "
    "RETURNING t.id, t.input_text) "
    "SELECT 'failed', id, '' FROM failed UNION ALL SELECT 'taken', id, input_text FROM taken";
#undef WT_LIVE
#undef WT_UNHELD

constexpr std::chrono::seconds kPassTimeout(2);

}  // namespace

sqlTakeover::sqlTakeover(std::shared_ptr<rt::pg::DB> db, sqlLease* lease, int64_t batch)
    : db(std::move(db)), lease(lease), batch(batch), stop(rt::WithCancel(rt::Background())) {}

sqlTakeover::~sqlTakeover() {
  Stop();
}

void sqlTakeover::Start(Submit s, Current c) {
  submit = std::move(s);
  current = std::move(c);
  thread = std::thread([this] {
    rt::SetThreadName("sql-takeover");
    run();
  });
}

void sqlTakeover::Stop() {
  stop.cancel();
  if (thread.joinable()) thread.join();
}

rt::Error sqlTakeover::pass(int64_t room) {
  const int64_t me = lease->Owner();
  rt::ContextAndCancel bound = rt::WithTimeout(stop.ctx, kPassTimeout);
  rt::pg::QueryResult q = db->Query(bound.ctx, kTakeover, {me, abandonedTaskReason, room});
  if (q.err) {
    bound.cancel();
    return q.err;
  }
  std::deque<queuedTask> got;
  uint64_t failedNow = 0;
  while (q.rows.Next()) {
    std::string kind, id, text;
    if (rt::Error err = q.rows.Scan(&kind, &id, &text)) {
      q.rows.Close().IgnoreError();  // the scan's error is the one to report
      bound.cancel();
      return err;
    }
    if (kind == "failed") {
      ++failedNow;
      continue;
    }
    int64_t n = 0;
    if (!parseTaskID(id, &n)) continue;  // the statement takes exact identifiers only
    queuedTask task{n, std::move(text), nullptr, nullptr};
    task.owner = me;
    got.push_back(std::move(task));
  }
  rt::Error err = q.rows.Err();
  if (rt::Error closeErr = q.rows.Close(); !err) err = closeErr;
  bound.cancel();
  failed.fetch_add(failedNow, std::memory_order_relaxed);
  taskMetrics::process().finished(kFailed, failedNow);
  taken.fetch_add(got.size(), std::memory_order_relaxed);
  for (queuedTask& t : got) backlog.push_back(std::move(t));
  return err;
}

void sqlTakeover::run() {
  for (;;) {
    const rt::Clock::time_point next = rt::Clock::now() + kPeriod;
    if (lease->Owner() != 0 && lease->Trusted() && lease->Settled()) {
      // A failed pass is made again at the next one.
      pass(backlog.empty() ? batch : 0).IgnoreError();
    }
    rt::ContextAndCancel until = rt::WithDeadline(stop.ctx, next);
    while (!backlog.empty() && !until.ctx->Done()) {
      queuedTask& task = backlog.front();
      if (!current(task.owner)) {
        backlog.pop_front();  // dropped with the lease: someone else's now
        continue;
      }
      queuedTask copy = task;
      rt::Error err = submit(std::move(copy), until.ctx);
      if (err && until.ctx->Done()) break;  // no room before the next pass: kept
      backlog.pop_front();
      if (err) {
        // The service is closing: the rest stays this process's until it
        // hands them back.
        backlog.clear();
        break;
      }
    }
    until.ctx->Wait();
    until.cancel();
    if (stop.ctx->Done()) return;
  }
}

}  // namespace wordtally
