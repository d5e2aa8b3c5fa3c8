// Views of a taskHTTPService's private state, for tests that check what the
// service keeps (its cancel map, store, recovery event, database settings,
// queue of creates) besides what it answers, and the few handles a test
// needs to hold a state: the service's mutex, the deadline of its database
// calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "http_tasks.h"

namespace wordtally {

struct TaskServiceProbe {
  // Whether a cancel function is registered under id.
  static bool hasCancel(taskHTTPService& s, const std::string& id) {
    rt::MutexLock lock(&s.cancelsMu);
    return s.cancels.count(id) > 0;
  }
  // The number of registered cancel functions.
  static size_t cancelCount(taskHTTPService& s) {
    rt::MutexLock lock(&s.cancelsMu);
    return s.cancels.size();
  }
  static TaskStore& store(taskHTTPService& s) { return *s.store; }
  // Null for an in-memory service.
  static rt::Event* recoveryDone(taskHTTPService& s) { return s.recoveryDone.get(); }
  static std::chrono::nanoseconds sqlRequestTimeout(taskHTTPService& s) { return s.sqlRequestTimeout; }
  static const sqlTaskRepository* repository(taskHTTPService& s) { return s.sqlStore.get(); }
  static const sqlTaskRepository* executorRepository(taskHTTPService& s) { return s.executor->sqlStore; }
  // Null for a service built without the SQL-recovering constructor.
  static sqlTableLock* tableLock(taskHTTPService& s) {
    auto* exclusive = dynamic_cast<sqlExclusiveTable*>(s.table.get());
    return exclusive ? exclusive->tableLock() : nullptr;
  }
  // Null for an in-memory service.
  static sqlPendingWrites* pendingWrites(taskHTTPService& s) { return s.pendingWrites.get(); }
  // The table as the service holds it; null for an in-memory service.
  static sqlTaskTable* table(taskHTTPService& s) { return s.table.get(); }

  // The mutex of create and cancel: a test that holds it makes creates of
  // the SQL path queue up behind the one at the head of their queue.
  static rt::Mutex& mu(taskHTTPService& s) { return s.mu; }
  // The creates of the SQL path in their queue, the one admitting its group
  // included.
  static size_t queuedCreates(taskHTTPService& s) {
    rt::MutexLock lock(&s.groupMu);
    return s.creates.size();
  }
  // Fires whenever a create joins the queue.
  static rt::Signal& createQueued(taskHTTPService& s) { return s.createQueued; }
  // Sets the deadline of one request's database calls; only before the
  // service answers its first request.
  static void setSQLRequestTimeout(taskHTTPService& s, std::chrono::nanoseconds d) {
    s.sqlRequestTimeout = d;
  }
};

}  // namespace wordtally
