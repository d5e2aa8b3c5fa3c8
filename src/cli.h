// The program's entry: the count mode's command-line driver, and the hand-off
// to `serve`.
#pragma once

#include <string>
#include <vector>

#include "runtime/base/io.h"

namespace wordtally {

// Runs one command line (the arguments after the program name) with the given
// streams and gives the exit status: 0 or 2 for the count mode, or the status
// of the server runner when the first argument is exactly "serve". Uses only
// the streams it is given; every message ends with a line feed.
int runWithInput(const std::vector<std::string>& args, rt::Reader& inStream, rt::Writer& outStream,
                 rt::Writer& errStream);

// runWithInput with the process's standard streams.
int run(const std::vector<std::string>& args);

}  // namespace wordtally
