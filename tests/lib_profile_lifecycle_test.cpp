// The edges of a collector's life: teardown and replacement while the
// profiled thread runs, two collectors at once, the profiled thread ending
// (also with its dead frames overwritten by its own thread-local
// destructors), the process ending, a sampling thread that cannot be
// created, a scope opened before the collector, and fork (also from inside
// a report, a frame walk or a writer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_folded.h"
#include "lib/profile/lib_profile_frames.h"
#include "lib/profile/lib_profile_write.h"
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

// ---------------------------------------------------------------------------
// fork from inside the library's own calls on the profiled thread

// How long a child may take before it counts as hung.
constexpr double kChildSeconds = 30;

// Forks once, at the At-th call of Reached (counting from 0): the call
// comes from a handler, a visitor or a writer's output while the library
// runs on the profiled thread. In the child the library's call then runs
// on to its end.
struct ForkSite {
  int m_At = 0;
  int m_Calls = 0;
  bool m_Forked = false;
  bool m_UnderLock = false;  ///< the module lock was held at the fork
  pid_t m_Pid = -1;          ///< the child's id in the parent, 0 in the child
  void Reached() {
    if (m_Forked || m_Calls++ != m_At) return;
    m_Forked = true;
    m_UnderLock = A::m_Mutex.IsHeldByMe();
    m_Pid = fork();
  }
};

// Counts the two messages that open every report, and forks from its site
// while one is set. Plain counters and no lock: the child of a fork uses it.
struct ForkingHandler : kvn_CUtilMsgHandler {
  void Report(int, const kvn_CUtilMsg &Msg) override {
    const char *const Code = Msg.m_Code.GetChars();
    if (std::strcmp(Code, "app/player/player.profile_evaluating") == 0) ++m_Evaluating;
    if (std::strcmp(Code, "app/player/player.profile_tot") == 0) ++m_Tot;
    if (m_Site != nullptr) m_Site->Reached();
  }
  ForkSite *m_Site = nullptr;  ///< forks from here while set (profiled thread only)
  int m_Evaluating = 0;
  int m_Tot = 0;
};

// Calls its site from every call of the walk.
struct ForkingVisitor : kvn_CLibProfileFrameVisitor {
  explicit ForkingVisitor(ForkSite *Site) : m_Site(Site) {}
  void BeginPass(const kvn_CLibProfileWalkInfo &) override { m_Site->Reached(); }
  bool VisitFrame(const kvn_CLibProfileFrame &) override {
    m_Site->Reached();
    return true;
  }
  void VisitSample(const kvn_CLibProfileSample &) override { m_Site->Reached(); }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override {
    m_Site->Reached();
    return false;
  }
  ForkSite *m_Site;
};

// The child's whole work after the library's call returned in it: the
// collector is inert, and a report of the inherited buffer sends its first
// two messages. Exit status 0, or which check failed.
[[noreturn]] void ReportInChildAndExit(kvn_CLibProfileCollect *C, ForkingHandler *Handler) {
  const bool Inert = kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc) == &kvn_SysActivityBeginStd &&
                     kvn_SysLoadRelaxed(kvn_SysActivityEndFunc) == &kvn_SysActivityEndStd &&
                     kvn_SysLoadRelaxed(A::m_ThreadHandle) == nullptr;
  Handler->m_Site = nullptr;
  Handler->m_Evaluating = Handler->m_Tot = 0;
  C->Report(nullptr);
  const bool Reported = Handler->m_Evaluating == 1 && Handler->m_Tot == 1;
  _exit(!Inert ? 1 : !Reported ? 2 : 0);
}

// Names of the frames' inner scopes, so that the stacks differ and the
// writers' files outgrow their output buffer: their output is then called
// from inside the walk, under the lock.
const char *const kForkWorkNames[] = {"physics", "render", "audio", "input", "scripts", "streaming",
                                      "animation", "particles", "network", "ui", "culling", "shadows"};

