/*
 * Applies two checks with early returns, so a blank text with limit 0 yields only the text error.
 */
#include "taskvalidation/validate.h"

#include <string>

#include "stats/count.h"
#include "taskvalidation/schema.h"

namespace taskvalidation {

rt::Error Validate(const Fields& f) {
  if (stats::TrimSeparators(f.Text).empty()) return rt::Error::New(std::string(kTextEmpty));
  if (f.MaxWords <= 0) return rt::Error::New(std::string(kMaxWordsNotPositive));
  return rt::Error();
}

}  // namespace taskvalidation
