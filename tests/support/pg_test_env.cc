/*
 * Gives a test its own PostgreSQL schema. SetUp creates it over the plain connection string, then
 * derives a second string that puts the schema on the search path. OpenDB connects with that
 * second string and remembers the pools it opened, so that TearDown can close them before it drops
 * the schema.
 */
#include "support/pg_test_env.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "runtime/base/context.h"
#include "support/waits.h"

namespace testsupport {

const char kNoTestDSNMessage[] =
    "WORDTALLY_TEST_DSN is not set: run the tests with ./scripts/test, which starts a throwaway PostgreSQL "
    "(or run `scripts/testdb start DIR` and export the line it prints)";

std::string TestDSN() {
  const char* v = std::getenv("WORDTALLY_TEST_DSN");
  return v ? v : "";
}

std::string WithDSNParam(const std::string& dsn, const std::string& key, const std::string& value) {
  const bool uri = dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0;
  if (!uri) {
    std::string quoted;
    for (char c : value) {
      // Quotes and backslashes would end or distort the quoted value, so a'b is written as 'a\'b'.
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return dsn + " " + key + "='" + quoted + "'";
  }
  std::string encoded;
  // Unsigned, so that c >> 4 stays a valid index for bytes above 127; '=' (0x3D) becomes %3D.
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + key + "=" + encoded;
}

void PgTest::SetUp() {
  admin_dsn_ = TestDSN();
  ASSERT_FALSE(admin_dsn_.empty()) << kNoTestDSNMessage;
  static std::atomic<int> counter{0};
  // The pid separates parallel test processes and the counter the tests within one, as in
  // test_4711_0.
  schema_ = "test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto [db, err] = rt::pg::Open(admin_dsn_);
  ASSERT_FALSE(err) << err.message();
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kHangGuard);
  rt::pg::ExecResult r = db->Exec(ctx, "CREATE SCHEMA " + schema_);
  cancel();
  // Closed before the result is checked, because a failing ASSERT returns at once.
  db->Close().IgnoreError();
  ASSERT_FALSE(r.err) << "create test schema: " << r.err.message();
  dsn_ = WithDSNParam(admin_dsn_, "options", "-csearch_path=" + schema_);
}

void PgTest::TearDown() {
  for (auto& db : opened_) db->Close().IgnoreError();
  opened_.clear();
  // TearDown also runs after a failed SetUp; without a name there is nothing to drop.
  if (schema_.empty() || admin_dsn_.empty()) return;
  auto [db, err] = rt::pg::Open(admin_dsn_);
  ASSERT_FALSE(err) << err.message();
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kHangGuard);
  rt::pg::ExecResult r = db->Exec(ctx, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  cancel();
  db->Close().IgnoreError();
  EXPECT_FALSE(r.err) << "drop test schema: " << r.err.message();
}

std::shared_ptr<rt::pg::DB> PgTest::OpenDB(rt::pg::PoolOptions options) {
  auto [db, err] = rt::pg::Open(dsn_, options);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_FALSE(err) << err.message();
  if (db) opened_.push_back(db);
  return db;
}

}  // namespace testsupport