// One frame of the profiled thread, really sampled, then its frame mark.
void PlayFrame(kvn_CLibProfileCollect &C, int F) {
  {
    kvn_CSysActivityScope Frame("frame");
    kvn_CSysActivityScope Work(kForkWorkNames[F % std::size(kForkWorkNames)]);
    kvn_CSysActivityScope Inner(kForkWorkNames[(F + F / 12 + 1) % std::size(kForkWorkNames)]);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  C.CatchFrame();
}

bool ForkToOutput(void *Site, const char *, size_t) {
  static_cast<ForkSite *>(Site)->Reached();
  return true;
}

struct ForkCase {
  const char *m_Name;
  int m_Sites;  ///< run R forks at call R % m_Sites of its site
  void (*m_Run)(kvn_CLibProfileCollect &C, ForkingHandler &Handler, ForkSite &Site, int Run);
};

const ForkCase kForkCases[] = {
    {"FromAHandlerInReport", 4,
     [](kvn_CLibProfileCollect &C, ForkingHandler &Handler, ForkSite &Site, int) {
       Handler.m_Site = &Site;
       C.Report(nullptr);
       Handler.m_Site = nullptr;
     }},
    {"FromAHandlerInReportStacks", 3,
     [](kvn_CLibProfileCollect &C, ForkingHandler &Handler, ForkSite &Site, int) {
       Handler.m_Site = &Site;
       C.ReportStacks(nullptr);
       Handler.m_Site = nullptr;
     }},
    {"FromAVisitorInWalkFrames", 8,
     [](kvn_CLibProfileCollect &C, ForkingHandler &, ForkSite &Site, int) {
       ForkingVisitor Visitor(&Site);
       C.WalkFrames(nullptr, Visitor);
     }},
    {"FromAWritersOutput", 1,
     [](kvn_CLibProfileCollect &C, ForkingHandler &, ForkSite &Site, int Run) {
       const kvn_CLibProfileWriteOut Out(&ForkToOutput, &Site);
       if (Run % 2 == 0) {
         kvn_LibProfileWriteSpeedscope(C, nullptr, Out);
       } else {
         kvn_LibProfileWriteFlameGraph(C, nullptr, Out);
       }
     }},
};

class LibProfileForkInside : public ::testing::TestWithParam<ForkCase> {};

// fork from a handler, a visitor or a writer's output while the profiled
// thread is inside the library and the sampler samples fast: the child
// hung. Each of 50 children finishes the call it forked in, reports the
// inherited buffer and exits; the parent goes on profiling.
TEST_P(LibProfileForkInside, TheChildFinishesReportsAndExits) {
  HandlerRef<ForkingHandler> Handler;
  std::unique_ptr<kvn_CLibProfileCollect> C(new kvn_CLibProfileCollect(Handler.Get(), "fork inside", 1 << 16, 1e-5f));
  C->Start();
  C->CatchFrame();
  for (int F = 0; F < 100; ++F) PlayFrame(*C, F);
  // Frames of varied stacks whatever the sampler managed on a loaded
  // machine, so that every writer's file outgrows its output buffer and the
  // output is called inside the walk.
  const kvn_CLibProfileCollectTestPeer Peer(C.get());
  for (int F = 0; F < 200; ++F) {
    for (int K = 0; K < 10; ++K)
      Peer.Append({"frame", kForkWorkNames[(F + K) % std::size(kForkWorkNames)],
                   kForkWorkNames[(F * 7 + K) % std::size(kForkWorkNames)]});
    C->CatchFrame();
  }
  std::vector<std::string> Failures;
  for (int Run = 0; Run < 50; ++Run) {
    PlayFrame(*C, Run);
    ForkSite Site;
    Site.m_At = Run % GetParam().m_Sites;
    {
      kvn_CSysActivityScope Open("open at fork");
      GetParam().m_Run(*C, *Handler.Get(), Site, Run);
    }
    if (Site.m_Pid == 0) ReportInChildAndExit(C.get(), Handler.Get());
    ASSERT_TRUE(Site.m_Forked) << "run " << Run << ": the site was called " << Site.m_Calls << " times";
    ASSERT_NE(Site.m_Pid, -1) << "run " << Run << ": fork failed";
    EXPECT_TRUE(Site.m_UnderLock) << "run " << Run << ": forked outside the library's lock";
    const int Status = WaitChild(Site.m_Pid, kChildSeconds);
    if (!ExitedCleanly(Status))
      Failures.push_back("run " + std::to_string(Run) + ": " +
                         (Status == -1 ? std::string("hung") : "wait status " + std::to_string(Status)));
    if (Failures.size() == 5) break;  // enough to tell, and hung children cost their time limit each
  }
  EXPECT_THAT(Failures, ::testing::IsEmpty());
  EXPECT_EQ(kvn_SysLoadRelaxed(A::m_ThreadHandle), kvn_SysThreadGetCurrent());
  C.reset();
  ExpectStandardHooks();
}

INSTANTIATE_TEST_SUITE_P(Sites, LibProfileForkInside, ::testing::ValuesIn(kForkCases),
                         [](const auto &Info) { return std::string(Info.param.m_Name); });

// ---------------------------------------------------------------------------
// A profiled thread's dead frames overwritten by its own thread-local
// destructors while the sampler samples

// The names the test's activities use; each exists once, so a sampled name
// can be checked by its address without reading it.
const char kDeadOuter[] = "dead outer";
const char kDeadInner[] = "dead inner";
const char kExitCleanup[] = "exit cleanup";

// Busy for Seconds, while the sampling thread samples.
void SpinFor(double Seconds) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
  while (std::chrono::steady_clock::now() < End) {
  }
}

