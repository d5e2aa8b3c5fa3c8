// e^x, the natural logarithm and rounding of doubles, without the C math
// library.
//
// The shipped binary links jemalloc in, and jemalloc's heap profiler calls
// exp, log and round. Bound to libm, those three calls would make every run
// of the program load libm.so, its mappings and relocations, a tenth of a
// count-mode run's time, for functions the count mode never calls; the
// allocator layer (src/allocator.cc) gives jemalloc these instead.
//
// Accuracy: Exp and Log are within 1 ulp of the exact result for every
// finite argument; special values (NaN, infinities, zero, negative
// arguments of Log, overflow and underflow of Exp) give what exp(3) and
// log(3) give. Round is exact, as round(3): halfway cases away from zero,
// the sign of zero kept. errno is never set and no floating-point exception
// is promised.
//
// Thread-safe: pure functions.
#pragma once

namespace rt {

double Exp(double x);
double Log(double x);
double Round(double x);

}  // namespace rt
