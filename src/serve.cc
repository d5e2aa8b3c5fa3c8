#include "serve.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "http_tasks.h"
#include "input.h"
#include "radixmux_tasks.h"
#include "runtime/base/context.h"
#include "runtime/base/defer.h"
#include "runtime/text/flags.h"
#include "runtime/base/format.h"
#include "runtime/http/mux.h"
#include "runtime/http/server.h"
#include "runtime/pg/db.h"
#include "runtime/diag/profiler.h"
#include "runtime/http/request_id.h"
#include "runtime/diag/signals.h"
#include "runtime/base/sync.h"
#include "sql_tasks.h"
#include "runtime/base/thread_name.h"

namespace wordtally {

namespace {

constexpr std::chrono::seconds kShutdownTimeout(5);

constexpr const char* kCheckMessage =
    "serve requires loopback --listen/--admin, workers and queue-capacity 1..128, positive max-words, "
    "http-adapter stdlib or radixmux\n";

// Splits "host:port" or "[host]:port" the way the network layer does;
// gives false when there is no port or the form is malformed.
bool splitHostPort(std::string_view hostport, std::string* host) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    std::string_view h = hostport.substr(1, end - 1);
    std::string_view port = hostport.substr(end + 2);
    if (h.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]:") != std::string_view::npos) {
      return false;
    }
    *host = std::string(h);
    return true;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  if (hostport.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  return true;
}

}  // namespace

bool loopbackAddress(std::string_view address) {
  std::string host;
  return splitHostPort(address, &host) && host == "127.0.0.1";
}

rt::http::Handler diagnosticHandler() {
  auto mux = std::make_shared<rt::http::ServeMux>();
  mux->Handle("GET /debug/health", [](rt::http::ResponseWriter& w, rt::http::Request&) {
    w.WriteHeader(200);
    w.Write("ready\n");
  });
  mux->Handle("GET /debug/pprof/heap", [](rt::http::ResponseWriter& w, rt::http::Request&) {
    rt::diag::HeapProfileResult heap = rt::diag::HeapProfile();
    if (heap.err) return rt::http::WriteError(w, heap.err.message(), 503);
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Disposition", "attachment; filename=\"heap\"");
    w.Write(heap.profile);
  });
  mux->Handle("GET /debug/pprof/goroutine", [](rt::http::ResponseWriter& w, rt::http::Request&) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(rt::diag::ThreadStacks());
  });
  return mux->AsHandler();
}

int runTaskServer(const std::vector<std::string>& args, rt::Writer& stdout, rt::Writer& stderr) {
  // 1. Options.
  rt::text::FlagSet flags("wordtally serve", &stderr);
  std::string* listen = flags.String("listen", "127.0.0.1:0", "loopback task HTTP listener");
  std::string* admin = flags.String("admin", "127.0.0.1:0", "loopback diagnostics listener");
  int64_t* workers = flags.Int64("workers", 2, "workers (1 to 128)");
  int64_t* queueCapacity = flags.Int64("queue-capacity", 8, "pending tasks (1 to 128)");
  int64_t* maxWords = flags.Int64("max-words", 3, "maximum words per task");
  std::string* adapter = flags.String("http-adapter", "stdlib", "stdlib or radixmux task routes");
  std::string* dsn = flags.String("sql-dsn", "", "optional PostgreSQL connection string");
  if (flags.Parse(args)) return 2;

  // 2. Checks.
  if (!flags.Args().empty() || *workers < 1 || *workers > 128 || *queueCapacity < 1 || *queueCapacity > 128 ||
      *maxWords <= 0 || (*adapter != "stdlib" && *adapter != "radixmux") || !loopbackAddress(*listen) ||
      !loopbackAddress(*admin)) {
    rt::WriteString(stderr, kCheckMessage);
    return 2;
  }
  auto fail = [&](const rt::Error& err) {
    rt::WriteString(stderr, err.message() + "\n");
    return 2;
  };

  // 3. Stop signals.
  rt::diag::SignalContext signals = rt::diag::NotifyContext(rt::Background(), {SIGINT, SIGTERM});
  rt::Defer stopSignals{[&] { signals.stop(); }};

  // 4–5. The service, in memory or on PostgreSQL.
  std::shared_ptr<rt::pg::DB> db;
  rt::Defer closeDB{[&] {
    if (db) db->Close();
  }};
  std::unique_ptr<taskHTTPService> service;
  if (!dsn->empty()) {
    rt::pg::OpenResult opened = rt::pg::Open(*dsn);
    if (opened.err) return fail(opened.err);
    db = opened.db;
    auto built = newTaskHTTPServiceWithSQLRecovering(signals.ctx, *workers, *queueCapacity, *maxWords, db);
    if (built.second) return fail(built.second);
    service = std::move(built.first);
  } else {
    service = newTaskHTTPService(signals.ctx, *workers, *queueCapacity, *maxWords);
  }
  rt::Defer closeService{[&] { service->Close(); }};

  // 6–7. Listeners.
  rt::http::ListenResult app = rt::http::Listen(*listen);
  if (app.err) return fail(app.err);
  rt::Defer closeApp{[&] { app.listener->Close(); }};
  rt::http::ListenResult adminListener = rt::http::Listen(*admin);
  if (adminListener.err) return fail(adminListener.err);
  rt::Defer closeAdmin{[&] { adminListener.listener->Close(); }};

  // 8. Servers.
  rt::http::InitRequestIDPrefix();
  rt::diag::InitThreadStacks();
  (void)rt::diag::EnableHeapProfiling();  // unavailable outside jemalloc builds; the route then says so
  rt::http::Handler appHandler = *adapter == "radixmux" ? radixmuxTaskHandler(*service) : service->Handler();
  rt::http::ServerOptions options;
  options.body_limit = static_cast<size_t>(maxInputBytes);
  rt::http::ServerOptions appOptions = options;
  // In memory the task handlers never wait (locks held briefly, submissions
  // that never wait for queue space), so they run on the I/O thread; with a
  // database they wait for it and run on handler threads.
  appOptions.inline_handlers = dsn->empty();
  rt::http::Server appServer(appHandler, appOptions);
  rt::http::Server adminServer(diagnosticHandler(), options);

  // 9. One serving thread per server; each delivers its result into a slot
  // of its own, so it never waits.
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

  // 10. The one line on stdout.
  rt::WriteString(stdout,
                  rt::Sprintf("http=%s admin=%s\n", app.listener->Addr(), adminListener.listener->Addr()));

  // 11. The first of a serve failure or a stop signal.
  int status = 0;
  std::optional<rt::Error> served;
  rt::WaitFirst({&serveErrors.signal(), &signals.ctx->signal()}, [&] {
    bool closed = false;
    if (auto err = serveErrors.TryRecv(&closed)) {
      served = *err;
      return 0;
    }
    return signals.ctx->Done() ? 1 : -1;
  });
  if (served && *served && !rt::Is(*served, rt::http::ErrServerClosed())) {
    rt::WriteString(stderr, served->message() + "\n");
    status = 2;
  }

  // 12. Graceful shutdown of both servers under one deadline.
  const auto deadline = rt::Clock::now() + kShutdownTimeout;
  if (rt::Error err = appServer.Shutdown(deadline)) {
    adminServer.Shutdown(rt::Clock::now());
    return fail(err);
  }
  if (rt::Error err = adminServer.Shutdown(deadline)) return fail(err);

  // 13–14.
  service->Close();
  return status;
}

}  // namespace wordtally
