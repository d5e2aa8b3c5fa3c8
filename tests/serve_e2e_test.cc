// `wordtally serve` as a process: its one line on standard output, the
// option checks and their messages, listener failures, the diagnostics
// listener, request identifiers of a fresh process, and the way it ends on
// SIGINT and SIGTERM (idle, with tasks, with a request under way, and when
// the shutdown deadline passes).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/http/request_id.h"
#include "runtime/http/server.h"
#include "support/pg_test_env.h"
#include "support/raw_http_client.h"
#include "support/serve_process.h"
#include "support/silent_listener.h"
#include "support/sql_task_rows.h"
#include "support/waits.h"

namespace wordtally {
namespace {

using testsupport::HttpResponse;
using testsupport::MakeRequest;
using testsupport::ProcessExit;
using testsupport::RawHttpClient;
using testsupport::ServeProcess;

constexpr const char* kBinary = WORDTALLY_BINARY;

constexpr const char* kCheckMessage =
    "serve requires loopback --listen/--admin, workers and queue-capacity 1..128, positive max-words, "
    "http-adapter stdlib or radixmux\n";

constexpr const char* kUsage =
    "Usage of wordtally serve:\n"
    "  -admin string\n"
    "    \tloopback diagnostics listener (default \"127.0.0.1:0\")\n"
    "  -http-adapter string\n"
    "    \tstdlib or radixmux task routes (default \"stdlib\")\n"
    "  -listen string\n"
    "    \tloopback task HTTP listener (default \"127.0.0.1:0\")\n"
    "  -max-words int\n"
    "    \tmaximum words per task (default 3)\n"
    "  -queue-capacity int\n"
    "    \tpending tasks (1 to 128) (default 8)\n"
    "  -sql-dsn string\n"
    "    \toptional PostgreSQL connection string\n"
    "  -sql-lease duration\n"
    "    \thow long a shared process's claim on its tasks lasts without a renewal (default 10s)\n"
    "  -sql-shared\n"
    "    \tshare the task table with other --sql-shared processes\n"
    "  -workers int\n"
    "    \tworkers (1 to 128) (default 2)\n";

std::vector<std::string> Serve(std::vector<std::string> options) {
  options.insert(options.begin(), "serve");
  return options;
}

// A running `wordtally serve` and the two addresses of its line.
struct Served {
  ServeProcess process;
  std::string line;
  std::string app;
  std::string admin;
};

// Starts serve with options and reads its line, which must be
// "http=127.0.0.1:P admin=127.0.0.1:Q\n".
void StartServe(Served* s, const std::vector<std::string>& options = {}) {
  ASSERT_FALSE(s->process.Start(kBinary, Serve(options)));
  rt::Error err = s->process.ReadStdoutLine(&s->line);
  ASSERT_FALSE(err) << err.message();
  static const std::regex kLine(R"(http=(127\.0\.0\.1:([0-9]+)) admin=(127\.0\.0\.1:([0-9]+))\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s->line, m, kLine)) << s->line;
  s->app = m[1];
  s->admin = m[3];
  EXPECT_NE(m[2], "0");
  EXPECT_NE(m[4], "0");
  EXPECT_NE(s->app, s->admin);
}

// Signals the process and waits for its end.
ProcessExit Stop(Served& s, int sig) {
  ProcessExit exit;
  EXPECT_FALSE(s.process.Signal(sig));
  rt::Error err = s.process.Wait(&exit);
  EXPECT_FALSE(err) << err.message();
  return exit;
}

// Ended by exit status 0, with nothing written but the one line.
void ExpectCleanExit(const ProcessExit& exit, const Served& s) {
  EXPECT_TRUE(exit.exited) << "killed by signal " << exit.signal;
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, s.line);
  EXPECT_EQ(exit.err, "");
}

HttpResponse Send(const std::string& addr, const std::string& request, bool head = false) {
  RawHttpClient c;
  HttpResponse resp;
  rt::Error err = c.Connect(addr);
  if (!err) err = c.RoundTrip(request, &resp, head);
  EXPECT_FALSE(err) << err.message();
  return resp;
}

std::string CreateRequest(std::string_view body) {
  return MakeRequest("POST", "/tasks", {{"Content-Type", "application/json"}}, body);
}

// A port that was free a moment ago.
std::string FreePort() {
  rt::http::ListenResult lr = rt::http::Listen("127.0.0.1:0");
  EXPECT_FALSE(lr.err) << lr.err.message();
  if (lr.err) return "0";
  std::string addr = lr.listener->Addr();
  return addr.substr(addr.rfind(':') + 1);
}

// ---------------------------------------------------------------------------
// Options.

TEST(ServeE2ETest, OptionChecksFailWithTheOneMessage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "localhost:8080"},
      {"--listen", "[::1]:8080"},
      {"--listen", "0.0.0.0:8080"},
      {"--listen", ":8080"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.2:8080"},
      {"--listen", "[127.0.0.1]"},
      {"--admin", "localhost:8080"},
      {"--admin", ":0"},
      {"--workers", "0"},
      {"--workers", "129"},
      {"--queue-capacity", "0"},
      {"--queue-capacity", "129"},
      {"--max-words", "0"},
      {"--max-words", "-1"},
      {"--http-adapter", "Stdlib"},
      {"--http-adapter", "RADIXMUX"},
      {"--http-adapter", ""},
      {"extra"},
      {"--workers", "2", "extra"},
      {"--", "--workers"},
      // Sharing needs a database; a lease needs sharing, and is 1 s to 10 min.
      {"--sql-shared"},
      {"--sql-lease", "5s"},
      {"--sql-dsn", "postgresql://127.0.0.1:1/x", "--sql-lease", "10s"},
      {"--sql-dsn", "postgresql://127.0.0.1:1/x", "--sql-shared", "--sql-lease", "999ms"},
      {"--sql-dsn", "postgresql://127.0.0.1:1/x", "--sql-shared", "--sql-lease", "10m1ns"},
      {"--sql-dsn", "postgresql://127.0.0.1:1/x", "--sql-shared", "--sql-lease", "-1s"},
  };
  for (const auto& options : cases) {
    std::string name;
    for (const auto& o : options) name += o + " ";
    SCOPED_TRACE(name);
    ProcessExit exit;
    ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve(options), &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err, kCheckMessage);
    EXPECT_EQ(exit.out, "");
  }
}

