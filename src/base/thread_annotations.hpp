// Lock annotations: which lock guards a field, which locks a function needs, takes or gives
// back. clang's thread-safety analysis (-Wthread-safety, an error in every clang build)
// checks them at compile time; other compilers see nothing, so they cost nothing at run time.
//
// On a lock type (see base/mutex.hpp for the ones to use):
//   CAPABILITY("mutex")      the class is a lock
//   SCOPED_CAPABILITY        the class holds a lock for its lifetime (MutexLock)
// On data:
//   GUARDED_BY(mu)           read and written only with mu held
//   PT_GUARDED_BY(mu)        the pointer may be read freely; what it points to needs mu
//   ACQUIRED_BEFORE(mu...)   on a lock: the order of locks that are taken together; write it
//   ACQUIRED_AFTER(mu...)    where the locks are declared (checked with -Wthread-safety-beta)
// On functions:
//   REQUIRES(mu...)          the caller holds mu (the "...Locked" helpers)
//   REQUIRES_SHARED(mu...)   the caller holds mu at least shared
//   EXCLUDES(mu...)          the caller must not hold mu (the function takes it)
//   ACQUIRE(mu...)           takes mu and returns with it held; RELEASE(mu...) gives it back
//   TRY_ACQUIRE(ok, mu...)   takes mu when it returns `ok`
//   ASSERT_CAPABILITY(mu)    returns only when mu is held (tells the analysis so)
//   RETURN_CAPABILITY(mu)    returns a reference to the lock mu (an accessor)
//   NO_THREAD_SAFETY_ANALYSIS  the body is not checked: only where the analysis cannot follow
//                            (say why next to it)
#pragma once

#if defined(__clang__)
#define BELVORAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BELVORAN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BELVORAN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BELVORAN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BELVORAN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BELVORAN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BELVORAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BELVORAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BELVORAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BELVORAN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) BELVORAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BELVORAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BELVORAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BELVORAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BELVORAN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BELVORAN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BELVORAN_THREAD_ANNOTATION(no_thread_safety_analysis)
