// In-memory HTTP doubles for handler tests.
//
// ResponseRecorder is a ResponseWriter that keeps what a handler sent: the
// status, the headers as they were when the status was written (later
// changes do not count, as on the wire), and the body. NewTestRequest builds
// a request the way the server hands one to a handler.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "runtime/base/context.h"
#include "runtime/http/http.h"

namespace rt::http {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_header_ = header_;
  }

  IoResult Write(const char* data, size_t len) override {
    WriteHeader(200);
    body_.append(data, len);
    return {len, Error()};
  }
  using ResponseWriter::Write;

  // The status sent: 200 when the handler wrote nothing, as a server answers.
  int status() const { return wrote_header_ ? status_ : 200; }
  bool wrote_header() const { return wrote_header_; }
  // The headers sent with the status (the current ones if none was written).
  const Header& sent_header() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header sent_header_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
};

// A request for method and request-target ("/tasks/task%5B0%5D?x=1"): the
// path split from the query, kept escaped in raw_path and percent-decoded in
// path (left as sent when its escapes are malformed), with a live context
// and no body.
inline Request NewTestRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string_view t = r.target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) {
    r.query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  r.raw_path = std::string(t);
  if (!Unescape(r.raw_path, &r.path)) r.path = r.raw_path;
  r.ctx = Background();
  return r;
}

}  // namespace rt::http
