#include "stats/count.h"

#include <cstddef>
#include <cstdint>

#include "runtime/base/utf8.h"
#include "stats/count_internal.h"
#include "stats/count_splats.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// The AVX2 and AVX-512 kernels are built with GCC's per-function target
// pragmas and chosen at run time; other compilers get the SSE2 kernel.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__) && !defined(__clang__)
#define WORDTALLY_COUNT_DISPATCH 1
#else
#define WORDTALLY_COUNT_DISPATCH 0
#endif

#if WORDTALLY_COUNT_DISPATCH
// What the processor and the kernel support, as the C library found it while
// the process started (GCC's __builtin_cpu_supports would ask the processor
// again, with CPUID, which a virtual machine traps).
#include <sys/platform/x86.h>
#endif

namespace stats {

bool IsSeparator(uint32_t r) {
  if (r < 0x80) return r == 0x20 || r - 0x09 < 5;
  switch (r) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

inline bool IsAsciiSeparator(unsigned char c) {
  return c == 0x20 || static_cast<unsigned>(c) - 0x09 < 5;
}

inline std::string_view Rest(const unsigned char* p, size_t pos, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p + pos), n - pos);
}

// Decodes and classifies the code point at p[pos] (pos < n); gives its width.
inline int Step(const unsigned char* p, size_t pos, size_t n, bool* sep) {
  const unsigned char c = p[pos];
  if (c < 0x80) {
    *sep = IsAsciiSeparator(c);
    return 1;
  }
  const rt::DecodedRune d = rt::DecodeRune(Rest(p, pos, n));
  *sep = IsSeparator(d.rune);
  return d.width;
}

// The running state of a count. Passed and returned by value so that the
// kernels' loops keep it in registers.
struct State {
  size_t pos = 0;  // the next code point starts here
  int64_t words = 0;
  int64_t runes = 0;
  uint64_t inword = 0;  // 1 when the last code point counted is not a separator
};

// Counts the code points that start in [st.pos, limit) (the last may end
// past limit, never past n).
inline State ScalarSpan(const unsigned char* p, State st, size_t limit, size_t n) {
  while (st.pos < limit) {
    bool sep;
    const int w = Step(p, st.pos, n, &sep);
    st.words += static_cast<int64_t>(!sep && st.inword == 0);
    st.inword = sep ? 0 : 1;
    st.runes++;
    st.pos += static_cast<size_t>(w);
  }
  return st;
}

inline CountResult Stopped(const rt::Context& ctx) {
  return {Counts{}, ctx.Err()};
}

inline CountResult Finished(const State& st, size_t n) {
  return {Counts{st.words, static_cast<int64_t>(n), st.runes}, rt::Error()};
}

// The per-code-point count with a callback: the context is asked before
// every code point and once at the end.
CountResult CountWithCallback(const rt::ContextPtr& ctx, std::string_view text,
                              const std::function<void()>& afterRune) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  int64_t words = 0, runes = 0;
  bool inword = false;
  for (size_t pos = 0; pos < n;) {
    if (const rt::Error& err = ctx->Err()) return {Counts{}, err};
    bool sep;
    const int w = Step(p, pos, n, &sep);
    if (!sep && !inword) words++;
    afterRune();
    inword = !sep;
    runes++;
    pos += static_cast<size_t>(w);
  }
  if (const rt::Error& err = ctx->Err()) return {Counts{}, err};
  return {Counts{words, static_cast<int64_t>(n), runes}, rt::Error()};
}

// The exact decoder alone, with the context checked once per 64 bytes.
CountResult RunScalar(const rt::ContextPtr& ctx, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  State st;
  while (st.pos < n) {
    if (ctx->Done()) return Stopped(*ctx);
    st = ScalarSpan(p, st, n - st.pos > 64 ? st.pos + 64 : n, n);
  }
  if (ctx->Done()) return Stopped(*ctx);
  return Finished(st, n);
}

