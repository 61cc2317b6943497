// The mutex biased toward the profiled thread. The stress runs the profiled
// thread and three others through one critical section, with the sampler at
// 0.1 ms and a control thread starting, stopping and reporting: a broken
// handshake loses increments or lets two threads inside. The suite runs a
// second time with KVN_UTIL_MUTEX_NO_BIAS=1, where no bias can be set and
// every thread takes the state word (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_collect.h"
#include "util/base/util_mutexlock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool FallbackForced() {
  const char *V = std::getenv("KVN_UTIL_MUTEX_NO_BIAS");
  return V != nullptr && *V != '\0' && std::strcmp(V, "0") != 0;
}

// What SetBias(Handle) must leave behind in this run.
void *ExpectedBias(void *Handle) { return kvn_CUtilMutex::BiasAvailable() ? Handle : nullptr; }

// Ends the process if the test has not finished in time: a waiter that spins
// while the thread it waits for cannot run would hang here, not fail.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds Limit)
      : m_Thread([this, Limit] {
          std::unique_lock<std::mutex> Lock(m_Mutex);
          if (!m_Cv.wait_for(Lock, Limit, [this] { return m_Done; })) {
            std::fprintf(stderr, "hang: the test did not finish in %lld s\n", static_cast<long long>(Limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> Lock(m_Mutex);
      m_Done = true;
    }
    m_Cv.notify_all();
    m_Thread.join();
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_Done = false;
  std::thread m_Thread;
};

// Keeps the calling thread, and every thread it creates, on one CPU while it
// lives.
class OneCpu {
 public:
  OneCpu() {
    sched_getaffinity(0, sizeof(m_Saved), &m_Saved);
    int Cpu = 0;
    while (!CPU_ISSET(Cpu, &m_Saved)) ++Cpu;
    cpu_set_t One;
    CPU_ZERO(&One);
    CPU_SET(Cpu, &One);
    m_Pinned = sched_setaffinity(0, sizeof(One), &One) == 0;
  }
  ~OneCpu() { sched_setaffinity(0, sizeof(m_Saved), &m_Saved); }
  bool Pinned() const { return m_Pinned; }

 private:
  cpu_set_t m_Saved;
  bool m_Pinned = false;
};

// One critical section shared by all threads of a test: a plain counter,
// read and written back with a pause between, and an inside marker.
struct Section {
  long Counter = 0;                ///< guarded; plain on purpose
  std::atomic<int> Inside{0};      ///< 1 while a thread is inside
  std::atomic<long> Overlaps{0};   ///< entries that found another thread inside

  /// Under the mutex: one increment. Returns 1, for the caller's own count.
  long Enter() {
    if (Inside.load(std::memory_order_relaxed) != 0) Overlaps.fetch_add(1, std::memory_order_relaxed);
    Inside.store(1, std::memory_order_relaxed);
    const long V = Counter;
    for (int I = 0; I < 4; ++I) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      kvn_SysCpuRelax();
    }
    Counter = V + 1;
    Inside.store(0, std::memory_order_relaxed);
    return 1;
  }
};

// Locks M, sometimes twice, and increments inside.
long LockedIncrement(kvn_CUtilMutex &M, Section &S, unsigned Round) {
  kvn_CUtilMutexLock Lock(&M);
  if (Round % 4 != 0) return S.Enter();
  kvn_CUtilMutexLock Again(&M);
  return S.Enter();
}

// The collector's case: this thread is the profiled one; three threads lock
// the module mutex in a loop; a control thread starts, stops, resets and
// reports at random; the sampler runs at 0.1 ms. The profiled thread locks
// directly and through its activity hooks, and marks frames.
void RunCollectorStress(std::chrono::milliseconds Duration) {
  kvn_CUtilMutex &M = kvn_CLibProfileActivity::m_Mutex;
  Section S;
  std::atomic<bool> Stop{false};
  std::atomic<long> OthersDone{0}, Reports{0};
  long ProfiledDone = 0;
  {
    kvn_CLibProfileCollect C(nullptr, "stress", 4096, 0.0001f);
    EXPECT_EQ(M.GetBias(), ExpectedBias(kvn_SysThreadGetCurrent()));
    std::vector<std::thread> Others;
    for (int T = 0; T < 3; ++T)
      Others.emplace_back([&] {
        long Mine = 0;
        for (unsigned Round = 0; !Stop.load(std::memory_order_relaxed); ++Round) Mine += LockedIncrement(M, S, Round);
        OthersDone += Mine;
      });
    std::thread Control([&] {
      std::minstd_rand Rng(12);
      // At least one report, however little time a single core leaves.
      C.Report(nullptr);
      ++Reports;
      while (!Stop.load(std::memory_order_relaxed)) {
        switch (Rng() % 8) {
          case 0: C.Stop(); break;
          case 1: C.Reset(); break;
          case 2: C.Report(nullptr); ++Reports; break;
          default: C.Start(); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(Rng() % 300));
      }
      C.Stop();
    });
    const Clock::time_point End = Clock::now() + Duration;
    for (unsigned Round = 0; Clock::now() < End; ++Round) {
      kvn_CSysActivityScope Frame("frame");
      for (int I = 0; I < 64; ++I) {
        kvn_CSysActivityScope Work("work");
        ProfiledDone += LockedIncrement(M, S, Round + I);
      }
      C.CatchFrame();
    }
    Stop = true;
    for (std::thread &T : Others) T.join();
    Control.join();
  }
  EXPECT_EQ(M.GetBias(), nullptr) << "the tracker's end clears the bias";
  EXPECT_EQ(S.Overlaps.load(), 0) << "two threads inside at once";
  EXPECT_EQ(S.Counter, ProfiledDone + OthersDone.load()) << "increments lost";
  EXPECT_GT(ProfiledDone, 0);
  EXPECT_GT(OthersDone.load(), 0);
  EXPECT_GT(Reports.load(), 0);
}

TEST(UtilMutexBias, TheRunUsesTheBiasUnlessTheFallbackIsForced) {
  if (FallbackForced()) {
    EXPECT_FALSE(kvn_CUtilMutex::BiasAvailable());
  } else {
    // A kernel without the barrier would run only the fallback here: say so.
    if (!kvn_CUtilMutex::BiasAvailable()) GTEST_SKIP() << "no process-wide barrier on this system";
  }
  kvn_CUtilMutex M;
  M.SetBias(kvn_SysThreadGetCurrent());
  EXPECT_EQ(M.GetBias(), ExpectedBias(kvn_SysThreadGetCurrent()));
  M.SetBias(nullptr);
  EXPECT_EQ(M.GetBias(), nullptr);
}

TEST(UtilMutexBias, CollectorStressKeepsTheCountExactAndOneThreadInside) {
  Watchdog Dog(60s);
  RunCollectorStress(1500ms);
}

// On one core a waiter that spun until the biased thread left would keep it
// from ever running; the sampler's raised priority makes that worse.
TEST(UtilMutexBias, CollectorStressOnOneCoreEnds) {
  Watchdog Dog(60s);
  OneCpu Pin;
  ASSERT_TRUE(Pin.Pinned());
  RunCollectorStress(700ms);
}

// A thread that acted on a bias just taken away writes only its own record,
// never the inside word of the thread biased now.
TEST(UtilMutexBias, BiasMovingBetweenLockingThreadsKeepsTheCountExact) {
  Watchdog Dog(60s);
  kvn_CUtilMutex M;
  Section S;
  constexpr int kThreads = 3;
  std::atomic<void *> Handles[kThreads] = {};
  std::atomic<bool> Stop{false};
  std::atomic<long> Done{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      Handles[T] = kvn_SysThreadGetCurrent();
      long Mine = 0;
      for (unsigned Round = 0; !Stop.load(std::memory_order_relaxed); ++Round) Mine += LockedIncrement(M, S, Round);
      Done += Mine;
    });
  for (auto &H : Handles)
    while (H.load() == nullptr) std::this_thread::yield();
  std::minstd_rand Rng(7);
  long Moves = 0;
  for (const Clock::time_point End = Clock::now() + 700ms; Clock::now() < End || Moves <= 100; ++Moves) {
    const unsigned Pick = Rng() % (kThreads + 1);
    void *const To = Pick < kThreads ? Handles[Pick].load() : nullptr;
    M.SetBias(To);
    EXPECT_EQ(M.GetBias(), ExpectedBias(To));
    std::this_thread::sleep_for(std::chrono::microseconds(Rng() % 50));
  }
  Stop = true;
  for (std::thread &T : Threads) T.join();
  M.SetBias(nullptr);
  EXPECT_EQ(S.Overlaps.load(), 0);
  EXPECT_EQ(S.Counter, Done.load());
  EXPECT_GT(Moves, 100);
}

// The biased thread's hold is recursive and shows in IsHeldByMe; another
// thread gets in only after the last unlock. A bias change asked for by the
// biased thread while it is inside waits for that unlock, and does not hang
// (the tracker's end on the profiled thread runs under the lock).
TEST(UtilMutexBias, BiasedHoldIsRecursiveAndShutsOthersOut) {
  kvn_CUtilMutex M;
  void *const Me = kvn_SysThreadGetCurrent();
  M.SetBias(Me);
  M.Lock();
  M.Lock();
  M.SetBias(nullptr);
  EXPECT_EQ(M.GetBias(), ExpectedBias(Me));
  EXPECT_TRUE(M.IsHeldByMe());
  std::atomic<bool> OtherIn{false}, OtherSawHeld{true};
  std::thread Other([&] {
    OtherSawHeld = M.IsHeldByMe();
    M.Lock();
    OtherIn = true;
    M.Unlock();
  });
  std::this_thread::sleep_for(20ms);  // give it a chance to get in wrongly
  EXPECT_FALSE(OtherIn);
  M.Unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(OtherIn);
  EXPECT_TRUE(M.IsHeldByMe());
  EXPECT_EQ(M.GetBias(), ExpectedBias(Me));
  M.Unlock();
  EXPECT_FALSE(M.IsHeldByMe());
  EXPECT_EQ(M.GetBias(), nullptr);
  Other.join();
  EXPECT_TRUE(OtherIn);
  EXPECT_FALSE(OtherSawHeld);
  // A holder through the state word may move the bias.
  int NoThread = 0;
  M.SetBias(&NoThread);
  M.Lock();
  M.SetBias(nullptr);
  EXPECT_EQ(M.GetBias(), nullptr);
  M.Unlock();
}

// A kvn_CUtilThread that runs a function.
class FnThread : public kvn_CUtilThread {
 public:
  explicit FnThread(std::function<void()> Fn) : m_Fn(std::move(Fn)) {}

 protected:
  int ThreadMain() override {
    m_Fn();
    return 0;
  }

 private:
  std::function<void()> m_Fn;
};

// The collector's Stop, with the bias on the suspended thread: suspended
// while the suspender holds the mutex, the biased thread must not take it on
// its fast path, and others must get it, until it is resumed.
TEST(UtilMutexBias, HeldBiasedThreadTakesTheMutexOnlyAfterResume) {
  Watchdog Dog(60s);
  kvn_CUtilMutex M;
  std::atomic<void *> Handle{nullptr};
  std::atomic<bool> Go{false}, Acquired{false};
  FnThread T([&] {
    Handle = kvn_SysThreadGetCurrent();
    while (!Go) std::this_thread::yield();
    M.Lock();
    Acquired = true;
    M.Unlock();
  });
  ASSERT_TRUE(T.ThreadCreate(1));
  while (Handle.load() == nullptr) std::this_thread::yield();
  M.SetBias(Handle);
  M.Lock();
  T.ThreadSuspend();
  M.Unlock();
  Go = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Acquired);
  M.Lock();  // free although the held thread asked for it
  EXPECT_TRUE(M.IsHeldByMe());
  M.Unlock();
  T.ThreadResume();
  T.ThreadWaitFinished();
  EXPECT_TRUE(Acquired);
  M.SetBias(nullptr);
}

}  // namespace
