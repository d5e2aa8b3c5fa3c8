// The database password on serve's command line: once the options are
// parsed, /proc/PID/cmdline (what ps shows every local user) holds asterisks
// where the password was and every other byte as given, while the database
// still gets the real password, and no message carries it.
//
// Two servers stand on the other side: a stand-in that asks libpq for a
// cleartext password (so the test sees exactly what libpq sends, and holds
// serve in its start while the command line is read), and the throwaway
// PostgreSQL of the test run, which serve then uses as usual.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runtime/pg/libpq.h"
#include "support/loopback.h"
#include "support/pg_test_env.h"
#include "support/raw_http_client.h"
#include "support/serve_process.h"
#include "support/waits.h"

namespace wordtally {
namespace {

using testsupport::HttpResponse;
using testsupport::MakeRequest;
using testsupport::ProcessExit;
using testsupport::RawHttpClient;
using testsupport::ServeProcess;

constexpr const char* kBinary = WORDTALLY_BINARY;
// Only a hang reaches it.
constexpr std::chrono::milliseconds kTimeout = testsupport::kHangGuard;

// The process's arguments as /proc/PID/cmdline gives them.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] != '\0') continue;
    args.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  return args;
}

// Replaces every "{}" in s by with.
std::string Fill(std::string s, const std::string& with) {
  for (size_t at = s.find("{}"); at != std::string::npos; at = s.find("{}", at + with.size())) {
    s.replace(at, 2, with);
  }
  return s;
}

// A stand-in for a PostgreSQL server on 127.0.0.1 that accepts one
// connection, refuses encryption, asks for a cleartext password and reads it;
// it then keeps the client waiting until Refuse() answers that the password
// was wrong. Every wait ends at the deadline with a failure.
class PasswordCatcher {
 public:
  PasswordCatcher() {
    listen_fd_ = testsupport::ListenOnLoopback(4, &port_);
    if (listen_fd_ < 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  ~PasswordCatcher() {
    if (conn_fd_ >= 0) close(conn_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  PasswordCatcher(const PasswordCatcher&) = delete;
  PasswordCatcher& operator=(const PasswordCatcher&) = delete;

  std::string port() const { return std::to_string(port_); }

  // Accepts the connection and gives the password the client sent.
  ::testing::AssertionResult CatchPassword(std::string* password) {
    deadline_ = std::chrono::steady_clock::now() + kTimeout;
    if (!Ready(listen_fd_)) return ::testing::AssertionFailure() << "no connection came";
    conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd_ < 0) return ::testing::AssertionFailure() << "accept: " << std::strerror(errno);
    for (;;) {  // SSLRequest and GSSENCRequest get 'N', then the startup message comes
      std::string head;
      if (!Read(8, &head)) return ::testing::AssertionFailure() << "no startup message";
      const uint32_t len = Uint32(head, 0), code = Uint32(head, 4);
      if (code == 80877103 || code == 80877104) {
        if (!Write("N")) return ::testing::AssertionFailure() << "write";
        continue;
      }
      std::string rest;
      if (len < 8 || !Read(len - 8, &rest)) return ::testing::AssertionFailure() << "short startup message";
      break;
    }
    // AuthenticationCleartextPassword.
    if (!Write(std::string("R\0\0\0\x08\0\0\0\x03", 9))) return ::testing::AssertionFailure() << "write";
    std::string head, body;
    if (!Read(5, &head) || head[0] != 'p' || Uint32(head, 1) < 5 || !Read(Uint32(head, 1) - 4, &body)) {
      return ::testing::AssertionFailure() << "no password message";
    }
    *password = body.substr(0, body.find('\0'));
    return ::testing::AssertionSuccess();
  }

  // Answers with a FATAL error and closes the connection.
  void Refuse() {
    std::string fields("SFATAL\0C28P01\0Mpassword authentication failed for user \"tally\"\0\0", 63);
    std::string msg = "E" + BigEndian(static_cast<uint32_t>(fields.size() + 4)) + fields;
    EXPECT_TRUE(Write(msg));
    close(conn_fd_);
    conn_fd_ = -1;
  }

 private:
  static uint32_t Uint32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  }
  static std::string BigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
  }
  bool Ready(int fd) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1;
  }
  bool Read(size_t n, std::string* out) {
    out->clear();
    while (out->size() < n) {
      if (!Ready(conn_fd_)) return false;
      char buf[4096];
      const ssize_t got = read(conn_fd_, buf, std::min(sizeof buf, n - out->size()));
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  bool Write(const std::string& s) {
    return write(conn_fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// Each shape of the option and of the string: libpq gets the real password
// (decoded and unescaped as libpq reads it), while the command line already
// shows asterisks in its place and every other byte as given; the failed
// start names no password. "{}" stands for the stand-in's port.
TEST(ServePasswordTest, LibpqGetsThePasswordTheCommandLineNoLongerShows) {
  struct Case {
    std::vector<std::string> options;
    std::string sent;                  // the password libpq sends
    std::vector<std::string> shown;    // the options /proc/PID/cmdline shows
    std::vector<std::string> secrets;  // no message may hold these
  } cases[] = {
      {{"--sql-dsn", "host=127.0.0.1 port={} user=tally password='se cr\\'et' dbname=x sslmode=disable"},
       "se cr'et",
       {"--sql-dsn", "host=127.0.0.1 port={} user=tally password='*********' dbname=x sslmode=disable"},
       {"se cr'et", "se cr\\'et"}},
      {{"--sql-dsn=postgresql://tally:p%40ss%20word@127.0.0.1:{}/x"},
       "p@ss word",
       {"--sql-dsn=postgresql://tally:*************@127.0.0.1:{}/x"},
       {"p@ss word", "p%40ss%20word"}},
      {{"--workers", "3", "-sql-dsn", "postgres://tally@127.0.0.1:{}/x?sslmode=disable&password=qu%26ery"},
       "qu&ery",
       {"--workers", "3", "-sql-dsn", "postgres://tally@127.0.0.1:{}/x?sslmode=disable&password=********"},
       {"qu&ery", "qu%26ery"}},
      // Given twice, the last string counts; both are masked.
      {{"--sql-dsn", "postgresql://tally:first-pw@127.0.0.1:{}/x",
        "-sql-dsn=host=127.0.0.1 port={} user=tally password=second-pw"},
       "second-pw",
       {"--sql-dsn", "postgresql://tally:********@127.0.0.1:{}/x",
        "-sql-dsn=host=127.0.0.1 port={} user=tally password=*********"},
       {"first-pw", "second-pw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    PasswordCatcher db;
    std::vector<std::string> args = {"serve"}, shown = {kBinary, "serve"};
    for (const std::string& o : c.options) args.push_back(Fill(o, db.port()));
    for (const std::string& o : c.shown) shown.push_back(Fill(o, db.port()));

    ServeProcess p;
    ASSERT_FALSE(p.Start(kBinary, args));
    std::string sent;
    ASSERT_TRUE(db.CatchPassword(&sent));
    EXPECT_EQ(sent, c.sent);
    // serve waits for the stand-in's answer, past its option parsing.
    EXPECT_EQ(CommandLine(p.pid()), shown);
    db.Refuse();

    ProcessExit exit;
    ASSERT_FALSE(p.Wait(&exit, kTimeout));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err.rfind("ping SQL database: ", 0), 0u) << exit.err;
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(exit.err.find(secret), std::string::npos) << exit.err;
  }
}

// The throwaway PostgreSQL, reached with the password in either form: serve
// starts, its command line holds no password, tasks are created in the
// database, and a stop signal ends it cleanly.
class ServePasswordDBTest : public testsupport::PgTest {};

// value in single quotes with backslash escapes, for a key=value string.
std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::string PercentEncoded(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

TEST_F(ServePasswordDBTest, ServesWithThePasswordOffTheCommandLine) {
  // The test database's options, as libpq reads them.
  ASSERT_FALSE(rt::pg::internal::Lib().err) << rt::pg::internal::Lib().err.message();
  std::map<std::string, std::string> opts;
  char* errmsg = nullptr;
  PQconninfoOption* parsed = rt::pg::internal::PQ().PQconninfoParse(dsn().c_str(), &errmsg);
  if (errmsg != nullptr) rt::pg::internal::PQ().PQfreemem(errmsg);
  ASSERT_NE(parsed, nullptr);
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && o->val[0] != '\0') opts[o->keyword] = o->val;
  }
  rt::pg::internal::PQ().PQconninfoFree(parsed);
  // The cluster of the test run trusts loopback and ignores a password; a
  // server that wants one has it in the test's string already.
  const std::string secret = opts.count("password") ? opts["password"] : "wt pass'w\\rd";
  opts.erase("password");

  // key=value: every option quoted, the password among them.
  std::string keyValue, keyValueShown;
  for (const auto& [key, value] : opts) keyValue += key + "=" + Quoted(value) + " ";
  keyValueShown = keyValue + "password='" + std::string(Quoted(secret).size() - 2, '*') + "'";
  keyValue += "password=" + Quoted(secret);
  // URI: the password in the user information, the rest as parameters.
  std::string uri = "postgresql://" + PercentEncoded(opts.count("user") ? opts["user"] : "") + ":",
              uriShown = uri + std::string(PercentEncoded(secret).size(), '*') + "@/?";
  uri += PercentEncoded(secret) + "@/?";
  std::string params;
  for (const auto& [key, value] : opts) {
    if (key != "user") params += (params.empty() ? "" : "&") + key + "=" + PercentEncoded(value);
  }
  uri += params;
  uriShown += params;

  const struct {
    std::vector<std::string> options, shown;
  } forms[] = {
      {{"--sql-dsn=" + keyValue}, {"--sql-dsn=" + keyValueShown}},
      {{"--sql-dsn", uri, "--workers", "1"}, {"--sql-dsn", uriShown, "--workers", "1"}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.shown.front());
    std::vector<std::string> args = {"serve"}, shown = {kBinary, "serve"};
    args.insert(args.end(), form.options.begin(), form.options.end());
    shown.insert(shown.end(), form.shown.begin(), form.shown.end());
    ServeProcess p;
    ASSERT_FALSE(p.Start(kBinary, args));
    std::string line;
    rt::Error err = p.ReadStdoutLine(&line, kTimeout);
    ASSERT_FALSE(err) << err.message();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^http=(127\.0\.0\.1:[0-9]+) )"))) << line;
    EXPECT_EQ(CommandLine(p.pid()), shown);

    RawHttpClient c;
    ASSERT_FALSE(c.Connect(m[1].str()));
    HttpResponse created;
    ASSERT_FALSE(c.RoundTrip(
        MakeRequest("POST", "/tasks", {{"Content-Type", "application/json"}}, R"({"text":"a b"})"),
        &created));
    EXPECT_EQ(created.status, 202) << created.raw;
    HttpResponse got;
    std::string target = created.Get("Location");  // "/tasks/task[N]"
    target = std::regex_replace(std::regex_replace(target, std::regex(R"(\[)"), "%5B"), std::regex(R"(\])"),
                                "%5D");
    ASSERT_FALSE(c.RoundTrip(MakeRequest("GET", target), &got));
    EXPECT_EQ(got.status, 200) << got.raw;
    c.Close();

    ASSERT_FALSE(p.Signal(SIGTERM));
    ProcessExit exit;
    ASSERT_FALSE(p.Wait(&exit, kTimeout));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_EQ(exit.out, line);
  }
}

}  // namespace
}  // namespace wordtally
