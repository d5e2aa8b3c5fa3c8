// The counter: words, bytes and code points of a text, in one pass, under a
// cancellation context.
//
// A separator is U+0009..U+000D, U+0020, or one of the Unicode White_Space
// code points from 128 up (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). A word is a maximal run of code points that
// are not separators. Text is decoded as UTF-8; every byte that does not start
// a valid shortest-form sequence counts as one code point U+FFFD (not a
// separator).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "runtime/base/context.h"
#include "runtime/base/error.h"

namespace stats {

// Counts of one text. The zero value is what a failed analysis gives.
struct Counts {
  int64_t Words = 0;
  int64_t Bytes = 0;
  int64_t Runes = 0;

  friend bool operator==(const Counts&, const Counts&) = default;
};

using CountResult = std::pair<Counts, rt::Error>;

// Counts text. The context is consulted before every block of at most 64
// bytes and once at the end, so a cancellation stops the count within one
// block; when it reports an error the result is zero Counts and that error,
// unwrapped. Never allocates or copies the text.
CountResult AnalyzeContext(const rt::ContextPtr& ctx, std::string_view text);

// As AnalyzeContext; when afterRune is set the context is consulted before
// every code point instead, and afterRune is called once per code point,
// after the code point is classified and before the next context check.
CountResult analyzeContextWith(const rt::ContextPtr& ctx, std::string_view text,
                               const std::function<void()>& afterRune);

// Whether code point r is a separator.
bool IsSeparator(uint32_t r);

// text without leading and trailing separators.
std::string_view TrimSeparators(std::string_view text);

}  // namespace stats
