// The command line's batch runner: runs a fixed list of texts as tasks
// through one task executor and gives back one outcome per text, in list
// order, or one error for the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "async_context.h"
#include "executor.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "store.h"

namespace wordtally {

// Runs tasks[i] as the task at position i (identifier taskID(i), which store
// must hold as QUEUED) on workerCount workers behind a queue of queueCapacity
// places. A producer thread submits the texts in order (with rejectFull a
// full queue fails the submission with ErrQueueFull() instead of waiting)
// and closes the executor; the calling thread waits for the outcomes.
//
// Gives, in order of precedence:
//   - "worker count and queue capacity must be positive" (a plain error)
//     when either is below 1, before anything is started;
//   - ctx's own error, unwrapped, when ctx is done once the run is over, even
//     if every task produced its outcome;
//   - the first submission error, unwrapped;
//   - otherwise one outcome per text, slot i for position i, and no error. A
//     task's own failure stays in its slot and is no failure of the run.
// On any error the list is empty. Every thread of the run has ended when it
// returns; the store keeps the final state of every task (open tasks of a
// canceled run are CANCELED).
std::pair<std::vector<taskOutcome>, rt::Error> processTasksContextWithLimits(
    const rt::ContextPtr& ctx, const std::vector<std::string>& tasks, int64_t maxWords,
    const taskAnalyzer& analyze, TaskStore* store, int64_t workerCount, int64_t queueCapacity,
    bool rejectFull);

}  // namespace wordtally
