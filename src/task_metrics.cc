/*
 * Counts task creates, tasks finished through SQL and HTTP requests in one set per process. The
 * constructor puts the create counters in the registry and adds two collectors, which write the
 * request metrics and the build information at a scrape. A create's answer reaches its counter by
 * status first and then, for 500 and 503, by comparing the whole error document with those kept in
 * a table. Counts by terminal status sit in a small array and are read back through finishedSQL.
 */
#include "task_metrics.h"

#include <string>
#include <utility>
#include <vector>

#include "runtime/text/json_writer.h"

#ifndef WORDTALLY_VERSION
#error "WORDTALLY_VERSION must be defined by the build (the project's version)"
#endif

namespace wordtally {

namespace {

// The error document a handler answers with message.
std::string errorDocument(std::string_view message) {
  std::string out;
  rt::text::JsonWriter w(&out);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return out;
}

// The messages of refused creates, by kind.
struct refusalMessage {
  taskMetrics::refusal kind;
  std::string document;
};

// Built on the first refusal that is looked up and then kept for the life of the process, so later
// lookups format no JSON and no destructor runs at exit while another thread may still be
// counting.
const std::vector<refusalMessage>& refusalMessages() {
  static const std::vector<refusalMessage>* messages = new std::vector<refusalMessage>{
      {taskMetrics::kRefusedClosed, errorDocument("task service closed")},
      {taskMetrics::kRefusedQueueFull, errorDocument("task queue unavailable")},
      {taskMetrics::kRefusedDatabase, errorDocument("task database unavailable")},
      {taskMetrics::kRefusedCleanupUncertain, errorDocument("task rejection database cleanup uncertain")},
  };
  return *messages;
}

// The index of a terminal status in finishedBySQL; -1 for any other.
int terminalIndex(const TaskStatus& status) {
  if (status == kSucceeded) return 0;
  if (status == kFailed) return 1;
  if (status == kCanceled) return 2;
  return -1;
}

}  // namespace

taskMetrics& taskMetrics::process() {
  static taskMetrics* metrics = new taskMetrics();
  return *metrics;
}

// Members are initialized in their declaration order, so registry exists before the two references
// are bound to the counters it returns.
taskMetrics::taskMetrics()
    : tasksCreated(
          registry.AddCounter("wordtally_tasks_created_total", "Tasks accepted: creates answered 202.")),
      tasksRefused(registry.AddCounterFamily(
          "wordtally_tasks_refused_total",
          "Creates refused with 503 or 500, by the kind of their error: closed (service closing), queue_full "
          "(queue full), database_unavailable, cleanup_uncertain (500), other.",
          "reason", {"closed", "queue_full", "database_unavailable", "cleanup_uncertain", "other"})),
      requests({{"POST /tasks", "create"},
                {"GET /tasks/{id}", "lookup"},
                {"POST /tasks/{id}/cancel", "cancel"},
                {"GET /health", "health"}},
               "unmatched") {
  // The collector keeps this pointer, which stays good because the one instance is neither copied
  // nor destroyed.
  registry.AddCollector([this](rt::metrics::Exposition& out) {
    requests.Write(out, "wordtally_http_requests_total",
                   "Requests the task listener answered, by route and status code (unmatched: the route "
                   "table's own answers).",
                   "wordtally_http_request_duration_seconds",
                   "Time the task listener's handlers took to answer, by route.");
  });
  registry.AddCollector([](rt::metrics::Exposition& out) {
    out.Family("wordtally_build_info", "The running build: always 1, with its version as a label.",
               rt::metrics::Exposition::Type::kGauge);
    out.Sample("wordtally_build_info", {{"version", WORDTALLY_VERSION}}, uint64_t{1});
  });
}

void taskMetrics::createAnswered(int status, std::string_view document) {
  if (status == 202) {
    tasksCreated.Inc();
    return;
  }
  if (status != 500 && status != 503) return;
  // The match is on whole documents, so an answer with a changed message or an added member falls
  // through to kRefusedOther.
  for (const refusalMessage& m : refusalMessages()) {
    if (m.document == document) {
      tasksRefused.Inc(m.kind);
      return;
    }
  }
  tasksRefused.Inc(kRefusedOther);
}

void taskMetrics::finished(const TaskStatus& status, uint64_t n) {
  if (const int i = terminalIndex(status); i >= 0) finishedBySQL[i].Add(n);
}

uint64_t taskMetrics::finishedSQL(const TaskStatus& status) const {
  const int i = terminalIndex(status);
  return i < 0 ? 0 : finishedBySQL[i].Value();
}

rt::http::Handler taskMetrics::instrument(rt::http::Handler table) {
  return requests.Instrument(std::move(table));
}

}  // namespace wordtally
