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

}  // namespace

const std::array<Splat, kSplatCount> kSplats = MakeSplats();

}  // namespace stats::internal
