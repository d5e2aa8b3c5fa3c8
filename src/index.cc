/*
 * Turns a batch's records into a map from identifier to position and answers lookups and ordered
 * listings from it. Positions index the records vector, so the two must change together.
 */
#include "index.h"

#include <algorithm>

namespace wordtally {

TaskPositions indexTasks(const std::vector<TaskRecord>& records) {
  TaskPositions positions;
  positions.reserve(records.size());
  // A repeated identifier keeps its last place: a, b, a gives a at 2 and b at 1, listed as b, a.
  for (size_t i = 0; i < records.size(); ++i) positions[records[i].ID] = static_cast<int64_t>(i);
  return positions;
}

std::vector<std::string> orderedTaskIDs(const TaskPositions& positions) {
  std::vector<std::string> ids;
  ids.reserve(positions.size());
  for (const auto& [id, place] : positions) ids.push_back(id);
  std::sort(ids.begin(), ids.end(),
            [&](const std::string& a, const std::string& b) { return positions.at(a) < positions.at(b); });
  return ids;
}

std::pair<TaskRecord, bool> BatchTasks::Lookup(const std::string& id) const {
  auto it = positions.find(id);
  if (it == positions.end()) return {TaskRecord{}, false};
  return {records[static_cast<size_t>(it->second)], true};
}

std::vector<std::string> BatchTasks::IDs() const {
  return orderedTaskIDs(positions);
}

BatchTasks newBatchTasks(std::vector<TaskRecord> records) {
  BatchTasks b;
  // Index first: the move below leaves records unusable as a source.
  b.positions = indexTasks(records);
  b.records = std::move(records);
  return b;
}

}  // namespace wordtally
