/*
 * Builds an error that names the missing identifier yet still matches ErrTaskNotFound().
 */
#include "lookup_error.h"

#include "errors.h"

namespace wordtally {

rt::Error missingTaskError(const std::string& id) {
  return rt::Error::Wrap("task not found: " + id, {ErrTaskNotFound()});
}

}  // namespace wordtally
