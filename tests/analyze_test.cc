// The task analyzers (direct and on a thread of their own, a reused one
// included) and the create-request validator.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async_context.h"
#include "errors.h"
#include "runtime/base/affinity.h"
#include "runtime/base/context.h"
#include "runtime/base/sync.h"
#include "runtime/base/thread_pool.h"
#include "stats/count.h"
#include "support/scripted_analyzer.h"
#include "taskvalidation/validate.h"

namespace wordtally {
namespace {

struct NamedAnalyzer {
  const char* name;
  taskAnalyzer analyze;
};

// Both analyzers go through the same table, so a rule that holds for one and not the other shows
// up under its name in the trace.
const NamedAnalyzer kAnalyzers[] = {
    {"analyzeTaskContext", analyzeTaskContext},
    {"analyzeTaskAsyncContext", analyzeTaskAsyncContext},
};

enum class Want { kOK, kInvalid, kCanceled, kDeadline };

struct Case {
  std::string name;
  rt::ContextPtr ctx;
  std::string text;
  int64_t maxWords;
  stats::Counts counts;
  Want want;
  std::string message;  // for kInvalid
};

// Counts are words, bytes and runes. The text of "at the limit" has 2 words in 2+5+2+5+2 = 16
// bytes, all ASCII, hence 16 runes. In "invalid bytes are words" the bytes FF, E2 and 82 and the
// blank make 4 bytes and 4 runes, since each undecodable byte counts as one rune. A text over the
// limit keeps its counts along with the error, while blank and canceled runs give zeros.
std::vector<Case> Cases(const rt::ContextPtr& canceled, const rt::ContextPtr& expired) {
  const auto bg = rt::Background();
  const std::string blank = "text must not be empty: invalid input";
  return {
      {"empty", bg, "", 3, {}, Want::kInvalid, blank},
      {"ASCII blanks", bg, " \t\n", 3, {}, Want::kInvalid, blank},
      {"U+3000 only", bg, "\xE3\x80\x80\xE3\x80\x80", 3, {}, Want::kInvalid, blank},
      {"U+00A0 and U+2029 only", bg, "\xC2\xA0\xE2\x80\xA9", 3, {}, Want::kInvalid, blank},
      {"at the limit", bg, "  hello  world  ", 2, {2, 16, 16}, Want::kOK, ""},
      {"below the limit", bg, "\xE2\x80\x8B", 1, {1, 3, 1}, Want::kOK, ""},
      {"over the limit keeps full counts",
       bg,
       "  hello  world  ",
       1,
       {2, 16, 16},
       Want::kInvalid,
       "word count 2 exceeds max-words 1: invalid input"},
      {"limit 0", bg, "x", 0, {1, 1, 1}, Want::kInvalid, "word count 1 exceeds max-words 0: invalid input"},
      {"negative limit",
       bg,
       "a b c",
       -1,
       {3, 5, 5},
       Want::kInvalid,
       "word count 3 exceeds max-words -1: invalid input"},
      {"invalid bytes are words", bg, "\xFF \xE2\x82", 3, {2, 4, 4}, Want::kOK, ""},
      {"canceled wins over blank", canceled, "", 3, {}, Want::kCanceled, ""},
      {"canceled wins over blank separators", canceled, " \xE3\x80\x80", 3, {}, Want::kCanceled, ""},
      {"canceled wins over the limit", canceled, "a b c d", 1, {}, Want::kCanceled, ""},
      {"canceled text", canceled, "fine text", 3, {}, Want::kCanceled, ""},
      {"deadline passed", expired, "", 3, {}, Want::kDeadline, ""},
      {"deadline passed, long text", expired, std::string(100000, 'x'), 3, {}, Want::kDeadline, ""},
  };
}

TEST(AnalyzeTest, Rules) {
  auto [canceled, cancel] = rt::WithCancel(rt::Background());
  cancel();
  // The first context is canceled before the loops; this one's cancel function runs after them, so
  // its passed deadline is the sole cause of the error the cases see.
  auto [expired, cancel_expired] =
      rt::WithDeadline(rt::Background(), rt::Clock::now() - std::chrono::seconds(1));
  for (const NamedAnalyzer& a : kAnalyzers) {
    for (const Case& c : Cases(canceled, expired)) {
      SCOPED_TRACE(std::string(a.name) + ": " + c.name);
      auto [counts, err] = a.analyze(c.ctx, c.text, c.maxWords);
      EXPECT_EQ(counts, c.counts);
      switch (c.want) {
        case Want::kOK:
          EXPECT_FALSE(err) << err.message();
          break;
        case Want::kInvalid:
          EXPECT_TRUE(rt::Is(err, ErrInvalidInput()));
          EXPECT_EQ(err.message(), c.message);
          break;
        case Want::kCanceled:
          EXPECT_TRUE(err.same(rt::Canceled())) << err.message();
          break;
        case Want::kDeadline:
          EXPECT_TRUE(err.same(rt::DeadlineExceeded())) << err.message();
          break;
      }
    }
  }
  cancel_expired();
}

// The threaded analyzer gives the direct analyzer's results from many
// callers at once.
TEST(AnalyzeTest, AsyncFromManyThreads) {
  // With a limit of 3, the first and last texts pass (3 and 2 words), the second fails on its 4
  // words and the third is blank. Eight callers with 50 rounds each make 1600 threaded analyses,
  // each compared with a direct one.
  const std::string texts[] = {"one two three", "one two three four", " ", "\xF0\x9F\x98\x80 x"};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&texts] {
      for (int i = 0; i < 50; ++i) {
        for (const std::string& text : texts) {
          auto [want_counts, want_err] = analyzeTaskContext(rt::Background(), text, 3);
          auto [counts, err] = analyzeTaskAsyncContext(rt::Background(), text, 3);
          EXPECT_EQ(counts, want_counts);
          EXPECT_EQ(err.message(), want_err.message());
          EXPECT_EQ(rt::Is(err, ErrInvalidInput()), rt::Is(want_err, ErrInvalidInput()));
        }
      }
    });
  }
  // Joined first, so that no caller is still starting analyses when the pool's thread count is
  // read.
  for (std::thread& t : callers) t.join();
  // Eight callers at once, but never more threads than CPUs to run them.
  EXPECT_LE(analysisThreads().Threads(), static_cast<size_t>(rt::CpusAllowed()));
}

