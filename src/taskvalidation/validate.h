// The create-request validator: Validate checks the rules of schema.h in
// order and gives the first that fails as a plain error (wrapping nothing),
// or no error. It keeps no state and may run on any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/error.h"

namespace taskvalidation {

struct Fields {
  std::string Text;
  int64_t MaxWords = 0;
};

// "text must not be empty" when Text is blank after trimming separators;
// otherwise "max words must be positive" when MaxWords <= 0; otherwise none.
rt::Error Validate(const Fields& f);

}  // namespace taskvalidation