// Overwrites 32 KiB of the stack below its caller with pointers to a
// layer-shaped object of its own frame, whose name is in this frame too,
// and keeps them there for a while: a dead layer in that memory now reads
// as a layer named "forged name".
__attribute__((noinline)) void OverwriteStackBelow() {
  char Forged[] = "forged name";
  const kvn_CSysActivityLayer Fake{Forged, nullptr};
  const void *Words[4096];
  for (const void *&W : Words) W = &Fake;
  asm volatile("" : : "r"(Words), "r"(&Fake) : "memory");
  SpinFor(1e-3);
  asm volatile("" : : "r"(Words), "r"(&Fake) : "memory");
}

// An ordinary thread-local of the profiled thread. Constructed after the
// collector first touched its own thread-local state, it is destroyed
// before the collector's end-of-thread cleanup: it opens a scope and then
// overwrites the memory where the thread's dead frames were.
struct StackScribbler {
  bool m_Armed = false;
  ~StackScribbler() {
    if (!m_Armed) return;
    kvn_CSysActivityScope Cleanup(kExitCleanup);
    OverwriteStackBelow();
  }
};

void InsideDeadScopes(void *) {
  thread_local StackScribbler Scribbler;
  Scribbler.m_Armed = true;
  SpinFor(5e-4);
}

// Puts the dead frames 2 KiB below the thread's entry, well inside the
// memory that the destructor overwrites from about the same place.
__attribute__((noinline)) void ExitInsideScopesBelowAPad(void *Arg) {
  volatile char Pad[2048];
  Pad[0] = 0;
  Pad[sizeof Pad - 1] = 0;
  kvn_test_ExitInsideScopesNoUnwind(kDeadOuter, kDeadInner, &InsideDeadScopes, Arg);
  asm volatile("" : : "r"(Pad) : "memory");  // not reached: pthread_exit
}

// A name the report may show: one of the test's, none (an entry's second
// name, or a total), or the stack report's name for a sample of no names.
bool IsTestName(const std::string &Name) {
  return Name.empty() || Name == kDeadOuter || Name == kDeadInner || Name == kExitCleanup ||
         Name == kvn_LibProfileFoldedIdle;
}

// The profiled thread leaves two scopes by pthread_exit in code built
// without exceptions, and a thread-local destructor then overwrites their
// frames while the sampler samples at 0.1 ms: the sampler followed the dead
// layers into that memory and kept names that only it held. 100 such
// exits, each with a collector of its own: every sampled name is one the
// test used, in the buffer and in both reports.
TEST(LibProfileLifecycle, ADeadThreadsOverwrittenFramesAreNeverSampled) {
  HandlerRef<> Handler;
  int CleanupSamples = 0;
  for (int Exit = 0; Exit < 100; ++Exit) {
    struct Shared {
      kvn_CUtilMsgHandler *m_Handler;
      kvn_CLibProfileCollect *m_Collect = nullptr;
    } S{Handler.Get()};
    pthread_t T;
    ASSERT_EQ(pthread_create(&T, nullptr,
                             [](void *P) -> void * {
                               auto *S = static_cast<Shared *>(P);
                               S->m_Collect = new kvn_CLibProfileCollect(S->m_Handler, "dead", 1 << 14, 1e-4f);
                               S->m_Collect->Start();
                               S->m_Collect->CatchFrame();
                               ExitInsideScopesBelowAPad(S);
                               return nullptr;
                             },
                             &S),
              0);
    ASSERT_EQ(pthread_join(T, nullptr), 0);
    std::unique_ptr<kvn_CLibProfileCollect> C(S.m_Collect);
    C->CatchFrame();
    const kvn_CLibProfileCollectTestPeer Peer(C.get());
    int Foreign = 0;
    for (const kvn_test::Frame &F : Peer.Frames()) {
      for (const kvn_test::Stack &St : F) {
        for (const char *Name : St) {
          if (Name != kDeadOuter && Name != kDeadInner && Name != kExitCleanup) ++Foreign;
          if (Name == kExitCleanup) ++CleanupSamples;
        }
      }
    }
    EXPECT_EQ(Foreign, 0) << "exit " << Exit << ": names sampled from memory the test never named";
    Handler->Take();
    C->Report(nullptr);
    C->ReportStacks(nullptr);
    for (const kvn_test::RecordedMsg &M : Handler->Take()) {
      if (M.Code == "app/player/player.profile_entry") {
        ASSERT_GE(M.Values.size(), 4u);
        EXPECT_TRUE(IsTestName(M.Values[2]) && IsTestName(M.Values[3]))
            << "exit " << Exit << ": " << M.Formatted;
      } else if (M.Code == "app/player/player.profile_stack") {
        ASSERT_GE(M.Values.size(), 6u);
        std::string Text = M.Values[5];
        for (size_t At; (At = Text.find(';')) != std::string::npos; Text.erase(0, At + 1))
          EXPECT_TRUE(IsTestName(Text.substr(0, At))) << "exit " << Exit << ": " << M.Formatted;
        EXPECT_TRUE(IsTestName(Text)) << "exit " << Exit << ": " << M.Formatted;
      }
    }
    if (HasFailure()) break;
  }
  // The destructor ran while sampled, in some exits at least: the fault's
  // situation was there.
  EXPECT_GT(CleanupSamples, 0);
  ExpectStandardHooks();
}