TEST(ServeE2ETest, ParseFailuresWriteTheListing) {
  struct Case {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"-h"}, kUsage},
      {{"--help"}, kUsage},
      {{"--bogus"}, std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"--workers", "two"}, std::string("invalid value \"two\" for flag -workers: parse error\n") + kUsage},
      {{"--listen"}, std::string("flag needs an argument: -listen\n") + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front());
    ProcessExit exit;
    ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve(c.options), &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err, c.err);
    EXPECT_EQ(exit.out, "");
  }
}

// The limits themselves and a bracketed 127.0.0.1 pass the checks.
TEST(ServeE2ETest, BoundaryOptionsServe) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(
      StartServe(&s, {"--listen", "[127.0.0.1]:0", "--admin", "[127.0.0.1]:0", "--workers", "128",
                      "--queue-capacity", "128", "--max-words", "1", "--http-adapter", "radixmux"}));
  HttpResponse resp = Send(s.app, MakeRequest("GET", "/health"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"status\":\"ok\"}\n");
  ExpectCleanExit(Stop(s, SIGTERM), s);
}

// An unreachable database fails the start; the connection string's
// password appears nowhere.
TEST(ServeE2ETest, UnreachableDatabaseFailsTheStart) {
  const std::string dsns[] = {
      "postgresql://tally:pw-s3cr3t@127.0.0.1:1/x?connect_timeout=2",
      "host=127.0.0.1 port=1 user=tally password=pw-s3cr3t dbname=x connect_timeout=2",
  };
  for (const std::string& dsn : dsns) {
    SCOPED_TRACE(dsn);
    ProcessExit exit;
    ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve({"--sql-dsn", dsn}), &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err.rfind("ping SQL database: ", 0), 0u) << exit.err;
    EXPECT_EQ(exit.err.back(), '\n');
    EXPECT_EQ(exit.err.find("pw-s3cr3t"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.out, "");
  }
}

