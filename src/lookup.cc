/*
 * Resolves an identifier through a TaskLookup and renders the record as one line; describeTask
 * goes through lookupRecord, so both report a miss with the same wrapped error, which quotes the
 * identifier.
 */
#include "lookup.h"

#include "lookup_error.h"
#include "runtime/base/format.h"

namespace wordtally {

std::pair<TaskRecord, rt::Error> lookupRecord(const TaskLookup& source, const std::string& id) {
  auto [record, found] = source.Lookup(id);
  if (found) return {std::move(record), rt::Error()};
  return {TaskRecord{}, rt::Errorf("lookup %q: %w", id, missingTaskError(id))};
}

std::pair<std::string, rt::Error> describeTask(const TaskLookup& source, const std::string& id) {
  auto [record, err] = lookupRecord(source, id);
  if (err) return {"", err};
  return {rt::Sprintf("%s %s", record.ID, record.Summary()), rt::Error()};
}

}  // namespace wordtally
