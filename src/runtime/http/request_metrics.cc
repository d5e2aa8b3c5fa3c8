/*
 * Wraps a route table's handler so that each request it runs adds one count and one duration. The
 * wrapper gives the table a recording writer, and once the table returns or throws, it turns the
 * request's pattern into a row and the status into a column. Lookups and the exposition walk the
 * same rows, the last of which holds requests that matched no listed pattern.
 */
#include "runtime/http/request_metrics.h"

#include <string>
#include <utility>

namespace rt::http {

namespace {

// Passes everything on to the server's writer and notes the status, as the
// server will answer it.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    // Interim 1xx statuses are passed on but not kept, and the first other status wins: 103
    // followed by 404 records 404.
    if (status_ == 0 && (status < 100 || status > 199)) status_ = status;
    w_.WriteHeader(status);
  }
  IoResult Write(const char* data, size_t len) override {
    // A body written before any final status implies 200, so a later WriteHeader no longer changes
    // what is recorded.
    if (status_ == 0) status_ = 200;
    return w_.Write(data, len);
  }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& w_;
  int status_ = 0;
};

}  // namespace

RequestMetrics::RequestMetrics(std::vector<Route> routes, std::string unmatched,
                               const std::vector<std::chrono::nanoseconds>& bounds)
    : routes_(std::move(routes)),
      unmatched_(std::move(unmatched)),
      counts_(new metrics::Counter[(routes_.size() + 1) * kCodes]) {
  for (size_t i = 0; i <= routes_.size(); ++i)
    durations_.push_back(std::make_unique<metrics::Histogram>(bounds));
}

size_t RequestMetrics::RouteOf(std::string_view pattern) const {
  if (pattern.empty()) return routes_.size();
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].pattern == pattern) return i;
  }
  return routes_.size();
}

void RequestMetrics::Record(size_t route, int status, std::chrono::nanoseconds took) {
  // Keeps the column within its row: unchecked, a status of 1000 would land on the next route's
  // counter for 100.
  if (status < kFirstCode || status >= kFirstCode + kCodes) status = 500;
  // Route 1 with status 404 uses slot 1 * 900 + 304 = 1204.
  counts_[route * kCodes + static_cast<size_t>(status - kFirstCode)].Inc();
  durations_[route]->Observe(took);
}

Handler RequestMetrics::Instrument(Handler table) {
  return [this, table = std::move(table)](ResponseWriter& w, Request& r) {
    StatusRecorder recorder(w);
    const auto start = std::chrono::steady_clock::now();
    try {
      table(recorder, r);
    } catch (...) {
      // The pattern is looked up only after the table ran, because the table sets it during the
      // call. This counts 500 even if the handler had set another status before throwing.
      Record(RouteOf(r.pattern), 500, std::chrono::steady_clock::now() - start);
      throw;
    }
    Record(RouteOf(r.pattern), recorder.status(), std::chrono::steady_clock::now() - start);
  };
}

uint64_t RequestMetrics::Requests(std::string_view route, int code) const {
  if (code < kFirstCode || code >= kFirstCode + kCodes) return 0;
  for (size_t i = 0; i <= routes_.size(); ++i) {
    const std::string& name = i < routes_.size() ? routes_[i].name : unmatched_;
    if (name == route) return counts_[i * kCodes + static_cast<size_t>(code - kFirstCode)].Value();
  }
  return 0;
}

void RequestMetrics::Write(metrics::Exposition& out, std::string_view requests,
                           std::string_view requests_help, std::string_view durations,
                           std::string_view durations_help) const {
  out.Family(requests, requests_help, metrics::Exposition::Type::kCounter);
  for (size_t i = 0; i <= routes_.size(); ++i) {
    const std::string& name = i < routes_.size() ? routes_[i].name : unmatched_;
    for (int c = 0; c < kCodes; ++c) {
      const uint64_t n = counts_[i * kCodes + static_cast<size_t>(c)].Value();
      // Without this, each route would give 900 samples.
      if (n == 0) continue;
      const std::string code = std::to_string(kFirstCode + c);
      out.Sample(requests, {{"route", name}, {"code", code}}, n);
    }
  }
  out.Family(durations, durations_help, metrics::Exposition::Type::kHistogram);
  for (size_t i = 0; i <= routes_.size(); ++i) {
    const std::string& name = i < routes_.size() ? routes_[i].name : unmatched_;
    out.HistogramSamples(durations, {{"route", name}}, *durations_[i]);
  }
}

}  // namespace rt::http
