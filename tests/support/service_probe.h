// Read-only views of a taskHTTPService's private state, for tests that check
// what the service keeps (its cancel map, store, recovery event, database
// settings) besides what it answers.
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
  static sqlTableLock* tableLock(taskHTTPService& s) { return s.tableLock.get(); }
  // Null for an in-memory service.
  static sqlPendingWrites* pendingWrites(taskHTTPService& s) { return s.pendingWrites.get(); }
};

}  // namespace wordtally
