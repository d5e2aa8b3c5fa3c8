// The error of an identifier that is not in a batch.
#pragma once

#include <string>

#include "runtime/base/error.h"

namespace wordtally {

// Message "task not found: " followed by id; wraps ErrTaskNotFound().
rt::Error missingTaskError(const std::string& id);

}  // namespace wordtally
