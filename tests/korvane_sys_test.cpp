// The system layer stand-in: default hooks, the activity scope, the
// replaceable precise sleep, the allocation hooks and the build check.
#include "platform/korvane_sys.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

TEST(SysHooks, DefaultsAreTheStandardFunctions) {
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc), &kvn_SysActivityBeginStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysActivityEndFunc), &kvn_SysActivityEndStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysSleepFunc), &kvn_SysSleepStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysNewFunc), &kvn_SysNewStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysDeleteFunc), &kvn_SysDeleteStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc), &kvn_SysNewArrayInfoStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysDeleteArrayFunc), &kvn_SysDeleteArrayStd);
}

// Records every hook call as "+name" / "-name" with the layer it was given.
struct HookLog {
  static inline std::vector<std::pair<std::string, const kvn_CSysActivityLayer *>> s_Calls;
  static void Begin(kvn_CSysActivityLayer *L) { s_Calls.push_back({std::string("+") + L->m_Name, L}); }
  static void End(kvn_CSysActivityLayer *L) { s_Calls.push_back({std::string("-") + L->m_Name, L}); }
};

TEST(SysActivityScope, NestedScopesCallBeginThenEndWithTheSameLayer) {
  HookLog::s_Calls.clear();
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &HookLog::Begin);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &HookLog::End);
  {
    kvn_CSysActivityScope Outer("outer");
    kvn_CSysActivityScope Inner("inner");
  }
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
  { kvn_CSysActivityScope Untracked("untracked"); }  // the standard hooks do nothing

  const auto &C = HookLog::s_Calls;
  ASSERT_EQ(C.size(), 4u);
  EXPECT_EQ(C[0].first, "+outer");
  EXPECT_EQ(C[1].first, "+inner");
  EXPECT_EQ(C[2].first, "-inner");
  EXPECT_EQ(C[3].first, "-outer");
  EXPECT_EQ(C[0].second, C[3].second);
  EXPECT_EQ(C[1].second, C[2].second);
  EXPECT_NE(C[0].second, C[1].second);
}

// ---------------------------------------------------------------------------
// Sleep

std::vector<float> g_Slept;
void RecordSleep(float Seconds) { g_Slept.push_back(Seconds); }

TEST(SysSleep, GoesThroughTheReplaceablePointer) {
  g_Slept.clear();
  kvn_SysStoreRelaxed(kvn_SysSleepFunc, &RecordSleep);
  kvn_SysSleep(0.25f);
  kvn_SysSleep(-1.0f);
  kvn_SysStoreRelaxed(kvn_SysSleepFunc, &kvn_SysSleepStd);
  EXPECT_EQ(g_Slept, (std::vector<float>{0.25f, -1.0f}));
}

