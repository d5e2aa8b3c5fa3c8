// Controllable stand-ins for the executor's collaborators: an analyzer whose
// every text follows a script (gates it waits on, chosen results, hooks), a
// log of the executor's `finished` calls, and task contexts whose cancel
// functions count their calls. They let tests order events without sleeping.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "async_context.h"
#include "errors.h"
#include "runtime/base/context.h"
#include "runtime/base/format.h"
#include "runtime/base/sync.h"
#include "stats/count.h"

namespace wordtally::testing {

// What the analyzer does for one text.
struct Script {
  // Results given when the analysis is not stopped by its context.
  stats::Counts counts;
  rt::Error err;
  // When set, the analysis waits for `release` or for its context to be done;
  // a done context ends it with zero counts and the context's error.
  bool gated = false;
  // When false, the gate waits for `release` alone, so the task keeps its
  // worker even after a cancellation.
  bool gateHonoursContext = true;
  // Called with the task context once the gate (if any) is passed, before
  // the results are given.
  std::function<void(const rt::ContextPtr&)> onRun;

  rt::Event started;  // set when an analysis of this text begins
  rt::Event release;
  std::atomic<int> calls{0};
};

// Texts without a script are counted plainly: words are runs of non-blank
// ASCII bytes, bytes and runes are the length; a blank text fails with an
// error wrapping ErrInvalidInput(), and more than maxWords words give the full
// counts beside an error wrapping ErrInvalidInput().
class ScriptedAnalyzer {
 public:
  // Register every script before the analyzer runs.
  Script& operator[](const std::string& text) { return scripts_[text]; }

  int totalCalls() const { return total_.load(); }

  taskAnalyzer fn() {
    return [this](const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords) {
      return analyze(ctx, text, maxWords);
    };
  }

 private:
  stats::CountResult analyze(const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords) {
    ++total_;
    auto it = scripts_.find(std::string(text));
    if (it == scripts_.end()) return plain(ctx, text, maxWords);
    Script& s = it->second;
    ++s.calls;
    s.started.Set();
    if (s.gated) {
      if (s.gateHonoursContext) {
        rt::WaitFirst({&s.release.signal(), &ctx->signal()},
                      [&] { return s.release.IsSet() || ctx->Done() ? 0 : -1; });
      } else {
        s.release.Wait();
      }
    }
    if (s.onRun) s.onRun(ctx);
    if (ctx->Err()) return {stats::Counts{}, ctx->Err()};
    return {s.counts, s.err};
  }

  static stats::CountResult plain(const rt::ContextPtr& ctx, std::string_view text, int64_t maxWords) {
    if (ctx->Err()) return {stats::Counts{}, ctx->Err()};
    stats::Counts c;
    c.Bytes = c.Runes = static_cast<int64_t>(text.size());
    bool inWord = false;
    for (char ch : text) {
      bool blank = ch == ' ' || ch == '\t' || ch == '\n';
      if (!blank && !inWord) ++c.Words;
      inWord = !blank;
    }
    if (c.Words == 0) return {stats::Counts{}, rt::Errorf("text must not be empty: %w", ErrInvalidInput())};
    if (c.Words > maxWords) {
      return {c, rt::Errorf("word count %d exceeds max-words %d: %w", c.Words, maxWords, ErrInvalidInput())};
    }
    return {c, rt::Error()};
  }

  std::map<std::string, Script> scripts_;
  std::atomic<int> total_{0};
};

// Counts the executor's finished(id) calls and sets one event per identifier.
class FinishedLog {
 public:
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[id];
      eventLocked(id).Set();
    };
  }
  int count(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(id);
    return it == counts_.end() ? 0 : it->second;
  }
  // Set once finished(id) was called.
  rt::Event& event(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return eventLocked(id);
  }

 private:
  rt::Event& eventLocked(const std::string& id) {
    auto& e = events_[id];
    if (!e) e = std::make_unique<rt::Event>();
    return *e;
  }
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::unique_ptr<rt::Event>> events_;
};

// A task context whose cancel function, as handed to the executor, counts
// its calls; `cancelNow` cancels the context without counting.
struct CountedContext {
  rt::ContextPtr ctx;
  rt::CancelFunc cancelNow;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  static CountedContext ChildOf(const rt::ContextPtr& parent) {
    auto [ctx, cancel] = rt::WithCancel(parent);
    return CountedContext{ctx, cancel};
  }
  rt::CancelFunc countingCancel() const {
    return [cancel = cancelNow, calls = calls] {
      ++*calls;
      cancel();
    };
  }
};

}  // namespace wordtally::testing
