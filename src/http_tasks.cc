#include "http_tasks.h"

#include <strings.h>

#include <algorithm>
#include <optional>

#include "errors.h"
#include "input.h"
#include "json_text.h"
#include "record.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/thread_name.h"
#include "runtime/http/mediatype.h"
#include "runtime/http/mux.h"
#include "runtime/text/json_writer.h"
#include "task_metrics.h"
#include "taskvalidation/validate.h"

namespace wordtally {

namespace {

constexpr std::chrono::seconds kCleanupTimeout(2);
constexpr std::chrono::seconds kSQLRequestTimeout(2);

std::string encodeTask(const TaskRecord& record) {
  std::string out;
  appendJSON(out, jsonRecord(record));
  return out;
}

std::string encodeObject(std::string_view key, std::string_view value) {
  std::string out;
  rt::text::JsonWriter w(&out);
  w.BeginObject();
  w.Key(key);
  w.String(value);
  w.EndObject();
  return out;
}

// Whether the request declares a JSON body in UTF-8 (or no charset).
bool acceptsContentType(const rt::http::Request& r) {
  std::vector<std::string> values = r.header.Values("Content-Type");
  if (values.empty()) return false;
  rt::http::MediaType mt = rt::http::ParseMediaType(values.front());
  if (mt.err || mt.type != "application/json") return false;
  auto charset = mt.params.find("charset");
  return charset == mt.params.end() || charset->second.empty() ||
         strcasecmp(charset->second.c_str(), "utf-8") == 0;
}

}  // namespace

void writeHTTPJSON(rt::http::ResponseWriter& w, int status, const std::string& encodedJSON) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(encodedJSON.size() + 1);
  body += encodedJSON;
  body += '\n';
  // A client that is gone cannot be answered; nothing else to do.
  w.Write(body).err.IgnoreError();
}

void writeHTTPError(rt::http::ResponseWriter& w, int status, std::string_view message) {
  writeHTTPJSON(w, status, encodeObject("error", message));
}

taskHTTPService::Reply taskHTTPService::ErrorReply(int status, std::string_view message) {
  return Reply{status, encodeObject("error", message), ""};
}

void taskHTTPService::Send(rt::http::ResponseWriter& w, const Reply& reply) {
  if (!reply.location.empty()) w.header().Set("Location", reply.location);
  writeHTTPJSON(w, reply.status, reply.document);
}

std::unique_ptr<taskHTTPService> newTaskHTTPServiceUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                         int64_t queueCapacity, int64_t maxWords,
                                                         taskAnalyzer analyze) {
  std::unique_ptr<taskHTTPService> service(new taskHTTPService());
  service->store = newTaskStore({});
  taskHTTPService* self = service.get();
  // The service answers from the store (or the table) and reads no outcome.
  service->executor = newTaskExecutorWithDone(
      ctx, 0, maxWords, workers, queueCapacity, std::move(analyze), service->store.get(),
      [self](const std::string& id) { self->forgetCancel(id); }, /*keepOutcomes=*/false);
  return service;
}

std::unique_ptr<taskHTTPService> newTaskHTTPService(const rt::ContextPtr& ctx, int64_t workers,
                                                    int64_t queueCapacity, int64_t maxWords) {
  return newTaskHTTPServiceUsing(ctx, workers, queueCapacity, maxWords, analyzeTaskAsyncContext);
}

std::unique_ptr<taskHTTPService> newTaskHTTPServiceFromSQLRepository(
    const rt::ContextPtr& ctx, int64_t workers, int64_t queueCapacity, int64_t maxWords,
    std::shared_ptr<sqlTaskRepository> repository, taskAnalyzer analyze) {
  std::unique_ptr<taskHTTPService> service =
      newTaskHTTPServiceUsing(ctx, workers, queueCapacity, maxWords, std::move(analyze));
  service->sqlRequestTimeout = kSQLRequestTimeout;
  service->executor->sqlStore = repository.get();
  taskHTTPService* self = service.get();
  service->pendingWrites = std::make_unique<sqlPendingWrites>(
      repository.get(), [self](queuedTask task) { return self->rerun(std::move(task)); });
  repository->pending.store(service->pendingWrites.get(), std::memory_order_release);
  service->sqlStore = std::move(repository);
  return service;
}

