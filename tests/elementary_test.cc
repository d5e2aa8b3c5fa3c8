// Exp, Log and Round against the C math library: special values exactly,
// and sweeps over every range of the argument within 1 ulp.
#include "runtime/base/elementary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rt {
namespace {

// The tests call Exp, Log and Round through function pointers next to the C library's versions and
// compare each pair of results. One test uses fixed arguments at the edges of each function; the
// other draws random arguments from a table of ranges. Same judges results that must match
// exactly, sign of zero included, and UlpsApart measures the distance of the others, where one
// step is accepted.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kMaxD = std::numeric_limits<double>::max();

// Units in the last place between two finite doubles of one sign.
int64_t UlpsApart(double a, double b) {
  // Covers 0.0 against -0.0, which compare equal although their sign bits differ; the sign test
  // below would otherwise report the largest distance.
  if (a == b) return 0;
  int64_t ia, ib;
  static_assert(sizeof(double) == sizeof(int64_t));
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  if ((ia < 0) != (ib < 0)) return std::numeric_limits<int64_t>::max();
  // Doubles of one sign can be counted through by their bits read as integers, so the difference
  // is a number of steps: 1.0 and std::nextafter(1.0, 2.0) are 1 apart.
  return ia > ib ? ia - ib : ib - ia;
}

// The same double, NaN equal to NaN and -0.0 told from 0.0.
bool Same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

TEST(ElementaryTest, SpecialValuesAreThoseOfTheMathLibrary) {
  struct Case {
    const char* name;
    double (*ours)(double);
    double (*libm)(double);
    std::vector<double> args;
  };
  // Several arguments sit on either side of a limit: Exp(709.78...) is finite and Exp(709.79)
  // infinite, Exp(-745.133...) is the smallest subnormal and Exp(-745.2) zero.
  // Round(0.49999999999999994) must be 0, though adding 0.5 and taking the floor gives 1.
  const std::vector<Case> cases = {
      {"Exp",
       Exp,
       [](double x) { return std::exp(x); },
       {0.0, -0.0, 1.0, -1.0, kNaN, kInf, -kInf, 709.782712893383973096, 709.79, -745.13321910194110842,
        -745.2, -708.5, -740.0, 1e-300, -1e-300, kMaxD, -kMaxD}},
      {"Log",
       Log,
       [](double x) { return std::log(x); },
       {1.0, 0.0, -0.0, -1.0, -kInf, kInf, kNaN, kMinSub, 2 * kMinSub, 1e-310, kMaxD,
        std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 2.0, 0.5, 1.4142135623730951,
        0.7071067811865476}},
      {"Round",
       Round,
       [](double x) { return std::round(x); },
       {0.0,
        -0.0,
        0.4,
        -0.4,
        0.5,
        -0.5,
        1.5,
        -1.5,
        2.5,
        -2.5,
        0.49999999999999994,
        -0.49999999999999994,
        4503599627370495.5,
        -4503599627370495.5,
        4503599627370496.0,
        9007199254740993.0,
        kInf,
        -kInf,
        kNaN,
        kMinSub,
        -kMinSub,
        1e300,
        -1e300}},
  };
  for (const Case& c : cases) {
    for (double x : c.args) {
      SCOPED_TRACE(std::string(c.name) + "(" + std::to_string(x) + ")");
      const double want = c.libm(x), got = c.ours(x);
      // In bit pattern, infinity is one step above kMaxD, so a tolerance of 1 ulp would let
      // Exp(709.79) return kMaxD. NaN, infinite and zero results are therefore compared exactly.
      if (c.ours == Round || std::isnan(want) || std::isinf(want) || want == 0) {
        EXPECT_TRUE(Same(got, want)) << got << " want " << want;
      } else {
        EXPECT_LE(UlpsApart(got, want), 1) << got << " want " << want;
      }
    }
  }
}

// Random arguments spread over each function's whole domain, and dense
// where the reduction steps change (around 1 for Log, small and halfway
// values for Round, the subnormal results of Exp).
TEST(ElementaryTest, SweepsStayWithinOneUlp) {
  std::mt19937_64 rng(20261217);
  struct Range {
    const char* name;
    double (*ours)(double);
    double (*libm)(double);
    double lo, hi;
    bool logScale;  // spread the exponent, not the value
  };
  const std::vector<Range> ranges = {
      {"Exp", Exp, [](double x) { return std::exp(x); }, -745.0, 709.7, false},
      {"Exp small", Exp, [](double x) { return std::exp(x); }, -1e-3, 1e-3, false},
      {"Exp subnormal results", Exp, [](double x) { return std::exp(x); }, -745.0, -708.0, false},
      {"Log", Log, [](double x) { return std::log(x); }, 1e-320, 1e308, true},
      {"Log near 1", Log, [](double x) { return std::log(x); }, 0.6, 1.6, false},
      {"Round", Round, [](double x) { return std::round(x); }, -1e16, 1e16, false},
      {"Round small", Round, [](double x) { return std::round(x); }, -8.0, 8.0, false},
  };
  constexpr int kPerRange = 200000;
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    int64_t worst = 0;
    double worstArg = 0;
    for (int i = 0; i < kPerRange; ++i) {
      double x;
      if (r.logScale) {
        // Uniform values up to 1e308 would almost never fall below 1; a uniform exponent, from
        // about -1063 to 1023, reaches subnormal and small arguments too.
        std::uniform_real_distribution<double> e(std::log2(r.lo), std::log2(r.hi));
        x = std::exp2(e(rng));
      } else {
        std::uniform_real_distribution<double> u(r.lo, r.hi);
        x = u(rng);
      }
      // Truncation goes toward zero, so -3.7 becomes -2.5 and 2.3 becomes 2.5. From 2^52 up the
      // sum rounds to an integer, as doubles there have no fraction.
      if (r.ours == Round && i % 2 == 0) x = std::trunc(x) + 0.5;  // halfway cases
      const double want = r.libm(x), got = r.ours(x);
      const int64_t apart = r.ours == Round ? (Same(got, want) ? 0 : 99) : UlpsApart(got, want);
      if (apart > worst) {
        worst = apart;
        worstArg = x;
      }
    }
    EXPECT_LE(worst, r.ours == Round ? 0 : 1) << "worst at " << worstArg;
  }
}

}  // namespace
}  // namespace rt
