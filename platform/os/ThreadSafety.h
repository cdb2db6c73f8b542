// The lock annotations clang's thread-safety analysis reads (-Wthread-safety): a member says
// which lock guards it, a function which locks its caller must hold, a lock type what it takes
// and gives back. Other compilers see nothing. The annotated lock types are in Mutex.h.
#pragma once

#if defined(__clang__)
#define DORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DORV_THREAD_ANNOTATION(x)
#endif

// A class that is a lock ("mutex"), or a scoped holder of one.
#define DORV_CAPABILITY(x) DORV_THREAD_ANNOTATION(capability(x))
#define DORV_SCOPED_CAPABILITY DORV_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only under the lock; a pointer whose target is.
#define DORV_GUARDED_BY(x) DORV_THREAD_ANNOTATION(guarded_by(x))
#define DORV_PT_GUARDED_BY(x) DORV_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock (exclusively, or at least shared); the caller does not hold it.
#define DORV_REQUIRES(...) DORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DORV_REQUIRES_SHARED(...) DORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define DORV_EXCLUDES(...) DORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or gives back the lock.
#define DORV_ACQUIRE(...) DORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DORV_ACQUIRE_SHARED(...) DORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define DORV_RELEASE(...) DORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DORV_RELEASE_SHARED(...) DORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define DORV_RELEASE_GENERIC(...) DORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define DORV_TRY_ACQUIRE(...) DORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define DORV_TRY_ACQUIRE_SHARED(...) DORV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The function returns a reference to the lock named.
#define DORV_RETURN_CAPABILITY(x) DORV_THREAD_ANNOTATION(lock_returned(x))

// The function's body is not checked; every use says why next to it.
#define DORV_NO_THREAD_SAFETY_ANALYSIS DORV_THREAD_ANNOTATION(no_thread_safety_analysis)
