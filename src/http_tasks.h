// The HTTP task service: accepts texts as tasks, answers lookups of a task's
// record and cancellation requests. It owns the in-memory task store, the
// executor and the cancel functions of the accepted tasks; with a database
// it also holds the SQL repository, which then is the authority for lookups
// and cancellations, and at start resubmits the tasks an earlier process
// left QUEUED (the recovery thread).
//
// Thread safety: the handlers may run on any number of threads at once;
// Close() may be called from another thread, and more than once.
// Lock order: mu, then groupMu, cancelsMu, the store's mutex or the
// executor's. No handler holds mu while it writes its answer.
//
// Creates on the SQL path are made in groups: a create joins the queue of
// waiting creates; the one at its head takes mu and admits every create
// queued by then (up to kMaxGroup) at once: their numbers in queue order,
// their rows in one statement, then each task added, registered and
// submitted in turn. Each answer is the one the create would get alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async_context.h"
#include "executor.h"
#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/metrics.h"
#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "runtime/http/http.h"
#include "runtime/pg/db.h"
#include "sql_tasks.h"
#include "store.h"

namespace wordtally {

class taskHTTPService;

// A service with an empty store whose executor runs `workers` workers over a
// queue of `queueCapacity` under a child of ctx, analyzing with `analyze`.
std::unique_ptr<taskHTTPService> newTaskHTTPServiceUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                         int64_t queueCapacity, int64_t maxWords,
                                                         taskAnalyzer analyze);
// newTaskHTTPServiceUsing with analyzeTaskAsyncContext.
std::unique_ptr<taskHTTPService> newTaskHTTPService(const rt::ContextPtr& ctx, int64_t workers,
                                                    int64_t queueCapacity, int64_t maxWords);

// The service of newTaskHTTPServiceUsing bound to repository: the row becomes
// each task's record, and database calls of a request get a 2-second
// deadline.
std::unique_ptr<taskHTTPService> newTaskHTTPServiceFromSQLRepository(
    const rt::ContextPtr& ctx, int64_t workers, int64_t queueCapacity, int64_t maxWords,
    std::shared_ptr<sqlTaskRepository> repository, taskAnalyzer analyze);

struct SQLServiceResult {
  std::unique_ptr<taskHTTPService> service;
  sqlRecovery recovery;
  rt::Error err;
};

// Pings, takes the table's lock (ErrSQLTableInUse() when another process
// keeps it for 5 s), makes the repository, recovers the table, builds the
// service with nextID
// from the recovery, and starts the recovery thread that resubmits the QUEUED
// tasks (its end sets recoveryDone). On error nothing is started and the
// error is the repository's or the recovery's, unchanged.
SQLServiceResult newTaskHTTPServiceWithSQLRecoveringUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                          int64_t queueCapacity, int64_t maxWords,
                                                          std::shared_ptr<rt::pg::DB> db,
                                                          taskAnalyzer analyze);

struct SQLService {
  std::unique_ptr<taskHTTPService> service;
  rt::Error err;
};

// newTaskHTTPServiceWithSQLRecoveringUsing with analyzeTaskAsyncContext.
SQLService newTaskHTTPServiceWithSQLRecovering(const rt::ContextPtr& ctx, int64_t workers,
                                               int64_t queueCapacity, int64_t maxWords,
                                               std::shared_ptr<rt::pg::DB> db);

class taskHTTPService {
 public:
  ~taskHTTPService();
  taskHTTPService(const taskHTTPService&) = delete;
  taskHTTPService& operator=(const taskHTTPService&) = delete;

  // Builds a new pattern route table bound to this service:
  // "POST /tasks", "GET /tasks/{id}", "POST /tasks/{id}/cancel", "GET /health".
  rt::http::Handler Handler();

  void create(rt::http::ResponseWriter& w, rt::http::Request& r) EXCLUDES(mu);
  void lookup(rt::http::ResponseWriter& w, rt::http::Request& r);
  void cancelTask(rt::http::ResponseWriter& w, rt::http::Request& r) EXCLUDES(mu);
  void health(rt::http::ResponseWriter& w, rt::http::Request& r);

  // The executor's finished callback: drops the task's cancel function.
  // Takes cancelsMu only.
  void forgetCancel(const std::string& id) EXCLUDES(cancelsMu);

