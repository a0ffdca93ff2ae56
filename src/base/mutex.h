// A mutex, a scoped lock and a condition variable that clang's thread-safety
// analysis (-Wthread-safety) understands, and the annotation macros that
// state lock contracts in declarations:
//
//   bek::Mutex lock_;
//   int count_ GUARDED_BY(lock_) = 0;
//   void Bump() REQUIRES(lock_);
//
// With clang every access to a guarded field and every call to a REQUIRES
// function is checked against the locks held at that point; the clang preset
// makes a violation a build error. On compilers without the attributes (GCC)
// the macros expand to nothing and the types are plain std::mutex wrappers.
//
// The analysis does not follow lambdas or std::function bodies into the
// caller's lock state: a lambda that touches guarded state under a lock the
// caller holds states it with REQUIRES (or the code is written without it).
#ifndef BEKOBJ_BASE_MUTEX_H_
#define BEKOBJ_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BEK_THREAD_ANNOTATION(x)
#endif

// On a type: instances are capabilities (locks) named `x` in diagnostics.
#define CAPABILITY(x) BEK_THREAD_ANNOTATION(capability(x))
// On a type: an RAII object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY BEK_THREAD_ANNOTATION(scoped_lockable)
// On a field: read and written only with `x` held.
#define GUARDED_BY(x) BEK_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points at is accessed only with `x` held.
#define PT_GUARDED_BY(x) BEK_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the lock order (checked by -Wthread-safety-beta only).
#define ACQUIRED_BEFORE(...) BEK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BEK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds these locks (exclusively / shared).
#define REQUIRES(...) BEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  BEK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes / gives back these locks (no argument: `this`).
#define ACQUIRE(...) BEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  BEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (it takes them).
#define EXCLUDES(...) BEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: the lock is held once it returns (a run-time assertion).
#define ASSERT_CAPABILITY(x) BEK_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) BEK_THREAD_ANNOTATION(lock_returned(x))
// On a function: not analysed. Each use says why the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS \
  BEK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace bek {

class CondVar;

// A std::mutex the analysis knows as a capability. Not recursive. Meets the
// Lockable requirements, so std::lock can take several at once (see LockBoth).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  friend void LockBoth(Mutex& a, Mutex& b);

  std::mutex mutex_;
};

// Takes two distinct mutexes without risk of deadlock (std::lock), in
// whichever order; the caller releases both.
inline void LockBoth(Mutex& a, Mutex& b) ACQUIRE(a, b) NO_THREAD_SAFETY_ANALYSIS
/* std::lock is not annotated */ {
  std::lock(a.mutex_, b.mutex_);
}

// Holds a Mutex from construction to destruction, like std::unique_lock:
// Unlock and Lock let a function drop the lock around a call out and take it
// back; the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A std::condition_variable for a Mutex. Every wait requires the mutex held,
// releases it while blocked and holds it again on return, as the analysis
// assumes of a REQUIRES function. Waits can wake spuriously, so callers loop
// on their condition, written in the calling function where the analysis
// checks it:
//
//   const auto deadline = std::chrono::steady_clock::now() + timeout;
//   while (!done_ && done_changed_.WaitUntil(lock_, deadline)) {
//   }
//   return done_;
//
// The std::mutex inside the Mutex is handed to std::condition_variable
// through a std::unique_lock that adopts it and is released before return,
// so the wait is an ordinary std::condition_variable wait (which TSan
// understands) and the Mutex stays locked as far as the caller can tell.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller still holds the mutex
  }
  // False once `deadline` has passed, else true (woken, maybe spuriously).
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace bek

#endif  // BEKOBJ_BASE_MUTEX_H_