TEST(ServeE2ETest, SilentDatabaseFailsTheStartWithinConnectTimeout) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string port = std::to_string(silent.port());
  const std::string dsns[] = {
      "host=127.0.0.1 port=" + port + " user=tally dbname=x sslmode=disable connect_timeout=2",
      "postgresql://tally@127.0.0.1:" + port + "/x?sslmode=disable&connect_timeout=2",
  };
  for (const std::string& dsn : dsns) {
    SCOPED_TRACE(dsn);
    ProcessExit exit;
    // The process timeout is only a guard against a start that never ends.
    ASSERT_FALSE(
        testsupport::RunProcess(kBinary, Serve({"--sql-dsn", dsn}), &exit, std::chrono::seconds(60)));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err,
              "ping SQL database: connection to server timed out: no answer within connect_timeout (2 s)\n");
    EXPECT_EQ(exit.out, "");
  }
}

TEST(ServeE2ETest, ListenFailuresEndTheStart) {
  const std::string port = FreePort();
  const std::string addr = "127.0.0.1:" + port;
  struct Case {
    std::vector<std::string> options;
    std::string err;  // the whole of standard error, or its start when it ends in "*"
  } cases[] = {
      {{"--listen", addr, "--admin", addr}, "listen tcp " + addr + ": bind: address already in use\n"},
      {{"--listen", "127.0.0.1:99999"}, "listen tcp*"},
      {{"--admin", "127.0.0.1:port"}, "listen tcp*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    ProcessExit exit;
    ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve(c.options), &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    if (c.err.back() == '*') {
      EXPECT_EQ(exit.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << exit.err;
      EXPECT_EQ(exit.err.find('\n'), exit.err.size() - 1) << exit.err;
    } else {
      EXPECT_EQ(exit.err, c.err);
    }
    EXPECT_EQ(exit.out, "");
  }
}

// ---------------------------------------------------------------------------
// Listeners.

// The CPUs a process may run on, as /proc shows them ("0-1").
std::string CpusAllowed(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "";
}

// The count mode keeps its threads on one CPU; serve, which runs requests
// side by side, keeps every CPU it was given.
TEST(ServeE2ETest, ServeKeepsEveryCpu) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(StartServe(&s));
  const std::string mine = CpusAllowed("self");
  ASSERT_NE(mine, "");
  EXPECT_EQ(CpusAllowed(std::to_string(s.process.pid())), mine);
}

TEST(ServeE2ETest, DiagnosticsListener) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(StartServe(&s));

  HttpResponse health = Send(s.admin, MakeRequest("GET", "/debug/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ready\n");
  EXPECT_EQ(health.Get("Content-Type"), "text/plain; charset=utf-8");

  HttpResponse heap = Send(s.admin, MakeRequest("GET", "/debug/pprof/heap"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds keep the sanitizer's allocator: no jemalloc, no profile,
  // and the route says so.
  EXPECT_EQ(heap.status, 503) << heap.body;
  EXPECT_EQ(heap.body, "heap profiling unavailable: the process does not run on jemalloc\n");
#else
  EXPECT_EQ(heap.status, 200) << heap.body;
  EXPECT_EQ(heap.body.rfind("heap_v2/", 0), 0u) << heap.body.substr(0, 200);
#endif

  HttpResponse stacks = Send(s.admin, MakeRequest("GET", "/debug/pprof/goroutine"));
  EXPECT_EQ(stacks.status, 200);
  EXPECT_EQ(stacks.body.rfind("threads: ", 0), 0u) << stacks.body.substr(0, 200);
  // The runner, the signal watcher, two workers, the executor's closer and
  // collector, and the servers' threads at least.
  size_t blocks = 0;
  for (size_t at = stacks.body.find("\nthread "); at != std::string::npos;
       at = stacks.body.find("\nthread ", at + 1)) {
    ++blocks;
  }
  EXPECT_GE(blocks, 6u) << stacks.body.substr(0, 2000);

  // Neither listener serves the other's routes.
  const std::string notFound = "404 page not found\n";
  for (const char* target : {"/debug/health", "/debug/pprof/heap", "/debug/pprof/goroutine"}) {
    HttpResponse resp = Send(s.app, MakeRequest("GET", target));
    EXPECT_EQ(resp.status, 404) << target;
    EXPECT_EQ(resp.body, notFound) << target;
  }
  for (const std::string& request : {MakeRequest("GET", "/health"), MakeRequest("GET", "/tasks/task[0]"),
                                     CreateRequest("{\"text\":\"a\"}")}) {
    HttpResponse resp = Send(s.admin, request);
    EXPECT_EQ(resp.status, 404) << request;
    EXPECT_EQ(resp.body, notFound) << request;
  }
  EXPECT_EQ(Send(s.app, MakeRequest("GET", "/health")).body, "{\"status\":\"ok\"}\n");
  ExpectCleanExit(Stop(s, SIGTERM), s);
}

// The thread stacks name the program's own functions, demangled, in every
// build type (with or without debug information, under the sanitizers): each
// thread's block holds a frame of the code that thread runs.
TEST(ServeE2ETest, ThreadStacksNameTheProgramsFunctions) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(StartServe(&s));
  const std::vector<std::string> threads = {"task-worker", "http-io", "signal-watcher"};
  // The frame lines of each block, under the thread's name. A thread that
  // the scheduler kept from answering its signal within the collector's wait
  // shows no frames ("no answer"); the stacks are then taken again, until
  // each thread looked at has answered once.
  std::multimap<std::string, std::vector<std::string>> blocks;
  HttpResponse stacks;
  const auto guard = std::chrono::steady_clock::now() + testsupport::kHangGuard;
  for (bool answered = false; !answered;) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "threads never answered:\n"
                                                       << stacks.body.substr(0, 8000);
    stacks = Send(s.admin, MakeRequest("GET", "/debug/pprof/goroutine"));
    ASSERT_EQ(stacks.status, 200) << stacks.body;
    blocks.clear();
    static const std::regex kThread(R"(thread [0-9]+ \[(.*)\]:)");
    std::vector<std::string>* frames = nullptr;
    std::istringstream lines(stacks.body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kThread)) {
        frames = &blocks.emplace(m[1], std::vector<std::string>())->second;
      } else if (frames != nullptr && line.rfind("  #", 0) == 0) {
        frames->push_back(line);
      }
    }
    answered = true;
    for (const std::string& name : threads) {
      auto [first, last] = blocks.equal_range(name);
      ASSERT_NE(first, last) << name << " missing in\n" << stacks.body.substr(0, 4000);
      bool any = false;
      for (auto it = first; it != last; ++it) any = any || !it->second.empty();
      answered = answered && any;
    }
  }
  struct Want {
    const char* thread;
    const char* frame;  // part of a function name in one of its frames
  } wants[] = {
      {"task-worker", "wordtally::taskExecutor::"},
      {"http-io", "rt::http::internal::ServerCore::"},
      {"signal-watcher", "rt::diag::NotifyContext("},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.thread);
    auto [first, last] = blocks.equal_range(want.thread);
    ASSERT_NE(first, last) << stacks.body.substr(0, 4000);
    bool found = false;
    for (auto it = first; it != last && !found; ++it) {
      for (const std::string& f : it->second) found = found || f.find(want.frame) != std::string::npos;
    }
    EXPECT_TRUE(found) << "no frame names " << want.frame << " in\n" << stacks.body.substr(0, 8000);
  }
  ExpectCleanExit(Stop(s, SIGTERM), s);
}

