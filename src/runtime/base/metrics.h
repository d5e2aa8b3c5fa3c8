// Metrics for a Prometheus scrape: counters and histograms of durations that
// any thread updates without a lock, families of them over a set of label
// values fixed when the family is registered, and the text exposition format
// (version 0.0.4) they are read in.
//
//   Registry registry;
//   Counter& created = registry.AddCounter("app_tasks_created_total", "Tasks accepted.");
//   CounterFamily& refused = registry.AddCounterFamily(
//       "app_tasks_refused_total", "Tasks refused, by reason.", "reason", {"queue_full", "closed"});
//   created.Inc();          // any thread, lock-free
//   refused.Inc(0);         // the counter of "queue_full"
//   std::string text = registry.Expose();
//
// An update is one or two relaxed atomic additions on memory of the metric's
// own: no lock, no allocation, no system call. A scrape reads each value with
// a relaxed load, so values are not one snapshot: a histogram's sum may lag
// its buckets by the observations in flight. Each counter, bucket and sum
// only grows.
//
// Label values are fixed at registration (route names, status codes, task
// statuses; never a value a client sends), so a scrape's size is bounded.
//
// Thread safety: Counter and Histogram updates and reads are safe from any
// thread. A Registry's Add* calls take its lock and may run at any time;
// Expose runs under the same lock, at once with updates. Metrics a Registry
// hands out live as long as the Registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/base/mutex.h"
#include "runtime/base/thread_annotations.h"

namespace rt::metrics {

// A count that only grows.
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Upper bounds of histogram buckets for the time a request or a wait takes:
// 25 µs to 2.5 s in steps of 1, 2.5 and 5 (the +Inf bucket is implicit).
const std::vector<std::chrono::nanoseconds>& LatencyBounds();

// Observations of durations in buckets with fixed upper bounds, exposed in
// seconds. An observation adds one to the first bucket whose bound it does
// not exceed (the +Inf bucket past the last bound) and its nanoseconds to
// the sum.
class Histogram {
 public:
  // bounds ascending.
  explicit Histogram(std::vector<std::chrono::nanoseconds> bounds = LatencyBounds());
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot Read() const;
  const std::vector<std::chrono::nanoseconds>& bounds() const { return bounds_; }

 private:
  const std::vector<std::chrono::nanoseconds> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // not cumulative; bounds_.size() + 1
  std::atomic<int64_t> sum_ns_{0};
};

// One label of a sample: name="value".
using Label = std::pair<std::string_view, std::string_view>;

// Text in the exposition format, family by family: Family() writes the
// "# HELP" and "# TYPE" lines once, then the family's samples follow.
// Label values and help texts are escaped as the format requires.
class Exposition {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  void Family(std::string_view name, std::string_view help, Type type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  // The _bucket, _sum and _count samples of one histogram of the family
  // `name`, with labels (the bucket's "le" added last).
  void HistogramSamples(std::string_view name, std::initializer_list<Label> labels, const Histogram& h);

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void Head(std::string_view name, std::initializer_list<Label> labels, const Label* extra);
  std::string text_;
};

// Counters over the values of one label: counter i counts under values[i].
class CounterFamily {
 public:
  CounterFamily(std::string label, std::vector<std::string> values);
  void Inc(size_t i) { counters_[i].Inc(); }
  void Add(size_t i, uint64_t n) { counters_[i].Add(n); }
  uint64_t Value(size_t i) const { return counters_[i].Value(); }
  const std::string& label() const { return label_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  const std::string label_;
  const std::vector<std::string> values_;
  const std::unique_ptr<Counter[]> counters_;
};

// Histograms over the values of one label, all with the same bounds.
class HistogramFamily {
 public:
  HistogramFamily(std::string label, std::vector<std::string> values,
                  const std::vector<std::chrono::nanoseconds>& bounds);
  void Observe(size_t i, std::chrono::nanoseconds d) { histograms_[i]->Observe(d); }
  const Histogram& At(size_t i) const { return *histograms_[i]; }
  const std::string& label() const { return label_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  const std::string label_;
  const std::vector<std::string> values_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
};

// Metric families in the order of their registration. Names follow
// Prometheus's conventions (base units; counters end in _total); each name
// is registered once.
class Registry {
 public:
  Counter& AddCounter(std::string name, std::string help) EXCLUDES(mu_);
  CounterFamily& AddCounterFamily(std::string name, std::string help, std::string label,
                                  std::vector<std::string> values) EXCLUDES(mu_);
  HistogramFamily& AddHistogramFamily(std::string name, std::string help, std::string label,
                                      std::vector<std::string> values,
                                      const std::vector<std::chrono::nanoseconds>& bounds = LatencyBounds())
      EXCLUDES(mu_);
  // Families written by collect at every scrape (gauges read at that moment,
  // values kept elsewhere). collect writes whole families, HELP and TYPE
  // included, and must not block.
  void AddCollector(std::function<void(Exposition&)> collect) EXCLUDES(mu_);

  // Every family, in the order of registration.
  void Write(Exposition& out) const EXCLUDES(mu_);
  std::string Expose() const;

 private:
  mutable Mutex mu_;
  std::vector<std::function<void(Exposition&)>> writers_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Counter>> counters_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<CounterFamily>> counter_families_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<HistogramFamily>> histogram_families_ GUARDED_BY(mu_);
};

// "Content-Type" of the exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace rt::metrics
