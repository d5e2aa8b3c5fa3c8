// Clang thread-safety annotations (-Wthread-safety); they expand to nothing
// on other compilers, so g++ builds ignore them and the clang pass of the
// test script checks them.
//
//   GUARDED_BY(mu)      a member read or written only with mu held
//   PT_GUARDED_BY(mu)   the object a pointer member points to, likewise
//   REQUIRES(mu)        a function its callers call with mu held
//   EXCLUDES(mu)        a function that takes mu itself (callers must not
//                       hold it)
//   ACQUIRED_BEFORE(mu) / ACQUIRED_AFTER(mu)  the lock order
//
// The remaining macros build lock types (rt::Mutex, rt::MutexLock).
#pragma once

#if defined(__clang__)
#define RT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) RT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) RT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) RT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) RT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRE(...) RT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) RT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RT_THREAD_ANNOTATION(no_thread_safety_analysis)
