// The definition of the task table and of the tables beside it, and the
// one step that makes them ready: prepareSQLTaskTable.
//
// lex_tasks holds one row per task; besides the columns of its definition it
// has, for processes that share it (sql_shared.h), `owner` (the registered
// process holding an open row; NULL for none, and always NULL for a process
// that holds the table alone) and `insert_group` (with `owner`, the token of
// the grouped insert that stored a row, so that rows whose insert was of
// unknown outcome can be found). Both are nullable, so the statements of a
// process that holds the table alone, and of earlier builds, work on the
// table unchanged. Three indexes keep every statement on open rows, and the
// search for the largest task number, off the table's history (see
// sql_tasks.cc). lex_task_owners holds one row per registered sharing
// process (its id, new at every registration, and the end of its lease, in
// database time); lex_task_numbers holds the last number handed out to a
// sharing process's create.
//
// The catalog is read first; DDL runs only when something is missing, in one
// transaction under an advisory lock of its own taken with a short
// lock_timeout: processes starting together do not queue behind each
// other's DDL, they read the catalog again once the first is done.
#pragma once

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/pg/db.h"

// Conditions and expressions that statements share with the index
// definitions: the planner matches a statement to a partial or expression
// index only when the text is the same.
//
// An exact task identifier is "task[" and the digits of a number without
// sign or leading zeros, then "]" (bracket expressions keep the pattern free
// of backslashes, whatever standard_conforming_strings says). Its number
// fits 64 bits when it has at most 18 digits, or 19 that compare, as bytes
// (like numbers of one length), no greater than INT64_MAX's.
#define WORDTALLY_SQL_NUMBERED                                                   \
  "id ~ '^task[[](0|[1-9][0-9]*)[]]$' AND (length(id) < 25 OR (length(id) = 25 " \
  "AND id COLLATE \"C\" <= 'task[9223372036854775807]'))"
// The number of a row that is WORDTALLY_SQL_NUMBERED.
#define WORDTALLY_SQL_NUMBER "(substr(id, 6, length(id) - 6)::bigint)"
// Identifiers of the task form, exact or not.
#define WORDTALLY_SQL_TASK_FORM "id LIKE 'task[%]'"

namespace wordtally {

// Makes lex_tasks, its columns and indexes, lex_task_owners and
// lex_task_numbers exist in the schema where the statements find them.
// Errors: "prepare SQL task table: %w" when reading the catalog or making
// lex_tasks fails, "upgrade SQL task table: %w" when anything after it does.
// Safe to call from several processes at once.
rt::Error prepareSQLTaskTable(const rt::ContextPtr& ctx, rt::pg::DB& db);

}  // namespace wordtally
