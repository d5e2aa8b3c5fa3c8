// Metrics: the exposition format of the runtime's registry, and the task
// API's counters and gauges as GET /metrics shows them, moved by exactly
// what a table of requests did, through either route table, in memory and
// with a database (tasks finished in the rows, statements that failed).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_tasks.h"
#include "runtime/base/context.h"
#include "runtime/base/metrics.h"
#include "serve.h"
#include "support/pg_test_env.h"
#include "support/raw_http_client.h"
#include "support/scripted_analyzer.h"
#include "support/served_handler.h"
#include "support/sql_task_rows.h"
#include "support/waits.h"

namespace wordtally {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::ScriptedAnalyzer;
using testsupport::HttpResponse;
using testsupport::MakeRequest;
using testsupport::RawHttpClient;
using testsupport::ServedHandler;

TEST(MetricsRegistryTest, WritesTheExpositionFormat) {
  rt::metrics::Registry registry;
  rt::metrics::Counter& plain = registry.AddCounter("t_plain_total", "A counter.\nSecond line \\ end.");
  rt::metrics::CounterFamily& family =
      registry.AddCounterFamily("t_family_total", "By kind.", "kind", {"a\"b", "c\\d\ne"});
  rt::metrics::HistogramFamily& waits = registry.AddHistogramFamily(
      "t_wait_seconds", "Waits.", "route", {"x"}, {microseconds(500), milliseconds(2)});
  registry.AddCollector([](rt::metrics::Exposition& out) {
    out.Family("t_gauge", "A gauge.", rt::metrics::Exposition::Type::kGauge);
    out.Sample("t_gauge", {}, int64_t{-3});
  });

  plain.Add(41);
  plain.Inc();
  family.Inc(1);
  // A duration equal to a bound counts in that bound's bucket.
  for (auto d :
       {microseconds(100), microseconds(500), microseconds(501), microseconds(2000), microseconds(5000)}) {
    waits.Observe(0, d);
  }

  EXPECT_EQ(registry.Expose(),
            "# HELP t_plain_total A counter.\\nSecond line \\\\ end.\n"
            "# TYPE t_plain_total counter\n"
            "t_plain_total 42\n"
            "# HELP t_family_total By kind.\n"
            "# TYPE t_family_total counter\n"
            "t_family_total{kind=\"a\\\"b\"} 0\n"
            "t_family_total{kind=\"c\\\\d\\ne\"} 1\n"
            "# HELP t_wait_seconds Waits.\n"
            "# TYPE t_wait_seconds histogram\n"
            "t_wait_seconds_bucket{route=\"x\",le=\"0.0005\"} 2\n"
            "t_wait_seconds_bucket{route=\"x\",le=\"0.002\"} 4\n"
            "t_wait_seconds_bucket{route=\"x\",le=\"+Inf\"} 5\n"
            "t_wait_seconds_sum{route=\"x\"} 0.008101\n"
            "t_wait_seconds_count{route=\"x\"} 5\n"
            "# HELP t_gauge A gauge.\n"
            "# TYPE t_gauge gauge\n"
            "t_gauge -3\n");
}

// The samples of a scrape by series ("name{labels}" as written); comments
// dropped.
std::map<std::string, double> ParseScrape(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

HttpResponse Send(const std::string& addr, const std::string& request) {
  RawHttpClient c;
  HttpResponse resp;
  rt::Error err = c.Connect(addr);
  if (!err) err = c.RoundTrip(request, &resp);
  EXPECT_FALSE(err) << err.message() << "\nrequest: " << request;
  return resp;
}

std::string Create(std::string_view body, std::string_view contentType = "application/json") {
  return MakeRequest("POST", "/tasks", {{"Content-Type", std::string(contentType)}}, body);
}

// One step of the table: a request and the status it must get.
struct Step {
  std::string request;
  int status;
};

// A service on a scripted analyzer (one worker, two places in the queue,
// at most 3 words) served as `serve` serves it: the task routes of adapter
// with their request metrics, and the diagnostics routes with /metrics.
class MeteredService {
 public:
  explicit MeteredService(std::string_view adapter) : root_(rt::WithCancel(rt::Background())) {
    held_ = &analyzer["held"];
    held_->gated = true;
    service = newTaskHTTPServiceUsing(root_.ctx, 1, 2, 3, analyzer.fn());
    app = std::make_unique<ServedHandler>(taskHandler(*service, adapter));
    admin = std::make_unique<ServedHandler>(diagnosticHandler(*service));
  }
  ~MeteredService() {
    app.reset();
    admin.reset();
    root_.cancel();
    held_->release.Set();
    service->Close();
  }

  std::map<std::string, double> Scrape() {
    HttpResponse resp = Send(admin->addr(), MakeRequest("GET", "/metrics"));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return ParseScrape(resp.body);
  }

  ScriptedAnalyzer analyzer;
  testing::Script* held_;
  std::unique_ptr<taskHTTPService> service;
  std::unique_ptr<ServedHandler> app;
  std::unique_ptr<ServedHandler> admin;

 private:
  rt::ContextAndCancel root_;
};

TEST(TaskMetricsTest, CountersMoveByExactlyWhatTheRequestsDid) {
  for (std::string_view adapter : {"stdlib", "radixmux"}) {
    SCOPED_TRACE(adapter);
    MeteredService s(adapter);
    const std::map<std::string, double> before = s.Scrape();

    // task[0] holds the worker; task[1] (too many words, so it fails) and
    // task[2] fill the queue.
    ASSERT_EQ(Send(s.app->addr(), Create("{\"text\":\"held\"}")).status, 202);
    ASSERT_TRUE(testsupport::WaitFor(s.held_->started));
    const std::vector<Step> steps = {
        {Create("{\"text\":\"a b c d e\"}"), 202},
        {Create("{\"text\":\"q\"}"), 202},
        {Create("{\"text\":\"refused\"}"), 503},  // the queue is full
        {Create("{\"text\":"), 400},
        {Create("{\"text\":\"  \"}"), 400},
        {Create("{\"text\":\"a\"}", "text/plain"), 415},
        {MakeRequest("GET", "/tasks/task[0]"), 200},
        {MakeRequest("GET", "/tasks/task[9]"), 404},
        {MakeRequest("POST", "/tasks/task[2]/cancel"), 202},  // queued: CANCELED at once
        {MakeRequest("POST", "/tasks/task[2]/cancel"), 409},
        {MakeRequest("POST", "/tasks/task[9]/cancel"), 404},
        {MakeRequest("GET", "/health"), 200},
        {MakeRequest("GET", "/nothing"), 404},
        {MakeRequest("DELETE", "/tasks"), 405},
    };
    for (const Step& step : steps) {
      EXPECT_EQ(Send(s.app->addr(), step.request).status, step.status) << step.request;
    }

    // The gauges, while task[0] runs and task[1] and task[2] wait.
    std::map<std::string, double> during = s.Scrape();
    // The canceled task[2] keeps its place until a worker takes it.
    EXPECT_EQ(during["wordtally_task_queue_depth"], 2);
    EXPECT_EQ(during["wordtally_task_queue_capacity"], 2);
    EXPECT_EQ(during["wordtally_workers_busy"], 1);
    EXPECT_EQ(during["wordtally_workers"], 1);

    // Every task runs to its end, then creates are refused as closed.
    s.held_->release.Set();
    s.service->Close();
    ASSERT_EQ(Send(s.app->addr(), Create("{\"text\":\"late\"}")).status, 503);
    std::map<std::string, double> after = s.Scrape();

    // Counters are the process's: what moved is after less before.
    auto moved = [&](const std::string& series) {
      auto was = before.find(series);
      return after[series] - (was == before.end() ? 0 : was->second);
    };
    const std::map<std::string, double> expected = {
        {"wordtally_tasks_created_total", 3},
        {"wordtally_tasks_refused_total{reason=\"queue_full\"}", 1},
        {"wordtally_tasks_refused_total{reason=\"closed\"}", 1},
        {"wordtally_tasks_refused_total{reason=\"database_unavailable\"}", 0},
        {"wordtally_tasks_refused_total{reason=\"cleanup_uncertain\"}", 0},
        {"wordtally_tasks_refused_total{reason=\"other\"}", 0},
        {"wordtally_tasks_finished_total{status=\"SUCCEEDED\"}", 1},
        {"wordtally_tasks_finished_total{status=\"FAILED\"}", 1},
        {"wordtally_tasks_finished_total{status=\"CANCELED\"}", 1},
        {"wordtally_http_requests_total{route=\"create\",code=\"202\"}", 3},
        {"wordtally_http_requests_total{route=\"create\",code=\"503\"}", 2},
        {"wordtally_http_requests_total{route=\"create\",code=\"400\"}", 2},
        {"wordtally_http_requests_total{route=\"create\",code=\"415\"}", 1},
        {"wordtally_http_requests_total{route=\"lookup\",code=\"200\"}", 1},
        {"wordtally_http_requests_total{route=\"lookup\",code=\"404\"}", 1},
        {"wordtally_http_requests_total{route=\"cancel\",code=\"202\"}", 1},
        {"wordtally_http_requests_total{route=\"cancel\",code=\"409\"}", 1},
        {"wordtally_http_requests_total{route=\"cancel\",code=\"404\"}", 1},
        {"wordtally_http_requests_total{route=\"health\",code=\"200\"}", 1},
        {"wordtally_http_requests_total{route=\"unmatched\",code=\"404\"}", 1},
        {"wordtally_http_requests_total{route=\"unmatched\",code=\"405\"}", 1},
        {"wordtally_http_request_duration_seconds_count{route=\"create\"}", 8},
        {"wordtally_http_request_duration_seconds_count{route=\"lookup\"}", 2},
        {"wordtally_http_request_duration_seconds_count{route=\"cancel\"}", 3},
        {"wordtally_http_request_duration_seconds_count{route=\"health\"}", 1},
        {"wordtally_http_request_duration_seconds_count{route=\"unmatched\"}", 2},
    };
    for (const auto& [series, n] : expected) EXPECT_EQ(moved(series), n) << series;
    EXPECT_EQ(after["wordtally_task_queue_depth"], 0);
    EXPECT_EQ(after["wordtally_workers_busy"], 0);
    EXPECT_EQ(after["wordtally_build_info{version=\"1.0.0\"}"], 1);

    // No other series of requests moved, and each histogram's +Inf bucket
    // is its count.
    for (const auto& [series, value] : after) {
      if (series.rfind("wordtally_http_requests_total", 0) == 0) {
        EXPECT_TRUE(expected.count(series) || moved(series) == 0) << series;
      }
      const std::string inf = ",le=\"+Inf\"}";
      if (series.size() > inf.size() && series.compare(series.size() - inf.size(), inf.size(), inf) == 0) {
        const std::string base = series.substr(0, series.find("_bucket{"));
        const std::string labels =
            series.substr(series.find('{'), series.size() - inf.size() - series.find('{'));
        EXPECT_EQ(value, after[base + "_count" + labels + "}"]) << series;
      }
    }
    for (const char* series : {"process_resident_memory_bytes", "process_open_fds",
                               "process_start_time_seconds", "process_cpu_seconds_total"}) {
      EXPECT_TRUE(after.count(series)) << series;
    }
  }
}

// With a database the rows count: each task counts once where its row ends
// (a worker's finish, a cancel of a queued row, a cancel request honoured by
// the finish), refusals are counted by reason, and statements the server
// refused by kind.
class SqlTaskMetricsTest : public testsupport::PgTest {};

TEST_F(SqlTaskMetricsTest, CountersMoveByWhatTheRowsDid) {
  ScriptedAnalyzer analyzer;
  analyzer["held"].gated = true;
  analyzer["running"].gated = true;
  std::shared_ptr<rt::pg::DB> db = OpenDB();
  rt::ContextAndCancel root = rt::WithCancel(rt::Background());
  SQLServiceResult built =
      newTaskHTTPServiceWithSQLRecoveringUsing(root.ctx, 1, 4, 3, OpenDB(), analyzer.fn());
  ASSERT_FALSE(built.err) << built.err.message();
  std::unique_ptr<taskHTTPService> service = std::move(built.service);
  auto app = std::make_unique<ServedHandler>(taskHandler(*service, "stdlib"));
  auto admin = std::make_unique<ServedHandler>(diagnosticHandler(*service));
  auto scrape = [&] {
    HttpResponse resp = Send(admin->addr(), MakeRequest("GET", "/metrics"));
    EXPECT_EQ(resp.status, 200);
    return ParseScrape(resp.body);
  };
  const std::map<std::string, double> before = scrape();

  // task[0] succeeds, task[1] fails (four words), task[2] is canceled
  // while queued; task[3] is canceled while it runs.
  ASSERT_EQ(Send(app->addr(), Create("{\"text\":\"held\"}")).status, 202);
  ASSERT_TRUE(testsupport::WaitFor(analyzer["held"].started));
  for (const char* text : {"a b c d", "queued", "running"}) {
    ASSERT_EQ(Send(app->addr(), Create(std::string("{\"text\":\"") + text + "\"}")).status, 202) << text;
  }
  EXPECT_EQ(Send(app->addr(), MakeRequest("POST", "/tasks/task[2]/cancel")).status, 202);
  analyzer["held"].release.Set();
  ASSERT_TRUE(testsupport::WaitFor(analyzer["running"].started));
  EXPECT_EQ(Send(app->addr(), MakeRequest("POST", "/tasks/task[3]/cancel")).status, 202);
  ASSERT_TRUE(testsupport::WaitForDatabase(
      db, "SELECT (status = 'CANCELED')::int FROM lex_tasks WHERE id = 'task[3]'"));
  // The table away: the server refuses the insert.
  testsupport::MustExec(db, "ALTER TABLE lex_tasks RENAME TO lex_tasks_away");
  EXPECT_EQ(Send(app->addr(), Create("{\"text\":\"refused\"}")).status, 503);
  testsupport::MustExec(db, "ALTER TABLE lex_tasks_away RENAME TO lex_tasks");
  app.reset();
  service->Close();
  const std::map<std::string, double> after = scrape();
  admin.reset();

  auto moved = [&](const std::string& series) {
    auto was = before.find(series);
    auto now = after.find(series);
    return (now == after.end() ? 0 : now->second) - (was == before.end() ? 0 : was->second);
  };
  const std::map<std::string, double> expected = {
      {"wordtally_tasks_created_total", 4},
      {"wordtally_tasks_refused_total{reason=\"database_unavailable\"}", 1},
      {"wordtally_tasks_finished_total{status=\"SUCCEEDED\"}", 1},
      {"wordtally_tasks_finished_total{status=\"FAILED\"}", 1},
      {"wordtally_tasks_finished_total{status=\"CANCELED\"}", 2},
      {"wordtally_sql_statement_errors_total{kind=\"server\"}", 1},
      {"wordtally_sql_statement_errors_total{kind=\"connection\"}", 0},
      {"wordtally_sql_pending_writes", 0},
  };
  for (const auto& [series, n] : expected) EXPECT_EQ(moved(series), n) << series;
}

}  // namespace
}  // namespace wordtally
