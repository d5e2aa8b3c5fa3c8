// Operating-system signals delivered as the cancellation of a context.
#pragma once

#include <functional>
#include <initializer_list>

#include "runtime/base/context.h"

namespace rt::diag {

struct SignalContext {
  ContextPtr ctx;
  // Stops the signal handling: afterwards the signals have their default
  // effect again. Safe to call more than once.
  std::function<void()> stop;
};

// A child of parent that is canceled when the process receives one of
// `signals`. Until stop() runs, those signals do not end the process: the
// first cancels the context and later ones are absorbed.
//
// Must be called before the process starts threads that should not receive
// the signals: it blocks them in the calling thread, and threads started
// afterwards inherit that mask; one watcher thread takes them.
SignalContext NotifyContext(const ContextPtr& parent, std::initializer_list<int> signals);

}  // namespace rt::diag
