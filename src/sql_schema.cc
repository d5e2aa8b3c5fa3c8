#include "sql_schema.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "runtime/base/defer.h"
#include "runtime/base/format.h"

namespace wordtally {

namespace {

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
// Everything after the table and its reason column, in order.
constexpr const char* kExtensions[] = {
    "ALTER TABLE lex_tasks ADD COLUMN IF NOT EXISTS owner BIGINT, "
    "ADD COLUMN IF NOT EXISTS insert_group BIGINT",
    // The open rows: few at any time, whatever the table's size.
    "CREATE INDEX IF NOT EXISTS lex_tasks_open ON lex_tasks (status) WHERE status IN ('QUEUED','RUNNING')",
    // Numbers that fit 64 bits, keyed by the number itself (8 bytes).
    "CREATE INDEX IF NOT EXISTS lex_tasks_numbers ON lex_tasks (" WORDTALLY_SQL_NUMBER
    ") WHERE " WORDTALLY_SQL_NUMBERED,
    // Task-form identifiers that are not exact or do not fit: normally none.
    "CREATE INDEX IF NOT EXISTS lex_tasks_malformed_ids ON lex_tasks (id) WHERE " WORDTALLY_SQL_TASK_FORM
    " AND NOT (" WORDTALLY_SQL_NUMBERED ")",
    "CREATE TABLE IF NOT EXISTS lex_task_owners (\n"
    "\t\tid BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "\t\tlease_end TIMESTAMPTZ NOT NULL\n"
    "\t)",
    "CREATE TABLE IF NOT EXISTS lex_task_numbers (\n"
    "\t\tname TEXT PRIMARY KEY,\n"
    "\t\tlast_number BIGINT NOT NULL\n"
    "\t)",
};

// Whether everything above exists, as seen through the search path.
constexpr const char* kReady =
    "SELECT (SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass('lex_tasks') AND NOT "
    "attisdropped "
    "AND attname IN ('failure_reason', 'owner', 'insert_group')) = 3 "
    "AND (SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "WHERE i.indrelid = to_regclass('lex_tasks') "
    "AND c.relname IN ('lex_tasks_open', 'lex_tasks_numbers', 'lex_tasks_malformed_ids')) = 3 "
    "AND to_regclass('lex_task_owners') IS NOT NULL AND to_regclass('lex_task_numbers') IS NOT NULL";

// DDL of one process at a time per schema, without queueing: a process that
// does not get the lock at once reads the catalog again a little later. The
// DDL itself waits at most 5 s for locks on the table, and is not cut short
// by a session's statement_timeout (an index built over a large table takes
// its time, once).
constexpr const char* kSettings = "SET LOCAL lock_timeout = '5s'; SET LOCAL statement_timeout = 0";
constexpr const char* kLockSchema =
    "SELECT pg_try_advisory_xact_lock(2004118649, hashtext('lex_tasks schema in ' || "
    "coalesce(current_schema(), '')))";
constexpr std::chrono::milliseconds kRetryFirst(50);
constexpr std::chrono::milliseconds kRetryMax(400);

struct Readiness {
  bool ready = false;
  rt::Error err;
};

template <typename Queryable>
Readiness ready(const rt::ContextPtr& ctx, Queryable& q) {
  Readiness r;
  if (rt::Error err = q.QueryRow(ctx, kReady).Scan(&r.ready))
    r.err = rt::Errorf("prepare SQL task table: %w", err);
  return r;
}

struct Attempt {
  bool done = false;  // the tables are ready
  rt::Error err;      // the preparation failed
};

// One try: under the schema lock, whatever is still missing.
Attempt makeMissing(const rt::ContextPtr& ctx, rt::pg::DB& db) {
  rt::pg::BeginResult b = db.Begin(ctx);
  if (b.err) return {false, rt::Errorf("prepare SQL task table: %w", b.err)};
  // b.tx rolls back on every way out that does not commit.
  if (rt::Error err = b.tx.Exec(ctx, kSettings).err)
    return {false, rt::Errorf("prepare SQL task table: %w", err)};
  bool locked = false;
  if (rt::Error err = b.tx.QueryRow(ctx, kLockSchema).Scan(&locked)) {
    return {false, rt::Errorf("prepare SQL task table: %w", err)};
  }
  if (!locked) return {false, rt::Error()};  // another process is at it
  Readiness r = ready(ctx, b.tx);
  if (r.err) return {false, r.err};
  if (r.ready) return {true, rt::Error()};
  if (rt::Error err = b.tx.Exec(ctx, kTableDefinition).err) {
    return {false, rt::Errorf("prepare SQL task table: %w", err)};
  }
  if (rt::Error err = b.tx.Exec(ctx, kUpgrade).err)
    return {false, rt::Errorf("upgrade SQL task table: %w", err)};
  for (const char* ddl : kExtensions) {
    if (rt::Error err = b.tx.Exec(ctx, ddl).err)
      return {false, rt::Errorf("upgrade SQL task table: %w", err)};
  }
  if (rt::Error err = b.tx.Commit()) return {false, rt::Errorf("upgrade SQL task table: %w", err)};
  return {true, rt::Error()};
}

}  // namespace

rt::Error prepareSQLTaskTable(const rt::ContextPtr& ctx, rt::pg::DB& db) {
  for (std::chrono::milliseconds backoff = kRetryFirst;; backoff = std::min(backoff * 2, kRetryMax)) {
    Readiness r = ready(ctx, db);
    if (r.err) return r.err;
    if (r.ready) return rt::Error();
    Attempt a = makeMissing(ctx, db);
    if (a.err) return a.err;
    if (a.done) return rt::Error();
    // Another process holds the schema lock: its DDL is under way.
    rt::ContextAndCancel pause = rt::WithTimeout(ctx, backoff);
    pause.ctx->Wait();
    pause.cancel();
    if (rt::Error err = ctx->Err()) return rt::Errorf("prepare SQL task table: %w", err);
  }
}

}  // namespace wordtally
