// The metrics of the serve face that count events: tasks created and
// refused, tasks the SQL path finished, and the task API's requests by route
// and status with their handler times; plus wordtally_build_info. One set
// per process (taskMetrics::process()), made on the first call, which only
// serve makes: the count mode never builds any of it. The gauges of a
// service (its queue, workers, database pool, pending writes) and the finished
// tasks of the in-memory store are read at scrape time by the service
// (taskHTTPService::writeMetrics), not kept here.
//
// Every update is a relaxed atomic addition: no lock, no allocation.
//
// Adding a counter: register it once as a member below, from `registry`,
// with its bounded label values, e.g.
//
//   // SQL statements that failed, by kind; indexes are sqlErrorKind values.
//   rt::metrics::CounterFamily& sqlStatementErrors = registry.AddCounterFamily(
//       "wordtally_sql_statement_errors_total", "SQL statements that failed, by kind.", "kind",
//       {"connection", "timeout", "server"});
//
// and count where it happens: taskMetrics::process().sqlStatementErrors.Inc(i).
// The scrape writes every registered family, in the order of the members.
//
// Thread safety: every member may be used from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "record.h"
#include "runtime/base/metrics.h"
#include "runtime/http/http.h"
#include "runtime/http/request_metrics.h"

namespace wordtally {

class taskMetrics {
 public:
  // The process's metrics, made on the first call; never destroyed.
  static taskMetrics& process();

  taskMetrics(const taskMetrics&) = delete;
  taskMetrics& operator=(const taskMetrics&) = delete;

  // The kinds of refused creates, in the order of tasksRefused's values.
  enum refusal : size_t {
    kRefusedClosed,            // 503 "task service closed"
    kRefusedQueueFull,         // 503 "task queue unavailable"
    kRefusedDatabase,          // 503 "task database unavailable"
    kRefusedCleanupUncertain,  // 500 "task rejection database cleanup uncertain"
    kRefusedOther,             // any other 500 or 503
  };

  // Counts the create handler's answer: 202 one task created; 500 and 503 one
  // refused, under the kind of the error document's message. Other statuses
  // (the request's own faults) count only among the requests.
  void createAnswered(int status, std::string_view document);

  // Tasks stored in a terminal status (SUCCEEDED, FAILED or CANCELED) by
  // the SQL path, n of them; the in-memory store counts its own
  // transitions (TaskStore::TerminalCount).
  void finished(const TaskStatus& status, uint64_t n = 1);
  // The tasks the SQL path counted in status so far.
  uint64_t finishedSQL(const TaskStatus& status) const;

  // table (either route table of the task API), counting and timing every
  // request it serves under the route names create, lookup, cancel, health
  // and unmatched.
  rt::http::Handler instrument(rt::http::Handler table);

  rt::metrics::Registry registry;
  rt::metrics::Counter& tasksCreated;
  rt::metrics::CounterFamily& tasksRefused;
  rt::http::RequestMetrics requests;

 private:
  taskMetrics();
  rt::metrics::Counter finishedBySQL[3];  // SUCCEEDED, FAILED, CANCELED
};

}  // namespace wordtally
