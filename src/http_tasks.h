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

// A service on a table shared with other processes (sql_shared.h): pings,
// takes the table's lock in shared mode (ErrSQLTableInUse() when a process
// that holds it alone keeps it for 5 s), prepares the table, registers this
// process with a lease of `lease`, and starts the lease's keeper and the
// takeover of the rows of processes whose lease ended. Nothing is recovered
// at start: open rows of this table are the takeover's. The executor's
// context is not a child of ctx (a stop hands the tasks back rather than
// canceling them; see Close); ctx bounds the start only.
SQLService newTaskHTTPServiceOnSharedTableUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                int64_t queueCapacity, int64_t maxWords,
                                                std::shared_ptr<rt::pg::DB> db,
                                                std::chrono::milliseconds lease, taskAnalyzer analyze);
SQLService newTaskHTTPServiceOnSharedTable(const rt::ContextPtr& ctx, int64_t workers, int64_t queueCapacity,
                                           int64_t maxWords, std::shared_ptr<rt::pg::DB> db,
                                           std::chrono::milliseconds lease);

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

  // The executor's finished callback: drops the task's cancel function and,
  // with a database (where the row is the record), the task's record.
  // Takes cancelsMu only.
  void forgetCancel(const std::string& id) EXCLUDES(cancelsMu);

  // No new tasks; closes the executor, waits for the recovery thread and the
  // workers, then calls every remaining cancel function. Safe to call twice.
  // On a table that hands its tasks back when the process stops (shared
  // use), the queued tasks are handed back instead and the running ones
  // finish, until deadline; those still running then are dropped without a
  // write.
  void Close(rt::Clock::time_point deadline = rt::Clock::time_point::max()) EXCLUDES(mu, cancelsMu);

  // With a database: set when the table has passed to a process of the
  // other mode, after which this process writes nothing and must exit.
  // Null in memory.
  rt::Event* TableLost();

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
  friend SQLService newTaskHTTPServiceOnSharedTableUsing(const rt::ContextPtr&, int64_t, int64_t, int64_t,
                                                         std::shared_ptr<rt::pg::DB>,
                                                         std::chrono::milliseconds, taskAnalyzer);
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
  // A service whose store has the given storage, with its executor started;
  // see newTaskHTTPServiceUsing.
  static std::unique_ptr<taskHTTPService> build(const rt::ContextPtr& ctx, int64_t workers,
                                                int64_t queueCapacity, int64_t maxWords, taskAnalyzer analyze,
                                                TaskStore::Storage storage);
  // The service of build bound to the repository (lookups) and the table as
  // the process holds it (creates, cancels, the workers' writes).
  static std::unique_ptr<taskHTTPService> buildOnTable(const rt::ContextPtr& ctx, int64_t workers,
                                                       int64_t queueCapacity, int64_t maxWords,
                                                       std::shared_ptr<sqlTaskRepository> repository,
                                                       std::unique_ptr<sqlTaskTable> table,
                                                       taskAnalyzer analyze);

  // The most creates admitted together: bounds the statement that stores
  // their rows.
  static constexpr size_t kMaxGroup = 128;

  // A create on the SQL path, waiting in `creates` for its answer. Its
  // thread owns it until it is queued; then the head of the queue may read
  // dbCtx and take text and reply (under mu) until `done` is set. `done`
  // and `claimed` are read and written under groupMu only.
  struct pendingCreate {
    rt::ContextPtr dbCtx;
    std::string text;
    Reply reply;
    bool done = false;
    // Set when the head of the queue takes it into its group: from then on
    // it waits for its answer; before, it leaves the queue at its deadline.
    bool claimed = false;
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
  // One create after the check of closed: its number and (with a
  // database) its row alone, then accept.
  Reply admitOne(const rt::ContextPtr& dbCtx, std::string text) REQUIRES(mu) EXCLUDES(cancelsMu);
  // The task numbered n, whose row (with a database) is stored under
  // owner: submitted, or refused when the executor does not take it.
  Reply accept(int64_t n, int64_t owner, std::string text) REQUIRES(mu) EXCLUDES(cancelsMu);
  static Reply created(const std::string& id);
  // Adds, registers and submits the task numbered n; true when the executor
  // took it. A task it refused is out of the store and the cancel map
  // again; its row (with a database) is left to refuse.
  bool submit(int64_t n, int64_t owner, std::string text) REQUIRES(mu) EXCLUDES(cancelsMu);
  // The pending writes' resubmission of a task whose claim failed: a fresh
  // task context, registered, and a submission that never waits.
  rt::Error rerun(queuedTask task) EXCLUDES(mu, cancelsMu);
  // The answer of the submissions the executor refused (see submit): with a
  // database their rows are deleted, in one statement; rows that cannot be
  // deleted under the cleanup deadline are answered 500 and left to the
  // pending writes to delete.
  Reply refuse(const std::vector<std::string>& ids, int64_t owner) REQUIRES(mu);
  Reply cancelSQL(const rt::ContextPtr& dbCtx, const std::string& id) EXCLUDES(mu, cancelsMu);
  Reply cancelStored(const std::string& id) EXCLUDES(mu, cancelsMu);
  // The cancel function registered for id, or an empty one; copied out so
  // that it runs without cancelsMu held.
  rt::CancelFunc registeredCancel(const std::string& id) EXCLUDES(cancelsMu);
  void registerCancel(const std::string& id, rt::CancelFunc cancel) EXCLUDES(cancelsMu);
  // Adds, registers and submits a task found in the table (recovered, or
  // taken over from another process), waiting for queue space until `until`
  // ends; an error (and nothing of the task kept) when the service is
  // closed, the executor refuses it or `until` ends first.
  rt::Error submitWaiting(queuedTask task, const rt::ContextPtr& until) EXCLUDES(mu, cancelsMu);
  // The recovery thread's body: resubmits queued, in order, waiting for
  // queue space, until all are in, the service is closed or a submission is
  // refused. Sets recoveryDone on every way out.
  void resubmitRecovered(std::vector<queuedTask> queued) EXCLUDES(mu, cancelsMu);
  // Cancels the context of the task id, when it runs here.
  void cancelLocally(const std::string& id) EXCLUDES(cancelsMu);
  // Cancels the context of every task of this process.
  void cancelEveryTask() EXCLUDES(cancelsMu);
  // Close on a table that takes the tasks back (see Close).
  void leave(rt::Clock::time_point deadline) EXCLUDES(mu, cancelsMu);

  rt::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // In memory: the numbers of the next creates (nextID is numbers.next).
  // With a database the table hands them out.
  taskNumbers numbers GUARDED_BY(mu);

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
  // The table as this process holds it; released by Close.
  std::unique_ptr<sqlTaskTable> table;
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
