// UTF-8 decoding with the replacement rule used everywhere in the program:
// a byte that does not start a complete, valid, shortest-form sequence (this
// excludes surrogates U+D800..U+DFFF and values above U+10FFFF, and includes a
// sequence cut short by the end of the input) decodes as U+FFFD of width 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rt {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct DecodedRune {
  uint32_t rune;  // kRuneError when invalid
  int width;      // 1..4; 1 when invalid
  bool invalid;   // true when the first byte was replaced
};

// Decodes the first code point of s, which must not be empty.
inline DecodedRune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, false};
  constexpr DecodedRune kBad{kRuneError, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4) return kBad;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return kBad;
    return {static_cast<uint32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, false};
  }
  if (b0 < 0xF0) {
    if (n < 3) return kBad;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return kBad;
    return {static_cast<uint32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, false};
  }
  if (n < 4) return kBad;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return kBad;
  return {static_cast<uint32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
          4, false};
}

// Appends the UTF-8 encoding of r (which must be a valid scalar value).
inline void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace rt
