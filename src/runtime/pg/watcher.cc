#include "runtime/pg/watcher.h"

#include <unistd.h>

#include <thread>
#include <unordered_map>

#include "runtime/base/mutex.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_annotations.h"
#include "runtime/base/thread_name.h"

namespace rt::pg::internal {
namespace {

// The process-wide watcher: one thread that writes the eventfd of every
// watch whose context has ended.
class ContextWatcher {
 public:
  static ContextWatcher& Get() {
    static ContextWatcher* w = new ContextWatcher();  // lives until exit, like its thread
    return *w;
  }

  // Writes fd once ctx is done (at once if it is already). The caller keeps
  // ctx alive and fd open until Remove().
  uint64_t Add(Context* ctx, int fd) {
    uint64_t id;
    Subscription* sub = nullptr;
    {
      MutexLock lock(&mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] {
          SetThreadName("pg-cancel-watch");
          Run();
        }).detach();
      }
      id = ++next_id_;
      auto [it, inserted] = entries_.try_emplace(id, ctx, fd);
      sub = &it->second.sub;
      sub->waiter = &waiter_;
    }
    // The entry stays where it is (map nodes do not move) until Remove().
    ctx->signal().Subscribe(sub);
    if (ctx->Done()) Fire(id);
    return id;
  }

  // Ends the watch; gives whether fd was written. No write happens later.
  bool Remove(Context* ctx, uint64_t id) {
    Subscription* sub = nullptr;
    {
      MutexLock lock(&mu_);
      sub = &entries_.find(id)->second.sub;
    }
    ctx->signal().Unsubscribe(sub);
    MutexLock lock(&mu_);
    auto it = entries_.find(id);
    bool fired = it->second.fired;
    entries_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    Entry(Context* c, int f) : ctx(c), fd(f) {}
    Context* ctx;
    int fd;
    bool fired = false;
    Subscription sub;  // of waiter_ to ctx's signal
  };

  static void Write(int fd) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // an eventfd write fails only on counter overflow
  }

  void Fire(uint64_t id) {
    MutexLock lock(&mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.fired) {
      it->second.fired = true;
      Write(it->second.fd);
    }
  }

  void Run() {
    for (;;) {
      waiter_.Wait();
      MutexLock lock(&mu_);
      for (auto& [id, e] : entries_) {
        if (!e.fired && e.ctx->Done()) {
          e.fired = true;
          Write(e.fd);
        }
      }
    }
  }

  Waiter waiter_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
};

// The root context, which is never done: waits under it need no watch.
Context* NeverDone() {
  static Context* const bg = Background().get();
  return bg;
}

}  // namespace

WatchScope::WatchScope(Context* ctx, int fd) : ctx_(ctx == NeverDone() ? nullptr : ctx), fd_(fd) {
  if (ctx_) id_ = ContextWatcher::Get().Add(ctx_, fd_);
}

WatchScope::~WatchScope() {
  if (ctx_ && ContextWatcher::Get().Remove(ctx_, id_)) {
    uint64_t v;
    ssize_t n = read(fd_, &v, sizeof v);
    (void)n;
  }
}

}  // namespace rt::pg::internal
