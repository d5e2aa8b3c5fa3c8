// The index of a finished batch: records in position order and a map from
// task identifier to place, for --lookup and --list-ids.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lookup.h"
#include "record.h"

namespace wordtally {

using TaskPositions = std::unordered_map<std::string, int64_t>;

// Identifier -> place, for each place i of records.
TaskPositions indexTasks(const std::vector<TaskRecord>& records);

// The identifiers of positions sorted by place (task[10] after task[9]).
std::vector<std::string> orderedTaskIDs(const TaskPositions& positions);

class BatchTasks : public TaskLookup {
 public:
  std::vector<TaskRecord> records;
  TaskPositions positions;

  // The record under exactly id (no trimming, no case folding).
  std::pair<TaskRecord, bool> Lookup(const std::string& id) const override;
  // orderedTaskIDs(positions)
  std::vector<std::string> IDs() const;
};

BatchTasks newBatchTasks(std::vector<TaskRecord> records);

}  // namespace wordtally
