/*
 * Keeps each task's status as one byte and moves it between states under the mutex. An operation
 * first turns the identifier into a Slot with find or findOrMake, which hides whether the record
 * sits in a block or in the map, then tests and rewrites the byte through that slot. Slots hold
 * raw pointers into the storage, so they are used only while the lock is held. Single moves into a
 * terminal status go through enterTerminal, which also counts them; CancelOpen does its own
 * counting in bulk.
 */
#include "store.h"

namespace wordtally {

namespace {

// A record's status byte: the status in the low bits, CancelRequested above.
constexpr uint8_t kAbsent = 0;
constexpr uint8_t kQueuedCode = 1;
constexpr uint8_t kRunningCode = 2;
constexpr uint8_t kSucceededCode = 3;
constexpr uint8_t kFailedCode = 4;
constexpr uint8_t kCanceledCode = 5;
constexpr uint8_t kStatusBits = 0x7;
constexpr uint8_t kCancelRequestedBit = 0x8;

// Numbers from here on are kept by identifier: the block directory stays
// below 2^20 entries.
constexpr int64_t kNumberedLimit = int64_t{1} << 30;

uint8_t statusOf(uint8_t state) {
  return state & kStatusBits;
}

// The index of a terminal status code in terminalCounts.
size_t terminalIndex(uint8_t code) {
  // Codes 3, 4 and 5 give 0, 1 and 2; a smaller code would wrap round to a huge index.
  return static_cast<size_t>(code - kSucceededCode);
}

bool cancelRequested(uint8_t state) {
  return (state & kCancelRequestedBit) != 0;
}

const TaskStatus& statusName(uint8_t code) {
  switch (code) {
    case kQueuedCode:
      return kQueued;
    case kRunningCode:
      return kRunning;
    case kSucceededCode:
      return kSucceeded;
    case kFailedCode:
      return kFailed;
    // This branch would also take kAbsent, so record must be given a slot that holds a record.
    default:
      return kCanceled;
  }
}

}  // namespace

int64_t TaskStore::numberedSlot(const std::string& id) const {
  int64_t n = 0;
  if (!numbered || !parseTaskID(id, &n) || n >= kNumberedLimit) return -1;
  return n;
}

TaskStore::TaskStore(const std::vector<std::string>& texts) {
  rt::MutexLock lock(&mu);
  for (size_t i = 0; i < texts.size(); ++i) {
    Slot s = findOrMake(taskID(static_cast<int64_t>(i)));
    *s.state = kQueuedCode;
  }
}

std::unique_ptr<TaskStore> newTaskStore(const std::vector<std::string>& texts) {
  return std::make_unique<TaskStore>(texts);
}

TaskStore::Slot TaskStore::find(const std::string& id) const {
  Slot s;
  if (const int64_t n = numberedSlot(id); n >= 0) {
    // With 1024 numbers to a block, number 2050 is index 2 of block 2.
    const size_t b = static_cast<size_t>(n) / kBlockTasks;
    if (b >= blocks.size() || !blocks[b]) return s;
    s.block = blocks[b].get();
    s.index = static_cast<size_t>(n) % kBlockTasks;
    // A block covers numbers that were never added, so a zero byte leaves state null even though
    // block and index are set.
    if (s.block->state[s.index] != kAbsent) s.state = &s.block->state[s.index];
    return s;
  }
  auto it = others.find(id);
  if (it == others.end()) return s;
  // The map's records are changed through the slot.
  s.other = const_cast<OtherRecord*>(&it->second);
  s.state = &s.other->state;
  return s;
}

TaskStore::Slot TaskStore::findOrMake(const std::string& id) {
  Slot s;
  if (const int64_t n = numberedSlot(id); n >= 0) {
    const size_t b = static_cast<size_t>(n) / kBlockTasks;
    // Growing the directory moves only the pointers, not the blocks; skipped entries stay null,
    // which find and CancelOpen check for.
    if (b >= blocks.size()) blocks.resize(b + 1);
    if (!blocks[b]) blocks[b] = std::make_unique<Block>();
    s.block = blocks[b].get();
    s.index = static_cast<size_t>(n) % kBlockTasks;
    s.state = &s.block->state[s.index];
    return s;
  }
  // A missing record is inserted with state kAbsent. The caller must give it a status before
  // unlocking, since find takes any map entry as present.
  s.other = &others[id];
  s.state = &s.other->state;
  return s;
}

TaskRecord TaskStore::record(const std::string& id, const Slot& s) const {
  TaskRecord r;
  r.ID = id;
  const uint8_t code = statusOf(*s.state);
  r.Status = statusName(code);
  r.CancelRequested = cancelRequested(*s.state);
  // For other statuses the block's counts array may not exist, or its entry may never have been
  // written.
  if (code == kSucceededCode) {
    if (s.other) {
      static_cast<stats::Counts&>(r) = s.other->counts;
    } else {
      const StoredCounts& c = s.block->counts[s.index];
      r.Words = c.words;
      r.Bytes = c.bytes;
      r.Runes = c.runes;
    }
  }
  return r;
}

// The CancelRequested bit survives: 0x0A (running, requested) becomes 0x0D when canceled.
void TaskStore::enterTerminal(const Slot& s, uint8_t to) {
  *s.state = static_cast<uint8_t>((*s.state & ~kStatusBits) | to);
  terminalCounts[terminalIndex(to)].fetch_add(1, std::memory_order_relaxed);
}

void TaskStore::succeed(const Slot& s, const stats::Counts& counts) {
  if (s.other) {
    s.other->counts = counts;
  } else {
    // Allocating before the status changes means that a throw here leaves the task RUNNING.
    if (!s.block->counts) s.block->counts.reset(new StoredCounts[kBlockTasks]);
    s.block->counts[s.index] = StoredCounts{counts.Words, counts.Bytes, counts.Runes};
  }
  enterTerminal(s, kSucceededCode);
}

bool TaskStore::Add(const std::string& id) {
  rt::MutexLock lock(&mu);
  Slot s = findOrMake(id);
  // A terminal status counts as known too, so a finished identifier is not queued again.
  if (*s.state != kAbsent) return false;
  *s.state = kQueuedCode;
  return true;
}

bool TaskStore::RemoveQueued(const std::string& id) {
  rt::MutexLock lock(&mu);
  Slot s = find(id);
  if (!s.state || statusOf(*s.state) != kQueuedCode) return false;
  if (s.other) {
    // Zeroing the byte would not do here, because find reports every map entry as a record.
    others.erase(id);
  } else {
    *s.state = kAbsent;
  }
  return true;
}

std::pair<TaskRecord, bool> TaskStore::Lookup(const std::string& id) const {
  rt::MutexLock lock(&mu);
  Slot s = find(id);
  if (!s.state) return {TaskRecord{}, false};
  return {record(id, s), true};
}

bool TaskStore::Start(const std::string& id) {
  rt::MutexLock lock(&mu);
  Slot s = find(id);
  if (!s.state || statusOf(*s.state) != kQueuedCode) return false;
  *s.state = static_cast<uint8_t>((*s.state & ~kStatusBits) | kRunningCode);
  return true;
}

bool TaskStore::Complete(const std::string& id, const stats::Counts& counts) {
  rt::MutexLock lock(&mu);
  Slot s = find(id);
  if (!s.state || statusOf(*s.state) != kRunningCode) return false;
  // An earlier request wins over the result: this false comes with a move to CANCELED, while the
  // one above changes nothing.
  if (cancelRequested(*s.state)) {
    enterTerminal(s, kCanceledCode);
    return false;
  }
  succeed(s, counts);
  return true;
}

bool TaskStore::Fail(const std::string& id) {
  rt::MutexLock lock(&mu);
  Slot s = find(id);
  if (!s.state || statusOf(*s.state) != kRunningCode) return false;
  if (cancelRequested(*s.state)) {
    enterTerminal(s, kCanceledCode);
    return false;
  }
  enterTerminal(s, kFailedCode);
  return true;
}

bool TaskStore::Cancel(const std::string& id) {
  rt::MutexLock lock(&mu);
  Slot s = find(id);
  if (!s.state) return false;
  const uint8_t code = statusOf(*s.state);
  if (code == kQueuedCode) {
    enterTerminal(s, kCanceledCode);
    return true;
  }
  // The record stays RUNNING until Complete, Fail or CancelOpen turns it into CANCELED.
  if (code == kRunningCode && !cancelRequested(*s.state)) {
    *s.state |= kCancelRequestedBit;
    return true;
  }
  return false;
}

void TaskStore::CancelOpen() {
  rt::MutexLock lock(&mu);
  uint64_t canceled = 0;
  auto cancelIfOpen = [&](uint8_t& state) {
    const uint8_t code = statusOf(state);
    // Absent bytes are skipped here along with terminal ones. A worker that later calls Complete
    // or Fail on a task canceled here fails the RUNNING check, so nothing is counted twice.
    if (code != kQueuedCode && code != kRunningCode) return;
    state = static_cast<uint8_t>((state & ~kStatusBits) | kCanceledCode);
    ++canceled;
  };
  for (auto& block : blocks) {
    if (!block) continue;
    for (uint8_t& state : block->state) cancelIfOpen(state);
  }
  for (auto& [id, r] : others) cancelIfOpen(r.state);
  terminalCounts[terminalIndex(kCanceledCode)].fetch_add(canceled, std::memory_order_relaxed);
}

uint64_t TaskStore::TerminalCount() const {
  uint64_t n = 0;
  // The loads are separate, so during concurrent transitions the sum may mix moments.
  for (const auto& c : terminalCounts) n += c.load(std::memory_order_relaxed);
  return n;
}

uint64_t TaskStore::TerminalCount(const TaskStatus& status) const {
  const uint8_t code = status == kSucceeded  ? kSucceededCode
                       : status == kFailed   ? kFailedCode
                       : status == kCanceled ? kCanceledCode
                                             : kAbsent;
  // Here kAbsent stands for any non-terminal status and must not reach terminalIndex.
  if (code == kAbsent) return 0;
  return terminalCounts[terminalIndex(code)].load(std::memory_order_relaxed);
}

}  // namespace wordtally
