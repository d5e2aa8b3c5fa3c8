// libpq, loaded at run time, and the text of its messages made fit to show.
//
// The program never links libpq: Lib() opens "libpq.so.5" with dlopen on its
// first call and looks up every function the client uses; the declarations
// of <libpq-fe.h> give their types. The library stays loaded until exit
// (connections may live that long). PQ() gives the functions and may be
// called only once Lib() has succeeded, which Open() checks before it makes a
// DB, so every connection can use it.
//
// Thread safety: Lib() and PQ() may be called from any thread; the first
// call loads the library, the others wait for it and then read the table,
// which never changes afterwards. The message helpers are pure functions.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "runtime/base/error.h"

namespace rt::pg::internal {

// Every libpq function the client calls.
// clang-format off
#define RT_PG_FUNCTIONS(X) \
  X(PQconnectStartParams) \
  X(PQconnectPoll) \
  X(PQconninfoParse) \
  X(PQconninfoFree) \
  X(PQconninfo) \
  X(PQfreemem) \
  X(PQnotifies) \
  X(PQfinish) \
  X(PQstatus) \
  X(PQtransactionStatus) \
  X(PQerrorMessage) \
  X(PQsocket) \
  X(PQsetnonblocking) \
  X(PQsetNoticeProcessor) \
  X(PQsendQuery) \
  X(PQsendQueryParams) \
  X(PQsetSingleRowMode) \
  X(PQflush) \
  X(PQconsumeInput) \
  X(PQisBusy) \
  X(PQgetResult) \
  X(PQresultStatus) \
  X(PQresultErrorMessage) \
  X(PQresultErrorField) \
  X(PQcmdStatus) \
  X(PQcmdTuples) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQfname) \
  X(PQgetvalue) \
  X(PQgetlength) \
  X(PQgetisnull) \
  X(PQclear) \
  X(PQgetCancel) \
  X(PQcancel) \
  X(PQfreeCancel)
// clang-format on

struct Api {
#define RT_PG_MEMBER(name) decltype(&::name) name = nullptr;
  RT_PG_FUNCTIONS(RT_PG_MEMBER)
#undef RT_PG_MEMBER
};

struct Library {
  Api api;
  Error err;  // set when the library or one of its functions is missing
};

// Loads libpq on the first call; later calls give the same outcome.
const Library& Lib();

// The functions; only once Lib() has loaded them without error.
inline const Api& PQ() {
  return Lib().api;
}

// Owns a PGresult and clears it.
struct ClearResult {
  void operator()(PGresult* r) const { PQ().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// libpq's messages on one line: lines that start with a tab (hints and
// wrapped text) are dropped, the others are joined with "; ".
std::string OneLine(std::string_view msg);

// Replaces the text between double quotes (when longer than one character)
// with "...": libpq quotes pieces of a connection string it cannot parse,
// and those pieces may be a password.
std::string ElideQuoted(std::string_view msg);

// Replaces every occurrence of the password with "[redacted]". Passwords
// shorter than four bytes are left alone: libpq never quotes a password it
// has parsed, and removing every "ab" would only garble the text.
std::string Redact(std::string msg, const std::string& password);

}  // namespace rt::pg::internal