SQLServiceResult newTaskHTTPServiceWithSQLRecoveringUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                          int64_t queueCapacity, int64_t maxWords,
                                                          std::shared_ptr<rt::pg::DB> db,
                                                          taskAnalyzer analyze) {
  // The table is this process's alone before any row of it is read or
  // written; a database that does not answer fails the start as a failed
  // ping, before the lock is asked for.
  if (rt::Error err = db->Ping(ctx))
    return {nullptr, sqlRecovery{}, rt::Errorf("ping SQL database: %w", err)};
  auto [tableLock, lockErr] = sqlTableLock::Acquire(ctx, db);
  if (lockErr) return {nullptr, sqlRecovery{}, lockErr};
  auto [repository, err] = newSQLTaskRepository(ctx, std::move(db));
  if (err) return {nullptr, sqlRecovery{}, err};
  auto [recovery, recoverErr] = repository->Recover(ctx);
  if (recoverErr) return {nullptr, sqlRecovery{}, recoverErr};

  std::unique_ptr<taskHTTPService> service = newTaskHTTPServiceFromSQLRepository(
      ctx, workers, queueCapacity, maxWords, repository, std::move(analyze));
  service->tableLock = std::move(tableLock);
  {
    rt::MutexLock lock(&service->mu);
    service->nextID = recovery.nextID;
  }
  service->recoveryDone = std::make_shared<rt::Event>();
  taskHTTPService* self = service.get();
  service->recovery = std::thread([self, queued = recovery.queued]() mutable {
    rt::SetThreadName("sql-recovery");
    self->resubmitRecovered(std::move(queued));
  });
  return {std::move(service), std::move(recovery), rt::Error()};
}

SQLService newTaskHTTPServiceWithSQLRecovering(const rt::ContextPtr& ctx, int64_t workers,
                                               int64_t queueCapacity, int64_t maxWords,
                                               std::shared_ptr<rt::pg::DB> db) {
  SQLServiceResult r = newTaskHTTPServiceWithSQLRecoveringUsing(ctx, workers, queueCapacity, maxWords,
                                                                std::move(db), analyzeTaskAsyncContext);
  return {std::move(r.service), r.err};
}

taskHTTPService::~taskHTTPService() {
  // A service closed by its owner is not closed once more here: each Close
  // repeats the shutdown cleanup of open rows, which waits out its deadline
  // when the database does not answer.
  bool wasClosed = false;
  {
    rt::MutexLock lock(&mu);
    wasClosed = closed;
  }
  if (executor && !wasClosed) Close();
}

void taskHTTPService::forgetCancel(const std::string& id) {
  std::unordered_map<std::string, rt::CancelFunc>::node_type dropped;  // released after the lock
  rt::MutexLock lock(&cancelsMu);
  dropped = cancels.extract(id);
}

rt::CancelFunc taskHTTPService::registeredCancel(const std::string& id) {
  rt::MutexLock lock(&cancelsMu);
  auto it = cancels.find(id);
  return it == cancels.end() ? rt::CancelFunc() : it->second;
}

void taskHTTPService::registerCancel(const std::string& id, rt::CancelFunc cancel) {
  rt::MutexLock lock(&cancelsMu);
  cancels[id] = std::move(cancel);
}

rt::ContextAndCancel taskHTTPService::sqlContext(const rt::ContextPtr& requestContext) const {
  if (sqlStore && sqlRequestTimeout.count() > 0) return rt::WithTimeout(requestContext, sqlRequestTimeout);
  return {requestContext, [] {}};
}

