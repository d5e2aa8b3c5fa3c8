#include "http_tasks.h"

#include <strings.h>

#include "errors.h"
#include "input.h"
#include "json_text.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/http/mux.h"
#include "runtime/text/json_writer.h"
#include "runtime/http/mediatype.h"
#include "sql_tasks.h"
#include "taskvalidation/validate.h"

namespace wordtally {

namespace {

constexpr std::chrono::seconds kCleanupTimeout(2);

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
  return charset == mt.params.end() || charset->second.empty() || strcasecmp(charset->second.c_str(), "utf-8") == 0;
}

// The cancel function registered for id, or an empty one. Copied out so
// that it runs without cancelsMu held.
rt::CancelFunc registeredCancel(taskHTTPService& service, const std::string& id) {
  std::lock_guard<std::mutex> lock(service.cancelsMu);
  auto it = service.cancels.find(id);
  return it == service.cancels.end() ? rt::CancelFunc() : it->second;
}

}  // namespace

void writeHTTPJSON(rt::http::ResponseWriter& w, int status, const std::string& encodedJSON) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(encodedJSON.size() + 1);
  body += encodedJSON;
  body += '\n';
  w.Write(body);
}

void writeHTTPError(rt::http::ResponseWriter& w, int status, std::string_view message) {
  writeHTTPJSON(w, status, encodeObject("error", message));
}

std::unique_ptr<taskHTTPService> newTaskHTTPServiceUsing(const rt::ContextPtr& ctx, int64_t workers,
                                                         int64_t queueCapacity, int64_t maxWords,
                                                         taskAnalyzer analyze) {
  auto service = std::make_unique<taskHTTPService>();
  service->store = newTaskStore({});
  taskHTTPService* self = service.get();
  service->executor = newTaskExecutorWithDone(ctx, 0, maxWords, workers, queueCapacity, std::move(analyze),
                                              service->store.get(),
                                              [self](const std::string& id) { self->forgetCancel(id); });
  return service;
}

std::unique_ptr<taskHTTPService> newTaskHTTPService(const rt::ContextPtr& ctx, int64_t workers,
                                                    int64_t queueCapacity, int64_t maxWords) {
  return newTaskHTTPServiceUsing(ctx, workers, queueCapacity, maxWords, analyzeTaskAsyncContext);
}

taskHTTPService::~taskHTTPService() {
  // A service closed by its owner is not closed once more here: each Close
  // repeats the shutdown cleanup of open rows, which waits out its deadline
  // when the database does not answer.
  bool wasClosed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    wasClosed = closed;
  }
  if (executor && !wasClosed) Close();
}

void taskHTTPService::forgetCancel(const std::string& id) {
  std::unordered_map<std::string, rt::CancelFunc>::node_type dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(cancelsMu);
  dropped = cancels.extract(id);
}

rt::ContextAndCancel taskHTTPService::sqlContext(const rt::ContextPtr& requestContext) const {
  if (sqlStore && sqlRequestTimeout.count() > 0) return rt::WithTimeout(requestContext, sqlRequestTimeout);
  return {requestContext, [] {}};
}

rt::http::Handler taskHTTPService::Handler() {
  auto mux = std::make_shared<rt::http::ServeMux>();
  mux->Handle("POST /tasks", [this](auto& w, auto& r) { create(w, r); });
  mux->Handle("GET /tasks/{id}", [this](auto& w, auto& r) { lookup(w, r); });
  mux->Handle("POST /tasks/{id}/cancel", [this](auto& w, auto& r) { cancelTask(w, r); });
  mux->Handle("GET /health", [this](auto& w, auto& r) { health(w, r); });
  return mux->AsHandler();
}

void taskHTTPService::health(rt::http::ResponseWriter& w, rt::http::Request&) {
  writeHTTPJSON(w, 200, encodeObject("status", "ok"));
}

