// What the request metrics cost a task request, side by side in one run: a
// lookup and a create of the in-memory service through its pattern route
// table, called directly (no sockets), plain and wrapped by taskMetrics as
// `serve` wraps it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http_tasks.h"
#include "runtime/base/context.h"
#include "runtime/base/io.h"
#include "runtime/http/http.h"
#include "task_metrics.h"

namespace {

using wordtally::taskHTTPService;

// Keeps nothing of the response but its status.
class NullWriter final : public rt::http::ResponseWriter {
 public:
  rt::http::Header& header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  rt::IoResult Write(const char*, size_t len) override { return {len, rt::Error()}; }
  int status_ = 0;

 private:
  rt::http::Header header_;
};

class StringReader final : public rt::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  rt::IoResult Read(char* buf, size_t len) override {
    const size_t n = std::min(len, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return {n, rt::Error()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A service with one finished task, task[0].
std::unique_ptr<taskHTTPService> ServiceWithATask() {
  auto service = wordtally::newTaskHTTPService(rt::Background(), 2, 128, 3);
  NullWriter w;
  rt::http::Request r;
  r.method = "POST";
  r.target = r.raw_path = r.path = "/tasks";
  r.header.Set("Content-Type", "application/json");
  StringReader body("{\"text\":\"a b\"}");
  r.body = &body;
  r.ctx = rt::Background();
  service->Handler()(w, r);
  service->Close();  // runs it to its end; lookups still answer
  return service;
}

void Lookup(benchmark::State& state, bool metered) {
  std::unique_ptr<taskHTTPService> service = ServiceWithATask();
  rt::http::Handler table = service->Handler();
  if (metered) table = wordtally::taskMetrics::process().instrument(table);
  for (auto _ : state) {
    NullWriter w;
    rt::http::Request r;
    r.method = "GET";
    r.target = r.raw_path = r.path = "/tasks/task[0]";
    r.ctx = rt::Background();
    table(w, r);
    benchmark::DoNotOptimize(w.status_);
  }
}

void BM_LookupPlain(benchmark::State& state) {
  Lookup(state, false);
}
void BM_LookupMetered(benchmark::State& state) {
  Lookup(state, true);
}
BENCHMARK(BM_LookupPlain);
BENCHMARK(BM_LookupMetered);

// A create the closed service refuses (503 "task service closed"): the whole
// create path but the task itself, and the refusal's counting.
void Create(benchmark::State& state, bool metered) {
  std::unique_ptr<taskHTTPService> service = ServiceWithATask();
  rt::http::Handler table = service->Handler();
  if (metered) table = wordtally::taskMetrics::process().instrument(table);
  for (auto _ : state) {
    NullWriter w;
    rt::http::Request r;
    r.method = "POST";
    r.target = r.raw_path = r.path = "/tasks";
    r.header.Set("Content-Type", "application/json");
    StringReader body("{\"text\":\"a b\"}");
    r.body = &body;
    r.ctx = rt::Background();
    table(w, r);
    benchmark::DoNotOptimize(w.status_);
  }
}

void BM_CreateRefusedPlain(benchmark::State& state) {
  Create(state, false);
}
void BM_CreateRefusedMetered(benchmark::State& state) {
  Create(state, true);
}
BENCHMARK(BM_CreateRefusedPlain);
BENCHMARK(BM_CreateRefusedMetered);

}  // namespace
