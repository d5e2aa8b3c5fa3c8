// The counter: fixed cases, every kernel against a per-code-point reference,
// trimming, and cancellation.
#include "stats/count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/utf8.h"
#include "stats/count_internal.h"

namespace stats {
namespace {

using std::string_literals::operator""s;
using internal::Kernel;

// ---------------------------------------------------------------------------
// A reference written from the definition: decode one code point at a time,
// classify it against an explicit list, count runs.

bool RefSeparator(uint32_t r) {
  static const uint32_t kSeps[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                   0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                   0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(std::begin(kSeps), std::end(kSeps), r) != std::end(kSeps);
}

struct RefRune {
  size_t start;
  int width;
  bool sep;
};

std::vector<RefRune> RefDecode(std::string_view text) {
  std::vector<RefRune> out;
  for (size_t i = 0; i < text.size();) {
    rt::DecodedRune d = rt::DecodeRune(text.substr(i));
    out.push_back({i, d.width, RefSeparator(d.rune)});
    i += static_cast<size_t>(d.width);
  }
  return out;
}

std::string Str(const Counts& c) {
  return "words=" + std::to_string(c.Words) + " bytes=" + std::to_string(c.Bytes) +
         " runes=" + std::to_string(c.Runes);
}

Counts RefCount(std::string_view text) {
  Counts c;
  c.Bytes = static_cast<int64_t>(text.size());
  bool inword = false;
  for (const RefRune& r : RefDecode(text)) {
    if (!r.sep && !inword) c.Words++;
    inword = !r.sep;
    c.Runes++;
  }
  return c;
}

std::string_view RefTrim(std::string_view text) {
  std::vector<RefRune> runes = RefDecode(text);
  auto first = std::find_if(runes.begin(), runes.end(), [](const RefRune& r) { return !r.sep; });
  if (first == runes.end()) return text.substr(0, 0);
  auto last = std::find_if(runes.rbegin(), runes.rend(), [](const RefRune& r) { return !r.sep; });
  return text.substr(first->start, last->start + static_cast<size_t>(last->width) - first->start);
}

// ---------------------------------------------------------------------------
// Every way of counting without a callback, plus the callback path with a
// callback that does nothing.

struct Counter {
  std::string name;
  std::function<CountResult(const rt::ContextPtr&, std::string_view)> count;
};

std::vector<Counter> AllCounters() {
  std::vector<Counter> out;
  out.push_back({"AnalyzeContext",
                 [](const rt::ContextPtr& ctx, std::string_view t) { return AnalyzeContext(ctx, t); }});
  out.push_back({"callback", [](const rt::ContextPtr& ctx, std::string_view t) {
                   return analyzeContextWith(ctx, t, [] {});
                 }});
  for (Kernel k : {Kernel::kScalar, Kernel::kSse2, Kernel::kAvx2, Kernel::kAvx512}) {
    if (!internal::KernelSupported(k)) continue;
    out.push_back({internal::KernelName(k), [k](const rt::ContextPtr& ctx, std::string_view t) {
                     return internal::AnalyzeWithKernel(ctx, t, k);
                   }});
  }
  return out;
}

// Pieces that exercise every decoding and classification branch.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      // ASCII words and separators, and control characters that are not separators.
      "a",
      "Z",
      "0",
      ".",
      " ",
      "\t",
      "\n",
      "\v",
      "\f",
      "\r",
      "\x1c",
      "\x1f",
      "\x08",
      "\x0e",
      "\x7f",
      "\0"s,
      // Every multi-byte separator.
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\x9A\x80",
      "\xE2\x80\x80",
      "\xE2\x80\x85",
      "\xE2\x80\x8A",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xE2\x80\xAF",
      "\xE2\x81\x9F",
      "\xE3\x80\x80",
      // Their neighbours and other lookalikes that are not separators.
      "\xC2\x84",
      "\xC2\x86",
      "\xC2\x9F",
      "\xC2\xA1",
      "\xE1\x9A\x81",
      "\xE1\xA0\x8E" /* U+180E */,
      "\xE2\x80\x8B" /* U+200B */,
      "\xE2\x80\xA7",
      "\xE2\x80\xAA",
      "\xE2\x80\xAE",
      "\xE2\x80\xB0",
      "\xE2\x81\x9E",
      "\xE2\x81\xA0",
      "\xE3\x80\x81",
      "\xE3\x81\x80",
      "\xEF\xBB\xBF" /* U+FEFF */,
      // Valid non-separators of every width, including the range edges.
      "\xC2\x80",
      "\xC3\xA9",
      "\xD0\x96",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xE4\xB8\xAD",
      "\xED\x9F\xBF",
      "\xEE\x80\x80",
      "\xEF\xBF\xBD",
      "\xF0\x90\x80\x80",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      // Invalid: never-valid bytes, overlongs, surrogates, above U+10FFFF,
      // stray continuation bytes.
      "\xFF",
      "\xFE",
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF4\xBF\xBF\xBF",
      "\x80",
      "\xBF",
      "\x85",
      "\xA0",
      // Cut-off sequences (also of separators).
      "\xC2",
      "\xE2\x82",
      "\xE2\x80",
      "\xE3\x80",
      "\xE1\x9A",
      "\xF0\x9F\x98",
      "\xF0\x9F",
      "\xF4\x8F\xBF",
  };
  return pieces;
}

std::string RandomPieces(std::mt19937_64& rng, size_t count) {
  const auto& pieces = Pieces();
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (size_t i = 0; i < count; ++i) s += pieces[pick(rng)];
  return s;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Texts that put every piece, and every prefix of it, across the places
// where blocks of 64 bytes meet, after ASCII fillers and after multi-byte
// fillers.
std::vector<std::string> BoundaryTexts() {
  std::vector<std::string> out;
  const std::string fillers[] = {"x", " ", "\xC3\xA9", "\xE3\x80\x80"};
  for (const std::string& piece : Pieces()) {
    for (const std::string& filler : fillers) {
      for (size_t at : {0, 1, 2, 3, 59, 60, 61, 62, 63, 64, 65, 66, 67, 124, 125, 126, 127, 128, 129}) {
        std::string head;
        while (head.size() < at) head += filler;
        head.resize(at, 'y');  // a cut filler would be invalid; end it in ASCII
        for (size_t cut = 1; cut <= piece.size(); ++cut) out.push_back(head + piece.substr(0, cut));
        std::string tail;
        while (tail.size() < 140) tail += filler;
        out.push_back(head + piece + tail);
        out.push_back(head + piece + piece + piece + tail + piece);
      }
    }
  }
  // Long runs of one piece from every alignment.
  for (const std::string& piece : Pieces()) {
    for (size_t lead = 0; lead < 4; ++lead) {
      std::string s(lead, 'q');
      while (s.size() < 300) s += piece;
      out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> DifferentialTexts() {
  std::vector<std::string> out = BoundaryTexts();
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 1500; ++i) out.push_back(RandomPieces(rng, rng() % 160));
  for (int i = 0; i < 500; ++i) out.push_back(RandomBytes(rng, rng() % 400));
  // Mostly ASCII with rare other bytes: long ASCII stretches between.
  for (int i = 0; i < 300; ++i) {
    std::string s = RandomBytes(rng, 300 + rng() % 300);
    for (char& c : s) {
      if (rng() % 16 != 0) c = "ab \n\t"[rng() % 5];
    }
    out.push_back(s);
  }
  // Long ASCII runs (words and separators) broken by one piece anywhere in
  // the first five blocks.
  const std::string ascii = [&] {
    std::string s;
    while (s.size() < 400) s += (rng() % 5 == 0) ? " " : "w";
    return s;
  }();
  for (size_t at = 0; at < 330; at += 1 + rng() % 3) {
    const std::string& piece = Pieces()[rng() % Pieces().size()];
    out.push_back(ascii.substr(0, at) + piece + ascii.substr(at));
  }
  out.push_back(RandomPieces(rng, 40000));
  out.push_back(RandomBytes(rng, 1 << 16));
  return out;
}

// ---------------------------------------------------------------------------

TEST(CountTest, Cases) {
  struct Case {
    std::string text;
    Counts want;
  } cases[] = {
      {"", {0, 0, 0}},
      {" \t\n", {0, 3, 3}},
      {"  hello  world  ", {2, 16, 16}},
      {"a\u00A0b", {2, 4, 3}},  // U+00A0 separates
      {"a\u200Bb", {1, 5, 3}},  // U+200B does not
      {"a\u0085b\u1680c", {3, 8, 5}},
      {"\xFF", {1, 1, 1}},
      {"\xE2\x82", {1, 2, 2}},                  // cut off: two code points
      {"\xE3\x80\x80\xE3\x80\x80", {0, 6, 2}},  // U+3000 only
      {"\x1c\x1d\x1e\x1f", {1, 4, 4}},          // information separators are not separators
      {"\xE1\xA0\x8E\xEF\xBB\xBF", {1, 6, 2}},  // U+180E, U+FEFF
      {"\xED\xA0\x80", {1, 3, 3}},              // surrogate: three invalid bytes
      {"\xC0\x80 \xE0\x80\x80", {2, 6, 6}},     // overlongs
      {"\xF4\x90\x80\x80", {1, 4, 4}},          // above U+10FFFF
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", {2, 9, 3}},
      {"a\u2028b\u2029c\u202Fd\u205Fe", {5, 17, 9}},
  };
  for (const Counter& counter : AllCounters()) {
    for (const Case& c : cases) {
      auto [got, err] = counter.count(rt::Background(), c.text);
      EXPECT_FALSE(err) << counter.name;
      EXPECT_EQ(Str(got), Str(c.want)) << counter.name << " on " << testing::PrintToString(c.text);
    }
  }
}

// Every kernel, AnalyzeContext and the callback path give the reference's
// counts on random and adversarial texts; the callback runs once per code
// point; trimming agrees with the reference and with the word count.
TEST(CountTest, MatchesReference) {
  const std::vector<Counter> counters = AllCounters();
  ASSERT_GE(counters.size(), 3u);
  for (const std::string& owned : DifferentialTexts()) {
    // An allocation of exactly the text's size, so that a sanitizer build
    // catches any read past its end.
    std::unique_ptr<char[]> exact(new char[owned.size()]);
    std::copy(owned.begin(), owned.end(), exact.get());
    const std::string_view text(exact.get(), owned.size());
    const Counts want = RefCount(text);
    for (const Counter& counter : counters) {
      auto [got, err] = counter.count(rt::Background(), text);
      ASSERT_FALSE(err);
      ASSERT_EQ(Str(got), Str(want)) << counter.name << " on " << testing::PrintToString(text);
    }
    int64_t calls = 0;
    auto [got, err] = analyzeContextWith(rt::Background(), text, [&] { ++calls; });
    ASSERT_EQ(calls, want.Runes);

    std::string_view trimmed = TrimSeparators(text);
    std::string_view ref = RefTrim(text);
    ASSERT_EQ(trimmed.size(), ref.size()) << testing::PrintToString(text);
    if (!ref.empty()) {
      ASSERT_EQ(trimmed.data(), ref.data()) << testing::PrintToString(text);
    }
    ASSERT_EQ(trimmed.empty(), want.Words == 0);
  }
}

// The kernel chosen is the fastest one the processor runs, by the flags the
// kernel reports for it: a probe that misreads the processor would leave a
// kernel untested above (and the program slower) without failing anything
// else.
TEST(CountTest, SelectsTheFastestKernelTheProcessorRuns) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, flags;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      flags = line.substr(line.find(':') + 1) + " ";
      break;
    }
  }
  ASSERT_FALSE(flags.empty());
  auto has = [&](const char* f) { return flags.find(" " + std::string(f) + " ") != std::string::npos; };
  const bool avx2 = has("avx2") && has("popcnt") && has("bmi1") && has("bmi2");
  Kernel want = avx2 ? Kernel::kAvx2 : Kernel::kSse2;
  if (avx2 && has("avx512f") && has("avx512bw")) want = Kernel::kAvx512;
  EXPECT_EQ(internal::KernelName(internal::SelectedKernel()), internal::KernelName(want)) << flags;
#else
  GTEST_SKIP() << "kernels are chosen at run time only in GCC builds for x86-64";
#endif
}

TEST(CountTest, IsSeparatorMatchesList) {
  for (uint32_t r = 0; r <= 0x10FFFF; ++r) {
    ASSERT_EQ(IsSeparator(r), RefSeparator(r)) << std::hex << r;
  }
}

TEST(CountTest, TrimSeparators) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xE3\x80\x80"
       "a b\xC2\xA0",
       "a b"},
      {"\xC2\x85x\xE2\x80\x8A", "x"},
      {" \xE2\x80\x8B ", "\xE2\x80\x8B"},  // U+200B is kept
      {" \xE2\x80", "\xE2\x80"},           // a cut-off separator is not one
      {"\x80\xC2\xA0", "\x80"},            // a stray continuation byte is kept
      {"\xE2\xE2\x80\x80", "\xE2"},        // the invalid lead stays, the separator goes
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSeparators(c.text), c.want) << testing::PrintToString(c.text);
}

