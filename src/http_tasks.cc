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
#include "sql_shared.h"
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
  // The store is the only record of every task: it keeps them all.
  return taskHTTPService::build(ctx, workers, queueCapacity, maxWords, std::move(analyze),
                                TaskStore::Storage::kNumbered);
}

std::unique_ptr<taskHTTPService> taskHTTPService::build(const rt::ContextPtr& ctx, int64_t workers,
                                                        int64_t queueCapacity, int64_t maxWords,
                                                        taskAnalyzer analyze, TaskStore::Storage storage) {
  std::unique_ptr<taskHTTPService> service(new taskHTTPService());
  service->store = std::make_unique<TaskStore>(storage);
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
  auto table = std::make_unique<sqlExclusiveTable>(repository, nullptr, taskNumbers{});
  return taskHTTPService::buildOnTable(ctx, workers, queueCapacity, maxWords, std::move(repository),
                                       std::move(table), std::move(analyze));
}

std::unique_ptr<taskHTTPService> taskHTTPService::buildOnTable(const rt::ContextPtr& ctx, int64_t workers,
                                                               int64_t queueCapacity, int64_t maxWords,
                                                               std::shared_ptr<sqlTaskRepository> repository,
                                                               std::unique_ptr<sqlTaskTable> table,
                                                               taskAnalyzer analyze) {
  // The rows are the tasks' records; the store holds a task only while it
  // is in flight, so that nothing in the process grows with the table.
  std::unique_ptr<taskHTTPService> service =
      build(ctx, workers, queueCapacity, maxWords, std::move(analyze), TaskStore::Storage::kKeyed);
  service->sqlRequestTimeout = kSQLRequestTimeout;
  service->executor->sqlStore = repository.get();
  service->executor->sqlTable = table.get();
  taskHTTPService* self = service.get();
  service->pendingWrites = std::make_unique<sqlPendingWrites>(
      repository.get(), table.get(), [self](queuedTask task) { return self->rerun(std::move(task)); });
  repository->pending.store(service->pendingWrites.get(), std::memory_order_release);
  service->sqlStore = std::move(repository);
  service->table = std::move(table);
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
  auto [tableLock, lockErr] = sqlTableLock::Acquire(ctx, db, sqlTableLock::Mode::kExclusive);
  if (lockErr) return {nullptr, sqlRecovery{}, lockErr};
  auto [repository, err] = newSQLTaskRepository(ctx, std::move(db));
  if (err) return {nullptr, sqlRecovery{}, err};
  auto [recovery, recoverErr] = repository->Recover(ctx);
  if (recoverErr) return {nullptr, sqlRecovery{}, recoverErr};
  taskMetrics::process().finished(kFailed, static_cast<uint64_t>(recovery.failed));

  taskNumbers numbers{recovery.nextID, recovery.exhausted};
  auto table = std::make_unique<sqlExclusiveTable>(repository, std::move(tableLock), numbers);
  std::unique_ptr<taskHTTPService> service = taskHTTPService::buildOnTable(
      ctx, workers, queueCapacity, maxWords, repository, std::move(table), std::move(analyze));
  service->recoveryDone = std::make_shared<rt::Event>();
  taskHTTPService* self = service.get();
  service->recovery = std::thread([self, queued = recovery.queued]() mutable {
    rt::SetThreadName("sql-recovery");
    self->resubmitRecovered(std::move(queued));
  });
  return {std::move(service), std::move(recovery), rt::Error()};
}

SQLService newTaskHTTPServiceOnSharedTableUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                int64_t queueCapacity, int64_t maxWords,
                                                std::shared_ptr<rt::pg::DB> db,
                                                std::chrono::milliseconds lease, taskAnalyzer analyze) {
  if (rt::Error err = db->Ping(ctx)) return {nullptr, rt::Errorf("ping SQL database: %w", err)};
  auto [tableLock, lockErr] = sqlTableLock::Acquire(ctx, db, sqlTableLock::Mode::kShared);
  if (lockErr) return {nullptr, lockErr};
  auto [repository, err] = newSQLTaskRepository(ctx, std::move(db));
  if (err) return {nullptr, err};
  auto [shared, openErr] = sqlSharedTable::Open(ctx, repository, std::move(tableLock), lease, queueCapacity);
  if (openErr) return {nullptr, openErr};
  sqlSharedTable* table = shared.get();
  // The executor's context is its own: a stop signal hands the tasks back
  // (Close) instead of canceling them.
  std::unique_ptr<taskHTTPService> service = taskHTTPService::buildOnTable(
      rt::Background(), workers, queueCapacity, maxWords, repository, std::move(shared), std::move(analyze));
  taskHTTPService* self = service.get();
  table->Start(sqlSharedTable::Hooks{
      [self](queuedTask task, const rt::ContextPtr& until) {
        return self->submitWaiting(std::move(task), until);
      },
      [self](const std::string& id) { self->cancelLocally(id); },
      [self] { self->cancelEveryTask(); },
  });
  return {std::move(service), rt::Error()};
}

