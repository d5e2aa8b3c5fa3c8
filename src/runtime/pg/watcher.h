// Waking a poll(2) on a socket when a context ends.
//
// A connection waits for its socket with poll(2), which cannot wait on a
// context. So each connection owns an eventfd that it polls beside the
// socket, and a WatchScope arranges for that eventfd to be written once the
// context is done (at once when it already is). Behind it, one process-wide
// watcher thread, started by the first watch and living until exit,
// subscribes to the contexts being watched and writes the eventfd of each
// watch whose context has ended; nothing polls.
//
// A write happens at most once per scope and never after the scope has
// ended; the destructor reads back a write that happened, so the eventfd is
// clear for the next wait. A null context, and the root context
// (Background(), which is never done), are not watched at all.
//
// Thread safety: any number of scopes may be open at once on any threads;
// one scope belongs to the thread that made it. The context and the eventfd
// must outlive the scope, and an eventfd is watched by one scope at a time.
#pragma once

#include <cstdint>

#include "runtime/base/context.h"

namespace rt::pg::internal {

class WatchScope {
 public:
  WatchScope(Context* ctx, int fd);
  ~WatchScope();
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  Context* ctx_;  // null when nothing is watched
  int fd_;
  uint64_t id_ = 0;
};

}  // namespace rt::pg::internal
