// The recursive mutex and the thread base class with cooperative
// suspension. The suspension cases replay what the collector does:
// it suspends its sampling thread while it holds the mutex, and that thread
// must then never own the mutex until it is resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/korvane_util.h"

namespace {

using namespace std::chrono_literals;

// A one-shot signal between threads.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_Set = true;
    m_Cv.notify_all();
  }
  /// True if the event was set within Timeout.
  bool Wait(std::chrono::milliseconds Timeout = 10s) {
    std::unique_lock<std::mutex> Lock(m_Mutex);
    return m_Cv.wait_for(Lock, Timeout, [this] { return m_Set; });
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_Set = false;
};

// A kvn_CUtilThread that runs a function and notes what it saw.
class FnThread : public kvn_CUtilThread {
 public:
  explicit FnThread(std::function<void()> Fn, std::atomic<int> *RunCnt = nullptr)
      : m_Fn(std::move(Fn)), m_RunCnt(RunCnt) {}
  kvn_CUtilThread *m_SeenCurrent = nullptr;  ///< GetCurrent() inside ThreadMain

 protected:
  int ThreadMain() override {
    m_SeenCurrent = GetCurrent();
    if (m_RunCnt != nullptr) m_RunCnt->fetch_add(1);
    m_Fn();
    return 0;
  }

 private:
  std::function<void()> m_Fn;
  std::atomic<int> *m_RunCnt;
};

// ---------------------------------------------------------------------------
// Mutex

TEST(UtilMutex, TheHolderLocksAgainAndFreesByAsManyUnlocks) {
  kvn_CUtilMutex M;
  M.Lock();
  M.Lock();
  M.Lock();
  EXPECT_TRUE(M.IsHeldByMe());
  M.Unlock();
  M.Unlock();
  EXPECT_TRUE(M.IsHeldByMe());
  std::atomic<bool> OtherGotIt{false};
  std::thread Other([&] {
    M.Lock();
    OtherGotIt = true;
    EXPECT_TRUE(M.IsHeldByMe());
    M.Unlock();
  });
  std::this_thread::sleep_for(20ms);  // give it a chance to get in wrongly
  EXPECT_FALSE(OtherGotIt);
  M.Unlock();
  EXPECT_FALSE(M.IsHeldByMe());
  Other.join();
  EXPECT_TRUE(OtherGotIt);
}

TEST(UtilMutex, ContentionKeepsACounterExact) {
  kvn_CUtilMutex M;
  long Counter = 0;
  constexpr int kThreads = 4, kIters = 20000;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < kIters; ++I) {
        M.Lock();
        if ((I + T) % 3 == 0) M.Lock();  // recursion under contention
        ++Counter;
        if ((I + T) % 3 == 0) M.Unlock();
        M.Unlock();
      }
    });
  for (std::thread &T : Threads) T.join();
  EXPECT_EQ(Counter, long{kThreads} * kIters);
}

#ifndef NDEBUG
TEST(UtilMutexDeathTest, UnlockByANonHolderAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kvn_CUtilMutex M;
        M.Unlock();
      },
      "does not hold");
  EXPECT_DEATH(
      {
        kvn_CUtilMutex M;
        M.Lock();
        std::thread([&] { M.Unlock(); }).join();
      },
      "does not hold");
}
#endif

// ---------------------------------------------------------------------------
// Suspension and the mutex

// The collector's Stop: the suspender holds the mutex while the thread waits
// for it in Lock. Once the suspender unlocks, the held thread must not keep
// the mutex, and others must get it.
TEST(UtilThread, ThreadHeldWhileWaitingInLockGetsTheMutexOnlyAfterResume) {
  kvn_CUtilMutex M;
  Event AboutToLock, Acquired;
  FnThread T([&] {
    AboutToLock.Set();
    M.Lock();
    Acquired.Set();
    M.Unlock();
  });
  M.Lock();
  ASSERT_TRUE(T.ThreadCreate(1));
  ASSERT_TRUE(AboutToLock.Wait());
  std::this_thread::sleep_for(20ms);  // let it block inside Lock
  T.ThreadSuspend();
  EXPECT_TRUE(T.IsHeld());
  M.Unlock();
  EXPECT_FALSE(Acquired.Wait(100ms));

  Event OtherDone;
  std::thread Other([&] {
    M.Lock();
    M.Unlock();
    OtherDone.Set();
  });
  const bool OtherGotIt = OtherDone.Wait();
  EXPECT_TRUE(OtherGotIt) << "the held thread keeps the mutex";
  if (!OtherGotIt) T.ThreadResume();  // so that the test ends
  Other.join();
  M.Lock();
  M.Unlock();
  EXPECT_FALSE(Acquired.Wait(20ms));

  T.ThreadResume();
  EXPECT_TRUE(Acquired.Wait());
  T.ThreadWaitFinished();
}

