/*
 * Creates task records and converts them to and from their outside forms: identifiers, summary
 * lines and JSON. taskID and parseTaskID are exact inverses for non-negative numbers, and
 * taskNumbers tracks which numbers remain without overflowing int64_t. For JSON, jsonRecord copies
 * a record into a document that writeJSON emits, with appendJSON as the wrapper for strings.
 */
#include "record.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "runtime/base/format.h"
#include "runtime/text/json_writer.h"

namespace wordtally {

bool isTerminal(const TaskStatus& s) {
  return s == kSucceeded || s == kFailed || s == kCanceled;
}

std::string TaskResult::Summary() const {
  return rt::Sprintf("words=%d bytes=%d runes=%d", Words, Bytes, Runes);
}

void TaskRecord::MarkSucceeded(const stats::Counts& counts) {
  static_cast<stats::Counts&>(*this) = counts;
  Status = kSucceeded;
}

TaskRecord newTaskRecord(std::string id) {
  TaskRecord r;
  r.ID = std::move(id);
  r.Status = kQueued;
  return r;
}

std::string taskID(int64_t number) {
  // "task[%d]", written directly: identifiers are made for every task.
  char buf[32] = "task[";
  // The longest int64_t takes 20 characters, so prefix, number and bracket need at most 26 of the
  // 32 bytes; the limit passed here keeps one byte for the bracket.
  char* end = std::to_chars(buf + 5, buf + sizeof buf - 1, number).ptr;
  *end++ = ']';
  return std::string(buf, end);
}

bool parseTaskID(std::string_view id, int64_t* number) {
  constexpr std::string_view kPrefix = "task[";
  // Requiring two characters beyond the prefix rules out "task[]", so digits below is never empty.
  if (id.size() < kPrefix.size() + 2 || id.substr(0, kPrefix.size()) != kPrefix || id.back() != ']')
    return false;
  const std::string_view digits = id.substr(kPrefix.size(), id.size() - kPrefix.size() - 1);
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot pass INT64_MAX: with n = 922337203685477580,
    // a final 7 is accepted and an 8 refused.
    if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
    n = n * 10 + d;
  }
  *number = static_cast<int64_t>(n);
  return true;
}

uint64_t taskNumbers::Left() const {
  if (exhausted) return 0;
  // Unsigned because a fresh counter has 2^63 numbers left, one more than int64_t can hold.
  return static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(next) + 1;
}

void taskNumbers::Use(uint64_t n) {
  if (n == 0) return;
  // Taking the last number would push next past INT64_MAX, so the flag records the end instead.
  if (n == Left()) {
    exhausted = true;
    next = INT64_MAX;
    return;
  }
  next += static_cast<int64_t>(n);
}

taskNumbers taskNumbers::After(int64_t largest) {
  if (largest == INT64_MAX) return {INT64_MAX, true};
  return {largest + 1, false};
}

std::vector<std::string> Summaries(const std::vector<TaskRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const TaskRecord& r : records) out.push_back(r.Summary());
  return out;
}

jsonTask jsonRecord(const TaskRecord& record) {
  jsonTask doc;
  doc.ID = record.ID;
  doc.Status = record.Status;
  doc.Words = record.Words;
  doc.Bytes = record.Bytes;
  doc.Runes = record.Runes;
  doc.CancelRequested = record.CancelRequested;
  doc.FailureReason = record.FailureReason;
  return doc;
}

void writeJSON(rt::text::JsonWriter& w, const jsonTask& doc) {
  w.BeginObject();
  w.Key("id");
  w.String(doc.ID);
  w.Key("status");
  w.String(doc.Status);
  w.Key("words");
  w.Int(doc.Words);
  w.Key("bytes");
  w.Int(doc.Bytes);
  w.Key("runes");
  w.Int(doc.Runes);
  if (doc.CancelRequested) {
    w.Key("cancel_requested");
    w.Bool(true);
  }
  if (!doc.FailureReason.empty()) {
    w.Key("failure_reason");
    w.String(doc.FailureReason);
  }
  w.EndObject();
}

void appendJSON(std::string& out, const jsonTask& doc) {
  rt::text::JsonWriter w(&out);
  writeJSON(w, doc);
}

}  // namespace wordtally
