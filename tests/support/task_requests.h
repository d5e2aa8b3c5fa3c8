// Requests to a task service's route table made in process, and what the
// tests of the SQL-backed services check of the answers; the stop-signal
// context of one service; gates of a scripted analyzer opened on the way
// out of a test, so that a failed assertion cannot leave a service's Close
// waiting for a worker.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/io.h"
#include "runtime/http/http.h"
#include "support/response_recorder.h"
#include "support/scripted_analyzer.h"

namespace wordtally::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

inline Reply Call(const rt::http::Handler& handler, const std::string& method, const std::string& target,
                  const std::string& body = "", const rt::ContextPtr& requestContext = nullptr) {
  rt::http::Request r = rt::http::NewTestRequest(method, target);
  if (requestContext) r.ctx = requestContext;
  rt::StringReader reader(body);
  r.body = &reader;
  if (method == "POST") r.header.Set("Content-Type", "application/json");
  rt::http::ResponseRecorder w;
  handler(w, r);
  return Reply{w.status(), w.body(), w.sent_header().Get("Location"), w.sent_header().Get("Content-Type")};
}

inline Reply Create(const rt::http::Handler& h, const std::string& text) {
  return Call(h, "POST", "/tasks", "{\"text\":\"" + text + "\"}");
}

inline void ExpectError(const Reply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"" + message + "\"}\n");
  EXPECT_EQ(r.contentType, "application/json");
}

inline void ExpectCreated(const Reply& r, const std::string& id) {
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"" + id + "\"}\n");
  EXPECT_EQ(r.location, "/tasks/" + id);
  EXPECT_EQ(r.contentType, "application/json");
}

inline void ExpectDocument(const Reply& r, int status, const std::string& document) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, document + "\n");
  EXPECT_EQ(r.contentType, "application/json");
}

// The stop-signal context of one service.
struct StopSignal {
  StopSignal() {
    rt::ContextAndCancel c = rt::WithCancel(rt::Background());
    ctx = c.ctx;
    cancel = c.cancel;
  }
  ~StopSignal() { cancel(); }
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;
};

// Opens every gate of the analyzer on the way out of a test.
struct OpenGatesOnExit {
  ScriptedAnalyzer& analyzer;
  std::vector<std::string> texts;
  ~OpenGatesOnExit() {
    for (const std::string& t : texts) analyzer[t].release.Set();
  }
};

}  // namespace wordtally::testing