rt::http::Handler taskHTTPService::Handler() {
  // The patterns are constants: a failure is a programming error.
  rt::http::ServeMux mux;
  rt::CheckOK(mux.Handle("POST /tasks", [this](auto& w, auto& r) { create(w, r); }));
  rt::CheckOK(mux.Handle("GET /tasks/{id}", [this](auto& w, auto& r) { lookup(w, r); }));
  rt::CheckOK(mux.Handle("POST /tasks/{id}/cancel", [this](auto& w, auto& r) { cancelTask(w, r); }));
  rt::CheckOK(mux.Handle("GET /health", [this](auto& w, auto& r) { health(w, r); }));
  return mux.AsHandler();
}

bool taskHTTPService::neverBlocks(const rt::http::Request& r) const {
  if (!sqlStore) return true;
  return (r.method == "GET" || r.method == "HEAD") && r.path == "/health";
}

void taskHTTPService::health(rt::http::ResponseWriter& w, rt::http::Request&) {
  writeHTTPJSON(w, 200, encodeObject("status", "ok"));
}

void taskHTTPService::create(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (!acceptsContentType(r)) return writeHTTPError(w, 415, "expected application/json");

  // Exactly one JSON object within the body limit.
  BodyDecodeResult body = decodeTextBody(*r.body);
  switch (body.outcome) {
    case BodyDecodeOutcome::kOK:
      break;
    case BodyDecodeOutcome::kTooLarge:
      return writeHTTPError(w, 413, "request body too large");
    case BodyDecodeOutcome::kInvalidJSON:
      return writeHTTPError(w, 400, "invalid JSON input");
    case BodyDecodeOutcome::kTrailing:
      return writeHTTPError(w, 400, "expected one JSON object");
  }

  // The word limit is the analyzer's business; only blank texts stop here.
  if (taskvalidation::Validate({body.text, executor->maxWords})) {
    return writeHTTPError(w, 400, "text must not be empty");
  }

  rt::ContextAndCancel db = sqlContext(r.ctx);
  rt::Defer cancelDB{[&] { db.cancel(); }};
  const Reply reply = admit(db.ctx, std::move(body.text));
  taskMetrics::process().createAnswered(reply.status, reply.document);
  Send(w, reply);
  // Finishing accepted tasks comes before accepting more: with the queue
  // half full, this thread gives the rest of its time slice to whatever
  // else is ready on its CPU (the workers, when they share it), so that a
  // run of creates does not fill the queue while the workers wait for the
  // CPU. With nothing else ready it goes on at once.
  if (executor->QueueHalfFull()) std::this_thread::yield();
}

taskHTTPService::Reply taskHTTPService::admit(const rt::ContextPtr& dbCtx, std::string text) {
  if (sqlStore) return admitGrouped(dbCtx, std::move(text));
  rt::MutexLock lock(&mu);
  if (closed) return ErrorReply(503, "task service closed");
  return admitOne(dbCtx, std::move(text));
}

taskHTTPService::Reply taskHTTPService::admitGrouped(const rt::ContextPtr& dbCtx, std::string text) {
  pendingCreate self;
  self.dbCtx = dbCtx;
  self.text = std::move(text);
  {
    rt::MutexLock lock(&groupMu);
    creates.push_back(&self);
  }
  createQueued.NotifyAll();
  {
    rt::MutexLock lock(&groupMu);
    while (!self.done && creates.front() != &self) self.wake.Wait(&groupMu);
    if (self.done) return std::move(self.reply);
  }
  // At the head of the queue: this create admits the group.
  std::vector<pendingCreate*> group;
  {
    rt::MutexLock lock(&mu);
    {
      rt::MutexLock groupLock(&groupMu);
      size_t size = std::min(creates.size(), kMaxGroup);
      group.assign(creates.begin(), creates.begin() + static_cast<std::ptrdiff_t>(size));
    }
    admitGroup(group);
  }
  rt::MutexLock lock(&groupMu);
  creates.erase(creates.begin(), creates.begin() + static_cast<std::ptrdiff_t>(group.size()));
  // Woken under groupMu: a member returns, and its pendingCreate ends, only
  // after this lock is released.
  for (size_t i = 1; i < group.size(); ++i) {
    group[i]->done = true;
    group[i]->wake.Signal();
  }
  if (!creates.empty()) creates.front()->wake.Signal();
  return std::move(self.reply);
}