// ---------------------------------------------------------------------------
// fork with an application allocator that is fork-safe the usual way

// Its lock is taken in its own prepare handler and released in its own
// child handler. Registered after the library's, those run before the
// library's prepare and after the library's child handler: whatever that
// handler frees through the hooks waits for the lock forever.
std::mutex g_AppAllocLock;
void *AppNew(unsigned Size) {
  std::lock_guard<std::mutex> Lock(g_AppAllocLock);
  return kvn_SysNewStd(Size);
}
void AppDelete(void *P) {
  std::lock_guard<std::mutex> Lock(g_AppAllocLock);
  kvn_SysDeleteStd(P);
}
void *AppNewArray(unsigned Size, const char *File, int Line) {
  std::lock_guard<std::mutex> Lock(g_AppAllocLock);
  return kvn_SysNewArrayInfoStd(Size, File, Line);
}
void AppDeleteArray(void *P) {
  std::lock_guard<std::mutex> Lock(g_AppAllocLock);
  kvn_SysDeleteArrayStd(P);
}

// The child froze in 4 of 4 runs with an added thread, or with the fork
// from a thread other than the profiled one: it freed the parent's other
// threads' records in its fork handler. Now it exits in time, from either
// thread, and once tracking again frees them.
TEST(LibProfileLifecycle, ForkWithAnAllocatorThatLocksInItsOwnForkHandlers) {
  static const int s_Registered = pthread_atfork([] { g_AppAllocLock.lock(); }, [] { g_AppAllocLock.unlock(); },
                                                 [] { g_AppAllocLock.unlock(); });
  ASSERT_EQ(s_Registered, 0);
  kvn_SysStoreRelaxed(kvn_SysNewFunc, &AppNew);
  kvn_SysStoreRelaxed(kvn_SysDeleteFunc, &AppDelete);
  kvn_SysStoreRelaxed(kvn_SysNewArrayInfoFunc, &AppNewArray);
  kvn_SysStoreRelaxed(kvn_SysDeleteArrayFunc, &AppDeleteArray);
  {
    HandlerRef<> Handler;
    auto C = std::make_unique<kvn_CLibProfileCollect>(Handler.Get(), "fork", 1 << 14, 1e-4f);
    C->Start();
    std::atomic<bool> Done{false};
    std::atomic<int> Forks{0};
    auto ForkOnce = [&](const char *From) {
      const pid_t Pid = fork();
      if (Pid == 0) {
        // Inert here; deleted, then tracking of the child's own (no
        // sampling thread, which ThreadSanitizer forbids in a fork child),
        // whose record is made outside the fork handler and frees what the
        // parent's other threads left.
        delete C.release();
        {
          const A Tracker(kvn_SysThreadGetCurrent());
          kvn_CSysActivityScope Scope("child");
          if (RootLocked() == nullptr) _exit(3);
        }
        _exit(0);
      }
      const int Status = WaitChild(Pid, kChildSeconds);
      EXPECT_TRUE(ExitedCleanly(Status)) << "fork from " << From << ": wait status " << Status;
      ++Forks;
    };
    std::thread Added([&] {
      ASSERT_TRUE(C->AddThread("added"));
      kvn_CSysActivityScope Scope("added work");
      ForkOnce("the added thread");
      while (!Done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (Forks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      kvn_CSysActivityScope Scope("parent");
      ForkOnce("the profiled thread");
    }
    Done = true;
    Added.join();
  }
  kvn_SysStoreRelaxed(kvn_SysNewFunc, &kvn_SysNewStd);
  kvn_SysStoreRelaxed(kvn_SysDeleteFunc, &kvn_SysDeleteStd);
  kvn_SysStoreRelaxed(kvn_SysNewArrayInfoFunc, &kvn_SysNewArrayInfoStd);
  kvn_SysStoreRelaxed(kvn_SysDeleteArrayFunc, &kvn_SysDeleteArrayStd);
  ExpectStandardHooks();
}

// ---------------------------------------------------------------------------
// a profiled thread stopped inside its hook

// A signal handler that waits while g_Hold is set, as a stop-the-world
// suspender or a hang detector does. The signal lands wherever the thread
// is: in its tight loop of scopes, mostly inside a hook.
std::atomic<bool> g_Hold{false};
std::atomic<int> g_Held{0};
void HoldingHandler(int) {
  g_Held.store(1);
  while (g_Hold.load()) {
    const timespec Nap{0, 100000};
    nanosleep(&Nap, nullptr);
  }
  g_Held.store(0);
}

// While the profiled thread is held, the sampler keeps its samples (a copy
// never waits for a change to end: 0 of them were kept before), each a
// stack the thread had; and another thread's destruction of the collector
// returns within the handshake's bound (it hung in 13 of 20 trials). A new
// collector is refused until the held hook has ended, then works.
TEST(LibProfileLifecycle, AThreadStoppedInsideItsHook) {
  struct sigaction Action {};
  Action.sa_handler = &HoldingHandler;
  sigemptyset(&Action.sa_mask);
  struct sigaction Old {};
  ASSERT_EQ(sigaction(SIGUSR1, &Action, &Old), 0);
  int Orphans = 0;
  for (int Trial = 0; Trial < 20; ++Trial) {
    HandlerRef<> Handler;
    std::atomic<kvn_CLibProfileCollect *> Shared{nullptr};
    std::atomic<bool> Stop{false};
    std::thread Profiled([&] {
      auto *C = new kvn_CLibProfileCollect(Handler.Get(), "held", 1 << 16, 1e-4f);
      C->Start();
      Shared = C;
      kvn_CSysActivityScope Outer("outer");
      for (unsigned I = 0; !Stop.load(std::memory_order_relaxed); ++I) {
        { kvn_CSysActivityScope Inner("inner"); }
        // A call that ThreadSanitizer's builds take signals in.
        if ((I & 4095) == 0) {
          const timespec Zero{0, 0};
          nanosleep(&Zero, nullptr);
        }
      }
    });
    while (Shared.load() == nullptr) std::this_thread::yield();
    kvn_CLibProfileCollect *C = Shared.load();
    const kvn_CLibProfileCollectTestPeer Peer(C);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_Hold = true;
    pthread_kill(Profiled.native_handle(), SIGUSR1);
    while (g_Held.load() == 0) std::this_thread::yield();
    const int64_t Skipped = Peer.SkippedCnt();
    const int Before = Peer.SampleCnt();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(Peer.SampleCnt(), Before) << "trial " << Trial << ": no samples while held";
    EXPECT_EQ(Peer.SkippedCnt(), Skipped) << "trial " << Trial << ": samples lost while held";
    for (const std::string &P : Peer.Positions())
      EXPECT_TRUE(P == "outer" || P == "inner" || P == "#" || P == "|") << "trial " << Trial << ": " << P;

    const auto Start = std::chrono::steady_clock::now();
    std::thread([&] { delete C; }).join();
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_LT(Seconds, 0.5) << "trial " << Trial;
    // Inside a hook when held: the handshake ran out and the record is
    // orphaned; the next collector waits for the held hook, then gives up.
    // (The handshake waits 50 ms at most.)
    const bool Orphaned = Seconds >= 0.045;
    Orphans += Orphaned;
    if (Orphaned) {
      std::thread([&] {
        EXPECT_THROW(kvn_CLibProfileCollect(Handler.Get(), "refused", 1 << 10, 1e-3f), std::logic_error);
      }).join();
    }
    g_Hold = false;
    while (g_Held.load() != 0) std::this_thread::yield();
    Stop = true;
    Profiled.join();
    // The held hook has ended: a collector may follow.
    std::thread([&] {
      kvn_CLibProfileCollect Next(Handler.Get(), "next", 1 << 10, 1e-3f);
      kvn_CSysActivityScope Scope("next");
      EXPECT_NE(RootLocked(), nullptr);
    }).join();
    if (HasFailure()) break;
  }
  std::printf("%d of 20 trials held the thread inside a hook\n", Orphans);
  sigaction(SIGUSR1, &Old, nullptr);
  ExpectStandardHooks();
}

}  // namespace
