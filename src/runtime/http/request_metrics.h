// Request metrics of a route table: every request it serves counted by route
// and status code, and the time its handler took in a histogram per route,
// for a Prometheus scrape (runtime/base/metrics.h).
//
// Routes are told apart by the pattern their table sets in Request::pattern
// (mux.h, router.h), each pattern named once at construction; a request
// that no named route served (the table's own 404, 405 and redirects)
// counts under the name given for those. Status codes are those the handler
// set (200 when it set none; a status outside 100..999 or a handler that
// throws counts as 500, as the server answers them). The time is from the
// call of the table to its return, on the thread that runs it: what the
// handler itself takes, not the time on the wire.
//
// Per request: two reads of the monotonic clock and three relaxed atomic
// additions; no lock, no allocation.
//
// Thread safety: Instrument's handler serves any number of requests at once;
// Write may run meanwhile. The RequestMetrics must outlive the handlers
// Instrument makes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/metrics.h"
#include "runtime/http/http.h"

namespace rt::http {

class RequestMetrics {
 public:
  struct Route {
    std::string pattern;  // as Request::pattern gives it
    std::string name;     // the label value
  };

  RequestMetrics(std::vector<Route> routes, std::string unmatched,
                 const std::vector<std::chrono::nanoseconds>& bounds = metrics::LatencyBounds());
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // table, counting and timing every request it serves.
  Handler Instrument(Handler table);

  // The requests served so far by route name and status code.
  uint64_t Requests(std::string_view route, int code) const;

  // Two families: `requests` (a counter, labels "route" and "code"; only the
  // pairs seen so far) and `durations` (a histogram, label "route"; every
  // route).
  void Write(metrics::Exposition& out, std::string_view requests, std::string_view requests_help,
             std::string_view durations, std::string_view durations_help) const;

 private:
  static constexpr int kFirstCode = 100;
  static constexpr int kCodes = 900;  // 100..999

  size_t RouteOf(std::string_view pattern) const;
  void Record(size_t route, int status, std::chrono::nanoseconds took);

  const std::vector<Route> routes_;  // then the unmatched one, at index routes_.size()
  const std::string unmatched_;
  const std::unique_ptr<metrics::Counter[]> counts_;  // [route][code - kFirstCode]
  std::vector<std::unique_ptr<metrics::Histogram>> durations_;
};

}  // namespace rt::http