void taskHTTPService::admitGroup(const std::vector<pendingCreate*>& group) {
  auto answerAll = [&](const std::vector<pendingCreate*>& members, int status, std::string_view message) {
    for (pendingCreate* c : members) c->reply = ErrorReply(status, message);
  };
  if (closed) return answerAll(group, 503, "task service closed");
  // Without the table lock (its connection was lost and is not back yet)
  // another process may be on the table: no row is added meanwhile.
  if (tableLock && !tableLock->Held()) return answerAll(group, 503, "task database unavailable");

  // A create whose context has ended fails as its insert alone would: at
  // once, with no number used.
  std::vector<pendingCreate*> live;
  live.reserve(group.size());
  std::optional<rt::Clock::time_point> deadline;
  for (pendingCreate* c : group) {
    if (c->dbCtx->Done()) {
      c->reply = ErrorReply(503, "task database unavailable");
      continue;
    }
    live.push_back(c);
    if (std::optional<rt::Clock::time_point> d = c->dbCtx->Deadline(); d && (!deadline || *d < *deadline)) {
      deadline = d;
    }
  }
  if (live.empty()) return;
  if (live.size() == 1) {
    live[0]->reply = admitOne(live[0]->dbCtx, std::move(live[0]->text));
    return;
  }

  // The statement ends by the earliest deadline of the members, so that
  // none waits longer than alone; a member whose request ends meanwhile
  // does not end it for the others.
  rt::ContextAndCancel groupCtx =
      deadline ? rt::WithDeadline(rt::Background(), *deadline) : rt::WithCancel(rt::Background());
  rt::Defer cancelGroup{[&] { groupCtx.cancel(); }};
  settleUncertain(groupCtx.ctx);
  std::vector<std::string> ids;
  std::vector<std::string_view> texts;
  ids.reserve(live.size());
  texts.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    ids.push_back(taskID(nextID + static_cast<int64_t>(i)));
    texts.push_back(live[i]->text);
  }
  bool uncertain = false;
  rt::Error err = sqlStore->InsertQueuedRows(groupCtx.ctx, ids, texts, &uncertain);
  if (!err) {
    uncertainRows = 0;
    // The rows of refused submissions are deleted together, after the
    // others are submitted.
    std::vector<pendingCreate*> refused;
    std::vector<std::string> refusedIDs;
    for (pendingCreate* c : live) {
      const int64_t n = nextID++;
      if (submit(n, std::move(c->text))) {
        c->reply = created(taskID(n));
      } else {
        refused.push_back(c);
        refusedIDs.push_back(taskID(n));
      }
    }
    if (!refused.empty()) {
      const Reply reply = refuse(refusedIDs);
      for (pendingCreate* c : refused) c->reply = reply;
    }
    return;
  }
  if (uncertain) {
    // The rows may have been stored, all of them or none.
    dropUncertain(std::move(ids));
    return answerAll(live, 503, "task database unavailable");
  }
  // Nothing was stored: each row alone, in order, under its create's own
  // deadline, so that each create gets its own answer.
  for (pendingCreate* c : live) c->reply = admitOne(c->dbCtx, std::move(c->text));
}