// A fresh process numbers its generated identifiers from 000001 under a
// prefix of its own; a client's identifier does not advance the count.
TEST(ServeE2ETest, RequestIdentifiersOfAFreshProcess) {
  std::string prefixes[2];
  for (std::string& prefix : prefixes) {
    Served s;
    ASSERT_NO_FATAL_FAILURE(StartServe(&s, {"--http-adapter", "radixmux"}));
    std::string first = Send(s.app, MakeRequest("GET", "/health")).Get("X-Task-Request-Id");
    EXPECT_EQ(
        Send(s.app, MakeRequest("GET", "/tasks/x", {{"X-Request-Id", "mine"}})).Get("X-Task-Request-Id"),
        "mine");
    std::string second = Send(s.app, MakeRequest("GET", "/nothing")).Get("X-Task-Request-Id");
    ASSERT_GT(first.size(), 7u);
    prefix = first.substr(0, first.size() - 7);
    EXPECT_EQ(first, prefix + "-000001");
    EXPECT_EQ(second, prefix + "-000002");
    EXPECT_TRUE(std::regex_match(prefix, std::regex("[^/]+/[A-Za-z0-9]{10}"))) << prefix;
    EXPECT_EQ(prefix.substr(0, prefix.find('/')), rt::http::HostName());
    ExpectCleanExit(Stop(s, SIGINT), s);
  }
  EXPECT_NE(prefixes[0], prefixes[1]);
}

