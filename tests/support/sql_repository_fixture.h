// The common start of the SQL repository, recovery and service tests: a fresh
// schema, a pool on it, and a repository whose table has been created there.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "runtime/pg/db.h"
#include "sql_tasks.h"
#include "support/pg_test_env.h"
#include "support/sql_task_rows.h"

namespace testsupport {

class SqlRepositoryFixture : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    db = OpenDB();
    ASSERT_TRUE(db);
    StepContext step;
    auto [r, err] = wordtally::newSQLTaskRepository(step.ctx, db);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(r);
    repo = r;
  }

  std::shared_ptr<rt::pg::DB> db;
  std::shared_ptr<wordtally::sqlTaskRepository> repo;
};

}  // namespace testsupport