// A held thread that already owns the mutex locks it again without stopping
// (it must be able to leave its critical section), and stops at its next
// outermost Lock.
TEST(UtilThread, HeldThreadStopsOnlyAtItsNextOutermostLock) {
  kvn_CUtilMutex M;
  Event Owns, Go, NestedDone, OuterDone;
  FnThread T([&] {
    M.Lock();
    Owns.Set();
    Go.Wait();
    M.Lock();
    M.Unlock();
    M.Unlock();
    NestedDone.Set();
    M.Lock();
    OuterDone.Set();
    M.Unlock();
  });
  ASSERT_TRUE(T.ThreadCreate(1));
  ASSERT_TRUE(Owns.Wait());
  T.ThreadSuspend();
  Go.Set();
  EXPECT_TRUE(NestedDone.Wait());
  EXPECT_FALSE(OuterDone.Wait(100ms));
  M.Lock();  // free although the held thread asked for it
  M.Unlock();
  T.ThreadResume();
  EXPECT_TRUE(OuterDone.Wait());
  T.ThreadWaitFinished();
}

// The collector's pattern under stress: workers lock in a loop while the
// main thread suspends and resumes them, always with the mutex held. A
// worker inside its critical section must never be held, and no increment
// may be lost.
TEST(UtilThread, SuspendUnderTheMutexNeverLeavesAHeldThreadInside) {
  kvn_CUtilMutex M;
  long Counter = 0;
  std::atomic<int> Violations{0};
  std::atomic<int> Finished{0};
  constexpr int kWorkers = 3, kIters = 3000;
  std::vector<std::unique_ptr<FnThread>> Workers;
  for (int W = 0; W < kWorkers; ++W)
    Workers.push_back(std::make_unique<FnThread>([&] {
      for (int I = 0; I < kIters; ++I) {
        M.Lock();
        if (kvn_CUtilThread::GetCurrent()->IsHeld()) ++Violations;
        ++Counter;
        M.Unlock();
      }
      ++Finished;
    }));
  for (auto &W : Workers) ASSERT_TRUE(W->ThreadCreate(1));
  for (unsigned Round = 0; Finished < kWorkers; ++Round) {
    FnThread &W = *Workers[Round % kWorkers];
    M.Lock();
    if (Round % 2 == 0)
      W.ThreadSuspend();
    else
      W.ThreadResume();
    M.Unlock();
    std::this_thread::yield();
    if (Round % 64 == 63)  // everyone gets to run now and then
      for (auto &Each : Workers) Each->ThreadResume();
  }
  for (auto &W : Workers) W->ThreadWaitFinished();
  EXPECT_EQ(Violations, 0);
  EXPECT_EQ(Counter, long{kWorkers} * kIters);
}

// ---------------------------------------------------------------------------
// Thread lifecycle

TEST(UtilThread, CreatedHeldRunsNothingBeforeResume) {
  std::atomic<int> RunCnt{0};
  FnThread T([] {}, &RunCnt);
  ASSERT_TRUE(T.ThreadCreate(0));
  EXPECT_FALSE(T.ThreadCreate(0)) << "a second thread for the same object";
  T.ThreadSetPriority(2);  // best effort; must not wait for the thread to run
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(RunCnt, 0);
  T.ThreadResume();
  T.ThreadWaitFinished();
  EXPECT_EQ(RunCnt, 1);
  EXPECT_EQ(T.m_SeenCurrent, &T);
  EXPECT_EQ(kvn_CUtilThread::GetCurrent(), nullptr);
  T.ThreadWaitFinished();  // nothing left to wait for
}

TEST(UtilThread, CreatedRunningStartsAtOnceAndWaitFinishedWaitsForTheEnd) {
  Event Release;
  std::atomic<bool> Returning{false};
  FnThread T([&] {
    Release.Wait();
    std::this_thread::sleep_for(10ms);
    Returning = true;
  });
  ASSERT_TRUE(T.ThreadCreate(1));
  T.ThreadSetPriority(2);
  T.ThreadSetPriority(1);
  Release.Set();
  T.ThreadWaitFinished();
  EXPECT_TRUE(Returning);
  // A finished thread object can run again.
  std::atomic<int> RunCnt{0};
  FnThread Again([] {}, &RunCnt);
  ASSERT_TRUE(Again.ThreadCreate(1));
  Again.ThreadWaitFinished();
  ASSERT_TRUE(Again.ThreadCreate(1));
  Again.ThreadWaitFinished();
  EXPECT_EQ(RunCnt, 2);
}

TEST(UtilThread, DestroyingANeverResumedThreadEndsItWithoutRunningThreadMain) {
  std::atomic<int> RunCnt{0};
  {
    FnThread T([] {}, &RunCnt);
    ASSERT_TRUE(T.ThreadCreate(0));
  }
  {
    FnThread T([] {}, &RunCnt);
    ASSERT_TRUE(T.ThreadCreate(0));
    T.ThreadSuspend();
    T.ThreadSetPriority(2);
  }
  { FnThread NeverCreated([] {}, &RunCnt); }
  EXPECT_EQ(RunCnt, 0);
}

#ifndef NDEBUG
TEST(UtilThreadDeathTest, DestroyingARunningThreadAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Event Never;
        Event Started;
        FnThread T([&] {
          Started.Set();
          Never.Wait(std::chrono::hours(1));
        });
        T.ThreadCreate(1);
        Started.Wait();
      },
      "while ThreadMain runs");
}
#endif

}  // namespace
