#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bek {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// True when `mutex` was free: taken and given back at once.
bool IsFree(Mutex& mutex) {
  if (!mutex.try_lock()) return false;
  mutex.unlock();
  return true;
}

// A flag handed from one thread to another under a Mutex.
struct Handoff {
  Mutex lock;
  CondVar changed;
  bool ready GUARDED_BY(lock) = false;
};

TEST(MutexTest, WaitReturnsHoldingTheLockOnceNotified) {
  Handoff handoff;
  std::thread setter([&] {
    MutexLock lock(handoff.lock);
    handoff.ready = true;
    handoff.changed.NotifyAll();
  });
  {
    MutexLock lock(handoff.lock);
    while (!handoff.ready) handoff.changed.Wait(handoff.lock);
    EXPECT_TRUE(handoff.ready);
  }
  setter.join();
  // The scope gave the lock back after the wait.
  EXPECT_TRUE(IsFree(handoff.lock));
}

TEST(MutexTest, WaitUntilReportsThePassedDeadlineAndKeepsTheLock) {
  Handoff handoff;
  MutexLock lock(handoff.lock);
  const auto deadline = steady_clock::now() + milliseconds(20);
  while (!handoff.ready && handoff.changed.WaitUntil(handoff.lock, deadline)) {
  }
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_FALSE(handoff.ready);
  // Still held by this thread after the time-out.
  bool free_elsewhere = true;
  std::thread([&] { free_elsewhere = IsFree(handoff.lock); }).join();
  EXPECT_FALSE(free_elsewhere);
}

TEST(MutexTest, WaitUntilSeesANotificationBeforeTheDeadline) {
  Handoff handoff;
  std::thread setter([&] {
    MutexLock lock(handoff.lock);
    handoff.ready = true;
    handoff.changed.NotifyOne();
  });
  {
    MutexLock lock(handoff.lock);
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (!handoff.ready &&
           handoff.changed.WaitUntil(handoff.lock, deadline)) {
    }
    EXPECT_TRUE(handoff.ready);
  }
  setter.join();
}

TEST(MutexTest, ScopedLockCanBeDroppedAndTakenBack) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    lock.Unlock();
    // Free while dropped: another thread can take it.
    bool free_elsewhere = false;
    std::thread([&] { free_elsewhere = IsFree(mutex); }).join();
    EXPECT_TRUE(free_elsewhere);
    lock.Lock();
  }
  // Released by the destructor after Lock, and only once after Unlock.
  EXPECT_TRUE(IsFree(mutex));
  {
    MutexLock lock(mutex);
    lock.Unlock();
  }
  EXPECT_TRUE(IsFree(mutex));
}

TEST(MutexTest, LockBothTakesTwoLocksInEitherOrder) {
  Mutex a;
  Mutex b;
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      LockBoth(b, a);
      b.unlock();
      a.unlock();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    LockBoth(a, b);
    a.unlock();
    b.unlock();
  }
  other.join();
}

}  // namespace
}  // namespace bek
