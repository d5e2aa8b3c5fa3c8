/*
 * Defines the shared error values, each built on the first call of its function.
 */
#include "errors.h"

namespace wordtally {

// A function-local static is initialized once even under concurrent first calls, and needs no
// static-initialization order between source files.
#define WORDTALLY_SENTINEL(name, text)               \
  const rt::Error& name() {                          \
    static const rt::Error e = rt::Error::New(text); \
    return e;                                        \
  }

WORDTALLY_SENTINEL(ErrInvalidInput, "invalid input")
WORDTALLY_SENTINEL(ErrTaskNotFound, "task not found")
WORDTALLY_SENTINEL(ErrExecutionFailed, "task execution failed")
WORDTALLY_SENTINEL(ErrExecutorClosed, "task executor closed")
WORDTALLY_SENTINEL(ErrQueueFull, "task queue full")
WORDTALLY_SENTINEL(ErrSQLTaskNotFound, "SQL task not found")
WORDTALLY_SENTINEL(ErrSQLTaskNotRunning, "SQL task is not running")

#undef WORDTALLY_SENTINEL

}  // namespace wordtally
