// The task table shared by several serve processes (--sql-shared): any of
// them creates, looks up and cancels any task; each runs the tasks it
// created or took over; a process that dies or is cut off has its open rows
// settled by the others within its lease and a pass or two of their
// takeover (sql_takeover.h).
//
// How the pieces hold together:
//  - The table lock in shared mode (sqlTableLock) keeps processes that hold
//    the table alone away, and this process away from them.
//  - Each process is registered with a lease (sql_lease.h); its open rows
//    carry its registration's id in `owner`.
//  - Numbers come from the counter row of lex_task_numbers, advanced in the
//    one statement (at Read Committed) that inserts a group's rows, so they
//    are gapless and in commit order across processes, a failed insert uses
//    none, and no lock outlives the statement. The start raises the counter
//    to the table's largest number. Each grouped insert carries a token
//    (owner, group number) in its rows, so that rows of an insert of
//    unknown outcome can be found and deleted.
//  - Fencing: every statement that changes a task row on behalf of this
//    process is conditional on the row's owner being the task's owner (and
//    the insert on the registration being live), and is made only while the
//    lease is trusted; a takeover changes every row it takes, so no write of
//    a process that lost its lease lands. Claim and finish are single
//    statements. The pool's sessions set statement_timeout and
//    idle_in_transaction_session_timeout (sqlSharedSessionSetup), so that a
//    paused or cut-off process holds no row lock for long.
//  - A client's cancel of a task running elsewhere sets the row's cancel
//    request and, in the same statement, notifies the table's channel; the
//    owner's lease keeper re-reads the requests (see sql_lease.h).
//  - At a stop the queued rows are handed back (no owner) and the running
//    tasks finish; whatever still runs at the deadline is dropped without a
//    write, for the takeover of the others.
//
// Thread safety: as sqlTaskTable; Open and Start are called once, by the
// service's constructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/sync.h"
#include "runtime/pg/db.h"
#include "sql_lease.h"
#include "sql_takeover.h"
#include "sql_tasks.h"

namespace wordtally {

// The session settings of a shared process's connections.
extern const char* const sqlSharedSessionSetup;

class sqlSharedTable final : public sqlTaskTable {
 public:
  struct Hooks {
    // Submits a task taken over, waiting for queue space until `until`.
    sqlTakeover::Submit submit;
    // Cancels the context of the task id, when it runs here.
    std::function<void(const std::string& id)> cancelTask;
    // Cancels the context of every task: they are dropped.
    std::function<void()> dropTasks;
  };

  // On a table prepared by the repository and held under lock (shared
  // mode): checks the identifiers ("invalid SQL task ID: %q"), raises the
  // number counter to the largest number ("prepare SQL task numbers: %w")
  // and registers this process ("register SQL task process: %w"). Takes
  // over at most `batch` queued rows per pass.
  static std::pair<std::unique_ptr<sqlSharedTable>, rt::Error> Open(
      const rt::ContextPtr& ctx, std::shared_ptr<sqlTaskRepository> repository,
      std::unique_ptr<sqlTableLock> lock, std::chrono::milliseconds lease, int64_t batch);
  ~sqlSharedTable() override;

  // Starts the lease's keeper and the takeover.
  void Start(Hooks hooks);

  bool Accepting() override;
  uint64_t NumbersLeft() override;
  Inserted Insert(const rt::ContextPtr& ctx, const std::vector<std::string_view>& texts) override;
  bool DeleteRefused(const std::vector<std::string>& ids, int64_t owner) override;
  std::pair<bool, rt::Error> Cancel(const rt::ContextPtr& ctx, const std::string& id) override;
  bool Current(int64_t owner) override;
  bool Writable() override;
  rt::Signal& WritableChanged() override { return writable; }
  std::pair<bool, rt::Error> Claim(const rt::ContextPtr& ctx, const std::string& id, int64_t owner,
                                   bool again) override;
  rt::Error RequestCancel(const rt::ContextPtr& ctx, const std::string& id, int64_t owner) override;
  std::pair<TaskStatus, rt::Error> Finish(const rt::ContextPtr& ctx, const std::string& id, int64_t owner,
                                          const stats::Counts& counts, bool succeeded) override;
  std::pair<bool, rt::Error> CancelUnclaimed(const rt::ContextPtr& ctx, const std::string& id,
                                             int64_t owner) override;
  rt::Error DeleteQueued(const rt::ContextPtr& ctx, const std::vector<std::string>& ids,
                         int64_t owner) override;
  rt::Error DeleteGroup(const rt::ContextPtr& ctx, int64_t owner, int64_t group) override;
  rt::Event& Lost() override { return lock->Lost(); }
  bool HandsBack() const override { return true; }
  rt::Error HandBack() override;
  void Abandon() override;
  void Release() override;
  // The lease's renewals and losses, and the rows taken over.
  void WriteMetrics(rt::metrics::Exposition& out) override;

  const sqlLease& lease() const { return *leaseKeeper; }
  const sqlTakeover& takeover() const { return *taker; }

 private:
  sqlSharedTable(std::shared_ptr<sqlTaskRepository> repository, std::unique_ptr<sqlTableLock> lock,
                 std::string channel);

  const std::shared_ptr<sqlTaskRepository> repository;
  const std::unique_ptr<sqlTableLock> lock;
  const std::string channel;
  rt::Signal writable;  // the lock's or the lease's state changed
  std::unique_ptr<sqlLease> leaseKeeper;
  std::unique_ptr<sqlTakeover> taker;
  std::atomic<bool> abandoned{false};
  std::atomic<int64_t> lastGroup{0};
  std::once_flag released;
};

}  // namespace wordtally
