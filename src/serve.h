// `wordtally serve`: the task HTTP service and the diagnostics listener on
// loopback, until SIGINT or SIGTERM.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http_tasks.h"
#include "runtime/base/io.h"
#include "runtime/http/http.h"

namespace wordtally {

// Parses and checks the serve options (and, when args are the process's own
// arguments, overwrites the passwords of --sql-dsn in them with '*', so that
// ps and /proc/PID/cmdline no longer show them), builds the service (in
// memory, or on PostgreSQL with --sql-dsn), serves both listeners, writes
// "http=ADDR admin=ADDR" to stdout, and on a stop signal shuts both servers
// down under one 5-second deadline and closes the service. Gives 0, or 2
// after writing the failure to stderr.
int runTaskServer(const std::vector<std::string>& args, rt::Writer& outStream, rt::Writer& errStream);

// Whether address splits into host and port with the host exactly
// "127.0.0.1" (brackets removed): "[127.0.0.1]:8080" passes; "localhost:80",
// "[::1]:80", ":80" and "127.0.0.1" do not.
bool loopbackAddress(std::string_view address);

// The diagnostics routes: "GET /debug/health" ("ready\n"),
// "GET /debug/pprof/heap" (a jemalloc heap profile) and
// "GET /debug/pprof/goroutine" (the stacks of all threads).
rt::http::Handler diagnosticHandler();

// The diagnostics routes and "GET /metrics": the process's metrics in
// Prometheus's text format (taskMetrics, service.writeMetrics, the process
// figures), read at every request. The service must outlive the handler.
rt::http::Handler diagnosticHandler(taskHTTPService& service);

// The task API's route table for adapter ("stdlib": service.Handler(),
// "radixmux": radixmuxTaskHandler(service)), its requests counted and timed
// in taskMetrics. The service must outlive the handler.
rt::http::Handler taskHandler(taskHTTPService& service, std::string_view adapter);

}  // namespace wordtally
