/*
 * Keeps counters and duration histograms in relaxed atomics and renders them as exposition text.
 * Registering a metric stores the object and a closure holding its name, its help and a raw
 * pointer to it. A scrape runs the closures in order over one Exposition, which appends everything
 * to a single string. The raw pointers and the references given to callers stay valid because each
 * metric sits behind its own unique_ptr, so a growing vector moves only pointers.
 */
#include "runtime/base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rt::metrics {

namespace {

using std::chrono::nanoseconds;

// A value as the format writes it: as printf's %g would (so 0.0005, but
// 2.5e-05), with the fewest digits of 15 or 17 that read back the same;
// infinities as +Inf and -Inf. (The C library's formatting, not the
// standard library's std::to_chars for doubles, which would make the
// program load libm for its rounding-mode calls.)
void AppendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // The longest result, such as -1.7976931348623157e+308, has 24 characters, so it fits with its
  // NUL.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 0.1 survives 15 digits and stays "0.1". The double from 0.1 + 0.2 prints as 0.3, which reads
  // back differently, so it is written again as 0.30000000000000004.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  out += buf;
}

void AppendNumber(std::string& out, uint64_t v) {
  // The largest value has 20 digits, so the conversion cannot run out of room and ec needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Help text: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The caller starts with first set to true and shares it between calls: the first label opens the
// brace and later ones add a comma. Closing the brace is left to the caller.
void AppendLabel(std::string& out, const Label& l, bool& first) {
  out += first ? '{' : ',';
  first = false;
  out += l.first;
  out += "=\"";
  AppendLabelValue(out, l.second);
  out += '"';
}

std::string SecondsText(nanoseconds d) {
  std::string out;
  // Converts to fractional seconds: 25 µs becomes 2.5e-05 and 250 ms becomes 0.25.
  AppendNumber(out, std::chrono::duration<double>(d).count());
  return out;
}

}  // namespace

const std::vector<nanoseconds>& LatencyBounds() {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Built once, on the first call, and shared from then on. The order must stay ascending, since
  // Observe searches the bounds by bisection.
  static const std::vector<nanoseconds> bounds = {microseconds(25),
                                                  microseconds(50),
                                                  microseconds(100),
                                                  microseconds(250),
                                                  microseconds(500),
                                                  milliseconds(1),
                                                  milliseconds(2) + microseconds(500),
                                                  milliseconds(5),
                                                  milliseconds(10),
                                                  milliseconds(25),
                                                  milliseconds(50),
                                                  milliseconds(100),
                                                  milliseconds(250),
                                                  milliseconds(500),
                                                  milliseconds(1000),
                                                  milliseconds(2500)};
  return bounds;
}

// There is one bucket more than there are bounds, for durations past the last one. The array is
// sized from bounds_, not from the moved-from parameter, so bounds_ has to stay declared before
// buckets_.
Histogram::Histogram(std::vector<nanoseconds> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(nanoseconds d) {
  // Finds the first bound not less than d, so a duration equal to a bound counts in that bound's
  // bucket. With LatencyBounds(), 50 µs gives index 1, 51 µs gives 2, and 3 s gives 16, the extra
  // bucket.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), d) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(d.count(), std::memory_order_relaxed);
}

// The count is the total of the buckets read here, not a separate atomic, so it equals the last
// cumulative value even while other threads observe.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Turns separate buckets into running totals: 2, 0, 3 becomes 2, 2, 5.
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.count = total;
  s.sum_seconds = std::chrono::duration<double>(nanoseconds(sum_ns_.load(std::memory_order_relaxed))).count();
  return s;
}

void Exposition::Family(std::string_view name, std::string_view help, Type type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendHelp(text_, help);
  text_ += "\n# TYPE ";
  text_ += name;
  switch (type) {
    case Type::kCounter:
      text_ += " counter\n";
      break;
    case Type::kGauge:
      text_ += " gauge\n";
      break;
    case Type::kHistogram:
      text_ += " histogram\n";
      break;
  }
}

