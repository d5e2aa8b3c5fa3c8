// The program's sentinel errors. Each is one value made once; other errors
// wrap them, and callers test with rt::Is(err, ErrX()), never by message.
#pragma once

#include "runtime/base/error.h"

namespace wordtally {

const rt::Error& ErrInvalidInput();       // "invalid input"
const rt::Error& ErrTaskNotFound();       // "task not found"
const rt::Error& ErrExecutionFailed();    // "task execution failed"
const rt::Error& ErrExecutorClosed();     // "task executor closed"
const rt::Error& ErrQueueFull();          // "task queue full"
const rt::Error& ErrSQLTaskNotFound();    // "SQL task not found"
const rt::Error& ErrSQLTaskNotRunning();  // "SQL task is not running"

}  // namespace wordtally
