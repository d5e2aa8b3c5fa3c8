#include "serve.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "http_tasks.h"
#include "input.h"
#include "radixmux_tasks.h"
#include "runtime/base/context.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/metrics.h"
#include "runtime/base/process_args.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_name.h"
#include "runtime/diag/process_metrics.h"
#include "runtime/diag/profiler.h"
#include "runtime/diag/signals.h"
#include "runtime/http/mux.h"
#include "runtime/http/request_id.h"
#include "runtime/http/server.h"
#include "runtime/pg/conninfo.h"
#include "runtime/pg/db.h"
#include "runtime/text/flags.h"
#include "sql_shared.h"
#include "sql_tasks.h"
#include "task_metrics.h"

namespace wordtally {

namespace {

constexpr std::chrono::seconds kShutdownTimeout(5);
// After a failed shutdown, the requests still under way get the service's
// request deadline plus this to end and be answered.
constexpr std::chrono::milliseconds kRequestGraceMargin(500);

// A shared process's lease: the default, and the range accepted.
constexpr std::chrono::seconds kDefaultLease(10);
constexpr std::chrono::seconds kMinLease(1);
constexpr std::chrono::minutes kMaxLease(10);

constexpr const char* kCheckMessage =
    "serve requires loopback --listen/--admin, workers and queue-capacity 1..128, positive max-words, "
    "http-adapter stdlib or radixmux\n";

// Masks the password of every --sql-dsn value in the process's own argument
// memory, which every local user can read (ps, /proc/PID/cmdline); the
// parsed option keeps the real string. Nothing happens when args are not the
// process's own arguments (a caller inside a test).
void maskPasswordsInCommandLine(const rt::text::FlagSet& flags, const std::vector<std::string>& args) {
  const std::vector<std::span<char>> memory = rt::ProcessArgumentsEndingWith(args);
  if (memory.empty()) return;
  for (const rt::text::FlagSet::Flag::Source& source : flags.Lookup("sql-dsn")->sources) {
    const std::span<char> value = memory[source.arg].subspan(source.offset);
    const std::string masked = rt::pg::MaskPassword(std::string_view(value.data(), value.size()));
    std::copy(masked.begin(), masked.end(), value.begin());
  }
}

}  // namespace

bool loopbackAddress(std::string_view address) {
  std::string_view host, port;
  return !rt::http::SplitHostPort(address, &host, &port) && host == "127.0.0.1";
}

namespace {

// The diagnostics routes, into mux.
void addDiagnosticRoutes(rt::http::ServeMux& mux) {
  // The patterns are constants: a failure is a programming error.
  rt::CheckOK(mux.Handle("GET /debug/health", [](rt::http::ResponseWriter& w, rt::http::Request&) {
    w.WriteHeader(200);
    w.Write("ready\n");
  }));
  rt::CheckOK(mux.Handle("GET /debug/pprof/heap", [](rt::http::ResponseWriter& w, rt::http::Request&) {
    rt::diag::HeapProfileResult heap = rt::diag::HeapProfile();
    if (heap.err) return rt::http::WriteError(w, heap.err.message(), 503);
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Disposition", "attachment; filename=\"heap\"");
    w.Write(heap.profile);
  }));
  rt::CheckOK(mux.Handle("GET /debug/pprof/goroutine", [](rt::http::ResponseWriter& w, rt::http::Request&) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(rt::diag::ThreadStacks());
  }));
}

}  // namespace

rt::http::Handler diagnosticHandler() {
  rt::http::ServeMux mux;
  addDiagnosticRoutes(mux);
  return mux.AsHandler();
}

rt::http::Handler diagnosticHandler(taskHTTPService& service) {
  rt::http::ServeMux mux;
  addDiagnosticRoutes(mux);
  taskHTTPService* s = &service;
  rt::CheckOK(mux.Handle("GET /metrics", [s](rt::http::ResponseWriter& w, rt::http::Request&) {
    rt::metrics::Exposition out;
    taskMetrics::process().registry.Write(out);
    s->writeMetrics(out);
    rt::diag::WriteProcessMetrics(out);
    w.header().Set("Content-Type", std::string(rt::metrics::kContentType));
    w.Write(out.text());
  }));
  return mux.AsHandler();
}

rt::http::Handler taskHandler(taskHTTPService& service, std::string_view adapter) {
  return taskMetrics::process().instrument(adapter == "radixmux" ? radixmuxTaskHandler(service)
                                                                 : service.Handler());
}

