// The byte values the counter's vector kernels compare against, each stored
// repeated over 64 bytes in kSplats, and a lookup table. The table is defined in its own
// translation unit so that the kernels load these constants from memory
// (often straight into the comparisons) instead of rebuilding them from
// immediates inside their loops.
#pragma once

#include <array>

namespace stats::internal {

struct alignas(64) Splat {
  unsigned char b[64];
};

inline constexpr unsigned char kSplatBytes[] = {
    0x20, 0x77, 0x80, 0x81, 0x83, 0x85, 0x8B, 0x90, 0x9A, 0x9F, 0xA0, 0xA8, 0xAF, 0xC0,
    0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFE,
};
inline constexpr int kSplatCount = sizeof(kSplatBytes);

extern const std::array<Splat, kSplatCount> kSplats;

// The index in kSplats of byte value c (taken modulo 256), or -1.
constexpr int SplatIndex(int c) {
  for (int i = 0; i < kSplatCount; ++i) {
    if (kSplatBytes[i] == static_cast<unsigned char>(c)) return i;
  }
  return -1;
}

// The splat of byte value C, which must be listed in kSplatBytes.
template <int C>
const unsigned char* SplatOf() {
  constexpr int i = SplatIndex(C);
  static_assert(i >= 0, "add the byte to kSplatBytes");
  return kSplats[i].b;
}

// For shuffles that look up a byte's low four bits, repeated in each 16-byte
// lane: entry 0 is 0x20, entries 9..13 are themselves, the others 0xFF. A
// byte x is an ASCII separator exactly when the entry for x equals x (a byte
// from 0x80 up looks up 0, and 0xFF only matches itself, which looks up 0).
extern const Splat kAsciiSeparatorLookup;

}  // namespace stats::internal
