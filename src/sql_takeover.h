// The takeover of open rows that no live process holds: every live process
// sharing the task table runs a pass at least twice a second, whatever the
// lease. One statement deletes the registrations whose lease has ended and,
// in the same statement, takes their open rows and those of no owner (or of
// an owner with no registration) with FOR UPDATE SKIP LOCKED, so that two
// processes never take one row: RUNNING rows become FAILED with the reason
// of an abandoned task (with a cancel request or not), QUEUED rows with an
// exact task identifier, at most `batch` per pass and by number, become
// this process's. Each statement part is conditional on this process's own
// registration being live, and a pass runs only while its lease is trusted
// and has been renewed since the lease's connection was last made, so a
// process coming back from an outage takes nothing before it knows it is
// alive.
//
// The QUEUED rows taken are submitted to the executor waiting for queue
// space, as the recovery thread does, so that a busy process runs them at
// its own pace; the next pass takes more QUEUED rows only once they are all
// in (it still fails abandoned RUNNING rows meanwhile). A task whose owner
// is no longer current (the lease was lost) is dropped from the backlog.
//
// Thread safety: Start and Stop are called once each by the owner; the
// counters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "executor.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/pg/db.h"
#include "sql_lease.h"

namespace wordtally {

class sqlTakeover {
 public:
  // Submits a task taken over, waiting for queue space until `until` ends;
  // an error when it was not submitted.
  using Submit = std::function<rt::Error(queuedTask task, const rt::ContextPtr& until)>;
  // Whether tasks held under owner are still this process's.
  using Current = std::function<bool(int64_t owner)>;

  static constexpr std::chrono::milliseconds kPeriod{500};

  sqlTakeover(std::shared_ptr<rt::pg::DB> db, sqlLease* lease, int64_t batch);
  ~sqlTakeover();
  sqlTakeover(const sqlTakeover&) = delete;
  sqlTakeover& operator=(const sqlTakeover&) = delete;

  void Start(Submit submit, Current current);
  // Ends the passes and drops the backlog (its rows stay this process's
  // until they are handed back or its registration ends). Later calls do
  // nothing.
  void Stop();

  // Rows taken over so far: RUNNING ones failed, QUEUED ones taken.
  uint64_t Failed() const { return failed.load(std::memory_order_relaxed); }
  uint64_t Taken() const { return taken.load(std::memory_order_relaxed); }

 private:
  // One pass: fails abandoned RUNNING rows, takes up to room QUEUED ones
  // (appended to backlog).
  rt::Error pass(int64_t room);
  void run();

  const std::shared_ptr<rt::pg::DB> db;
  sqlLease* const lease;
  const int64_t batch;
  Submit submit;
  Current current;
  // The takeover thread's alone.
  std::deque<queuedTask> backlog;
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> taken{0};
  const rt::ContextAndCancel stop;
  std::thread thread;
};

}  // namespace wordtally