// ---------------------------------------------------------------------------
// One process per table.

class ServeTableE2ETest : public testsupport::PgTest {};

// A second serve on the table of a live one waits for it, gives up with the
// one message and status 2, and leaves the first one's rows as they were;
// once the first is killed, the next one starts and recovers them.
TEST_F(ServeTableE2ETest, SecondProcessOnTheTableExitsUntilTheFirstIsGone) {
  const std::vector<std::string> options = {"--sql-dsn", dsn()};
  Served first;
  ASSERT_NO_FATAL_FAILURE(StartServe(&first, options));
  EXPECT_EQ(Send(first.app, MakeRequest("GET", "/health")).status, 200);
  std::shared_ptr<rt::pg::DB> db = OpenDB();
  testsupport::SeedRow(db, {"task[5]", "running", "RUNNING", false, 0, 0, 0, ""});
  testsupport::SeedRow(db, {"task[6]", "queued", "QUEUED", false, 0, 0, 0, ""});
  const auto before = testsupport::ReadAllRows(db);

  ProcessExit second;
  ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve(options), &second, std::chrono::seconds(60)));
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "task table lex_tasks is in use by another process\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(testsupport::ReadAllRows(db), before);

  ASSERT_FALSE(first.process.Signal(SIGKILL));
  ProcessExit killed;
  ASSERT_FALSE(first.process.Wait(&killed));
  Served next;
  ASSERT_NO_FATAL_FAILURE(StartServe(&next, options));
  auto after = testsupport::ReadAllRows(db);
  EXPECT_EQ(after["task[5]"].status, "FAILED");
  EXPECT_EQ(Send(next.app, CreateRequest("{\"text\":\"b\"}")).Get("Location"), "/tasks/task[7]");
  ExpectCleanExit(Stop(next, SIGTERM), next);
}