// Bit k of each mask describes byte k of a 64-byte block.
struct AsciiMasks {
  uint64_t high;  // 0x80..0xFF
  uint64_t sep;   // the ASCII separators
};
// Leads of valid sequences: followed by the continuation bytes they need,
// and (once BadSecondBytes is applied) by an allowed second byte.
struct LeadMasks {
  uint64_t valid;    // of any width
  uint64_t valid34;  // of width 3 or 4 (leads 0xE0..0xF4)
  uint64_t valid4;   // of width 4 (leads 0xF0..0xF4)
  uint64_t sepLead;  // 0xC2, 0xE1..0xE3: may start a multi-byte separator
};
struct SepStarts {
  uint64_t two;    // first bytes of U+0085, U+00A0
  uint64_t three;  // first bytes of the three-byte separators
};

using RunFn = CountResult (*)(const rt::ContextPtr&, std::string_view);

#if defined(__SSE2__)
namespace sse2 {
struct V {
  using T = __m128i;
  static constexpr int kWidth = 16;
  static T Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  template <int C>
  static T Set() {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(internal::SplatOf<C>()));
  }
  static T Eq(T a, T b) { return _mm_cmpeq_epi8(a, b); }
  static T Lt(T a, T b) { return _mm_cmplt_epi8(a, b); }
  static T Gt(T a, T b) { return _mm_cmpgt_epi8(a, b); }
  static T Add(T a, T b) { return _mm_add_epi8(a, b); }
  static T And(T a, T b) { return _mm_and_si128(a, b); }
  static T AndNot(T a, T b) { return _mm_andnot_si128(a, b); }
  static T Or(T a, T b) { return _mm_or_si128(a, b); }
  static uint64_t Bits(T a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
  static T AsciiSep(T x) {
    // x + 119 maps 0x09..0x0D onto -128..-124 and nothing else below -123.
    return Or(Eq(x, Set<' '>()), Lt(Add(x, Set<119>()), Set<-123>()));
  }
};
inline constexpr bool kBranchOnRareBytes = true;
#include "stats/count_classify_vec.inc"
#include "stats/count_kernel.inc"
}  // namespace sse2
#endif