taskHTTPService::Reply taskHTTPService::admitOne(const rt::ContextPtr& dbCtx, std::string text) {
  if (tableLock && !tableLock->Held()) return ErrorReply(503, "task database unavailable");
  if (sqlStore) {
    settleUncertain(dbCtx);
    const int64_t n = nextID;
    std::string id = taskID(n);
    bool uncertain = false;
    if (sqlStore->InsertQueued(dbCtx, id, text, &uncertain)) {
      // The row may have been stored: it is deleted under a fresh
      // deadline, as a refused submission's row is. An insert that a hung
      // server runs only later is found by the next create
      // (settleUncertain).
      if (uncertain) dropUncertain({std::move(id)});
      return ErrorReply(503, "task database unavailable");
    }
    uncertainRows = 0;
  }
  return accept(nextID++, std::move(text));
}

void taskHTTPService::settleUncertain(const rt::ContextPtr& dbCtx) {
  // A row under nextID means the uncertain insert was stored after all:
  // its numbers are taken, and reusing them would fail on its rows for as
  // long as the process lives. Those rows were answered 503 and nothing
  // runs them: they are deleted.
  if (uncertainRows == 0 || sqlStore->Lookup(dbCtx, taskID(nextID)).err) return;
  std::vector<std::string> ids;
  for (int64_t i = 0; i < uncertainRows; ++i) ids.push_back(taskID(nextID + i));
  dropUnanswered(ids);
  nextID += uncertainRows;
  uncertainRows = 0;
}

void taskHTTPService::dropUncertain(std::vector<std::string> ids) {
  if (dropUnanswered(ids)) {
    uncertainRows = static_cast<int64_t>(ids.size());
  } else {
    // The deletes are left to the pending writes, and the numbers are never
    // used again, so that they cannot delete a later task's row.
    nextID += static_cast<int64_t>(ids.size());
  }
}

taskHTTPService::Reply taskHTTPService::accept(int64_t n, std::string text) {
  if (submit(n, std::move(text))) return created(taskID(n));
  return refuse({taskID(n)});
}

taskHTTPService::Reply taskHTTPService::created(const std::string& id) {
  return Reply{202, encodeObject("id", id), "/tasks/" + id};
}

bool taskHTTPService::submit(int64_t n, std::string text) {
  const std::string id = taskID(n);
  // The result does not matter: a number is never handed out twice.
  store->Add(id);
  rt::ContextAndCancel task = rt::WithCancel(executor->ctx);
  // Registered before the submission: once submitted, a worker may finish
  // the task and drop the entry before this handler goes on.
  registerCancel(id, task.cancel);
  if (!executor->Submit(rt::Background(), queuedTask{n, std::move(text), task.ctx, task.cancel},
                        /*rejectFull=*/true)) {
    return true;
  }
  {
    rt::MutexLock lock(&cancelsMu);
    cancels.erase(id);
  }
  task.cancel();
  store->RemoveQueued(id);
  return false;
}

bool taskHTTPService::dropUnanswered(const std::vector<std::string>& ids) {
  rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kCleanupTimeout);
  rt::Error err = ids.size() == 1 ? sqlStore->DeleteQueued(cleanup.ctx, ids[0])
                                  : sqlStore->DeleteQueuedRows(cleanup.ctx, ids);
  cleanup.cancel();
  if (err && pendingWrites) {
    for (const std::string& id : ids) pendingWrites->DeleteQueued(id);
  }
  return !err;
}

rt::Error taskHTTPService::rerun(queuedTask task) {
  const std::string id = taskID(task.position);
  rt::ContextAndCancel taskCtx;
  {
    rt::MutexLock lock(&mu);
    if (closed) return ErrExecutorClosed();
    taskCtx = rt::WithCancel(executor->ctx);
    registerCancel(id, taskCtx.cancel);
  }
  task.ctx = taskCtx.ctx;
  task.cancel = taskCtx.cancel;
  rt::Error err = executor->Submit(executor->ctx, std::move(task), /*rejectFull=*/true);
  if (err) {
    taskCtx.cancel();
    rt::MutexLock lock(&mu);
    rt::MutexLock cancelsLock(&cancelsMu);
    cancels.erase(id);
  }
  return err;
}

