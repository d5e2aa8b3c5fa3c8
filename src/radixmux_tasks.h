// The router-based route table of the task API: the same handlers as the
// pattern table, plus a request identifier ("X-Request-Id" honoured or
// generated) echoed in "X-Task-Request-ID" on every answer, and the router's
// own 404/405 answers (no implicit HEAD, no path cleaning).
#pragma once

#include "http_tasks.h"
#include "runtime/http/http.h"

namespace wordtally {

// A new router-based table for service; the service must outlive it.
rt::http::Handler radixmuxTaskHandler(taskHTTPService& service);

}  // namespace wordtally
