// e^x, the natural logarithm and rounding of doubles, without the C math
// library.
//
// The shipped binary links jemalloc in, and jemalloc's heap profiler calls
// exp, log and round. Bound to libm, those three calls would make every run
// of the program load libm.so (its mappings, relocations and resolvers, some
// 0.3 ms, several per cent of a count-mode run) for functions the count mode
// never calls; the allocator layer (src/allocator.cc) gives jemalloc these
// instead.
//
// Accuracy: Exp and Log stay within 1 ulp of the C library's exp(3) and
// log(3) (checked over sweeps of their whole domains), and special values
// (NaN, infinities, zero, negative arguments of Log, overflow and underflow
// of Exp) give what those give. Round is exact, as round(3): halfway cases
// away from zero, the sign of zero kept. errno is never set and no
// floating-point exception is promised.
//
// Thread-safe: pure functions.
#pragma once

namespace rt {

double Exp(double x);
double Log(double x);
double Round(double x);

}  // namespace rt
