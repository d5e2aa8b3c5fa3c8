// Differential fuzzing of the counter: the block-wise fast path, the
// per-code-point path (taken when a callback is given) and a plain reference
// written here must agree on every byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/base/context.h"
#include "runtime/base/utf8.h"
#include "stats/count.h"

namespace {

bool ReferenceSeparator(uint32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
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

stats::Counts Reference(std::string_view text) {
  stats::Counts c;
  bool inWord = false;
  size_t i = 0;
  while (i < text.size()) {
    rt::DecodedRune d = rt::DecodeRune(text.substr(i));
    bool sep = ReferenceSeparator(d.rune);
    if (!sep && !inWord) ++c.Words;
    inWord = !sep;
    ++c.Runes;
    i += static_cast<size_t>(d.width);
  }
  c.Bytes = static_cast<int64_t>(text.size());
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const rt::ContextPtr ctx = rt::Background();
  stats::Counts want = Reference(text);

  auto [fast, fastErr] = stats::AnalyzeContext(ctx, text);
  int64_t calls = 0;
  auto [slow, slowErr] = stats::analyzeContextWith(ctx, text, [&] { ++calls; });
  if (fastErr || slowErr) std::abort();
  if (!(fast == want) || !(slow == want) || calls != want.Runes) std::abort();

  // Trimming agrees with the word count: a text is blank exactly when it has no word.
  if (stats::TrimSeparators(text).empty() != (want.Words == 0)) std::abort();
  return 0;
}