#if WORDTALLY_COUNT_DISPATCH
#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi,bmi2")
namespace avx2 {
struct V {
  using T = __m256i;
  static constexpr int kWidth = 32;
  static T Load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  template <int C>
  static T Set() {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(internal::SplatOf<C>()));
  }
  static T Eq(T a, T b) { return _mm256_cmpeq_epi8(a, b); }
  static T Lt(T a, T b) { return _mm256_cmpgt_epi8(b, a); }
  static T Gt(T a, T b) { return _mm256_cmpgt_epi8(a, b); }
  static T Add(T a, T b) { return _mm256_add_epi8(a, b); }
  static T And(T a, T b) { return _mm256_and_si256(a, b); }
  static T AndNot(T a, T b) { return _mm256_andnot_si256(a, b); }
  static T Or(T a, T b) { return _mm256_or_si256(a, b); }
  static uint64_t Bits(T a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
  static T AsciiSep(T x) {
    const T lookup = _mm256_load_si256(reinterpret_cast<const __m256i*>(internal::kAsciiSeparatorLookup.b));
    return Eq(_mm256_shuffle_epi8(lookup, x), x);
  }
};
inline constexpr bool kBranchOnRareBytes = false;
#include "stats/count_classify_vec.inc"
#include "stats/count_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx2,popcnt,bmi,bmi2")
namespace avx512 {
inline __m512i Load(const unsigned char* b) {
  return _mm512_loadu_si512(b);
}
template <int C>
inline __m512i Set() {
  return _mm512_load_si512(internal::SplatOf<C>());
}

inline AsciiMasks ClassifyAscii(const unsigned char* b) {
  const __m512i x = Load(b);
  const __m512i lookup = _mm512_load_si512(internal::kAsciiSeparatorLookup.b);
  return {_mm512_movepi8_mask(x), _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(lookup, x), x)};
}

inline LeadMasks ClassifyLeads(const unsigned char* b) {
  const __m512i x = Load(b);
  const __m512i c0 = Set<0xC0>();
  const __mmask64 lead2 = _mm512_mask_cmplt_epu8_mask(_mm512_cmpge_epu8_mask(x, Set<0xC2>()), x, Set<0xE0>());
  const __mmask64 lead3 = _mm512_mask_cmplt_epu8_mask(_mm512_cmpge_epu8_mask(x, Set<0xE0>()), x, Set<0xF0>());
  const __mmask64 lead4 = _mm512_mask_cmplt_epu8_mask(_mm512_cmpge_epu8_mask(x, Set<0xF0>()), x, Set<0xF5>());
  // Signed: continuation bytes are exactly those below 0xC0 (-64).
  const __m512i x1 = Load(b + 1), x2 = Load(b + 2), x3 = Load(b + 3);
  const __mmask64 v2 = _mm512_mask_cmplt_epi8_mask(lead2, x1, c0);
  const __mmask64 v3 = _mm512_mask_cmplt_epi8_mask(_mm512_mask_cmplt_epi8_mask(lead3, x1, c0), x2, c0);
  const __mmask64 v4 = _mm512_mask_cmplt_epi8_mask(
      _mm512_mask_cmplt_epi8_mask(_mm512_mask_cmplt_epi8_mask(lead4, x1, c0), x2, c0), x3, c0);
  LeadMasks m;
  m.valid = v2 | v3 | v4;
  m.valid34 = v3 | v4;
  m.valid4 = v4;
  // x - 97 maps 0xE1..0xE3 onto -128..-126 and nothing else below -125.
  m.sepLead = _mm512_cmpeq_epi8_mask(x, Set<0xC2>()) |
              _mm512_cmplt_epi8_mask(_mm512_add_epi8(x, Set<-97>()), Set<-125>());
  return m;
}

inline uint64_t BadSecondBytes(const unsigned char* b) {
  const __m512i x = Load(b);
  const __m512i next = Load(b + 1);
  const __m512i a0 = Set<0xA0>(), x90 = Set<0x90>();
  // Signed: continuation bytes below 0xA0 (0x90) are exactly those below -96 (-112).
  return _mm512_mask_cmplt_epi8_mask(_mm512_cmpeq_epi8_mask(x, Set<0xE0>()), next, a0) |
         _mm512_mask_cmpge_epi8_mask(_mm512_cmpeq_epi8_mask(x, Set<0xED>()), next, a0) |
         _mm512_mask_cmplt_epi8_mask(_mm512_cmpeq_epi8_mask(x, Set<0xF0>()), next, x90) |
         _mm512_mask_cmpge_epi8_mask(_mm512_cmpeq_epi8_mask(x, Set<0xF4>()), next, x90);
}

inline SepStarts ClassifySeps(const unsigned char* b) {
  const __m512i x = Load(b);
  const __m512i x1 = Load(b + 1);
  const __m512i x2 = Load(b + 2);
  const __m512i x80 = Set<0x80>();
  const __mmask64 c2 = _mm512_cmpeq_epi8_mask(x, Set<0xC2>());
  const __mmask64 two =
      _mm512_mask_cmpeq_epi8_mask(c2, x1, Set<0x85>()) | _mm512_mask_cmpeq_epi8_mask(c2, x1, Set<0xA0>());
  const __mmask64 e1 = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(x, Set<0xE1>()), x1, Set<0x9A>());
  const __mmask64 e2 = _mm512_cmpeq_epi8_mask(x, Set<0xE2>());
  const __mmask64 e280 = _mm512_mask_cmpeq_epi8_mask(e2, x1, x80);
  const __mmask64 e281 = _mm512_mask_cmpeq_epi8_mask(e2, x1, Set<0x81>());
  const __mmask64 e380 = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(x, Set<0xE3>()), x1, x80);
  // After E2 80: 0x80..0x8A (signed: below 0x8B), 0xA8, 0xA9, 0xAF.
  const __mmask64 e280_third =
      _mm512_mask_cmplt_epi8_mask(e280, x2, Set<0x8B>()) |
      _mm512_mask_cmpeq_epi8_mask(e280, _mm512_and_si512(x2, Set<0xFE>()), Set<0xA8>()) |
      _mm512_mask_cmpeq_epi8_mask(e280, x2, Set<0xAF>());
  const __mmask64 three = _mm512_mask_cmpeq_epi8_mask(e1 | e380, x2, x80) | e280_third |
                          _mm512_mask_cmpeq_epi8_mask(e281, x2, Set<0x9F>());
  return {two, three};
}
inline constexpr bool kBranchOnRareBytes = false;
#include "stats/count_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif  // WORDTALLY_COUNT_DISPATCH

