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
// `terminalCounts` (one per terminal status) rise by one on every transition
// into that status and never fall, so their sum always equals the number of
// terminal records.
//
// Storage, chosen at construction; the behaviour is the same either way.
// Numbered (the default, for a store that keeps every task it ever had):
// every identifier the program makes is taskID(n), so records under such an
// identifier are kept by number, without the identifier, in blocks of
// kBlockTasks consecutive numbers made when a number of the block is first
// added: a status byte per number (status and CancelRequested), and the
// counts of a block's SUCCEEDED tasks in a second array made at its first
// success. A run of numbers in memory costs 1 byte per task, 25 once tasks
// succeed; numbers far apart cost one block each, and the directory of
// blocks 8 bytes per kBlockTasks numbers up to the highest. Any other
// identifier ("task[01]", "job-1", or a number of 2^30 and more) is kept in a
// map under its exact string. Keyed (for a store whose owner removes each
// record once its task is done): every record in the map, so that memory
// follows the records held, whatever their numbers.
#pragma once

#include <atomic>
#include <cstddef>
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
  enum class Storage { kNumbered, kKeyed };

  // An empty store.
  explicit TaskStore(Storage storage = Storage::kNumbered) : numbered(storage == Storage::kNumbered) {}
  // One QUEUED record per text, under taskID(position), in numbered
  // storage; the texts themselves are not kept.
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
  // Those of them into status (SUCCEEDED, FAILED or CANCELED; 0 for any
  // other); read without the mutex.
  uint64_t TerminalCount(const TaskStatus& status) const;

  // Task numbers per block of the numbered storage.
  static constexpr size_t kBlockTasks = 1024;

 private:
  // Counts as stored: no initialisers, so a new array is not written (and
  // its pages not touched) until a task succeeds.
  struct StoredCounts {
    int64_t words, bytes, runes;
  };
  struct Block {
    uint8_t state[kBlockTasks] = {};  // 0: absent
    std::unique_ptr<StoredCounts[]> counts;
  };
  struct OtherRecord {
    uint8_t state = 0;
    stats::Counts counts;
  };
  // Where one identifier's record lives; state is null when there is none.
  struct Slot {
    uint8_t* state = nullptr;
    Block* block = nullptr;  // numbered records
    size_t index = 0;
    OtherRecord* other = nullptr;  // any other identifier
  };

  // The number under which id's record is kept in the blocks; -1 when it
  // is kept in the map.
  int64_t numberedSlot(const std::string& id) const;
  // The slot of id; its state is null when id was never added.
  Slot find(const std::string& id) const REQUIRES(mu);
  // The slot of id, made (with state absent) when missing.
  Slot findOrMake(const std::string& id) REQUIRES(mu);
  // Moves the record at s to status `to` and counts the transition; it must
  // be open.
  void enterTerminal(const Slot& s, uint8_t to) REQUIRES(mu);
  void succeed(const Slot& s, const stats::Counts& counts) REQUIRES(mu);
  // s's record; s must hold one.
  TaskRecord record(const std::string& id, const Slot& s) const REQUIRES(mu);

  // Constant after construction.
  const bool numbered = true;

  mutable rt::Mutex mu;
  // Block b holds numbers b*kBlockTasks ...; null for blocks never used.
  std::vector<std::unique_ptr<Block>> blocks GUARDED_BY(mu);
  std::unordered_map<std::string, OtherRecord> others GUARDED_BY(mu);
  // Transitions into SUCCEEDED, FAILED and CANCELED; only incremented with
  // mu held.
  std::atomic<uint64_t> terminalCounts[3] = {};
};

// A store with one QUEUED record per text (see TaskStore(texts)). The store
// holds a mutex and is shared by reference, so it is handed out on the heap.
std::unique_ptr<TaskStore> newTaskStore(const std::vector<std::string>& texts);

}  // namespace wordtally
