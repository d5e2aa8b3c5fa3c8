// The HTTP task service: accepts texts as tasks, answers lookups of a task's
// record and cancellation requests. It owns the in-memory task store, the
// executor and the cancel functions of the accepted tasks; with a database
// it also holds the SQL repository, which then is the authority for lookups
// and cancellations.
//
// Thread safety: the handlers may run on any number of threads at once;
// Close() may be called from another thread, and more than once.
// Lock order: mu, then cancelsMu, the store's mutex or the executor's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "async_context.h"
#include "executor.h"
#include "record.h"
#include "runtime/base/context.h"
#include "runtime/http/http.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "store.h"

namespace wordtally {

class sqlTaskRepository;

class taskHTTPService {
 public:
  ~taskHTTPService();

  // Builds a new pattern route table bound to this service:
  // "POST /tasks", "GET /tasks/{id}", "POST /tasks/{id}/cancel", "GET /health".
  rt::http::Handler Handler();

  void create(rt::http::ResponseWriter& w, rt::http::Request& r);
  void lookup(rt::http::ResponseWriter& w, rt::http::Request& r);
  void cancelTask(rt::http::ResponseWriter& w, rt::http::Request& r);
  void health(rt::http::ResponseWriter& w, rt::http::Request& r);

  // The executor's finished callback: drops the task's cancel function.
  // Takes cancelsMu only.
  void forgetCancel(const std::string& id) EXCLUDES(cancelsMu);

  // No new tasks; closes the executor, waits for the recovery thread and the
  // workers, then calls every remaining cancel function. Safe to call twice.
  void Close() EXCLUDES(mu);

  // The context for the database calls of one request: with a repository
  // and a positive sqlRequestTimeout a child of the request's context with
  // that timeout, otherwise the request's context and a no-op cancel.
  rt::ContextAndCancel sqlContext(const rt::ContextPtr& requestContext) const;

  std::mutex mu;
  bool closed GUARDED_BY(mu) = false;
  int64_t nextID GUARDED_BY(mu) = 0;
  // An insert of the number nextID failed when its context ended, after the
  // statement may have reached the database: one that hung and ran it later
  // holds a row under that number. Cleared by the next successful insert.
  bool insertUncertain GUARDED_BY(mu) = false;
  std::unique_ptr<TaskStore> store;
  std::shared_ptr<sqlTaskRepository> sqlStore;  // set before the service is shared
  std::chrono::nanoseconds sqlRequestTimeout{0};
  std::shared_ptr<rt::Event> recoveryDone;
  std::thread recovery;  // the recovery thread of a SQL-backed service; joined by Close()
  std::unique_ptr<taskExecutor> executor;
  // Guards `cancels` alone. Create, cancel, Close and the recovery thread
  // change or read the map only while they hold mu as well (so create and
  // cancel stay serialized); forgetCancel takes cancelsMu alone, so that a
  // finishing worker never waits for a create's database insert. Held for
  // one map operation at a time, never while a cancel function runs.
  std::mutex cancelsMu;
  std::unordered_map<std::string, rt::CancelFunc> cancels GUARDED_BY(cancelsMu);
};

// A service with an empty store whose executor runs `workers` workers over a
// queue of `queueCapacity` under a child of ctx, analyzing with `analyze`.
std::unique_ptr<taskHTTPService> newTaskHTTPServiceUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                         int64_t queueCapacity, int64_t maxWords,
                                                         taskAnalyzer analyze);
// newTaskHTTPServiceUsing with analyzeTaskAsyncContext.
std::unique_ptr<taskHTTPService> newTaskHTTPService(const rt::ContextPtr& ctx, int64_t workers,
                                                    int64_t queueCapacity, int64_t maxWords);

// Answers with status and the JSON of value followed by a line feed, with
// "Content-Type: application/json" (replacing any earlier value).
void writeHTTPJSON(rt::http::ResponseWriter& w, int status, const std::string& encodedJSON);
// The error document {"error": message}.
void writeHTTPError(rt::http::ResponseWriter& w, int status, std::string_view message);

}  // namespace wordtally