taskHTTPService::Reply taskHTTPService::refuse(const std::vector<std::string>& ids) {
  if (sqlStore && !dropUnanswered(ids)) {
    // The answer says the cleanup is uncertain; the delete is still made,
    // later (by the pending writes), so that no QUEUED row stays that
    // nothing runs.
    return ErrorReply(500, "task rejection database cleanup uncertain");
  }
  return ErrorReply(503, "task queue unavailable");
}

void taskHTTPService::lookup(rt::http::ResponseWriter& w, rt::http::Request& r) {
  const std::string id = r.PathValue("id");
  if (sqlStore) {
    rt::ContextAndCancel db = sqlContext(r.ctx);
    SQLLookupResult found = sqlStore->Lookup(db.ctx, id);
    db.cancel();
    if (found.err) {
      if (rt::Is(found.err, ErrSQLTaskNotFound())) return writeHTTPError(w, 404, "task not found");
      return writeHTTPError(w, 503, "task database unavailable");
    }
    return writeHTTPJSON(w, 200, encodeTask(found.record));
  }
  auto [record, ok] = store->Lookup(id);
  if (!ok) return writeHTTPError(w, 404, "task not found");
  writeHTTPJSON(w, 200, encodeTask(record));
}

void taskHTTPService::cancelTask(rt::http::ResponseWriter& w, rt::http::Request& r) {
  const std::string id = r.PathValue("id");
  rt::ContextAndCancel db = sqlContext(r.ctx);
  rt::Defer cancelDB{[&] { db.cancel(); }};
  Send(w, sqlStore ? cancelSQL(db.ctx, id) : cancelStored(id));
}

taskHTTPService::Reply taskHTTPService::cancelSQL(const rt::ContextPtr& dbCtx, const std::string& id) {
  rt::MutexLock lock(&mu);
  SQLLookupResult found = sqlStore->Lookup(dbCtx, id);
  if (found.err) {
    if (rt::Is(found.err, ErrSQLTaskNotFound())) return ErrorReply(404, "task not found");
    return ErrorReply(503, "task database unavailable");
  }
  auto [changed, cancelErr] = sqlStore->Cancel(dbCtx, id);
  if (cancelErr) return ErrorReply(503, "task database unavailable");
  if (!changed) return ErrorReply(409, "task already terminal or cancel requested");
  if (rt::CancelFunc cancel = registeredCancel(id)) cancel();
  SQLLookupResult after = sqlStore->Lookup(dbCtx, id);
  if (after.err) return ErrorReply(503, "task cancellation recorded; lookup unavailable");
  return Reply{202, encodeTask(after.record), ""};
}

taskHTTPService::Reply taskHTTPService::cancelStored(const std::string& id) {
  rt::MutexLock lock(&mu);
  if (!store->Lookup(id).second) return ErrorReply(404, "task not found");
  if (!store->Cancel(id)) return ErrorReply(409, "task already terminal or cancel requested");
  if (rt::CancelFunc cancel = registeredCancel(id)) cancel();
  return Reply{202, encodeTask(store->Lookup(id).first), ""};
}

void taskHTTPService::resubmitRecovered(std::vector<queuedTask> queued) {
  rt::Defer setDone{[this] { recoveryDone->Set(); }};
  for (queuedTask& task : queued) {
    const std::string id = taskID(task.position);
    rt::ContextAndCancel taskCtx;
    {
      rt::MutexLock lock(&mu);
      if (closed) return;
      store->Add(id);
      taskCtx = rt::WithCancel(executor->ctx);
      registerCancel(id, taskCtx.cancel);
    }
    task.ctx = taskCtx.ctx;
    task.cancel = taskCtx.cancel;
    if (executor->Submit(executor->ctx, std::move(task), /*rejectFull=*/false)) {
      taskCtx.cancel();
      rt::MutexLock lock(&mu);
      {
        rt::MutexLock cancelsLock(&cancelsMu);
        cancels.erase(id);
      }
      store->RemoveQueued(id);
      return;
    }
  }
}