// Shared processes: leases at both ends of their range serve; a shared
// process whose table passes to a process that holds it alone (its lock's
// connection lost meanwhile, and not taken back in time) stops writing and
// exits 2 with the one message, and the other recovers the table.
TEST_F(ServeTableE2ETest, SharedProcessWhoseTablePassesToTheOtherModeExits) {
  for (const char* lease : {"1s", "10m"}) {
    SCOPED_TRACE(lease);
    Served s;
    ASSERT_NO_FATAL_FAILURE(StartServe(&s, {"--sql-dsn", dsn(), "--sql-shared", "--sql-lease", lease}));
    EXPECT_EQ(Send(s.app, CreateRequest("{\"text\":\"a\"}")).status, 202);
    ExpectCleanExit(Stop(s, SIGTERM), s);
  }

  // A role of this test alone, so that refusing its logins disturbs no other.
  std::shared_ptr<rt::pg::DB> db = OpenDB();
  const std::string role = schema() + "_shared";
  testsupport::MustExec(db, "CREATE ROLE " + role + " LOGIN SUPERUSER");
  struct DropRole {
    std::shared_ptr<rt::pg::DB> db;
    std::string role;
    ~DropRole() {
      testsupport::QueryInt(
          db, "SELECT count(pg_terminate_backend(pid, 20000)) FROM pg_stat_activity WHERE usename = '" +
                  role + "'");
      testsupport::MustExec(db, "DROP ROLE IF EXISTS " + role);
    }
  } dropRole{db, role};
  Served shared;
  ASSERT_NO_FATAL_FAILURE(
      StartServe(&shared, {"--sql-dsn", testsupport::WithDSNParam(dsn(), "user", role), "--sql-shared"}));
  EXPECT_EQ(Send(shared.app, CreateRequest("{\"text\":\"b\"}")).status, 202);
  testsupport::MustExec(db, "ALTER ROLE " + role + " NOLOGIN");
  EXPECT_EQ(testsupport::QueryInt(
                db,
                "SELECT count(pg_terminate_backend(pid, 20000)) FROM pg_locks WHERE locktype = 'advisory' "
                "AND granted AND classid = 2004118649 AND objsubid = 2 AND mode = 'ShareLock' "
                "AND objid::text::bigint = (hashtext('lex_tasks in ' || $1::text)::bigint & 4294967295)",
                {schema()}),
            1);
  Served alone;
  ASSERT_NO_FATAL_FAILURE(StartServe(&alone, {"--sql-dsn", dsn()}));
  testsupport::MustExec(db, "ALTER ROLE " + role + " LOGIN");
  ProcessExit exit;
  ASSERT_FALSE(shared.process.Wait(&exit));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.err, "task table lex_tasks is in use by another process\n");
  EXPECT_EQ(Send(alone.app, CreateRequest("{\"text\":\"c\"}")).status, 202);
  ExpectCleanExit(Stop(alone, SIGTERM), alone);
  EXPECT_EQ(testsupport::QueryInt(db, "SELECT count(*) FROM lex_tasks WHERE status IN ('QUEUED', 'RUNNING')"),
            0);
}

// A row that another session keeps locked holds the start 5 s at most:
// serve exits 2 with the one message and changes nothing. A locked queued
// row does not hold it up at all (nothing at start writes it).
TEST_F(ServeTableE2ETest, StartHeldByALockedRowGivesUpAfterFiveSeconds) {
  std::shared_ptr<rt::pg::DB> db = OpenDB();
  {
    Served made;
    ASSERT_NO_FATAL_FAILURE(StartServe(&made, {"--sql-dsn", dsn()}));
    ExpectCleanExit(Stop(made, SIGTERM), made);
  }
  testsupport::SeedRow(db, {"task[0]", "running", "RUNNING", false, 0, 0, 0, ""});
  testsupport::SeedRow(db, {"task[1]", "queued", "QUEUED", false, 0, 0, 0, ""});
  for (const char* id : {"task[0]", "task[1]"}) {
    SCOPED_TRACE(id);
    const auto before = testsupport::ReadAllRows(db);
    testsupport::StepContext step;
    auto [tx, err] = db->Begin(step.ctx);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(
        tx.Exec(step.ctx, "SELECT 1 FROM lex_tasks WHERE id = $1 FOR UPDATE", {std::string(id)}).err);
    if (std::string(id) == "task[0]") {
      ProcessExit exit;
      ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve({"--sql-dsn", dsn()}), &exit));
      EXPECT_EQ(exit.status, 2);
      EXPECT_EQ(exit.err, "task table lex_tasks is in use by another process\n");
      EXPECT_EQ(exit.out, "");
      EXPECT_EQ(testsupport::ReadAllRows(db), before);
    } else {
      Served s;
      ASSERT_NO_FATAL_FAILURE(StartServe(&s, {"--sql-dsn", dsn()}));
      EXPECT_EQ(testsupport::ReadAllRows(db).at("task[0]").status, "FAILED");
      ASSERT_FALSE(tx.Rollback());
      ASSERT_TRUE(testsupport::WaitForDatabase(
          db, "SELECT (status = 'SUCCEEDED')::int FROM lex_tasks WHERE id = 'task[1]'"));
      ExpectCleanExit(Stop(s, SIGTERM), s);
    }
    tx.Rollback().IgnoreError();  // the first round's, still open
  }
}