  // No new tasks; closes the executor, waits for the recovery thread and the
  // workers, then calls every remaining cancel function. Safe to call twice.
  void Close() EXCLUDES(mu, cancelsMu);

  // Whether the handler that answers r never blocks: without a repository
  // every handler (locks held briefly, submissions that never wait for queue
  // space); with one, only GET and HEAD of /health, since the others wait
  // for the database. The server runs these on its I/O thread.
  bool neverBlocks(const rt::http::Request& r) const;

  // Writes the service's own metrics, read at the moment of the call:
  // tasks finished by status (from the store in memory, from the SQL path's
  // counts with a database), the queue and the workers, and with a database
  // the pool and the pending writes. Safe from any thread, at any time
  // before the service is destroyed; takes no lock of the service.
  void writeMetrics(rt::metrics::Exposition& out);

  // How long the database calls of one request may take (0 without a
  // repository): a request under way ends within it once the service is
  // closed.
  std::chrono::nanoseconds requestTimeout() const { return sqlRequestTimeout; }

  // The context for the database calls of one request: with a repository
  // and a positive sqlRequestTimeout a child of the request's context with
  // that timeout, otherwise the request's context and a no-op cancel.
  rt::ContextAndCancel sqlContext(const rt::ContextPtr& requestContext) const;

 private:
  friend std::unique_ptr<taskHTTPService> newTaskHTTPServiceUsing(const rt::ContextPtr&, int64_t, int64_t,
                                                                  int64_t, taskAnalyzer);
  friend std::unique_ptr<taskHTTPService> newTaskHTTPServiceFromSQLRepository(
      const rt::ContextPtr&, int64_t, int64_t, int64_t, std::shared_ptr<sqlTaskRepository>, taskAnalyzer);
  friend SQLServiceResult newTaskHTTPServiceWithSQLRecoveringUsing(const rt::ContextPtr&, int64_t, int64_t,
                                                                   int64_t, std::shared_ptr<rt::pg::DB>,
                                                                   taskAnalyzer);
  // Read-only access for the tests.
  friend struct TaskServiceProbe;

  // One handler's answer, decided under mu and written after it is released.
  struct Reply {
    int status = 0;
    std::string document;  // encoded JSON, without the line feed
    std::string location;  // the "Location" header; empty for none
  };
  static Reply ErrorReply(int status, std::string_view message);
  static void Send(rt::http::ResponseWriter& w, const Reply& reply);

  taskHTTPService() = default;

  // The most creates admitted together: bounds the statement that stores
  // their rows.
  static constexpr size_t kMaxGroup = 128;

  // A create on the SQL path, waiting in `creates` for its answer. Its
  // thread owns it until it is queued; then the head of the queue may read
  // dbCtx and take text and reply (under mu) until `done` is set. `done`
  // is read and written under groupMu only.
  struct pendingCreate {
    rt::ContextPtr dbCtx;
    std::string text;
    Reply reply;
    bool done = false;
    // Signaled once when the answer is decided, or when the create comes
    // to the head of the queue.
    rt::CondVar wake;
  };

