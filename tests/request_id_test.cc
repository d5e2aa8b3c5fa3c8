// Request identifiers: the prefix's making, the counter's format and
// atomicity, and the middleware's choice between header and generated id.
#include "runtime/http/request_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/http/router.h"
#include "support/response_recorder.h"

namespace rt::http {
namespace {

// True for an empty string as well, so the callers also check the length.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}
// Plain ASCII ranges keep the locale out of it, and a negative char is simply not a match, where
// std::isalnum would have undefined behaviour.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A random source that hands out the given draws in turn.
struct ScriptedRandom {
  std::vector<std::string> draws;  // 12 bytes each
  // Counts the draws handed out; a call that finds none left returns an error and does not count.
  size_t calls = 0;

  // The returned function keeps a pointer to this object, which must outlive it.
  RandomFill Fill() {
    return [this](unsigned char* buf, size_t len) -> Error {
      if (calls >= draws.size()) return Error::New("out of draws");
      const std::string& d = draws[calls++];
      EXPECT_EQ(d.size(), len);
      // Copies no more than either side holds, so a wrong length is reported by the check above
      // instead of running past a buffer.
      std::memcpy(buf, d.data(), std::min(len, d.size()));
      return Error();
    };
  }
};

// Twelve bytes make 16 base64 characters; '+' and '/' are deleted and the first ten of the rest
// are kept. With too few left the whole draw is dropped, not topped up: "YWJj" followed by the
// draw of abc gives "YWJjZGVmZ2", where appending would have given "YWJjYWJjZG".
TEST(RequestIDPrefixTest, DrawsUntilTenLettersOrDigitsRemain) {
  const std::string abc = "abcdefghijkl";  // "YWJjZGVmZ2hpamts"
  const std::string slashes(12, '\xff');   // "////////////////"
  // The bits of FB EF BE split into four groups of six, each 62, which base64 writes as '+'.
  const std::string pluses = std::string("\xfb\xef\xbe", 3) + std::string("\xfb\xef\xbe", 3) +
                             std::string("\xfb\xef\xbe", 3) + std::string("\xfb\xef\xbe", 3);  // 16 '+'
  const std::string some_slashes = std::string(3, '\xff') + "abcdefghi";  // "////YWJjZGVmZ2hp"
  const std::string four_left = std::string(9, '\xff') + "abc";           // "////////////YWJj"
  struct Case {
    std::string name;
    std::vector<std::string> draws;
    std::string want;
    size_t calls;
  } cases[] = {
      {"first draw suffices", {abc}, "host/YWJjZGVmZ2", 1},
      {"'/' deleted", {some_slashes}, "host/YWJjZGVmZ2", 1},
      {"nothing left twice", {slashes, pluses, abc}, "host/YWJjZGVmZ2", 3},
      {"four left, then a fresh draw", {four_left, abc}, "host/YWJjZGVmZ2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random{c.draws};
    std::string prefix;
    ASSERT_FALSE(MakeRequestIDPrefix("host", random.Fill(), &prefix));
    EXPECT_EQ(prefix, c.want);
    // The count shows that no draw was made beyond those needed, which the prefix alone would not
    // tell.
    EXPECT_EQ(random.calls, c.calls);
  }

  // With no draws at all the first call fails. The error must come back to the caller, with the
  // prefix still empty.
  ScriptedRandom broken{{}};
  std::string prefix;
  EXPECT_TRUE(MakeRequestIDPrefix("host", broken.Fill(), &prefix));
  EXPECT_EQ(prefix, "");
}

TEST(RequestIDPrefixTest, ProcessPrefixIsHostAndTenRandomCharacters) {
  ASSERT_FALSE(InitRequestIDPrefix());
  const std::string host = HostName();
  ASSERT_FALSE(host.empty());
  const std::string& prefix = RequestIDPrefix();
  ASSERT_EQ(prefix.substr(0, host.size() + 1), host + "/");
  const std::string random = prefix.substr(host.size() + 1);
  EXPECT_EQ(random.size(), 10u) << prefix;
  EXPECT_TRUE(AllOf(random, IsAlnum)) << prefix;
  // Compares addresses, not text: a second call has to give the same object.
  EXPECT_EQ(&RequestIDPrefix(), &prefix);  // made once

  // The system source gives different bytes each time.
  std::string a, b;
  ASSERT_FALSE(MakeRequestIDPrefix(host, SystemRandom, &a));
  ASSERT_FALSE(MakeRequestIDPrefix(host, SystemRandom, &b));
  // Ten characters out of 62 leave about 8 * 10^17 prefixes, so an accidental match is not a
  // practical concern.
  EXPECT_NE(a, b);
}

// Six digits are a minimum and not a limit: 1000000 takes seven, and the largest 64-bit value is
// written in full.
TEST(RequestIDTest, FormatPadsToSixDigits) {
  EXPECT_EQ(FormatRequestID("h/R", 1), "h/R-000001");
  EXPECT_EQ(FormatRequestID("h/R", 999999), "h/R-999999");
  EXPECT_EQ(FormatRequestID("h/R", 1000000), "h/R-1000000");
  EXPECT_EQ(FormatRequestID("h/R", 18446744073709551615u), "h/R-18446744073709551615");
}

// Runs one request through middleware and gives the identifier the next
// handler saw.
std::string IDSeenThrough(const Middleware& mw, std::vector<std::string> header_values) {
  // Tells a handler that never ran from one that ran and saw an empty identifier.
  std::string seen = "<not reached>";
  Handler h = mw([&seen](ResponseWriter&, Request& r) { seen = RequestID(r); });
  Request req = NewTestRequest("GET", "/health");
  // Added one by one, so several values become several header lines. The lower-case name also
  // checks that the middleware finds the header however it was spelled.
  for (std::string& v : header_values) req.header.Add("x-request-id", std::move(v));
  ResponseRecorder rec;
  h(rec, req);
  return seen;
}

// Only the first header value counts, so an empty one followed by "second" still gets a generated
// identifier. A client's own identifier uses up no number: after 000002 and two supplied ones, the
// next generated is 000003.
TEST(RequestIDTest, HeaderHonouredElseCounterAdvances) {
  RequestIDGenerator gen("host/ABCDEFGHIJ");
  Middleware mw = RequestIDMiddlewareWith(&gen);
  EXPECT_EQ(IDSeenThrough(mw, {}), "host/ABCDEFGHIJ-000001");
  EXPECT_EQ(IDSeenThrough(mw, {}), "host/ABCDEFGHIJ-000002");
  EXPECT_EQ(IDSeenThrough(mw, {"client-id 7/ü"}), "client-id 7/ü");
  EXPECT_EQ(IDSeenThrough(mw, {"first", "second"}), "first");
  EXPECT_EQ(IDSeenThrough(mw, {""}), "host/ABCDEFGHIJ-000003");  // empty counts as absent
  EXPECT_EQ(IDSeenThrough(mw, {"", "second"}), "host/ABCDEFGHIJ-000004");
  EXPECT_EQ(gen.Next(), "host/ABCDEFGHIJ-000005");

  Request bare = NewTestRequest("GET", "/");
  // Without the middleware a request has no identifier, and the accessor gives an empty string.
  EXPECT_EQ(RequestID(bare), "");
}

TEST(RequestIDTest, ProcessMiddlewareSharesPrefixAndCounts) {
  // HOST/RRRRRRRRRR-NNNNNN: R a letter or digit, at least six digits N.
  const std::string host_part = HostName() + "/";
  // Takes an identifier apart and checks its form. Results go through pointers because ASSERT
  // needs a function returning void; after a failure the number stays at the 0 its caller set.
  auto split = [&](const std::string& id, std::string* random, uint64_t* n) {
    ASSERT_EQ(id.substr(0, host_part.size()), host_part) << id;
    std::string rest = id.substr(host_part.size());
    // Ten random characters, the dash and at least six digits make 17.
    ASSERT_GE(rest.size(), 17u) << id;
    *random = rest.substr(0, 10);
    ASSERT_TRUE(AllOf(*random, IsAlnum)) << id;
    ASSERT_EQ(rest[10], '-') << id;
    std::string digits = rest.substr(11);
    ASSERT_TRUE(AllOf(digits, IsDigit)) << id;
    *n = std::stoull(digits);
  };
  // The counter belongs to the process and may have been advanced by other tests, so only the
  // distances between numbers are checked, not the numbers themselves.
  std::string first = IDSeenThrough(RequestIDMiddleware, {});
  std::string second = IDSeenThrough(RequestIDMiddleware, {});
  EXPECT_EQ(IDSeenThrough(RequestIDMiddleware, {"mine"}), "mine");
  std::string third = IDSeenThrough(RequestIDMiddleware, {});
  std::string r1, r2, r3;
  uint64_t n1 = 0, n2 = 0, n3 = 0;
  split(first, &r1, &n1);
  split(second, &r2, &n2);
  split(third, &r3, &n3);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(r2, r3);
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_EQ(n3, n2 + 1);
  // Cut at the last dash, as a host name may contain dashes of its own.
  EXPECT_EQ(first.substr(0, first.rfind('-')), RequestIDPrefix());
}

TEST(RequestIDTest, ConcurrentRequestsGetDistinctConsecutiveNumbers) {
  RequestIDGenerator gen("p");
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, so the only thing shared is the generator. The outer
    // vector was given its full size beforehand, so these references stay valid.
    threads.emplace_back([&gen, &out = got[t]] {
      for (int i = 0; i < kEach; ++i) out.push_back(gen.Next());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // If two threads ever took the same number, their strings would be equal and the set would hold
  // fewer than 8000.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_TRUE(all.count(FormatRequestID("p", 1)));
  EXPECT_TRUE(all.count(FormatRequestID("p", kThreads * kEach)));
}

TEST(RequestIDTest, RouterAnswersCarryTheIdentifier) {
  // The shape the router-based task table takes: identifier first, then a
  // header middleware, so even the router's own answers carry it.
  RequestIDGenerator gen("host/ABCDEFGHIJ");
  Router router;
  // The first middleware added is the outermost, so the identifier is in the request by the time
  // the second one reads it. Swapped, the header would be empty.
  ASSERT_FALSE(router.Use(RequestIDMiddlewareWith(&gen)));
  ASSERT_FALSE(router.Use([](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      w.header().Set("X-Task-Request-ID", RequestID(r));
      next(w, r);
    };
  }));
  ASSERT_FALSE(router.Method("GET", "/health", [](ResponseWriter& w, Request&) { w.Write("ok"); }));
  Handler h = router.AsHandler();
  // Each answer without a client identifier takes the next number, the router's own 404 and 405
  // included. The last row sends "abc" and gets it back.
  struct Case {
    std::string method, target, sent_id, want_id;
    int status;
  } cases[] = {
      {"GET", "/health", "", "host/ABCDEFGHIJ-000001", 200},
      {"HEAD", "/health", "", "host/ABCDEFGHIJ-000002", 405},
      {"GET", "/nothing", "", "host/ABCDEFGHIJ-000003", 404},
      {"BREW", "/health", "", "host/ABCDEFGHIJ-000004", 405},
      {"GET", "/nothing", "abc", "abc", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec;
    Request req = NewTestRequest(c.method, c.target);
    // An empty sent_id leaves the header out altogether, rather than sending it empty.
    if (!c.sent_id.empty()) req.header.Set("X-Request-Id", c.sent_id);
    h(rec, req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.sent_header().Values("X-Task-Request-Id"), std::vector<std::string>{c.want_id});
  }
}

}  // namespace
}  // namespace rt::http
