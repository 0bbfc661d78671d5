// Lock contracts the compiler checks: clang's thread-safety analysis reads these attributes
// (scripts/test builds the product with -Wthread-safety); other compilers ignore them.
#pragma once

#include <chrono>
#include <mutex>

#if defined(__clang__)
#define QEL_TSA(x) __attribute__((x))
#else
#define QEL_TSA(x)
#endif

#define QEL_CAPABILITY(x) QEL_TSA(capability(x))
#define QEL_SCOPED_CAPABILITY QEL_TSA(scoped_lockable)
#define QEL_GUARDED_BY(x) QEL_TSA(guarded_by(x))
#define QEL_REQUIRES(...) QEL_TSA(requires_capability(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_TSA(acquire_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_TSA(release_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE(...) QEL_TSA(try_acquire_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_TSA(locks_excluded(__VA_ARGS__))
#define QEL_RETURN_CAPABILITY(x) QEL_TSA(lock_returned(x))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_TSA(no_thread_safety_analysis)

namespace qel {

// A mutex the analysis knows as a lock; waiting for it can be bounded.
class QEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() QEL_ACQUIRE() { mu_.lock(); }
  void unlock() QEL_RELEASE() { mu_.unlock(); }
  bool tryLockFor(std::chrono::milliseconds wait) QEL_TRY_ACQUIRE(true) {
    return mu_.try_lock_for(wait);
  }

 private:
  std::timed_mutex mu_;
};

// Holds a Mutex for the scope.
class QEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QEL_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace qel
