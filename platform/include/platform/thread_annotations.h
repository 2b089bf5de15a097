// Clang thread-safety annotations: which mutex guards a field, which locks a function needs
// and in which order locks are taken, checked at compile time by -Wthread-safety.
#pragma once

#if defined(__clang__)
#define VIDORA_TSA(x) __attribute__((x))
#else
#define VIDORA_TSA(x)
#endif

// A type that is a lock.
#define VIDORA_CAPABILITY(name) VIDORA_TSA(capability(name))
// An RAII type that holds a lock for its lifetime.
#define VIDORA_SCOPED_CAPABILITY VIDORA_TSA(scoped_lockable)

// A field that may be read or written only while the named lock is held.
#define VIDORA_GUARDED_BY(lock) VIDORA_TSA(guarded_by(lock))
// A pointer field whose target may be touched only while the named lock is held.
#define VIDORA_PT_GUARDED_BY(lock) VIDORA_TSA(pt_guarded_by(lock))

// Lock order: this lock is taken before / after the named ones whenever both are held.
#define VIDORA_ACQUIRED_BEFORE(...) VIDORA_TSA(acquired_before(__VA_ARGS__))
#define VIDORA_ACQUIRED_AFTER(...) VIDORA_TSA(acquired_after(__VA_ARGS__))

// The caller holds / must not hold the named locks.
#define VIDORA_REQUIRES(...) VIDORA_TSA(requires_capability(__VA_ARGS__))
#define VIDORA_EXCLUDES(...) VIDORA_TSA(locks_excluded(__VA_ARGS__))

// The function takes / releases / tries to take the lock.
#define VIDORA_ACQUIRE(...) VIDORA_TSA(acquire_capability(__VA_ARGS__))
#define VIDORA_RELEASE(...) VIDORA_TSA(release_capability(__VA_ARGS__))
#define VIDORA_TRY_ACQUIRE(...) VIDORA_TSA(try_acquire_capability(__VA_ARGS__))

// The function returns a reference to the named lock.
#define VIDORA_RETURN_CAPABILITY(lock) VIDORA_TSA(lock_returned(lock))

// Opts one function out of the analysis; say why beside it.
#define VIDORA_NO_THREAD_SAFETY_ANALYSIS VIDORA_TSA(no_thread_safety_analysis)