// Task numbers have no ceiling below their own 64-bit range: serve starts
// on a table of any largest number and numbers on from it; at the very top
// a create has no number left and answers 503 with nothing stored; a number
// beyond 64 bits fails the start with nothing changed.
TEST_F(ServeTableE2ETest, NumbersRunToTheEndOfTheirRange) {
  struct Case {
    const char* largest;
    int createStatus;
    const char* location;  // of the create's answer, when it is 202
    const char* startError;
  };
  const Case cases[] = {
      {"task[5000000000]", 202, "/tasks/task[5000000001]", nullptr},
      {"task[9223372036854775806]", 202, "/tasks/task[9223372036854775807]", nullptr},
      {"task[9223372036854775807]", 503, nullptr, nullptr},
      {"task[9223372036854775808]", 0, nullptr, "invalid SQL task ID: \"task[9223372036854775808]\"\n"},
  };
  std::shared_ptr<rt::pg::DB> db = OpenDB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    {
      testsupport::StepContext step;
      ASSERT_FALSE(db->Exec(step.ctx, "DROP TABLE IF EXISTS lex_tasks").err);
    }
    // The table as an earlier process left it: the largest number, and a
    // task that was running when it stopped.
    Served made;
    ASSERT_NO_FATAL_FAILURE(StartServe(&made, {"--sql-dsn", dsn()}));
    ExpectCleanExit(Stop(made, SIGTERM), made);
    testsupport::SeedRow(db, {c.largest, "done", "SUCCEEDED", false, 1, 4, 4, ""});
    testsupport::SeedRow(db, {"task[7]", "abandoned", "RUNNING", false, 0, 0, 0, ""});
    const auto before = testsupport::ReadAllRows(db);

    if (c.startError) {
      ProcessExit exit;
      ASSERT_FALSE(testsupport::RunProcess(kBinary, Serve({"--sql-dsn", dsn()}), &exit));
      EXPECT_EQ(exit.status, 2);
      EXPECT_EQ(exit.err, c.startError);
      EXPECT_EQ(testsupport::ReadAllRows(db), before);
      continue;
    }
    Served s;
    ASSERT_NO_FATAL_FAILURE(StartServe(&s, {"--sql-dsn", dsn()}));
    HttpResponse created = Send(s.app, CreateRequest("{\"text\":\"next one\"}"));
    EXPECT_EQ(created.status, c.createStatus) << created.body;
    if (c.location) {
      EXPECT_EQ(created.Get("Location"), c.location);
    } else {
      EXPECT_EQ(created.body, "{\"error\":\"task database unavailable\"}\n");
    }
    ExpectCleanExit(Stop(s, SIGTERM), s);
    auto after = testsupport::ReadAllRows(db);
    EXPECT_EQ(after.size(), before.size() + (c.location ? 1 : 0));
    EXPECT_EQ(after["task[7]"].status, "FAILED");
    EXPECT_EQ(after[c.largest], before.at(c.largest));
  }
}

// ---------------------------------------------------------------------------
// Stopping.

TEST(ServeE2ETest, SignalsWhileIdleEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Served s;
    ASSERT_NO_FATAL_FAILURE(StartServe(&s));
    EXPECT_EQ(Send(s.app, MakeRequest("GET", "/health")).status, 200);
    ExpectCleanExit(Stop(s, sig), s);
  }
}

