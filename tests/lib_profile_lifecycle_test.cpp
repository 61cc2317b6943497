// The edges of a collector's life: teardown and replacement while the
// profiled thread runs, two collectors at once, the profiled thread ending,
// the process ending, a sampling thread that cannot be created, a scope
// opened before the collector, and fork.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/exit_inside_scopes.h"
#include "profile_test_support.h"

extern char **environ;

namespace {

using A = kvn_CLibProfileActivity;
using kvn_test::HandlerRef;
using kvn_test::SleepGate;
using ::testing::HasSubstr;

const kvn_CSysActivityLayer *RootLocked() {
  return kvn_CLibProfileCollectTestPeer::Locked([] { return A::m_Root; });
}

void ExpectStandardHooks() {
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc), &kvn_SysActivityBeginStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(kvn_SysActivityEndFunc), &kvn_SysActivityEndStd);
  EXPECT_EQ(kvn_SysLoadRelaxed(A::m_ThreadHandle), nullptr);
}

// A handler that counts the live objects of its kind: a refused collector
// must release the handler it was given, which then nobody holds.
struct CountedHandler : kvn_CUtilMsgHandler {
  CountedHandler() { s_Alive.fetch_add(1); }
  ~CountedHandler() override { s_Alive.fetch_sub(1); }
  void Report(int, const kvn_CUtilMsg &) override {}
  static inline std::atomic<int> s_Alive{0};
};

