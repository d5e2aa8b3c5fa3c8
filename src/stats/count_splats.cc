/*
 * Fills both tables by constant initialisation, so they are ready before any dynamic initialiser
 * could run a kernel.
 */
#include "stats/count_splats.h"

namespace stats::internal {
namespace {

constexpr std::array<Splat, kSplatCount> MakeSplats() {
  std::array<Splat, kSplatCount> out{};
  for (int i = 0; i < kSplatCount; ++i) {
    for (unsigned char& x : out[i].b) x = kSplatBytes[i];
  }
  return out;
}

constexpr Splat MakeAsciiSeparatorLookup() {
  Splat out{};
  for (int i = 0; i < 64; ++i) {
    const int low = i % 16;
    // Byte 0x29 looks up entry 9, which holds 0x09, and so does not match; 0x09 itself does.
    out.b[i] = low == 0 ? 0x20 : (low >= 9 && low <= 13) ? static_cast<unsigned char>(low) : 0xFF;
  }
  return out;
}

}  // namespace

const std::array<Splat, kSplatCount> kSplats = MakeSplats();
const Splat kAsciiSeparatorLookup = MakeAsciiSeparatorLookup();

}  // namespace stats::internal
