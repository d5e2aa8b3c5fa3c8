// The throwaway PostgreSQL cluster the tests run against.
//
// ./scripts/test starts it (scripts/testdb start DIR) and exports its
// connection string as WORDTALLY_TEST_DSN. Tests that need the database
// derive their fixture from PgTest: each test gets a schema of its own, so
// unqualified tables (lex_tasks) made by one test are invisible to every
// other, also when tests run in parallel processes. Without
// WORDTALLY_TEST_DSN such tests fail (never skip) and say how to run them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/pg/db.h"

namespace testsupport {

// WORDTALLY_TEST_DSN, or "" when it is unset.
std::string TestDSN();

// The message of a test that needs WORDTALLY_TEST_DSN and did not get it.
extern const char kNoTestDSNMessage[];

// The connection string with one more parameter (URI or key=value form).
std::string WithDSNParam(const std::string& dsn, const std::string& key, const std::string& value);

// A fixture whose SetUp makes a fresh schema on the test database (failing
// the test when WORDTALLY_TEST_DSN is unset) and whose TearDown drops it with
// everything in it.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connects with search_path set to this test's schema.
  const std::string& dsn() const { return dsn_; }
  const std::string& schema() const { return schema_; }
  // Opens a pool on dsn(); closed by TearDown when the test has not.
  std::shared_ptr<rt::pg::DB> OpenDB(rt::pg::PoolOptions options = {});

 private:
  std::string admin_dsn_;
  std::string dsn_;
  std::string schema_;
  std::vector<std::shared_ptr<rt::pg::DB>> opened_;
};

}  // namespace testsupport
