// The response of a successful count-mode run: summary lines, a looked-up
// line, identifier lines or JSON, built in memory and written in one request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "record.h"
#include "runtime/base/error.h"
#include "runtime/base/io.h"

namespace wordtally {

// A compact JSON array of the records' task documents ("[]" for none), with
// no line end.
std::pair<std::string, rt::Error> jsonRecords(const std::vector<TaskRecord>& records);

// Writes payload with a single write request; a short write gives
// rt::ShortWrite().
rt::Error writeResponse(rt::Writer& output, const std::string& payload);

// What the command line asked the output stage for.
struct OutputRequest {
  bool batch = false;           // --batch was given
  bool lookupProvided = false;  // --lookup was given
  std::string lookup;           // its value
  bool listIDs = false;         // --list-ids value
  bool json = false;            // --json value
};

// Builds and writes the response for records (one SUCCEEDED record per task,
// in position order). Gives the exit status: 0, or 2 after writing one of
// "task not found: ID", "task execution failed", "output encoding failed" or
// "output write failed" to stderr. Nothing reaches stdout on failure.
int writeOutput(const std::vector<TaskRecord>& records, const OutputRequest& request, rt::Writer& outStream,
                rt::Writer& errStream);

}  // namespace wordtally
