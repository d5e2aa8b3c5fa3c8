// Media-type parsing ("application/json; charset=utf-8").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "runtime/base/error.h"

namespace rt::http {

struct MediaType {
  std::string type;                           // "type/subtype", lower case
  std::map<std::string, std::string> params;  // names lower case, values as given (quotes removed)
  Error err;                                  // set when v cannot be parsed
};

// Parses a Content-Type-like value: a type/subtype of token characters, then
// any number of "; name=value" parameters whose value is a token or a quoted
// string. A malformed parameter or a parameter given twice is an error.
MediaType ParseMediaType(std::string_view v);

}  // namespace rt::http
