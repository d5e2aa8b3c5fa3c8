#include "runtime/base/context.h"

#include <map>
#include <thread>
#include <vector>

#include "runtime/base/thread_name.h"

namespace rt {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

const Error& Context::NoError() {
  static const Error e;
  return e;
}

namespace {

// One thread that fires deadlines, started on first use and never stopped.
// Entries are removed when their context is canceled early, so the map holds
// only live deadlines.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // intentionally leaked: outlives every context
    return *t;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx,
               std::function<void(const ContextPtr&)> fire) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] {
        SetThreadName("ctx-timer");
        Run();
      }).detach();
    }
    uint64_t id = ++next_id_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), Entry{std::move(ctx), std::move(fire)});
    if (earliest) cv_.Signal();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const ContextPtr&)> fire;
  };

  void Run() EXCLUDES(mu_) {
    for (;;) {
      Entry due = NextDue();
      if (ContextPtr c = due.ctx.lock()) due.fire(c);
    }
  }

  // Waits for the earliest entry's deadline and takes the entry out.
  Entry NextDue() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first.first) {
        // A copy: the entry may be removed while this thread waits, and the
        // wait reads its deadline again on waking.
        const Clock::time_point when = first->first.first;
        cv_.WaitUntil(&mu_, when);
        continue;
      }
      Entry e = std::move(first->second);
      entries_.erase(first);
      return e;
    }
  }

  Mutex mu_;
  CondVar cv_;  // an earlier deadline was added
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace

Context::~Context() {
  if (parent_) parent_->RemoveChild(this);
  if (timer_id_ != 0 && deadline_) Timer::Get().Remove(*deadline_, timer_id_);
}

void Context::AddChild(const ContextPtr& child) {
  State s;
  {
    MutexLock lock(&mu_);
    s = static_cast<State>(state_.load(std::memory_order_relaxed));
    if (s == kLive) {
      children_.emplace(child.get(), child);
      return;
    }
  }
  child->CancelWith(s);
}

void Context::RemoveChild(Context* child) {
  MutexLock lock(&mu_);
  children_.erase(child);
}

void Context::CancelWith(State s) {
  std::unordered_map<Context*, std::weak_ptr<Context>> kids;
  uint64_t timer_id = 0;
  {
    MutexLock lock(&mu_);
    if (state_.load(std::memory_order_relaxed) != kLive) return;
    state_.store(s);
    kids.swap(children_);
    timer_id = timer_id_;
  }
  // Descendants first: whoever wakes on this context's event finds every
  // context derived from it done as well.
  for (auto& [raw, weak] : kids) {
    if (ContextPtr k = weak.lock()) k->CancelWith(s);
  }
  done_.Set();
  if (parent_) parent_->RemoveChild(this);
  if (timer_id != 0) Timer::Get().Remove(*deadline_, timer_id);
}

ContextPtr Background() {
  static const ContextPtr bg = [] {
    ContextPtr c(new Context());
    c->cancelable_ = false;
    return c;
  }();
  return bg;
}

ContextAndCancel WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

ContextAndCancel WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr c(new Context());
  // When the parent's deadline comes first, it reaches the child through the
  // parent and the child needs no timer of its own.
  const bool parent_first = parent->deadline_ && *parent->deadline_ <= deadline;
  if (parent_first) {
    c->deadline_ = parent->deadline_;
  } else if (deadline != Clock::time_point::max()) {
    c->deadline_ = deadline;
  }
  if (parent->cancelable_) {
    c->parent_ = parent;
    parent->AddChild(c);
  }
  if (!parent_first && deadline != Clock::time_point::max() && !c->Done()) {
    if (Clock::now() >= deadline) {
      c->CancelWith(Context::kDeadline);
    } else {
      uint64_t id =
          Timer::Get().Add(deadline, c, [](const ContextPtr& k) { k->CancelWith(Context::kDeadline); });
      MutexLock lock(&c->mu_);
      c->timer_id_ = id;
    }
  }
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (ContextPtr k = weak.lock()) k->CancelWith(Context::kCanceled);
          }};
}

ContextAndCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  auto max_ahead = Clock::time_point::max() - now - std::chrono::hours(1);
  if (timeout > max_ahead) return WithCancel(parent);
  return WithDeadline(parent, now + std::chrono::duration_cast<Clock::duration>(timeout));
}

}  // namespace rt
