#include "runtime/base/elementary.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace rt {
namespace {

// ln 2 split so that k * kLn2Hi is exact for |k| < 2^20.
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 0x3fe62e42fee00000
constexpr double kLn2Lo = 1.90821492927058770002e-10;  // 0x3dea39ef35793c76
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr uint64_t kExponentMask = 0x7ff0000000000000;
constexpr uint64_t kMantissaMask = 0x000fffffffffffff;
constexpr int kBias = 1023;

// 2^k for a normal result, -1022 <= k <= 1023.
double PowerOfTwo(int k) {
  return std::bit_cast<double>(static_cast<uint64_t>(k + kBias) << 52);
}

// x * 2^k for x in [0.5, 2) and -1080 <= k <= 1025, the range Exp needs:
// the first factor never rounds, so the product is rounded once at most
// (where it is subnormal).
double Scale(double x, int k) {
  if (k > 1023) return x * PowerOfTwo(1023) * PowerOfTwo(k - 1023);
  if (k < -1022) return x * PowerOfTwo(-1022 + 60) * PowerOfTwo(k + 1022 - 60);
  return x * PowerOfTwo(k);
}

}  // namespace

double Exp(double x) {
  if (x != x) return x;
  if (x > 7.09782712893383973096e+02) return kInf;
  if (x < -7.45133219101941108420e+02) return 0.0;
  // x = k ln2 + r, |r| <= ln2 / 2 (plus rounding), with r = hi - lo.
  const double kd = x * kInvLn2;
  const int k = static_cast<int>(kd < 0 ? kd - 0.5 : kd + 0.5);
  const double hi = x - k * kLn2Hi;
  const double lo = k * kLn2Lo;
  const double r = hi - lo;
  // e^r by its Taylor series, r^14 / 14! < 2^-60 here: in Horner form,
  // 1 + r (1 + r/2 (1 + r/3 (...))). The correction (r - (hi - lo)) is the
  // part of r lost to rounding, carried into the last step.
  double p = 1.0;
  for (int i = 14; i >= 2; --i) p = 1.0 + p * r / i;
  const double rc = (hi - r) - lo;  // r + rc == hi - lo, nearly exactly
  const double y = 1.0 + (r * p + rc * p);
  return Scale(y, k);
}

double Log(double x) {
  if (x != x) return x;
  if (x < 0) return kNaN;
  if (x == 0) return -kInf;
  if (x == kInf) return x;
  // x = m 2^e with m in [sqrt(1/2), sqrt(2)).
  int e = 0;
  uint64_t bits = std::bit_cast<uint64_t>(x);
  if ((bits & kExponentMask) == 0) {  // subnormal: make it normal first
    bits = std::bit_cast<uint64_t>(x * PowerOfTwo(54));
    e = -54;
  }
  e += static_cast<int>((bits & kExponentMask) >> 52) - kBias;
  double m = std::bit_cast<double>((bits & kMantissaMask) | (static_cast<uint64_t>(kBias) << 52));  // [1, 2)
  if (m > 1.41421356237309504880) {
    m *= 0.5;
    ++e;
  }
  // log(1 + f) = 2 atanh(s) with s = f / (2 + f), |s| <= 0.1716:
  // 2s + 2s^3/3 + 2s^5/5 + ..., written (as fdlibm does) as
  // f - (hfsq - s (hfsq + R)) with hfsq = f^2 / 2 and R the series from
  // 2s^2/3 on, to s^26 (relative size below 2^-64).
  const double f = m - 1.0;  // exact
  const double s = f / (2.0 + f);
  const double z = s * s;
  double tail = 0.0;
  for (int n = 13; n >= 1; --n) tail = z * (2.0 / (2 * n + 1) + tail);
  const double hfsq = 0.5 * f * f;
  const double dk = e;
  return dk * kLn2Hi - ((hfsq - (s * (hfsq + tail) + dk * kLn2Lo)) - f);
}

double Round(double x) {
  // |x| >= 2^52 is integral already; so are infinities; NaN stays NaN.
  const double a = x < 0 ? -x : x;
  if (!(a < 4503599627370496.0)) return x;
  double t = static_cast<double>(static_cast<int64_t>(a));  // exact truncation
  if (a - t >= 0.5) t += 1.0;
  return std::bit_cast<uint64_t>(x) >> 63 ? -t : t;  // the sign of x, -0.0 included
}

}  // namespace rt