// Analyses run on a parked thread of their pool, not on the caller's: the
// second one on the thread the first one used, and a cancellation reaches it
// there while it runs.
TEST(AnalyzeTest, ReusedThreadServesAnAnalysisThatIsCanceled) {
  // A pool of the test's own, so the count of 1 at the end covers just these two analyses.
  rt::ThreadPool threads("analyze-test", 8, std::chrono::seconds(60));
  testing::ScriptedAnalyzer analyzer;
  std::thread::id firstOn, secondOn;
  analyzer["first"].counts = {1, 5, 5};
  analyzer["first"].onRun = [&](const rt::ContextPtr&) { firstOn = std::this_thread::get_id(); };
  analyzer["second"].gated = true;  // until released or canceled
  analyzer["second"].onRun = [&](const rt::ContextPtr&) { secondOn = std::this_thread::get_id(); };

  // Runs to its end before the second analysis starts, which leaves its thread idle and free for
  // reuse.
  auto [counts, err] = analyzeOnThread(threads, analyzer.fn(), rt::Background(), "first", 3);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(counts, (stats::Counts{1, 5, 5}));
  EXPECT_NE(firstOn, std::this_thread::get_id());

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  stats::CountResult second;
  // analyzeOnThread holds its caller until the analysis ends, so it runs on a separate thread and
  // leaves this one free to cancel. The ctx = ctx capture copies the context, because a structured
  // binding cannot be captured by name before C++20.
  std::thread caller([&, ctx = ctx] { second = analyzeOnThread(threads, analyzer.fn(), ctx, "second", 3); });
  // Waiting here makes sure the cancellation meets a running analysis; without it, cancel could
  // come before the pool thread has recorded its id in secondOn.
  analyzer["second"].started.Wait();
  cancel();
  // second and secondOn are written by other threads, so they may be read here only after the
  // join.
  caller.join();
  EXPECT_EQ(second.first, stats::Counts{});
  EXPECT_TRUE(second.second.same(rt::Canceled())) << second.second.message();
  EXPECT_EQ(secondOn, firstOn);
  EXPECT_EQ(threads.Threads(), 1u);
}

TEST(ValidateTest, Rules) {
  struct Case {
    std::string text;
    int64_t maxWords;
    const char* want;  // nullptr: no error
  } cases[] = {
      {"", 0, "text must not be empty"},
      {" \t\n\xE3\x80\x80", 3, "text must not be empty"},
      {"x", -1, "max words must be positive"},
      {"x", 0, "max words must be positive"},
      {"x", 1, nullptr},
      {"a b c d", 1, nullptr},  // the word count is not compared with the limit
      {"\xE2\x80\x8B", 1, nullptr},
  };
  for (const Case& c : cases) {
    rt::Error err = taskvalidation::Validate({c.text, c.maxWords});
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << ::testing::PrintToString(c.text) << ": " << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), c.want) << ::testing::PrintToString(c.text);
    // The validator's error wraps nothing: its text lacks the ": invalid input" that the analyzers
    // add, and rt::Is does not find ErrInvalidInput in it.
    EXPECT_TRUE(err.causes().empty());
    EXPECT_FALSE(rt::Is(err, ErrInvalidInput()));
  }
}

}  // namespace
}  // namespace wordtally