void taskHTTPService::create(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // 1. Content type.
  if (!acceptsContentType(r)) return writeHTTPError(w, 415, "expected application/json");

  // 2–4. Exactly one JSON object within the body limit.
  BodyDecodeResult body = decodeTextBody(*r.body);
  switch (body.outcome) {
    case BodyDecodeOutcome::kOK: break;
    case BodyDecodeOutcome::kTooLarge: return writeHTTPError(w, 413, "request body too large");
    case BodyDecodeOutcome::kInvalidJSON: return writeHTTPError(w, 400, "invalid JSON input");
    case BodyDecodeOutcome::kTrailing: return writeHTTPError(w, 400, "expected one JSON object");
  }

  // 5. Validation (the word limit is the analyzer's business).
  if (taskvalidation::Validate({body.text, executor->maxWords})) {
    return writeHTTPError(w, 400, "text must not be empty");
  }

  // 6. Database context for this request.
  rt::ContextAndCancel db = sqlContext(r.ctx);
  rt::Defer cancelDB{[&] { db.cancel(); }};

  // 7–12. Under mu: number, insert, register, submit without waiting.
  std::string id;
  rt::Error submitErr;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (closed) {
      lock.unlock();
      return writeHTTPError(w, 503, "task service closed");
    }
    int64_t n = nextID;
    id = taskID(n);
    if (sqlStore) {
      // After an insert whose outcome is unknown, a row under the number
      // means that insert was stored after all: the number is taken, and
      // reusing it would fail on the row for as long as the process lives.
      if (insertUncertain && !sqlStore->Lookup(db.ctx, id).err) {
        n = ++nextID;
        id = taskID(n);
        insertUncertain = false;
      }
      if (rt::Error err = sqlStore->InsertQueued(db.ctx, id, body.text)) {
        if (rt::Is(err, rt::Canceled()) || rt::Is(err, rt::DeadlineExceeded())) insertUncertain = true;
        lock.unlock();
        return writeHTTPError(w, 503, "task database unavailable");
      }
      insertUncertain = false;
    }
    ++nextID;
    store->Add(id);
    rt::ContextAndCancel task = rt::WithCancel(executor->ctx);
    // Registered before the submission: once submitted, a worker may finish
    // the task and drop the entry before this handler goes on.
    {
      std::lock_guard<std::mutex> cancelsLock(cancelsMu);
      cancels[id] = task.cancel;
    }
    submitErr = executor->Submit(rt::Background(), queuedTask{n, std::move(body.text), task.ctx, task.cancel},
                                 /*rejectFull=*/true);
    if (submitErr) {
      {
        std::lock_guard<std::mutex> cancelsLock(cancelsMu);
        cancels.erase(id);
      }
      task.cancel();
      store->RemoveQueued(id);
      if (sqlStore) {
        rt::ContextAndCancel cleanup = rt::WithTimeout(rt::Background(), kCleanupTimeout);
        rt::Error deleteErr = sqlStore->DeleteQueued(cleanup.ctx, id);
        cleanup.cancel();
        if (deleteErr) {
          lock.unlock();
          return writeHTTPError(w, 500, "task rejection database cleanup uncertain");
        }
      }
    }
  }

  // 13–14.
  if (submitErr) return writeHTTPError(w, 503, "task queue unavailable");
  w.header().Set("Location", "/tasks/" + id);
  writeHTTPJSON(w, 202, encodeObject("id", id));
}

void taskHTTPService::lookup(rt::http::ResponseWriter& w, rt::http::Request& r) {
  const std::string id = r.PathValue("id");
  if (sqlStore) {
    rt::ContextAndCancel db = sqlContext(r.ctx);
    sqlLookupResult found = sqlStore->Lookup(db.ctx, id);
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

  std::unique_lock<std::mutex> lock(mu);
  if (sqlStore) {
    sqlLookupResult found = sqlStore->Lookup(db.ctx, id);
    if (found.err) {
      lock.unlock();
      if (rt::Is(found.err, ErrSQLTaskNotFound())) return writeHTTPError(w, 404, "task not found");
      return writeHTTPError(w, 503, "task database unavailable");
    }
    auto [changed, cancelErr] = sqlStore->Cancel(db.ctx, id);
    if (cancelErr) {
      lock.unlock();
      return writeHTTPError(w, 503, "task database unavailable");
    }
    if (!changed) {
      lock.unlock();
      return writeHTTPError(w, 409, "task already terminal or cancel requested");
    }
    if (rt::CancelFunc cancel = registeredCancel(*this, id)) cancel();
    sqlLookupResult after = sqlStore->Lookup(db.ctx, id);
    lock.unlock();
    if (after.err) return writeHTTPError(w, 503, "task cancellation recorded; lookup unavailable");
    return writeHTTPJSON(w, 202, encodeTask(after.record));
  }

  if (!store->Lookup(id).second) {
    lock.unlock();
    return writeHTTPError(w, 404, "task not found");
  }
  if (!store->Cancel(id)) {
    lock.unlock();
    return writeHTTPError(w, 409, "task already terminal or cancel requested");
  }
  if (rt::CancelFunc cancel = registeredCancel(*this, id)) cancel();
  TaskRecord record = store->Lookup(id).first;
  lock.unlock();
  writeHTTPJSON(w, 202, encodeTask(record));
}

void taskHTTPService::Close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  executor->Close();
  if (recoveryDone) recoveryDone->Wait();
  if (recovery.joinable()) recovery.join();
  executor->Wait();
  std::lock_guard<std::mutex> lock(mu);
  std::unordered_map<std::string, rt::CancelFunc> remaining;
  {
    std::lock_guard<std::mutex> cancelsLock(cancelsMu);
    remaining.swap(cancels);
  }
  for (auto& [id, cancel] : remaining) cancel();
}

}  // namespace wordtally
