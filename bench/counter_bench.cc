// Counter throughput on 64 KiB texts, beside a baseline that touches every
// byte (memchr for a byte that does not occur), in one run:
//   ./build-rel/wordtally_bench --benchmark_filter=Count
// Count/<text>/auto is AnalyzeContext (the kernel it selects); the other
// entries run one kernel each; Count/<text>/callback is the per-code-point
// path that analyzeContextWith takes when given a callback.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/context.h"
#include "stats/count.h"
#include "stats/count_internal.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;

// Repeats words picked at random, each followed by a separator, up to n
// bytes (cut on a whole word).
std::string FromWords(const std::vector<std::string>& words, const std::vector<std::string>& seps,
                      uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s;
  for (;;) {
    const std::string& w = words[rng() % words.size()];
    const std::string& sep = seps[rng() % seps.size()];
    if (s.size() + w.size() + sep.size() > kTextBytes) break;
    s += w;
    s += sep;
  }
  s.resize(kTextBytes, ' ');
  return s;
}

std::string AsciiProse() {
  return FromWords({"the",      "quick",  "brown",    "fox",    "jumps",   "over",     "lazy",    "dog",
                    "counting", "words,", "bytes",    "and",    "runes",   "is",       "a",       "small",
                    "task.",    "Every",  "text",     "passes", "through", "queued",   "running", "states;",
                    "then",     "it",     "succeeds", "or",     "fails",   "(rarely)", "1234"},
                   {" ", " ", " ", " ", " ", " ", " ", ", ", ".\n", "\n\n", "  ", "\t"}, 1);
}

std::string Multilingual() {
  return FromWords(
      {// Latin with accents
       "déjà", "vu", "naïve", "façade", "Straße", "über", "mañana", "señor", "crème", "brûlée",
       // Cyrillic
       "привет", "мир", "слово", "счёт", "текст",
       // CJK
       "中文", "文字", "計数", "日本語", "ひらがな", "カタカナ", "한국어",
       // emoji
       "\xF0\x9F\x98\x80", "\xF0\x9F\x9A\x80\xF0\x9F\x8C\x8D", "ok\xF0\x9F\x91\x8D",
       // plain ASCII words, as real multilingual text has
       "and", "the", "2024"},
      {" ", " ", " ", ", ", ". ", "\n", "\xE3\x80\x80", "\xC2\xA0"}, 2);
}

std::string InvalidBytes() {
  std::mt19937_64 rng(3);
  std::string s(kTextBytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string AllSeparators() {
  return FromWords({" ", "\t", "\n", "\r\n", "\v", "\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                    "\xE2\x80\x83", "\xE2\x80\xA8", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"},
                   {""}, 4);
}

void BM_Count(benchmark::State& state, const std::string* text, int kernel) {
  const rt::ContextPtr ctx = rt::Background();
  for (auto _ : state) {
    stats::CountResult r;
    if (kernel == -1) {
      r = stats::AnalyzeContext(ctx, *text);
    } else if (kernel == -2) {
      r = stats::analyzeContextWith(ctx, *text, [] {});
    } else {
      r = stats::internal::AnalyzeWithKernel(ctx, *text, static_cast<stats::internal::Kernel>(kernel));
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

void BM_Memchr(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    const void* p = std::memchr(text->data(), '\x01', text->size());  // 0x01 does not occur
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

const bool kRegistered = [] {
  struct Text {
    const char* name;
    std::string text;
  };
  static const Text* texts = new Text[4]{
      {"ascii_prose", AsciiProse()},
      {"multilingual", Multilingual()},
      {"invalid_bytes", InvalidBytes()},
      {"all_separators", AllSeparators()},
  };
  benchmark::RegisterBenchmark("CountBaseline/memchr", BM_Memchr, &texts[0].text);
  for (int t = 0; t < 4; ++t) {
    const std::string prefix = std::string("Count/") + texts[t].name + "/";
    benchmark::RegisterBenchmark((prefix + "auto").c_str(), BM_Count, &texts[t].text, -1);
    for (auto k : {stats::internal::Kernel::kAvx512, stats::internal::Kernel::kAvx2,
                   stats::internal::Kernel::kSse2, stats::internal::Kernel::kScalar}) {
      if (!stats::internal::KernelSupported(k)) continue;
      benchmark::RegisterBenchmark((prefix + stats::internal::KernelName(k)).c_str(), BM_Count,
                                   &texts[t].text, static_cast<int>(k));
    }
    benchmark::RegisterBenchmark((prefix + "callback").c_str(), BM_Count, &texts[t].text, -2);
  }
  return true;
}();

}  // namespace