SQLService newTaskHTTPServiceOnSharedTable(const rt::ContextPtr& ctx, int64_t workers, int64_t queueCapacity,
                                           int64_t maxWords, std::shared_ptr<rt::pg::DB> db,
                                           std::chrono::milliseconds lease) {
  return newTaskHTTPServiceOnSharedTableUsing(ctx, workers, queueCapacity, maxWords, std::move(db), lease,
                                              analyzeTaskAsyncContext);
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
  // The SQL path leaves the record QUEUED: the row is where the task ends.
  if (sqlStore) store->RemoveQueued(id);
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
    // Waiting for its turn is bounded by the create's own deadline, as its
    // insert would be: one whose deadline passes before a group takes it
    // leaves the queue with no number used, whatever the statements ahead
    // of it are waiting for.
    const std::optional<rt::Clock::time_point> deadline = dbCtx->Deadline();
    rt::MutexLock lock(&groupMu);
    while (!self.done && creates.front() != &self) {
      if (!deadline || self.claimed) {
        self.wake.Wait(&groupMu);
        continue;
      }
      if (self.wake.WaitUntil(&groupMu, *deadline)) continue;
      if (self.done || self.claimed || creates.front() == &self) continue;
      creates.erase(std::find(creates.begin(), creates.end(), &self));
      return ErrorReply(503, "task database unavailable");
    }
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
      for (pendingCreate* c : group) c->claimed = true;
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
  // Without the table (its lock is not held, or a shared process's lease is
  // not trusted) no row is added.
  if (!table->Accepting()) return answerAll(group, 503, "task database unavailable");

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
  // Past the last number there is nothing to store a task under.
  if (const uint64_t left = table->NumbersLeft(); live.size() > left) {
    for (size_t i = left; i < live.size(); ++i) live[i]->reply = ErrorReply(503, "task database unavailable");
    live.resize(left);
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
  std::vector<std::string_view> texts;
  texts.reserve(live.size());
  for (pendingCreate* c : live) texts.push_back(c->text);
  sqlTaskTable::Inserted in = table->Insert(groupCtx.ctx, texts);
  if (!in.err) {
    // The rows of refused submissions are deleted together, after the
    // others are submitted.
    std::vector<pendingCreate*> refused;
    std::vector<std::string> refusedIDs;
    for (size_t i = 0; i < live.size(); ++i) {
      const int64_t n = in.first + static_cast<int64_t>(i);
      if (submit(n, in.owner, std::move(live[i]->text))) {
        live[i]->reply = created(taskID(n));
      } else {
        refused.push_back(live[i]);
        refusedIDs.push_back(taskID(n));
      }
    }
    if (!refused.empty()) {
      const Reply reply = refuse(refusedIDs, in.owner);
      for (pendingCreate* c : refused) c->reply = reply;
    }
    return;
  }
  // Rows that may have been stored are settled by the table; every member
  // answers 503.
  if (!in.nothingStored) return answerAll(live, 503, "task database unavailable");
  // Nothing was stored: each row alone, in order, under its create's own
  // deadline, so that each create gets its own answer.
  for (pendingCreate* c : live) c->reply = admitOne(c->dbCtx, std::move(c->text));
}

taskHTTPService::Reply taskHTTPService::admitOne(const rt::ContextPtr& dbCtx, std::string text) {
  if (table) {
    if (!table->Accepting() || table->NumbersLeft() == 0) return ErrorReply(503, "task database unavailable");
    sqlTaskTable::Inserted in = table->Insert(dbCtx, {text});
    if (in.err) return ErrorReply(503, "task database unavailable");
    return accept(in.first, in.owner, std::move(text));
  }
  // Numbered from 0 in memory: the end is never reached in practice.
  if (numbers.Left() == 0) return ErrorReply(503, "task queue unavailable");
  const int64_t n = numbers.next;
  numbers.Use(1);
  return accept(n, 0, std::move(text));
}

taskHTTPService::Reply taskHTTPService::accept(int64_t n, int64_t owner, std::string text) {
  if (submit(n, owner, std::move(text))) return created(taskID(n));
  return refuse({taskID(n)}, owner);
}

taskHTTPService::Reply taskHTTPService::created(const std::string& id) {
  return Reply{202, encodeObject("id", id), "/tasks/" + id};
}

bool taskHTTPService::submit(int64_t n, int64_t owner, std::string text) {
  const std::string id = taskID(n);
  // The result does not matter: a number is never handed out twice.
  store->Add(id);
  rt::ContextAndCancel task = rt::WithCancel(executor->ctx);
  // Registered before the submission: once submitted, a worker may finish
  // the task and drop the entry before this handler goes on.
  registerCancel(id, task.cancel);
  queuedTask queued{n, std::move(text), task.ctx, task.cancel};
  queued.owner = owner;
  if (!executor->Submit(rt::Background(), std::move(queued), /*rejectFull=*/true)) return true;
  {
    rt::MutexLock lock(&cancelsMu);
    cancels.erase(id);
  }
  task.cancel();
  store->RemoveQueued(id);
  return false;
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

taskHTTPService::Reply taskHTTPService::refuse(const std::vector<std::string>& ids, int64_t owner) {
  if (table && !table->DeleteRefused(ids, owner)) {
    // The answer says the cleanup is uncertain; the delete is still made,
    // later (by the pending writes), so that no QUEUED row stays that
    // nothing runs.
    for (const std::string& id : ids) pendingWrites->DeleteQueued(id, owner);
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
  auto [changed, cancelErr] = table->Cancel(dbCtx, id);
  if (cancelErr) return ErrorReply(503, "task database unavailable");
  if (!changed) return ErrorReply(409, "task already terminal or cancel requested");
  if (rt::CancelFunc cancel = registeredCancel(id)) cancel();
  // A queued task ends here; a running one ends where it runs.
  if (found.record.Status == kQueued) taskMetrics::process().finished(kCanceled);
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

rt::Error taskHTTPService::submitWaiting(queuedTask task, const rt::ContextPtr& until) {
  const std::string id = taskID(task.position);
  rt::ContextAndCancel taskCtx;
  {
    rt::MutexLock lock(&mu);
    if (closed) return ErrExecutorClosed();
    store->Add(id);
    taskCtx = rt::WithCancel(executor->ctx);
    registerCancel(id, taskCtx.cancel);
  }
  task.ctx = taskCtx.ctx;
  task.cancel = taskCtx.cancel;
  rt::Error err = executor->Submit(until, std::move(task), /*rejectFull=*/false);
  if (err) {
    taskCtx.cancel();
    rt::MutexLock lock(&mu);
    {
      rt::MutexLock cancelsLock(&cancelsMu);
      cancels.erase(id);
    }
    store->RemoveQueued(id);
  }
  return err;
}

void taskHTTPService::resubmitRecovered(std::vector<queuedTask> queued) {
  rt::Defer setDone{[this] { recoveryDone->Set(); }};
  for (queuedTask& task : queued) {
    if (submitWaiting(std::move(task), executor->ctx)) return;
  }
}

void taskHTTPService::cancelLocally(const std::string& id) {
  if (rt::CancelFunc cancel = registeredCancel(id)) cancel();
}

void taskHTTPService::cancelEveryTask() {
  std::vector<rt::CancelFunc> all;
  {
    rt::MutexLock lock(&cancelsMu);
    for (auto& [id, cancel] : cancels) all.push_back(cancel);
  }
  for (rt::CancelFunc& cancel : all) cancel();
}

rt::Event* taskHTTPService::TableLost() {
  return table ? &table->Lost() : nullptr;
}

void taskHTTPService::Close(rt::Clock::time_point deadline) {
  {
    rt::MutexLock lock(&mu);
    closed = true;
  }
  if (table && table->HandsBack()) {
    leave(deadline);
  } else {
    executor->Close();
    if (recoveryDone) recoveryDone->Wait();
    if (recovery.joinable()) recovery.join();
    // The executor keeps no outcomes for the service; this waits for the
    // workers.
    executor->Wait();
  }
  if (pendingWrites) {
    pendingWrites->Stop();
    sqlStore->pending.store(nullptr, std::memory_order_release);
  }
  // Every write of this process is done: the table may pass to another.
  if (table) table->Release();
  rt::MutexLock lock(&mu);
  std::unordered_map<std::string, rt::CancelFunc> remaining;
  {
    rt::MutexLock cancelsLock(&cancelsMu);
    remaining.swap(cancels);
  }
  for (auto& [id, cancel] : remaining) cancel();
}

void taskHTTPService::leave(rt::Clock::time_point deadline) {
  rt::ContextAndCancel until = rt::WithDeadline(rt::Background(), deadline);
  rt::Defer cancelUntil{[&] { until.cancel(); }};
  // No task is taken from the queue any more; the queued ones go back to
  // the table, for the processes that stay (or the next to start) to run.
  executor->StopTaking();
  executor->Close();
  // Handed back in one statement; should it fail, the rows stay this
  // process's until its registration ends, and then are taken over all the
  // same.
  table->HandBack().IgnoreError();
  // The running tasks finish and write their ends, within the deadline.
  if (executor->WaitWorkers(until.ctx) && pendingWrites) {
    pendingWrites->WaitUntil(until.ctx, [](size_t n) { return n == 0; });
  }
  // At the deadline, what is still running is dropped without a write: its
  // rows are left to the takeover of another process.
  table->Abandon();
  cancelEveryTask();
  executor->Wait();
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
  const rt::pg::DB::ErrorCounts errors = sqlStore->db->Errors();
  out.Family("wordtally_sql_statement_errors_total",
             "Database calls that failed, by kind: refused by the server, ended by their deadline or their "
             "request, or lost with the connection.",
             Type::kCounter);
  out.Sample("wordtally_sql_statement_errors_total", {{"kind", "server"}}, errors.server);
  out.Sample("wordtally_sql_statement_errors_total", {{"kind", "deadline"}}, errors.context);
  out.Sample("wordtally_sql_statement_errors_total", {{"kind", "connection"}}, errors.connection);
  table->WriteMetrics(out);
}

}  // namespace wordtally
