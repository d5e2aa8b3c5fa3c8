// Names the calling thread (at most 15 bytes are kept), so that thread
// listings such as the diagnostics stack dump tell the threads apart.
#pragma once

#include <pthread.h>

namespace rt {

inline void SetThreadName(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace rt