// ---------------------------------------------------------------------------
// Cancellation.

// The callback cancels while the given code point (1-based) of three is
// counted: the count stops before the next one is decoded, or at the final
// check after the last, with zero counts and the canceled error.
TEST(CountCancelTest, CallbackCancelsMidText) {
  for (int at : {1, 2, 3}) {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    int calls = 0;
    auto [got, err] = analyzeContextWith(ctx, "a\xC3\xA9\xE4\xB8\xAD", [&, cancel = cancel] {
      if (++calls == at) cancel();
    });
    EXPECT_EQ(calls, at);
    EXPECT_EQ(got, Counts{});
    EXPECT_TRUE(err.same(rt::Canceled())) << err.message();
    cancel();
  }
}

// A context that is done before the call gives its own error, unwrapped, and
// zero counts, for every text and every way of counting; the callback is
// never called.
TEST(CountCancelTest, DoneBeforeCall) {
  auto [canceled, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto [expired, cancel_expired] =
      rt::WithDeadline(rt::Background(), rt::Clock::now() - std::chrono::seconds(1));
  const std::string large(1 << 20, 'w');
  struct Case {
    rt::ContextPtr ctx;
    const rt::Error* want;
  } cases[] = {{canceled, &rt::Canceled()}, {expired, &rt::DeadlineExceeded()}};
  std::vector<Counter> counters = AllCounters();
  counters.push_back({"callback counting calls", [](const rt::ContextPtr& ctx, std::string_view t) {
                        return analyzeContextWith(ctx, t, [] { ADD_FAILURE() << "callback called"; });
                      }});
  for (const Case& c : cases) {
    for (const Counter& counter : counters) {
      for (std::string_view text : {std::string_view(), std::string_view("abc"), std::string_view(large)}) {
        auto [got, err] = counter.count(c.ctx, text);
        EXPECT_EQ(got, Counts{}) << counter.name;
        EXPECT_TRUE(err.same(*c.want)) << counter.name << ": " << err.message();
      }
    }
  }
  cancel_expired();
}

// A cancellation that lands while the fast path runs gives either the full
// counts (it came after the final check) or zero counts and the canceled
// error, never partial counts; once canceled, every later count fails.
TEST(CountCancelTest, FastPathCanceledWhileCounting) {
  std::string text;
  while (text.size() < (2u << 20)) text += "lorem ipsum \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 ";
  const Counts full = RefCount(text);
  for (const Counter& counter : AllCounters()) {
    if (counter.name == "callback") continue;
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::thread worker([&, ctx = ctx] {
      for (;;) {
        auto [got, err] = counter.count(ctx, text);
        if (err) {
          EXPECT_TRUE(err.same(rt::Canceled())) << counter.name;
          EXPECT_EQ(got, Counts{}) << counter.name;
          return;
        }
        EXPECT_EQ(got, full) << counter.name;
      }
    });
    cancel();
    worker.join();
    auto [got, err] = counter.count(ctx, text);
    EXPECT_TRUE(err.same(rt::Canceled())) << counter.name;
  }
}

}  // namespace
}  // namespace stats