int runTaskServer(const std::vector<std::string>& args, rt::Writer& outStream, rt::Writer& errStream) {
  // Options; a parse failure or help request has been written by the parser.
  rt::text::FlagSet flags("wordtally serve", &errStream);
  std::string* listen = flags.String("listen", "127.0.0.1:0", "loopback task HTTP listener");
  std::string* admin = flags.String("admin", "127.0.0.1:0", "loopback diagnostics listener");
  int64_t* workers = flags.Int64("workers", 2, "workers (1 to 128)");
  int64_t* queueCapacity = flags.Int64("queue-capacity", 8, "pending tasks (1 to 128)");
  int64_t* maxWords = flags.Int64("max-words", 3, "maximum words per task");
  std::string* adapter = flags.String("http-adapter", "stdlib", "stdlib or radixmux task routes");
  std::string* dsn = flags.String("sql-dsn", "", "optional PostgreSQL connection string");
  std::chrono::nanoseconds* lease = flags.Duration(
      "sql-lease", kDefaultLease, "how long a shared process's claim on its tasks lasts without a renewal");
  bool* shared = flags.Bool("sql-shared", false, "share the task table with other --sql-shared processes");
  if (flags.Parse(args)) return 2;
  maskPasswordsInCommandLine(flags, args);

  // Every check fails with the one message.
  const bool leaseGiven = !flags.Lookup("sql-lease")->sources.empty();
  if (!flags.Args().empty() || *workers < 1 || *workers > 128 || *queueCapacity < 1 || *queueCapacity > 128 ||
      *maxWords <= 0 || (*adapter != "stdlib" && *adapter != "radixmux") || !loopbackAddress(*listen) ||
      !loopbackAddress(*admin) || (*shared && dsn->empty()) || (leaseGiven && !*shared) ||
      *lease < kMinLease || *lease > kMaxLease) {
    rt::WriteString(errStream, kCheckMessage);
    return 2;
  }
  auto fail = [&](const rt::Error& err) {
    rt::WriteString(errStream, err.message() + "\n");
    return 2;
  };

  // SIGINT and SIGTERM cancel this context from here on, instead of ending
  // the process; everything below stops on it.
  rt::diag::SignalContext signals = rt::diag::NotifyContext(rt::Background(), {SIGINT, SIGTERM});
  rt::Defer stopSignals{[&] { signals.stop(); }};

  // The service, in memory or on PostgreSQL. The handle is closed only after
  // the service, whose close may still use it.
  std::shared_ptr<rt::pg::DB> db;
  rt::Defer closeDB{[&] {
    if (db) db->Close().IgnoreError();  // the process ends; nothing to do on failure
  }};
  std::unique_ptr<taskHTTPService> service;
  if (!dsn->empty()) {
    rt::pg::PoolOptions poolOptions;
    if (*shared) poolOptions.session_setup = sqlSharedSessionSetup;
    rt::pg::OpenResult opened = rt::pg::Open(*dsn, poolOptions);
    if (opened.err) return fail(opened.err);
    db = opened.db;
    auto built =
        *shared
            ? newTaskHTTPServiceOnSharedTable(signals.ctx, *workers, *queueCapacity, *maxWords, db,
                                              std::chrono::duration_cast<std::chrono::milliseconds>(*lease))
            : newTaskHTTPServiceWithSQLRecovering(signals.ctx, *workers, *queueCapacity, *maxWords, db);
    if (built.err) return fail(built.err);
    service = std::move(built.service);
  } else {
    service = newTaskHTTPService(signals.ctx, *workers, *queueCapacity, *maxWords);
  }
  // Closed once: each Close repeats the cleanup of open rows. A shared
  // process's close lets its running tasks finish within the shutdown's
  // deadline (set once the shutdown begins).
  bool serviceClosed = false;
  rt::Clock::time_point closeDeadline = rt::Clock::time_point::max();
  auto closeService = [&] {
    if (serviceClosed) return;
    serviceClosed = true;
    service->Close(closeDeadline);
  };
  rt::Defer closeServiceOnExit{[&] { closeService(); }};

  rt::http::ListenResult app = rt::http::Listen(*listen);
  if (app.err) return fail(app.err);
  rt::Defer closeApp{[&] { app.listener->Close(); }};
  rt::http::ListenResult adminListener = rt::http::Listen(*admin);
  if (adminListener.err) return fail(adminListener.err);
  rt::Defer closeAdmin{[&] { adminListener.listener->Close(); }};

  // Without the random source the prefix falls back to a fixed one; the
  // identifiers stay unique within the process.
  rt::http::InitRequestIDPrefix().IgnoreError();
  rt::diag::InitThreadStacks();
  // Unavailable outside jemalloc builds; the heap route then says so.
  rt::diag::EnableHeapProfiling().IgnoreError();
  rt::http::Handler appHandler = taskHandler(*service, *adapter);
  rt::http::ServerOptions options;
  options.body_limit = static_cast<size_t>(maxInputBytes);
  rt::http::ServerOptions appOptions = options;
  // Handlers that never wait (all of them in memory; /health with a
  // database) run on the I/O thread, so they never wait behind others. The
  // rest wait for the database and get a thread each as they come, so none
  // waits behind another connection's handler either; the connections bound
  // those threads.
  const taskHTTPService* svc = service.get();
  appOptions.runs_inline = [svc](const rt::http::Request& r) { return svc->neverBlocks(r); };
  appOptions.max_handler_threads = 0;
  rt::http::Server appServer(appHandler, appOptions);
  rt::http::Server adminServer(diagnosticHandler(*service), options);

  // One serving thread per server; each delivers its result into a slot of
  // its own, so it never waits.
  rt::BoundedQueue<rt::Error> serveErrors(2);
  std::thread appThread([&] {
    rt::SetThreadName("serve-tasks");
    rt::Error err = appServer.Serve(*app.listener);
    serveErrors.TrySend(err);
  });
  std::thread adminThread([&] {
    rt::SetThreadName("serve-admin");
    rt::Error err = adminServer.Serve(*adminListener.listener);
    serveErrors.TrySend(err);
  });
  rt::Defer joinServers{[&] {
    appThread.join();
    adminThread.join();
  }};

  // The one line on standard output; clients may connect from now on.
  rt::WriteString(outStream,
                  rt::Sprintf("http=%s admin=%s\n", app.listener->Addr(), adminListener.listener->Addr()));

  // Serve until a server fails, a stop signal arrives, or the table passes
  // to a process of the other mode (this one then writes nothing more).
  int status = 0;
  std::optional<rt::Error> served;
  rt::Event never;
  rt::Event& tableLost = service->TableLost() ? *service->TableLost() : never;
  rt::WaitFirst({&serveErrors.recv_signal(), &signals.ctx->signal(), &tableLost.signal()}, [&] {
    bool closed = false;
    if (auto err = serveErrors.TryRecv(&closed)) {
      served = *err;
      return 0;
    }
    return signals.ctx->Done() || tableLost.IsSet() ? 1 : -1;
  });
  if (served && *served && !rt::Is(*served, rt::http::ErrServerClosed())) {
    rt::WriteString(errStream, served->message() + "\n");
    status = 2;
  } else if (tableLost.IsSet()) {
    rt::WriteString(errStream, ErrSQLTableInUse().message() + "\n");
    status = 2;
  }

  // Both servers shut down gracefully under one deadline; then the service
  // closes, so no handler runs while its executor closes.
  const auto deadline = rt::Clock::now() + kShutdownTimeout;
  closeDeadline = deadline;
  rt::Error shutdownErr = appServer.Shutdown(deadline);
  if (shutdownErr) {
    // The task server's failure is the one reported; the diagnostics
    // server's shutdown begins all the same.
    adminServer.Shutdown(rt::Clock::now()).IgnoreError();
  } else {
    shutdownErr = adminServer.Shutdown(deadline);
  }
  if (shutdownErr) {
    // Requests outlived the deadline. The servers go on serving them while
    // the service closes beneath them: from then on a create answers 503
    // "task service closed" and database calls end within their deadline.
    // The requests still under way then get that long to be answered
    // before the servers are destroyed, which cancels whatever remains.
    rt::WriteString(errStream, shutdownErr.message() + "\n");
    closeService();
    const auto grace = rt::Clock::now() + service->requestTimeout() + kRequestGraceMargin;
    appServer.WaitForRequests(grace).IgnoreError();  // what remains is canceled on the way out
    adminServer.WaitForRequests(grace).IgnoreError();
    return 2;
  }

  closeService();
  return status;
}

}  // namespace wordtally
