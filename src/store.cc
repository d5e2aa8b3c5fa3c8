#include "store.h"

namespace wordtally {

TaskStore::TaskStore(const std::vector<std::string>& texts) {
  rt::MutexLock lock(&mu);
  records.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string id = taskID(static_cast<int64_t>(i));
    TaskRecord r = newTaskRecord(id);
    records.emplace(std::move(id), std::move(r));
  }
}

std::unique_ptr<TaskStore> newTaskStore(const std::vector<std::string>& texts) {
  return std::make_unique<TaskStore>(texts);
}

void TaskStore::enterTerminal(TaskRecord& r, const TaskStatus& to) {
  r.Status = to;
  terminalCount.fetch_add(1, std::memory_order_relaxed);
}

bool TaskStore::Add(const std::string& id) {
  rt::MutexLock lock(&mu);
  return records.try_emplace(id, newTaskRecord(id)).second;
}

bool TaskStore::RemoveQueued(const std::string& id) {
  rt::MutexLock lock(&mu);
  auto it = records.find(id);
  if (it == records.end() || it->second.Status != kQueued) return false;
  records.erase(it);
  return true;
}

std::pair<TaskRecord, bool> TaskStore::Lookup(const std::string& id) const {
  rt::MutexLock lock(&mu);
  auto it = records.find(id);
  if (it == records.end()) return {TaskRecord{}, false};
  return {it->second, true};
}

bool TaskStore::Start(const std::string& id) {
  rt::MutexLock lock(&mu);
  auto it = records.find(id);
  if (it == records.end() || it->second.Status != kQueued) return false;
  it->second.Status = kRunning;
  return true;
}

bool TaskStore::Complete(const std::string& id, const stats::Counts& counts) {
  rt::MutexLock lock(&mu);
  auto it = records.find(id);
  if (it == records.end() || it->second.Status != kRunning) return false;
  TaskRecord& r = it->second;
  if (r.CancelRequested) {
    enterTerminal(r, kCanceled);
    return false;
  }
  r.MarkSucceeded(counts);
  terminalCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool TaskStore::Fail(const std::string& id) {
  rt::MutexLock lock(&mu);
  auto it = records.find(id);
  if (it == records.end() || it->second.Status != kRunning) return false;
  TaskRecord& r = it->second;
  if (r.CancelRequested) {
    enterTerminal(r, kCanceled);
    return false;
  }
  enterTerminal(r, kFailed);
  return true;
}

bool TaskStore::Cancel(const std::string& id) {
  rt::MutexLock lock(&mu);
  auto it = records.find(id);
  if (it == records.end()) return false;
  TaskRecord& r = it->second;
  if (r.Status == kQueued) {
    enterTerminal(r, kCanceled);
    return true;
  }
  if (r.Status == kRunning && !r.CancelRequested) {
    r.CancelRequested = true;
    return true;
  }
  return false;
}

void TaskStore::CancelOpen() {
  rt::MutexLock lock(&mu);
  for (auto& [id, r] : records) {
    if (r.Status == kQueued || r.Status == kRunning) enterTerminal(r, kCanceled);
  }
}

uint64_t TaskStore::TerminalCount() const {
  return terminalCount.load(std::memory_order_relaxed);
}

}  // namespace wordtally
