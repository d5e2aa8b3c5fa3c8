/*
 * Provides the shared error for request bodies over the limit, built on first use.
 */
#include "runtime/http.h"

namespace rt::http {

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

}  // namespace rt::http
