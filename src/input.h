// Input readers of the command line: a bounded reader that refuses inputs
// above maxInputBytes, a file reader built on it, and the JSON unwrapper.
// Each gives the text or an error whose chain tells the kind of failure:
// ErrInvalidInput() for a too-large or non-acceptable input, ErrExecutionFailed()
// for a file that could not be opened, read or closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/base/error.h"
#include "runtime/base/io.h"

namespace wordtally {

// The largest input accepted, in bytes, for files, standard input and HTTP
// request bodies alike.
inline constexpr int64_t maxInputBytes = 65536;

struct TextResult {
  std::string text;
  rt::Error err;
};

// A readable stream that must be closed.
class ReadCloser : public rt::Reader {
 public:
  virtual rt::Error Close() = 0;
};

// Reads input to its end, but never more than maxInputBytes + 1 bytes. A read
// error is returned unchanged; 65537 bytes give "input exceeds 65536 bytes:
// invalid input" (wraps ErrInvalidInput()). Does not close input.
TextResult readBounded(rt::Reader& input);

// readBounded, then closes input on every way out. A close failure after a
// good read is returned beside the text that was read.
TextResult readAndClose(ReadCloser& input);

// Opens path read-only and gives readAndClose of it; an open failure is the
// platform's error ("open PATH: no such file or directory").
TextResult readInputFile(const std::string& path);

// readInputFile with the error wrapped: "read input %q: %w" around a size
// error, "read input %q: %w: %w" with ErrExecutionFailed() and the cause
// otherwise.
TextResult readTaskFile(const std::string& path);

// Unwraps a JSON object's "text" member; failures give
// "decode JSON input: %w: %w" with ErrInvalidInput() and the decoder's error.
TextResult decodeJSONText(std::string_view text);

}  // namespace wordtally
