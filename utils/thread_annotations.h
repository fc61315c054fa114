// Clang's thread-safety attributes (-Wthread-safety), as macros that expand
// to nothing for other compilers. The names follow LevelDB and Abseil.
//
//   GUARDED_BY(mu)        the member is read and written only with mu held
//   PT_GUARDED_BY(mu)     what the pointer points to is guarded by mu
//   REQUIRES(mu)          the caller holds mu (exclusively)
//   REQUIRES_SHARED(mu)   the caller holds mu, at least shared
//   EXCLUDES(mu)          the caller does not hold mu (the function takes it)
//   ACQUIRED_BEFORE(mu)   lock order: this lock is taken before mu
//   ACQUIRE / RELEASE / TRY_ACQUIRE and their _SHARED forms: lock functions
//   CAPABILITY / SCOPED_CAPABILITY: lock types and RAII lock holders
//   NO_THREAD_SAFETY_ANALYSIS: the analysis cannot follow this function
//
// std::mutex of libstdc++ carries no capability attribute; lock members with
// crontab::Mutex or crontab::SharedMutex (utils/mutex.h) instead.
#pragma once

#if defined(__clang__)
#define CRONTAB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CRONTAB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CRONTAB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CRONTAB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CRONTAB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CRONTAB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CRONTAB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CRONTAB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CRONTAB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CRONTAB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CRONTAB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CRONTAB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CRONTAB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CRONTAB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CRONTAB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CRONTAB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CRONTAB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CRONTAB_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CRONTAB_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CRONTAB_THREAD_ANNOTATION(no_thread_safety_analysis)