void taskHTTPService::Close() {
  {
    rt::MutexLock lock(&mu);
    closed = true;
  }
  executor->Close();
  if (recoveryDone) recoveryDone->Wait();
  if (recovery.joinable()) recovery.join();
  // The executor keeps no outcomes for the service; this waits for the
  // workers.
  executor->Wait();
  if (pendingWrites) {
    pendingWrites->Stop();
    sqlStore->pending.store(nullptr, std::memory_order_release);
  }
  // Every write of this process is done: the table may pass to another.
  if (tableLock) tableLock->Release();
  rt::MutexLock lock(&mu);
  std::unordered_map<std::string, rt::CancelFunc> remaining;
  {
    rt::MutexLock cancelsLock(&cancelsMu);
    remaining.swap(cancels);
  }
  for (auto& [id, cancel] : remaining) cancel();
}

void taskHTTPService::writeMetrics(rt::metrics::Exposition& out) {
  using Type = rt::metrics::Exposition::Type;
  out.Family("wordtally_tasks_finished_total", "Tasks that reached a terminal status, by status.",
             Type::kCounter);
  for (const TaskStatus* status : {&kSucceeded, &kFailed, &kCanceled}) {
    // With a database the table holds the outcomes; the store never sees them.
    const uint64_t n = sqlStore ? taskMetrics::process().finishedSQL(*status) : store->TerminalCount(*status);
    out.Sample("wordtally_tasks_finished_total", {{"status", *status}}, n);
  }
  out.Family("wordtally_task_queue_depth", "Tasks waiting in the queue for a worker.", Type::kGauge);
  out.Sample("wordtally_task_queue_depth", {}, uint64_t{executor->QueueDepth()});
  out.Family("wordtally_task_queue_capacity", "Places in the task queue (--queue-capacity).", Type::kGauge);
  out.Sample("wordtally_task_queue_capacity", {}, uint64_t{executor->QueueCapacity()});
  out.Family("wordtally_workers_busy", "Workers running a task.", Type::kGauge);
  out.Sample("wordtally_workers_busy", {}, executor->BusyWorkers());
  out.Family("wordtally_workers", "Workers (--workers).", Type::kGauge);
  out.Sample("wordtally_workers", {}, uint64_t{executor->Workers()});
  if (!sqlStore) return;

  const rt::pg::PoolStats pool = sqlStore->db->Stats();
  out.Family("wordtally_db_connections",
             "Connections of the database pool, by state (being dialed counts as in_use).", Type::kGauge);
  out.Sample("wordtally_db_connections", {{"state", "idle"}}, int64_t{pool.idle});
  out.Sample("wordtally_db_connections", {{"state", "in_use"}}, int64_t{pool.open - pool.idle});
  out.Family("wordtally_db_connection_waiters", "Database calls waiting for a connection of the pool now.",
             Type::kGauge);
  out.Sample("wordtally_db_connection_waiters", {}, int64_t{pool.waiting});
  out.Family("wordtally_db_connection_wait_seconds",
             "Time database calls took to get a connection of the pool (a free one, a free slot, dialing).",
             Type::kHistogram);
  out.HistogramSamples("wordtally_db_connection_wait_seconds", {}, sqlStore->db->ConnectionWaits());
  out.Family(
      "wordtally_sql_pending_writes",
      "Writes of task rows that failed when due and wait to be made again (finishes, claims, deletes).",
      Type::kGauge);
  out.Sample("wordtally_sql_pending_writes", {}, uint64_t{pendingWrites ? pendingWrites->Pending() : 0});
}

}  // namespace wordtally
