// Looking one task up by identifier and describing it in one line.
#pragma once

#include <string>
#include <utility>

#include "record.h"
#include "runtime/base/error.h"

namespace wordtally {

// A source of task records by identifier.
class TaskLookup {
 public:
  virtual ~TaskLookup() = default;
  virtual std::pair<TaskRecord, bool> Lookup(const std::string& id) const = 0;
};

// The record, or an empty record and "lookup %q: task not found: ID"
// (wraps ErrTaskNotFound()).
std::pair<TaskRecord, rt::Error> lookupRecord(const TaskLookup& source, const std::string& id);

// "ID words=%d bytes=%d runes=%d" of the record found, or lookupRecord's error.
std::pair<std::string, rt::Error> describeTask(const TaskLookup& source, const std::string& id);

}  // namespace wordtally
