// Task records, statuses, identifiers, the summary line and the JSON task
// document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stats/count.h"

namespace rt::text {
class JsonWriter;
}

namespace wordtally {

// "QUEUED" and "RUNNING" are open; "SUCCEEDED", "FAILED", "CANCELED" terminal.
using TaskStatus = std::string;
inline const TaskStatus kQueued = "QUEUED";
inline const TaskStatus kRunning = "RUNNING";
inline const TaskStatus kSucceeded = "SUCCEEDED";
inline const TaskStatus kFailed = "FAILED";
inline const TaskStatus kCanceled = "CANCELED";

bool isTerminal(const TaskStatus& s);

// The counts of one task; all zero until it succeeds.
struct TaskResult : stats::Counts {
  // "words=%d bytes=%d runes=%d", no line feed.
  std::string Summary() const;
};

// One task's record; a plain value, copied whenever it is handed out.
struct TaskRecord : TaskResult {
  std::string ID;
  TaskStatus Status;
  bool CancelRequested = false;
  std::string FailureReason;

  // Sets the counts and SUCCEEDED; leaves ID, CancelRequested and
  // FailureReason alone.
  void MarkSucceeded(const stats::Counts& counts);

  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// A QUEUED record with zero counts under id.
TaskRecord newTaskRecord(std::string id);

// "task[%d]"
std::string taskID(int64_t number);

// The number N of an identifier written exactly as taskID(N) writes it (no
// sign, no leading zero, nothing around it); false for any other string.
bool parseTaskID(std::string_view id, int64_t* number);

// The task numbers left to hand out, from `next` on: every one up to
// INT64_MAX, after which there is none.
struct taskNumbers {
  int64_t next = 0;
  bool exhausted = false;  // INT64_MAX has been handed out

  // How many are left.
  uint64_t Left() const;
  // Hands out the next n (n <= Left()).
  void Use(uint64_t n);
  // Numbers continue after `largest`.
  static taskNumbers After(int64_t largest);
};

// The summary line of each record, in order.
std::vector<std::string> Summaries(const std::vector<TaskRecord>& records);

// The JSON document of one task: keys "id", "status", "words", "bytes",
// "runes" always; "cancel_requested" only when true; "failure_reason" only
// when not empty; in that order.
struct jsonTask {
  std::string ID;
  std::string Status;
  int64_t Words = 0;
  int64_t Bytes = 0;
  int64_t Runes = 0;
  bool CancelRequested = false;
  std::string FailureReason;
};

jsonTask jsonRecord(const TaskRecord& record);

// Appends the compact JSON of doc to out.
void appendJSON(std::string& out, const jsonTask& doc);

// Writes doc as the next value of w (for example one element of a list).
void writeJSON(rt::text::JsonWriter& w, const jsonTask& doc);

}  // namespace wordtally
