#include "record.h"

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
  return rt::Sprintf("task[%d]", number);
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
