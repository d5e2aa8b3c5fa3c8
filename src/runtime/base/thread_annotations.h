// Clang thread-safety annotations; they expand to nothing on other compilers.
// Use GUARDED_BY on members protected by a mutex and REQUIRES on functions
// that expect the caller to hold one.
#pragma once

#if defined(__clang__)
#define RT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RT_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) RT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) RT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) RT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
