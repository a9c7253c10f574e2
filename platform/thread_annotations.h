#pragma once
// Lock annotations for clang's -Wthread-safety: which mutex guards which field, which functions
// need a lock held. Other compilers see nothing. The platform layer uses them itself; everything
// above has them through common/ThreadAnnotations.h.
//
//   Mutex m_mutex;
//   std::deque<Item> m_items GUARDED_BY(m_mutex);
//   void popLocked() REQUIRES(m_mutex);
//
// std::mutex of libstdc++ carries no capability attribute, so guarded state is locked through
// `Mutex` and `MutexLock` below (a std::mutex with the annotations the analysis needs), or, where a
// thread takes the lock again while it holds it, `RecursiveMutex` and `RecursiveMutexLock`; a lock
// that is waited for with a time limit is a `TimedMutex`, and one that readers share a
// `SharedMutex` (`SharedMutexLock` for the writer, `ReaderMutexLock` for a reader).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TB_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define TB_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) TB_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY TB_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) TB_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) TB_THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) TB_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TB_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TB_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TB_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TB_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) TB_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TB_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TB_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TB_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TB_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace tessaband::platform {

// A std::mutex that the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  // Takes the mutex only when it is free; true when taken.
  bool tryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds a Mutex for its scope; waits on a condition variable with the mutex released meanwhile
// (the analysis sees the lock held throughout, which is what the code around a wait relies on).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& native() { return m_lock; }
  // Lets the mutex go for a stretch of the scope (a call that must not run under it), and takes
  // it again; the destructor releases only what is held.
  void unlock() RELEASE() { m_lock.unlock(); }
  void lock() ACQUIRE() { m_lock.lock(); }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// A std::recursive_mutex that the analysis knows as a lock. The analysis does not follow re-entry:
// it checks that guarded state is read and written with the lock held, and a function that takes
// the lock while its caller may hold it says nothing (no EXCLUDES).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~RecursiveMutexLock() RELEASE() { m_mutex.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& m_mutex;
};

// A std::timed_mutex that the analysis knows as a lock: taken at once, or waited for at most a time.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  // True when the mutex was taken within `limit`.
  bool tryLockFor(std::chrono::milliseconds limit) TRY_ACQUIRE(true) { return m_mutex.try_lock_for(limit); }

 private:
  std::timed_mutex m_mutex;
};

// Holds, for its scope, a TimedMutex that the caller has already taken (TimedMutex::tryLockFor),
// and releases it at the end.
class SCOPED_CAPABILITY TimedMutexLock {
 public:
  TimedMutexLock(TimedMutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : m_mutex(mutex) {}
  ~TimedMutexLock() RELEASE() { m_mutex.unlock(); }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

 private:
  TimedMutex& m_mutex;
};

// A std::shared_mutex that the analysis knows as a lock: one writer, or any number of readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  void lockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

 private:
  std::shared_mutex m_mutex;
};

// Holds a SharedMutex for its scope as its writer.
class SCOPED_CAPABILITY SharedMutexLock {
 public:
  explicit SharedMutexLock(SharedMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~SharedMutexLock() RELEASE() { m_mutex.unlock(); }
  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;

 private:
  SharedMutex& m_mutex;
};

// Holds a SharedMutex for its scope as one of its readers.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) {
    m_mutex.lockShared();
  }
  ~ReaderMutexLock() RELEASE() { m_mutex.unlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& m_mutex;
};

}  // namespace tessaband::platform