// Waits for a child process for at most Seconds; kills it after that.
// Returns its wait status, or -1 on the timeout.
int WaitChild(pid_t Pid, double Seconds) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
  for (;;) {
    int Status = 0;
    const pid_t R = waitpid(Pid, &Status, WNOHANG);
    if (R == Pid) return Status;
    if (R < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > Deadline) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ExitedCleanly(int Status) { return Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0; }

// The collector deleted on one thread while the profiled thread still runs
// scopes, and a new one constructed at once on the deleting thread (Debug:
// the end hook's assertion; AddressSanitizer: the stack left pointing at a
// dead layer, which the new sampler read). The new collector tracks a
// thread that opens no scope, so its stack stays empty.
TEST(LibProfileLifecycle, TeardownWhileTheProfiledThreadRunsAndImmediateReplacement) {
  for (int Cycle = 0; Cycle < 1000; ++Cycle) {
    std::atomic<kvn_CLibProfileCollect *> Old{nullptr};
    std::atomic<bool> Stop{false};
    std::thread Worker([&] {
      auto *C = new kvn_CLibProfileCollect(nullptr, "old", 4096, 1e-5f);
      C->Start();
      Old.store(C);
      while (!Stop.load(std::memory_order_relaxed)) {
        kvn_CSysActivityScope Outer("worker outer");
        kvn_CSysActivityScope Inner("worker inner");
      }
    });
    while (Old.load() == nullptr) std::this_thread::yield();
    for (int I = 0; I < Cycle % 32; ++I) std::this_thread::yield();
    delete Old.load();
    kvn_CLibProfileCollect New(nullptr, "new", 4096, 1e-5f);
    New.Start();
    for (int I = 0; I < 8; ++I) {
      ASSERT_EQ(RootLocked(), nullptr) << "cycle " << Cycle;
      std::this_thread::yield();
    }
    Stop = true;
    Worker.join();
  }
}

// Two threads construct collectors at once (a stack-use-after-return in the
// sampler and a race with a scope being built): one is refused with a clear
// message and releases its handler; the other tracks its own thread.
TEST(LibProfileLifecycle, TwoThreadsConstructingAtOnceOneIsRefused) {
  for (int Round = 0; Round < 200; ++Round) {
    std::atomic<int> Ready{0}, Tried{0}, Made{0};
    std::string Refusal;
    auto Try = [&](const char *Name) {
      Ready.fetch_add(1);
      while (Ready.load() < 2) std::this_thread::yield();
      try {
        kvn_CLibProfileCollect C(new CountedHandler, Name, 256, 1e-5f);
        Made.fetch_add(1);
        Tried.fetch_add(1);
        C.Start();
        while (Tried.load() < 2) kvn_CSysActivityScope S(Name);
        for (int I = 0; I < 100; ++I) kvn_CSysActivityScope S(Name);
        EXPECT_EQ(kvn_SysLoadRelaxed(A::m_ThreadHandle), kvn_SysThreadGetCurrent());
      } catch (const std::logic_error &E) {
        Refusal = E.what();
        Tried.fetch_add(1);
        for (int I = 0; I < 100; ++I) kvn_CSysActivityScope S(Name);
      }
    };
    std::thread T1(Try, "one"), T2(Try, "two");
    T1.join();
    T2.join();
    ASSERT_EQ(Made.load(), 1);
    EXPECT_THAT(Refusal, HasSubstr("another collector is alive"));
    EXPECT_EQ(CountedHandler::s_Alive.load(), 0);
    ExpectStandardHooks();
  }
}

void ExitInsideScopesUnwinding(const char *Outer, const char *Inner, void (*Inside)(void *), void *Arg) {
  kvn_CSysActivityScope OuterScope(Outer);
  kvn_CSysActivityScope InnerScope(Inner);
  Inside(Arg);
  pthread_exit(nullptr);
}

struct ThreadExitCase {
  const char *m_Name;
  void (*m_ExitInsideScopes)(const char *, const char *, void (*)(void *), void *);
};

class LibProfileThreadExit : public ::testing::TestWithParam<ThreadExitCase> {};

// The profiled thread ends inside two open scopes, then another thread
// (likely with the same handle and the same stack memory) opens a scope.
// Without unwinding the scopes never end: the stack pointed into the dead
// thread's frames and the sampler crashed once they were reused. In both
// forms the new thread's activity appeared in the report. Now the thread's
// end ends tracking; the collector lives on and reports its first frame.
TEST_P(LibProfileThreadExit, EndsTracking) {
  SleepGate Gate;
  HandlerRef<> Handler;
  struct Shared {
    SleepGate *m_Gate;
    kvn_CUtilMsgHandler *m_Handler;
    void (*m_Exit)(const char *, const char *, void (*)(void *), void *);
    kvn_CLibProfileCollect *m_Collect = nullptr;
  } S{&Gate, Handler.Get(), GetParam().m_ExitInsideScopes};
  pthread_t T;
  ASSERT_EQ(pthread_create(&T, nullptr,
                           [](void *P) -> void * {
                             auto *S = static_cast<Shared *>(P);
                             S->m_Collect = new kvn_CLibProfileCollect(S->m_Handler, "exit", 4096, 0.001f);
                             S->m_Collect->Start();
                             S->m_Collect->CatchFrame();
                             S->m_Exit("dead outer", "dead inner",
                                       [](void *P) {
                                         auto *S = static_cast<Shared *>(P);
                                         S->m_Gate->Step();
                                         S->m_Collect->CatchFrame();
                                       },
                                       S);
                             return nullptr;
                           },
                           &S),
            0);
  ASSERT_EQ(pthread_join(T, nullptr), 0);
  EXPECT_EQ(kvn_SysLoadRelaxed(A::m_ThreadHandle), nullptr);
  EXPECT_EQ(RootLocked(), nullptr);
  Gate.Step(2);
  std::thread([&] {
    kvn_CSysActivityScope Scope("new thread");
    Gate.Step(2);
  }).join();
  S.m_Collect->CatchFrame();
  const std::vector<std::string> Want = {"dead inner", "dead outer", "#", "|", "#", "#", "#", "#", "|"};
  EXPECT_EQ(kvn_CLibProfileCollectTestPeer(S.m_Collect).Positions(), Want);
  Handler->Take();
  S.m_Collect->Report(nullptr);
  const std::vector<kvn_test::RecordedMsg> Msgs = Handler->Take();
  ASSERT_GE(Msgs.size(), 2u);
  EXPECT_EQ(Msgs[1].Code, "app/player/player.profile_tot");
  Gate.Open();
  delete S.m_Collect;
  ExpectStandardHooks();
}

INSTANTIATE_TEST_SUITE_P(Forms, LibProfileThreadExit,
                         ::testing::Values(ThreadExitCase{"Unwinding", &ExitInsideScopesUnwinding},
                                           ThreadExitCase{"WithoutUnwinding", &kvn_test_ExitInsideScopesNoUnwind}),
                         [](const auto &Info) { return std::string(Info.param.m_Name); });

// The process ends with a collector running (Debug: "mutex destroyed while
// locked", 85 of 100 runs while a thread was inside Report): each way of
// ending, many runs of a small program.
TEST(LibProfileLifecycle, ProcessExitWithALiveCollector) {
  // ThreadSanitizer sleeps a second at exit by default, to catch races of
  // exit; a short sleep keeps many runs affordable.
  std::vector<std::string> Env;
  bool HasTsanOptions = false;
  for (char **E = environ; *E != nullptr; ++E) {
    Env.emplace_back(*E);
    if (Env.back().rfind("TSAN_OPTIONS=", 0) == 0) Env.back() += ":atexit_sleep_ms=20", HasTsanOptions = true;
  }
  if (!HasTsanOptions) Env.emplace_back("TSAN_OPTIONS=atexit_sleep_ms=20");
  std::vector<char *> Envp;
  for (std::string &E : Env) Envp.push_back(E.data());
  Envp.push_back(nullptr);
  for (const char *Mode : {"return", "exit", "report"}) {
    int Failed = 0;
    for (int Run = 0; Run < 60; ++Run) {
      char *const Argv[] = {const_cast<char *>(KVN_LIFECYCLE_EXIT_PROGRAM), const_cast<char *>(Mode), nullptr};
      pid_t Pid;
      ASSERT_EQ(posix_spawn(&Pid, Argv[0], nullptr, nullptr, Argv, Envp.data()), 0);
      if (!ExitedCleanly(WaitChild(Pid, 30))) ++Failed;
    }
    EXPECT_EQ(Failed, 0) << "mode " << Mode;
  }
}

// A sampling thread that could not be created left a collector that
// collected nothing and said nothing.
TEST(LibProfileLifecycle, ASamplingThreadThatCannotBeCreatedFailsConstruction) {
  auto *const Create = kvn_UtilThreadCreateFunc;
  kvn_SysStoreRelaxed(kvn_UtilThreadCreateFunc,
                      +[](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; });
  try {
    delete new kvn_CLibProfileCollect(new CountedHandler, "no thread", 256, 0.001f);
    ADD_FAILURE() << "constructed without a sampling thread";
  } catch (const std::runtime_error &E) {
    EXPECT_THAT(E.what(), HasSubstr("sampling thread could not be created"));
  }
  kvn_SysStoreRelaxed(kvn_UtilThreadCreateFunc, Create);
  EXPECT_EQ(CountedHandler::s_Alive.load(), 0);
  ExpectStandardHooks();
  kvn_CLibProfileCollect Next(nullptr, "next", 256, 0.001f);  // tracking is free again
  EXPECT_EQ(kvn_SysLoadRelaxed(A::m_ThreadHandle), kvn_SysThreadGetCurrent());
}

// A collector constructed inside an open scope (an "Init" scope around
// start-up): that scope's end reaches the end hook without having been
// pushed (Debug builds asserted) and must change nothing.
TEST(LibProfileLifecycle, AScopeOpenedBeforeTheCollectorEndsQuietly) {
  std::optional<kvn_CSysActivityScope> Init;
  Init.emplace("Init");
  kvn_test::SteppedCollector C;
  { kvn_CSysActivityScope Frame("frame"); }
  std::optional<kvn_CSysActivityScope> Work;
  Work.emplace("work");
  const kvn_CSysActivityLayer *Top = RootLocked();
  ASSERT_NE(Top, nullptr);
  Init.reset();
  EXPECT_EQ(RootLocked(), Top);
  Work.reset();
  EXPECT_EQ(RootLocked(), nullptr);
}

// fork while sampling: the child hung (its copy of the lock held by a
// sampling thread it does not have) or asserted at exit. The child's copy
// is inert and readable; the parent goes on unchanged.
TEST(LibProfileLifecycle, ForkWhileSampling) {
  HandlerRef<> Handler;
  auto *C = new kvn_CLibProfileCollect(Handler.Get(), "fork", 1 << 16, 1e-5f);
  C->Start();
  C->CatchFrame();
  for (int Run = 0; Run < 20; ++Run) {
    {
      kvn_CSysActivityScope Scope("parent");
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    C->CatchFrame();
    kvn_CSysActivityScope Open("open at fork");
    const pid_t Pid = fork();
    ASSERT_NE(Pid, -1);
    if (Pid == 0) {
      const bool Inert = kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc) == &kvn_SysActivityBeginStd &&
                         kvn_SysLoadRelaxed(kvn_SysActivityEndFunc) == &kvn_SysActivityEndStd &&
                         kvn_SysLoadRelaxed(A::m_ThreadHandle) == nullptr;
      const size_t Before = Handler->Count();
      C->Report(nullptr);  // at least the evaluation and totals messages
      const bool Reported = Handler->Count() >= Before + 2;
      delete C;
      _exit(!Inert ? 1 : !Reported ? 2 : 0);
    }
    const int Status = WaitChild(Pid, 30);
    EXPECT_TRUE(ExitedCleanly(Status)) << "run " << Run << ": wait status " << Status;
  }
  EXPECT_EQ(kvn_SysLoadRelaxed(A::m_ThreadHandle), kvn_SysThreadGetCurrent());
  {
    kvn_CSysActivityScope Scope("after");
    EXPECT_NE(RootLocked(), nullptr);
  }
  Handler->Take();
  C->Report(nullptr);
  bool SawParent = false;
  for (const auto &M : Handler->Take())
    if (M.Code == "app/player/player.profile_entry" && M.Values[2] == "parent") SawParent = true;
  EXPECT_TRUE(SawParent);
  delete C;
  ExpectStandardHooks();
}

}  // namespace
