// The in-memory task table: one TaskRecord per task identifier, moved through
// QUEUED -> RUNNING -> SUCCEEDED | FAILED | CANCELED by short, self-contained
// operations.
//
// Every operation takes `mu` for its whole run, reads the record, checks its
// status and CancelRequested flag, writes the changed record back and says by
// its boolean result whether it applied; when it does not apply it changes
// nothing. Whichever of two racing operations takes `mu` first decides, so the
// store settles races between a finishing worker and a cancel request.
//
// `mu` is the innermost lock of the program: no operation calls anything else
// of the system while holding it, so callers may hold their own locks while
// calling in. Records are handed out by value only.
//
// `terminalCount` rises by one on every transition into a terminal status and
// never falls, so it always equals the number of terminal records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "record.h"
#include "runtime/base/mutex.h"
#include "runtime/base/thread_annotations.h"
#include "stats/count.h"

namespace wordtally {

class TaskStore {
 public:
  // An empty store.
  TaskStore() = default;
  // One QUEUED record per text, under taskID(position); the texts themselves
  // are not kept.
  explicit TaskStore(const std::vector<std::string>& texts);

  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // absent -> QUEUED. False (and nothing changes) when id is known.
  bool Add(const std::string& id) EXCLUDES(mu);
  // QUEUED -> absent.
  bool RemoveQueued(const std::string& id) EXCLUDES(mu);
  // A copy of the record and true; an all-zero record and false when unknown.
  std::pair<TaskRecord, bool> Lookup(const std::string& id) const EXCLUDES(mu);
  // QUEUED -> RUNNING.
  bool Start(const std::string& id) EXCLUDES(mu);
  // RUNNING -> SUCCEEDED with counts (true), or -> CANCELED with the counts
  // left as they were when a cancellation was requested (false).
  bool Complete(const std::string& id, const stats::Counts& counts) EXCLUDES(mu);
  // RUNNING -> FAILED (true), or -> CANCELED when a cancellation was
  // requested (false). FailureReason stays empty.
  bool Fail(const std::string& id) EXCLUDES(mu);
  // QUEUED -> CANCELED; RUNNING without a request -> RUNNING with
  // CancelRequested. False for unknown, terminal or already cancel-requested
  // tasks.
  bool Cancel(const std::string& id) EXCLUDES(mu);
  // Every QUEUED or RUNNING record -> CANCELED; CancelRequested unchanged.
  void CancelOpen() EXCLUDES(mu);
  // The number of transitions into a terminal status so far (which equals
  // the number of terminal records); read without the mutex.
  uint64_t TerminalCount() const;

 private:
  // Moves r to status `to` and counts the transition; r must be open.
  void enterTerminal(TaskRecord& r, const TaskStatus& to) REQUIRES(mu);

  mutable rt::Mutex mu;
  std::unordered_map<std::string, TaskRecord> records GUARDED_BY(mu);
  // Only incremented with mu held.
  std::atomic<uint64_t> terminalCount{0};
};

// A store with one QUEUED record per text (see TaskStore(texts)). The store
// holds a mutex and is shared by reference, so it is handed out on the heap.
std::unique_ptr<TaskStore> newTaskStore(const std::vector<std::string>& texts);

}  // namespace wordtally