// Writes a sample line up to its value. The extra label, when given, comes after the others.
void Exposition::Head(std::string_view name, std::initializer_list<Label> labels, const Label* extra) {
  text_ += name;
  bool first = true;
  for (const Label& l : labels) AppendLabel(text_, l, first);
  if (extra != nullptr) AppendLabel(text_, *extra, first);
  // If first is still true, no label was written and no brace was opened, so the name is followed
  // directly by the space.
  if (!first) text_ += '}';
  text_ += ' ';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Head(name, labels, nullptr);
  AppendNumber(text_, value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
  Head(name, labels, nullptr);
  AppendNumber(text_, value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value) {
  Head(name, labels, nullptr);
  AppendNumber(text_, value);
  text_ += '\n';
}

void Exposition::HistogramSamples(std::string_view name, std::initializer_list<Label> labels,
                                  const Histogram& h) {
  // All lines come from this one snapshot, which keeps the +Inf bucket and _count equal during
  // concurrent updates.
  const Histogram::Snapshot s = h.Read();
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    // The index one past the last bound is the +Inf bucket. The string is a named local because
    // the Label below holds only views and needs the text alive until Head has copied it.
    const std::string le = i < h.bounds().size() ? SecondsText(h.bounds()[i]) : "+Inf";
    const Label extra{"le", le};
    Head(bucket, labels, &extra);
    AppendNumber(text_, s.cumulative[i]);
    text_ += '\n';
  }
  Head(std::string(name) + "_sum", labels, nullptr);
  AppendNumber(text_, s.sum_seconds);
  text_ += '\n';
  Head(std::string(name) + "_count", labels, nullptr);
  AppendNumber(text_, s.count);
  text_ += '\n';
}

// The counter array takes its size from the member values_, which is initialized before it; the
// parameter has been moved from by then. Index i is not range-checked in later calls, so callers
// must keep it below values().size().
CounterFamily::CounterFamily(std::string label, std::vector<std::string> values)
    : label_(std::move(label)), values_(std::move(values)), counters_(new Counter[values_.size()]) {}

HistogramFamily::HistogramFamily(std::string label, std::vector<std::string> values,
                                 const std::vector<nanoseconds>& bounds)
    : label_(std::move(label)), values_(std::move(values)) {
  histograms_.reserve(values_.size());
  // A Histogram can be neither copied nor moved, so each is allocated on its own. Each also gets
  // its own copy of the bounds.
  for (size_t i = 0; i < values_.size(); ++i) histograms_.push_back(std::make_unique<Histogram>(bounds));
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  MutexLock lock(&mu_);
  counters_.push_back(std::make_unique<Counter>());
  // The closure captures this pointer to the heap object, not the vector element, whose address
  // changes when the vector grows.
  const Counter* c = counters_.back().get();
  writers_.push_back([c, name = std::move(name), help = std::move(help)](Exposition& out) {
    out.Family(name, help, Exposition::Type::kCounter);
    // The value is loaded when the closure runs, so each scrape shows the current count. Its
    // uint64_t type selects the integer overload, which keeps large counts exact.
    out.Sample(name, {}, c->Value());
  });
  return *counters_.back();
}

CounterFamily& Registry::AddCounterFamily(std::string name, std::string help, std::string label,
                                          std::vector<std::string> values) {
  MutexLock lock(&mu_);
  counter_families_.push_back(std::make_unique<CounterFamily>(std::move(label), std::move(values)));
  const CounterFamily* f = counter_families_.back().get();
  writers_.push_back([f, name = std::move(name), help = std::move(help)](Exposition& out) {
    out.Family(name, help, Exposition::Type::kCounter);
    for (size_t i = 0; i < f->values().size(); ++i) {
      // The label pair views strings inside the family, which the registry keeps alive, and Sample
      // copies them into the text before returning.
      out.Sample(name, {{f->label(), f->values()[i]}}, f->Value(i));
    }
  });
  return *counter_families_.back();
}

HistogramFamily& Registry::AddHistogramFamily(std::string name, std::string help, std::string label,
                                              std::vector<std::string> values,
                                              const std::vector<nanoseconds>& bounds) {
  MutexLock lock(&mu_);
  histogram_families_.push_back(
      std::make_unique<HistogramFamily>(std::move(label), std::move(values), bounds));
  const HistogramFamily* f = histogram_families_.back().get();
  writers_.push_back([f, name = std::move(name), help = std::move(help)](Exposition& out) {
    out.Family(name, help, Exposition::Type::kHistogram);
    for (size_t i = 0; i < f->values().size(); ++i) {
      // Each label value yields a full set of bucket, sum and count lines under the one heading
      // written above.
      out.HistogramSamples(name, {{f->label(), f->values()[i]}}, f->At(i));
    }
  });
  return *histogram_families_.back();
}

void Registry::AddCollector(std::function<void(Exposition&)> collect) {
  MutexLock lock(&mu_);
  writers_.push_back(std::move(collect));
}

void Registry::Write(Exposition& out) const {
  // The lock is held while every writer runs. The mutex is not recursive, so a collector must not
  // call Add*, Write or Expose on this same registry.
  MutexLock lock(&mu_);
  for (const auto& write : writers_) write(out);
}

std::string Registry::Expose() const {
  Exposition out;
  Write(out);
  return out.Take();
}

}  // namespace rt::metrics
