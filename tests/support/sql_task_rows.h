// Direct access to the rows of lex_tasks for the SQL tests: seeding rows in
// any state (also states the repository itself never writes), reading them
// back column by column, and running setup statements. Every call runs under
// its own bounded context, so a hanging database fails the test instead of
// blocking it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/base/context.h"
#include "runtime/pg/db.h"
#include "support/waits.h"

namespace testsupport {

// Bounds one test step (see support/waits.h).
struct StepContext {
  explicit StepContext(std::chrono::nanoseconds d = kHangGuard) {
    rt::ContextAndCancel c = rt::WithTimeout(rt::Background(), d);
    ctx = c.ctx;
    cancel = c.cancel;
  }
  ~StepContext() { cancel(); }
  StepContext(const StepContext&) = delete;
  StepContext& operator=(const StepContext&) = delete;
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;
};

// A context that is already done: canceled, or past its deadline.
inline rt::ContextPtr CanceledContext() {
  rt::ContextAndCancel c = rt::WithCancel(rt::Background());
  c.cancel();
  return c.ctx;
}
inline rt::ContextPtr ExpiredContext() {
  rt::ContextAndCancel c = rt::WithDeadline(rt::Background(), rt::Clock::now() - std::chrono::seconds(1));
  c.cancel();
  return c.ctx;
}

// One row of lex_tasks, every column.
struct SqlTaskRow {
  std::string id;
  std::string text;
  std::string status;
  bool cancelRequested = false;
  int64_t words = 0, bytes = 0, runes = 0;
  std::string reason;

  friend bool operator==(const SqlTaskRow&, const SqlTaskRow&) = default;
  friend void PrintTo(const SqlTaskRow& r, std::ostream* os) {
    *os << "{" << r.id << " text=\"" << r.text << "\" " << r.status
        << (r.cancelRequested ? " cancel_requested" : "") << " words=" << r.words << " bytes=" << r.bytes
        << " runes=" << r.runes << " reason=\"" << r.reason << "\"}";
  }
};

inline void MustExec(const std::shared_ptr<rt::pg::DB>& db, const std::string& sql,
                     const rt::pg::Params& params = {}) {
  StepContext step;
  rt::pg::ExecResult r = db->Exec(step.ctx, sql, params);
  ASSERT_FALSE(r.err) << sql << ": " << r.err.message();
}

// Inserts the row as it is, bypassing the repository.
inline void SeedRow(const std::shared_ptr<rt::pg::DB>& db, const SqlTaskRow& r) {
  MustExec(
      db,
      "INSERT INTO lex_tasks (id, input_text, status, cancel_requested, words, bytes, runes, failure_reason) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {r.id, r.text, r.status, r.cancelRequested, r.words, r.bytes, r.runes, r.reason});
}

// The row with the identifier, or nullopt when there is none.
inline std::optional<SqlTaskRow> ReadRow(const std::shared_ptr<rt::pg::DB>& db, const std::string& id) {
  StepContext step;
  SqlTaskRow r;
  rt::Error err =
      db->QueryRow(step.ctx,
                   "SELECT id, input_text, status, cancel_requested, words, bytes, runes, failure_reason "
                   "FROM lex_tasks WHERE id = $1",
                   {id})
          .Scan(&r.id, &r.text, &r.status, &r.cancelRequested, &r.words, &r.bytes, &r.runes, &r.reason);
  if (rt::Is(err, rt::pg::ErrNoRows())) return std::nullopt;
  EXPECT_FALSE(err) << "read row " << id << ": " << err.message();
  if (err) return std::nullopt;
  return r;
}

// Every row, by identifier.
inline std::map<std::string, SqlTaskRow> ReadAllRows(const std::shared_ptr<rt::pg::DB>& db) {
  StepContext step;
  std::map<std::string, SqlTaskRow> out;
  rt::pg::QueryResult q = db->Query(
      step.ctx,
      "SELECT id, input_text, status, cancel_requested, words, bytes, runes, failure_reason FROM lex_tasks");
  EXPECT_FALSE(q.err) << "list rows: " << q.err.message();
  if (q.err) return out;
  while (q.rows.Next()) {
    SqlTaskRow r;
    rt::Error err =
        q.rows.Scan(&r.id, &r.text, &r.status, &r.cancelRequested, &r.words, &r.bytes, &r.runes, &r.reason);
    EXPECT_FALSE(err) << "scan row: " << err.message();
    out[r.id] = r;
  }
  EXPECT_FALSE(q.rows.Err()) << q.rows.Err().message();
  EXPECT_FALSE(q.rows.Close());
  return out;
}

inline int64_t QueryInt(const std::shared_ptr<rt::pg::DB>& db, const std::string& sql,
                        const rt::pg::Params& params = {}) {
  StepContext step;
  int64_t v = -1;
  rt::Error err = db->QueryRow(step.ctx, sql, params).Scan(&v);
  EXPECT_FALSE(err) << sql << ": " << err.message();
  return v;
}

// Asks the database until sql gives 1, or the hang guard passes; gives
// whether it did. For states only the database can tell (a row that another
// process or a thread of the service writes, a lock waited for, its clock).
inline bool WaitForDatabase(const std::shared_ptr<rt::pg::DB>& db, const std::string& sql,
                            const rt::pg::Params& params = {}) {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < guard) {
    if (QueryInt(db, sql, params) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace testsupport