// The kernel's function if this build has it and this processor runs it.
RunFn Probe(internal::Kernel k) {
  switch (k) {
    case internal::Kernel::kScalar:
      return &RunScalar;
#if defined(__SSE2__)
    case internal::Kernel::kSse2:
      return &sse2::Run;
#endif
#if WORDTALLY_COUNT_DISPATCH
    case internal::Kernel::kAvx2:
      if (CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1) &&
          CPU_FEATURE_ACTIVE(BMI2)) {
        return &avx2::Run;
      }
      return nullptr;
    case internal::Kernel::kAvx512:
      if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX2) &&
          CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2)) {
        return &avx512::Run;
      }
      return nullptr;
#endif
    default:
      return nullptr;
  }
}

// The kernels' functions by Kernel value (null when unsupported) and the
// fastest supported one; found once.
struct KernelTable {
  static constexpr size_t kCount = static_cast<size_t>(internal::Kernel::kAvx512) + 1;
  RunFn fn[kCount] = {};
  internal::Kernel selected = internal::Kernel::kScalar;

  KernelTable() {
    for (size_t i = 0; i < kCount; ++i) {
      fn[i] = Probe(static_cast<internal::Kernel>(i));
      if (fn[i] != nullptr) selected = static_cast<internal::Kernel>(i);  // later ones are faster
    }
  }
};

const KernelTable& Kernels() {
  static const KernelTable table;
  return table;
}

}  // namespace

CountResult AnalyzeContext(const rt::ContextPtr& ctx, std::string_view text) {
  static const RunFn fn = Kernels().fn[static_cast<size_t>(Kernels().selected)];
  return fn(ctx, text);
}

CountResult analyzeContextWith(const rt::ContextPtr& ctx, std::string_view text,
                               const std::function<void()>& afterRune) {
  if (!afterRune) return AnalyzeContext(ctx, text);
  return CountWithCallback(ctx, text, afterRune);
}

std::string_view TrimSeparators(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0, end = text.size();
  while (begin < end) {
    bool sep;
    const int w = Step(p, begin, end, &sep);
    if (!sep) break;
    begin += static_cast<size_t>(w);
  }
  // The last code point starts at the last byte that is not a continuation
  // byte, if that byte's sequence ends exactly at `end`; otherwise the last
  // byte stands alone as U+FFFD, which is not a separator.
  while (begin < end) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    bool sep;
    const int w = Step(p, start, end, &sep);
    if (!sep || start + static_cast<size_t>(w) != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace internal {

const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return "scalar";
    case Kernel::kSse2:
      return "sse2";
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kAvx512:
      return "avx512";
  }
  return "?";
}

bool KernelSupported(Kernel k) {
  return Kernels().fn[static_cast<size_t>(k)] != nullptr;
}

Kernel SelectedKernel() {
  return Kernels().selected;
}

CountResult AnalyzeWithKernel(const rt::ContextPtr& ctx, std::string_view text, Kernel k) {
  const RunFn fn = Kernels().fn[static_cast<size_t>(k)];
  return (fn != nullptr ? fn : &RunScalar)(ctx, text);
}

}  // namespace internal
}  // namespace stats