// Tasks queued and running when the signal arrives are canceled; the
// process still ends cleanly.
TEST(ServeE2ETest, SignalsWithTasksUnderWayEndWithStatusZero) {
  const std::string text = "{\"text\":\"" + std::string(65500, 'w') + "\"}";
  for (int sig : {SIGINT, SIGTERM}) {
    for (const char* adapter : {"stdlib", "radixmux"}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " " + adapter);
      Served s;
      ASSERT_NO_FATAL_FAILURE(
          StartServe(&s, {"--workers", "1", "--queue-capacity", "8", "--http-adapter", adapter}));
      RawHttpClient conn;
      ASSERT_FALSE(conn.Connect(s.app));
      for (int i = 0; i < 8; ++i) {
        HttpResponse resp;
        ASSERT_FALSE(conn.RoundTrip(CreateRequest(text), &resp));
        ASSERT_EQ(resp.status, 202) << resp.raw;
        EXPECT_EQ(resp.Get("Location"), "/tasks/task[" + std::to_string(i) + "]");
      }
      HttpResponse lookup;
      ASSERT_FALSE(conn.RoundTrip(MakeRequest("GET", "/tasks/task[7]"), &lookup));
      EXPECT_EQ(lookup.status, 200) << lookup.raw;
      ExpectCleanExit(Stop(s, sig), s);
    }
  }
}

// Sends the header of a create whose body is still to come, with
// "Expect: 100-continue": the interim answer shows that the server has read
// the header and waits for the body, so the request is under way.
void StartSlowCreate(RawHttpClient& conn, const std::string& addr, const std::string& body) {
  ASSERT_FALSE(conn.Connect(addr));
  ASSERT_FALSE(
      conn.Send("POST /tasks HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n"));
  HttpResponse interim;
  ASSERT_FALSE(conn.ReadResponse(&interim));
  ASSERT_EQ(interim.status, 100) << interim.raw;
}

// A request under way holds the shutdown; meanwhile the service refuses
// new tasks, and a second signal is absorbed. Once the request ends the
// process ends cleanly.
TEST(ServeE2ETest, SecondSignalDuringShutdownIsAbsorbed) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(StartServe(&s));
  RawHttpClient idle;  // closed by the shutdown once it has begun
  ASSERT_FALSE(idle.Connect(s.app));
  HttpResponse resp;
  ASSERT_FALSE(idle.RoundTrip(MakeRequest("GET", "/health"), &resp));
  ASSERT_EQ(resp.status, 200);
  const std::string body = "{\"text\":\"a b\"}";
  RawHttpClient slow;
  ASSERT_NO_FATAL_FAILURE(StartSlowCreate(slow, s.app, body));

  ASSERT_FALSE(s.process.Signal(SIGINT));
  std::string rest;
  ASSERT_FALSE(idle.ReadUntilClose(&rest));  // the shutdown has begun
  EXPECT_EQ(rest, "");
  ASSERT_FALSE(s.process.Signal(SIGTERM));

  // The stop signal reached the service before the servers were down.
  HttpResponse refused;
  ASSERT_FALSE(slow.RoundTrip(body, &refused));
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(refused.body, "{\"error\":\"task queue unavailable\"}\n");
  EXPECT_EQ(refused.Get("Connection"), "close");
  slow.Close();

  ProcessExit exit;
  rt::Error err = s.process.Wait(&exit);
  ASSERT_FALSE(err) << err.message();
  ExpectCleanExit(exit, s);
}

// A request that does not end within the 5-second deadline fails the
// shutdown: the error is written and the status is 2.
TEST(ServeE2ETest, ShutdownPastTheDeadlineEndsWithStatusTwo) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(StartServe(&s));
  RawHttpClient slow;
  ASSERT_NO_FATAL_FAILURE(StartSlowCreate(slow, s.app, "{\"text\":\"never sent\"}"));

  ProcessExit exit = Stop(s, SIGTERM);
  EXPECT_TRUE(exit.exited) << "killed by signal " << exit.signal;
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.err, "context deadline exceeded\n");
  EXPECT_EQ(exit.out, s.line);
}

}  // namespace
}  // namespace wordtally