  // Create's steps: number, insert, register, submit. On the SQL path in a
  // group (admitGrouped); otherwise alone under mu.
  Reply admit(const rt::ContextPtr& dbCtx, std::string text) EXCLUDES(mu, groupMu, cancelsMu);
  Reply admitGrouped(const rt::ContextPtr& dbCtx, std::string text) EXCLUDES(mu, groupMu, cancelsMu);
  // The answers of group, the creates at the head of the queue, in order.
  void admitGroup(const std::vector<pendingCreate*>& group) REQUIRES(mu) EXCLUDES(groupMu, cancelsMu);
  // One create after the checks of closed and the table lock: its number,
  // its row alone, then accept.
  Reply admitOne(const rt::ContextPtr& dbCtx, std::string text) REQUIRES(mu) EXCLUDES(cancelsMu);
  // The task numbered n, whose row (with a database) is stored: submitted,
  // or refused when the executor does not take it.
  Reply accept(int64_t n, std::string text) REQUIRES(mu) EXCLUDES(cancelsMu);
  static Reply created(const std::string& id);
  // Adds, registers and submits the task numbered n; true when the executor
  // took it. A task it refused is out of the store and the cancel map
  // again; its row (with a database) is left to refuse.
  bool submit(int64_t n, std::string text) REQUIRES(mu) EXCLUDES(cancelsMu);
  // After an insert whose outcome was unknown: when its first row has been
  // stored after all, deletes its rows and skips their numbers.
  void settleUncertain(const rt::ContextPtr& dbCtx) REQUIRES(mu);
  // After an insert of the rows numbered from nextID whose outcome is
  // unknown: deletes them, or leaves them to the pending writes and skips
  // their numbers.
  void dropUncertain(std::vector<std::string> ids) REQUIRES(mu);
  // Deletes the rows of creates answered 503 whose insert may have been
  // stored, under a fresh 2-second deadline; on failure leaves the deletes
  // to the pending writes and gives false.
  bool dropUnanswered(const std::vector<std::string>& ids) REQUIRES(mu);
  // The pending writes' resubmission of a task whose claim failed: a fresh
  // task context, registered, and a submission that never waits.
  rt::Error rerun(queuedTask task) EXCLUDES(mu, cancelsMu);
  // The answer of the submissions the executor refused (see submit): with a
  // database their rows are deleted, in one statement; rows that cannot be
  // deleted under the cleanup deadline are answered 500 and left to the
  // pending writes to delete.
  Reply refuse(const std::vector<std::string>& ids) REQUIRES(mu);
  Reply cancelSQL(const rt::ContextPtr& dbCtx, const std::string& id) EXCLUDES(mu, cancelsMu);
  Reply cancelStored(const std::string& id) EXCLUDES(mu, cancelsMu);
  // The cancel function registered for id, or an empty one; copied out so
  // that it runs without cancelsMu held.
  rt::CancelFunc registeredCancel(const std::string& id) EXCLUDES(cancelsMu);
  void registerCancel(const std::string& id, rt::CancelFunc cancel) EXCLUDES(cancelsMu);
  // The recovery thread's body: resubmits queued, in order, waiting for
  // queue space, until all are in, the service is closed or a submission is
  // refused. Sets recoveryDone on every way out.
  void resubmitRecovered(std::vector<queuedTask> queued) EXCLUDES(mu, cancelsMu);

  rt::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  int64_t nextID GUARDED_BY(mu) = 0;
  // An insert of the rows numbered from nextID, this many, failed without
  // the server's answer (its context ended, or the connection was lost)
  // and its rows were deleted; a server that hung and ran it later holds
  // rows under those numbers (all of them: one statement), which the next
  // create deletes before it skips the numbers. 0 for none; cleared by the
  // next successful insert.
  int64_t uncertainRows GUARDED_BY(mu) = 0;

  // The creates of the SQL path waiting for their answers, in arrival
  // order; the head is admitting its group, or about to.
  rt::Mutex groupMu ACQUIRED_AFTER(mu);
  std::deque<pendingCreate*> creates GUARDED_BY(groupMu);
  // Fires whenever a create joins `creates`.
  rt::Signal createQueued;

  // Set by the constructors before the service is shared; constant after.
  std::unique_ptr<TaskStore> store;
  std::shared_ptr<sqlTaskRepository> sqlStore;
  std::chrono::nanoseconds sqlRequestTimeout{0};
  std::shared_ptr<rt::Event> recoveryDone;
  // The SQL-recovering constructor's hold on the table; released by Close.
  std::unique_ptr<sqlTableLock> tableLock;
  // Writes of the SQL path made later (sqlPendingWrites); stopped by Close.
  std::unique_ptr<sqlPendingWrites> pendingWrites;
  std::unique_ptr<taskExecutor> executor;

  // The recovery thread of a SQL-backed service; started by its constructor,
  // joined by the first Close().
  std::thread recovery;

  // Guards `cancels` alone. Create, cancel, Close and the recovery thread
  // change the map only while they hold mu as well (so create and cancel
  // stay serialized); forgetCancel takes cancelsMu alone, so that a
  // finishing worker never waits for a create's database insert. Held for
  // one map operation at a time, never while a cancel function runs.
  rt::Mutex cancelsMu ACQUIRED_AFTER(mu);
  std::unordered_map<std::string, rt::CancelFunc> cancels GUARDED_BY(cancelsMu);
};

// Answers with status and the JSON of value followed by a line feed, with
// "Content-Type: application/json" (replacing any earlier value).
void writeHTTPJSON(rt::http::ResponseWriter& w, int status, const std::string& encodedJSON);
// The error document {"error": message}.
void writeHTTPError(rt::http::ResponseWriter& w, int status, std::string_view message);

}  // namespace wordtally