TEST(SysSleep, NonPositiveAndNanReturnAtOnce) {
  const float Cases[] = {0.0f, -0.0f, -1.0f, -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
  const Clock::time_point Start = Clock::now();
  for (float S : Cases) kvn_SysSleepStd(S);
  // A generous bound: a NaN or negative value taken for a real wait would
  // sleep for seconds or forever.
  EXPECT_LT(SecondsSince(Start), 0.5);
}

// A sleep ends before its deadline by at most the wake-up lateness it has
// learned (200 microseconds at the most), so that sleeps end at their
// deadlines on average.
constexpr double kMostEarly = 0.0002;

TEST(SysSleep, SleepsTheAskedTime) {
  for (int I = 0; I < 20; ++I) kvn_SysSleepStd(0.0005f);  // learns this thread's lateness
  const Clock::time_point Start = Clock::now();
  kvn_SysSleepStd(0.003f);
  EXPECT_GE(SecondsSince(Start), 0.003 - kMostEarly);
  // Many short sleeps in a row keep their rate: the lateness does not add
  // up. Each ends early by at most the lateness learned, which moves an
  // eighth of the way to each wake-up's: when the machine gets quieter in
  // the middle of the loop (a busy test run), the sleeps end early by a sum
  // of at most eight times the largest lateness, never more.
  const Clock::time_point Loop = Clock::now();
  for (int I = 0; I < 100; ++I) kvn_SysSleepStd(0.001f);
  EXPECT_GE(SecondsSince(Loop), 0.1 - 8 * kMostEarly);
}

std::atomic<int> g_Signals{0};
void CountSignal(int) { g_Signals.fetch_add(1, std::memory_order_relaxed); }

// Regression: a signal that interrupts the sleep must not end it early; the
// deadline stays the one computed at entry.
TEST(SysSleep, SignalsDoNotShortenTheSleep) {
  struct sigaction Action = {};
  Action.sa_handler = &CountSignal;
  sigemptyset(&Action.sa_mask);
  struct sigaction Prev;
  ASSERT_EQ(sigaction(SIGUSR1, &Action, &Prev), 0);
  g_Signals = 0;
  std::atomic<bool> Done{false};
  double Slept = 0;
  std::thread Sleeper([&] {
    const Clock::time_point Start = Clock::now();
    kvn_SysSleepStd(0.2f);
    Slept = SecondsSince(Start);
    Done = true;
  });
  const pthread_t Handle = Sleeper.native_handle();
  while (!Done) {
    pthread_kill(Handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Sleeper.join();
  sigaction(SIGUSR1, &Prev, nullptr);
  EXPECT_GE(g_Signals.load(), 1);
  EXPECT_GE(Slept, 0.2 - kMostEarly);
}

// An infinite or huge value must be clamped, not overflow into a deadline in
// the past (which would return at once). The sleep runs in a child process
// that a timer signal ends; a sleep that returns exits with 0 instead.
void SleepUnderATimer(float Seconds) {
  itimerval Timer = {};
  Timer.it_value.tv_usec = 100000;
  setitimer(ITIMER_REAL, &Timer, nullptr);
  kvn_SysSleepStd(Seconds);
  std::_Exit(0);
}

TEST(SysSleepDeathTest, InfiniteAndHugeValuesKeepSleeping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (float S : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()})
    EXPECT_EXIT(SleepUnderATimer(S), testing::KilledBySignal(SIGALRM), "") << "sleep of " << S;
}

// ---------------------------------------------------------------------------
// Strings and allocation

TEST(SysStrcmp, SignFollowsUnsignedCharacterOrder) {
  struct Case {
    const char *A, *B;
    int Sign;
  } const Cases[] = {
      {"", "", 0}, {"a", "a", 0}, {"a", "b", -1}, {"b", "a", 1},
      {"ab", "a", 1}, {"", "a", -1}, {"\xe9", "z", 1},  // bytes above 127 sort last
  };
  for (const Case &C : Cases) {
    const int R = kvn_SysStrcmp(C.A, C.B);
    EXPECT_EQ((R > 0) - (R < 0), C.Sign) << '"' << C.A << "\" vs \"" << C.B << '"';
  }
}

TEST(SysAlloc, SizeZeroGivesUniqueNonNullBlocks) {
  void *A = kvn_SysNewStd(0);
  void *B = kvn_SysNewStd(0);
  void *C = kvn_SysNewArrayInfoStd(0, __FILE__, __LINE__);
  void *D = kvn_SysNewArrayInfoStd(0, __FILE__, __LINE__);
  EXPECT_NE(A, nullptr);
  EXPECT_NE(C, nullptr);
  EXPECT_NE(A, B);
  EXPECT_NE(C, D);
  kvn_SysDeleteStd(A);
  kvn_SysDeleteStd(B);
  kvn_SysDeleteArrayStd(C);
  kvn_SysDeleteArrayStd(D);
  kvn_SysDeleteStd(nullptr);
  kvn_SysDeleteArrayStd(nullptr);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVN_TEST_SANITIZED 1
#endif
#endif

// A request the system cannot meet throws instead of handing out null. An
// address-space limit makes malloc fail for real; it runs in a child process
// so the limit stays there.
TEST(SysAllocDeathTest, FailureThrowsBadAlloc) {
#ifdef KVN_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes reserve address space that the limit would break";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto Child = [](auto New) {
    const rlimit Limit = {1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &Limit);
    try {
      New();
    } catch (const std::bad_alloc &) {
      std::_Exit(3);
    }
    std::_Exit(1);
  };
  EXPECT_EXIT(Child([] { kvn_SysNewStd(0xF0000000u); }), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(Child([] { kvn_SysNewArrayInfoStd(0xF0000000u, __FILE__, __LINE__); }),
              testing::ExitedWithCode(3), "");
#endif
}

// ---------------------------------------------------------------------------
// Build check

TEST(SysVersionCheck, WarnsOnceOnMismatchAndNeverOnMatch) {
  EXPECT_STREQ(kvn_SysBuildId(), KVN_SYS_BUILD_ID);

  testing::internal::CaptureStderr();
  kvn_SysVersionCheckWith("a/match.cpp", KVN_SYS_BUILD_ID);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  kvn_SysVersionCheckWith("src/other/unit.cpp", "korvane_0099_other");
  const std::string Warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(Warning.find("src/other/unit.cpp"), std::string::npos) << Warning;
  EXPECT_NE(Warning.find("korvane_0099_other"), std::string::npos) << Warning;
  EXPECT_NE(Warning.find(KVN_SYS_BUILD_ID), std::string::npos) << Warning;
  ASSERT_FALSE(Warning.empty());
  EXPECT_EQ(Warning.find('\n'), Warning.size() - 1) << "one line: " << Warning;

  testing::internal::CaptureStderr();
  kvn_SysVersionCheckWith("src/third/unit.cpp", "korvane_0098_third");
  kvn_SysVersionCheckWith(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each fork generation kept one more descriptor: the scheduler statistics
// file of a thread the child does not have (the sampler's). Three
// generations, each with a thread that holds its file open across the
// fork: no child keeps one, and the forking thread reads its own again.
int SchedStatFds() {
  int Cnt = 0;
  if (DIR *const D = opendir("/proc/self/fd")) {
    while (const dirent *E = readdir(D)) {
      char Link[256] = {};
      const std::string Path = std::string("/proc/self/fd/") + E->d_name;
      if (readlink(Path.c_str(), Link, sizeof Link - 1) > 0 && std::strstr(Link, "schedstat") != nullptr) ++Cnt;
    }
    closedir(D);
  }
  return Cnt;
}
int ForkGenerations(int Left) {
  std::atomic<bool> Opened{false}, Done{false};
  std::thread Holder([&] {
    kvn_SysThreadQueuedNanosStd();
    Opened = true;
    while (!Done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!Opened.load()) std::this_thread::yield();
  const pid_t Pid = fork();
  if (Pid == 0) {
    if (SchedStatFds() != 0) _exit(10 + Left);
    if (kvn_SysThreadQueuedNanosStd() < 0) _exit(20 + Left);
    if (SchedStatFds() != 1) _exit(30 + Left);
    _exit(Left > 1 ? ForkGenerations(Left - 1) : 0);
  }
  Done = true;
  Holder.join();
  int Status = 0;
  if (waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status)) return 99;
  return WEXITSTATUS(Status);
}
TEST(SysThreadQueued, AForkChildKeepsNoFileOfThreadsItDoesNotHave) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer forbids threads in the child of a threaded process.
  EXPECT_EQ(ForkGenerations(1), 0);
#else
  EXPECT_EQ(ForkGenerations(3), 0);
#endif
}

}  // namespace
