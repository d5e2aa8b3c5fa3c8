#include "radixmux_tasks.h"

#include "runtime/http/request_id.h"
#include "runtime/http/router.h"

namespace wordtally {

rt::http::Handler radixmuxTaskHandler(taskHTTPService& service) {
  // The routes are constants: a failure is a programming error.
  rt::http::Router router;
  rt::CheckOK(router.Use(rt::http::RequestIDMiddleware));
  rt::CheckOK(router.Use([](rt::http::Handler next) -> rt::http::Handler {
    return [next](rt::http::ResponseWriter& w, rt::http::Request& r) {
      w.header().Set("X-Task-Request-ID", rt::http::RequestID(r));
      next(w, r);
    };
  }));
  taskHTTPService* s = &service;
  // /health is answered by the pattern table, made once: it sets the
  // request's pattern to one of its own routes, which must stay valid for
  // whatever reads the pattern after the route returns (the request
  // metrics), so the table lives as long as this one.
  rt::CheckOK(router.Method(
      "GET", "/health",
      [patterns = s->Handler()](rt::http::ResponseWriter& w, rt::http::Request& r) { patterns(w, r); }));
  rt::CheckOK(router.Method("POST", "/tasks",
                            [s](rt::http::ResponseWriter& w, rt::http::Request& r) { s->create(w, r); }));
  rt::CheckOK(router.Method("GET", "/tasks/{id}",
                            [s](rt::http::ResponseWriter& w, rt::http::Request& r) { s->lookup(w, r); }));
  rt::CheckOK(router.Method("POST", "/tasks/{id}/cancel",
                            [s](rt::http::ResponseWriter& w, rt::http::Request& r) { s->cancelTask(w, r); }));
  return router.AsHandler();
}

}  // namespace wordtally
