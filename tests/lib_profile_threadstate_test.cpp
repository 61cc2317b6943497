// The threads' states at the sampler's ticks, played through the system
// layer's seam (kvn_SysThreadSchedReadFunc) on a stepped collector: the
// report's consistency check on both sides of its threshold and when the
// system cannot say, the wait for a processor that the markers carry into
// the slow-frame analysis's waiting row, and the default reader on a real
// thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_write.h"
#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::Stack;
using kvn_test::SteppedCollector;

// The played kernel: every read gives the state the test set for the next
// tick and adds QueuedStep to the thread's run-queue wait; its processor
// time grows with the real clock at BusyShare of it (less the wait), so
// that the kernel's share over any span of readings is BusyShare. A read
// with Behind says the thread waits for the reader's processor; one with
// HoldRun gives the processor time of the read before (the thread has not
// run since), and the next catches up with the clock.
struct PlayedKernel {
  static inline std::atomic<int> s_State{kvn_CSysThreadSched::kUnknown};
  static inline std::atomic<int64_t> s_QueuedStep{0};
  static inline std::atomic<double> s_BusyShare{0.5};
  static inline std::atomic<bool> s_Times{true};
  static inline std::atomic<bool> s_Behind{false};
  static inline std::atomic<bool> s_HoldRun{false};
  static inline int64_t s_Queued = 0;  // the sampling thread's alone
  static inline int64_t s_Run = 0;     // likewise
  static inline std::chrono::steady_clock::time_point s_Start = std::chrono::steady_clock::now();

  static void Read(kvn_CSysThreadSchedFiles &, int, kvn_CSysThreadSched &Out) {
    Out = kvn_CSysThreadSched{};
    Out.m_State = s_State.load();
    Out.m_BehindReader = s_Behind.load();
    if (!s_Times.load()) return;
    s_Queued += s_QueuedStep.load();
    const double Nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - s_Start).count();
    Out.m_QueuedNanos = s_Queued;
    if (!s_HoldRun.load()) s_Run = static_cast<int64_t>(s_BusyShare.load() * Nanos);
    Out.m_RunNanos = s_Run;
  }
  /// Plays from now on (after the stepped collector's gate, which made the
  /// system say nothing), until the collector is gone.
  explicit PlayedKernel(double BusyShare, bool Times = true) {
    s_State = kvn_CSysThreadSched::kUnknown;
    s_QueuedStep = 0;
    s_BusyShare = BusyShare;
    s_Times = Times;
    s_Behind = false;
    s_HoldRun = false;
    s_Queued = 0;
    s_Run = 0;
    s_Start = std::chrono::steady_clock::now();
    kvn_SysStoreRelaxed(kvn_SysThreadSchedReadFunc, &Read);
  }
};

// One Work sample per tick, frames of ten, the given share of each frame's
// ticks found ready; the state notes of the report.
std::vector<kvn_test::RecordedMsg> PlayShare(double BusyShare, int ReadyPerTen, int Frames, bool Times = true) {
  SteppedCollector C;
  PlayedKernel K(BusyShare, Times);
  C->Start();
  C->CatchFrame();
  for (int F = 0; F < Frames; ++F) {
    for (int I = 0; I < 10; ++I) {
      PlayedKernel::s_State = I < ReadyPerTen ? kvn_CSysThreadSched::kReady : kvn_CSysThreadSched::kOff;
      C.Sample({"Work"});
    }
    C->CatchFrame();
  }
  C->Stop();
  C->Report(nullptr);
  const kvn_test::ParsedReport R = kvn_test::ParseReport(C.Handler()->Take());
  EXPECT_TRUE(R.Ok) << (R.Problems.empty() ? "" : R.Problems[0]);
  return R.StateMsgs;
}

// 400 samples against a kernel share of 0.5: the note comes when the
// samples' share is farther off than 1.5 standard errors (3.75 points)
// plus half a point, in either direction, and says which way.
TEST(LibProfileThreadState, TheCheckNotesAThreadOnlyBeyondItsSpread) {
  struct Case {
    int ReadyPerTen;
    bool Note;
    const char *Says;  ///< a word of its text
  };
  const Case kCases[] = {{5, false, ""},      {4, true, "under-counted"}, {6, true, "over-counted"},
                         {3, true, "under"},  {7, true, "over"}};
  for (const Case &K : kCases) {
    SCOPED_TRACE(K.ReadyPerTen);
    const auto Notes = PlayShare(0.5, K.ReadyPerTen, 40);
    ASSERT_EQ(Notes.size(), K.Note ? 1u : 0u);
    if (!K.Note) continue;
    EXPECT_EQ(Notes[0].Code, "app/player/player.profile_state");
    EXPECT_EQ(Notes[0].Values[1], "main");
    EXPECT_EQ(Notes[0].Values[2], K.ReadyPerTen == 4 ? "40.0" : K.ReadyPerTen == 6 ? "60.0" : Notes[0].Values[2]);
    EXPECT_EQ(Notes[0].Values[4], "400");
    EXPECT_NE(Notes[0].Formatted.find(K.Says), std::string::npos) << Notes[0].Formatted;
  }
}

// Near the threshold: at a kernel share of 0.47 the samples' 0.5 is 3
// points off, inside 1.5 standard errors of 400 samples (3.74 points) plus
// the floor, and 0.4 is 7 points off, outside; with 4000 samples the
// spread is 1.18 + 0.5 points and 0.5 is outside too.
TEST(LibProfileThreadState, MoreSamplesNarrowTheSpread) {
  EXPECT_TRUE(PlayShare(0.47, 5, 40).empty());
  EXPECT_EQ(PlayShare(0.47, 4, 40).size(), 1u);
  EXPECT_EQ(PlayShare(0.47, 5, 400).size(), 1u);
}

// A sample that finds its thread ready behind the sampler, on the
// sampler's processor with no processor time since a sample found it off,
// came with the thread's wake-up (timers that fire together on a shared
// core) and is left out: frames of ten ticks, a kernel share of 0.1, the
// last tick of each frame the one that finds the thread ready. Woken
// behind the sampler, the samples' 10% hides a thread that was never seen
// running (a note); the same tick counts where the thread
// runs elsewhere, where it ran since (the sampler took its processor), or
// where it was ready already at the tick before (waiting all along; then
// two ready ticks of ten against a kernel share of 0.2).
TEST(LibProfileThreadState, SamplesThatCameWithTheThreadsWakeUpAreLeftOut) {
  struct Case {
    const char *What;
    bool Behind, HoldRun, ReadyBefore;
    double Share;
    bool Note;
  };
  const Case kCases[] = {{"woken behind the sampler", true, true, false, 0.1, true},
                         {"running on another processor", false, true, false, 0.1, false},
                         {"ran since it was last read", true, false, false, 0.1, false},
                         {"waiting since the tick before", true, true, true, 0.2, false}};
  for (const Case &K : kCases) {
    SCOPED_TRACE(K.What);
    SteppedCollector C;
    PlayedKernel Kernel(K.Share);
    C->Start();
    C->CatchFrame();
    for (int F = 0; F < 40; ++F) {
      for (int I = 0; I < 10; ++I) {
        const bool Last = I == 9, Ready = Last || (K.ReadyBefore && I == 8);
        PlayedKernel::s_State = Ready ? kvn_CSysThreadSched::kReady : kvn_CSysThreadSched::kOff;
        PlayedKernel::s_Behind = Last && K.Behind;
        PlayedKernel::s_HoldRun = Last && K.HoldRun;
        C.Sample({Ready ? "Work" : "Wait"});
      }
      C->CatchFrame();
    }
    C->Stop();
    C->Report(nullptr);
    const kvn_test::ParsedReport R = kvn_test::ParseReport(C.Handler()->Take());
    ASSERT_TRUE(R.Ok) << (R.Problems.empty() ? "" : R.Problems[0]);
    ASSERT_EQ(R.StateMsgs.size(), K.Note ? 1u : 0u);
    if (!K.Note) continue;
    // The figures say what was left: 361 samples, 0.3% ready. The first
    // frame's woken sample stays in, as the kernel's count of that frame
    // stays out: the mark that opened it came before any reading.
    EXPECT_EQ(R.StateMsgs[0].Values[2], "0.3");
    EXPECT_EQ(R.StateMsgs[0].Values[4], "361");
    EXPECT_NE(R.StateMsgs[0].Formatted.find("under-counted"), std::string::npos) << R.StateMsgs[0].Formatted;
  }
}

// Where the system says nothing, or too little, nothing is checked: no
// state (the samples are all of unknown state), no times (no kernel share),
// fewer than 20 samples of known state.
TEST(LibProfileThreadState, NoNoteWhereTheSystemCannotSay) {
  {
    SteppedCollector C;  // its gate makes the system say nothing
    C.Play(std::vector<Frame>(10, Frame(10, Stack{"Work"})));
    C->Report(nullptr);
    const kvn_test::ParsedReport R = kvn_test::ParseReport(C.Handler()->Take());
    EXPECT_TRUE(R.Ok);
    EXPECT_TRUE(R.StateMsgs.empty());
    kvn_CLibProfileSlowFrames S;
    kvn_CLibProfileSlowActivity Top[4];
    const int Cnt = kvn_LibProfileAnalyzeSlowFrames(*C.Get(), nullptr, S, Top, 4);
    for (int I = 0; I < Cnt; ++I) EXPECT_FALSE(Top[I].m_Waiting) << "a waiting row without states";
  }
  EXPECT_TRUE(PlayShare(0.5, 0, 40, /*Times=*/false).empty());
  EXPECT_TRUE(PlayShare(0.5, 0, 1).empty());
}

// The waiting row against a played model: frames of ten samples, every
// tenth frame of fourteen in which the thread waits two units of wait for
// a processor at every tick (3.125 ms at the stepped collector's 0.1 s
// interval) and no other frame waits. The slow frames are those fourteen-
// sample frames: 14 x 3.125 ms of wait each, none in the typical ones, and
// the row ranks first (the activity's four more samples are worth far
// less at the stepped collector's real frame times).
TEST(LibProfileThreadState, TheWaitingRowSumsTheWaitsOfEachFrame) {
  SteppedCollector C;
  PlayedKernel K(0.9);
  constexpr int64_t kUnit = 1562500;  // 0.1 s / 64
  C->Start();
  C->CatchFrame();
  for (int F = 0; F < 40; ++F) {
    const bool Slow = F % 10 == 9;
    for (int I = 0; I < (Slow ? 14 : 10); ++I) {
      PlayedKernel::s_State = kvn_CSysThreadSched::kReady;
      PlayedKernel::s_QueuedStep = Slow ? 2 * kUnit : 0;
      C.Sample({"Frame", "Work"});
    }
    C->CatchFrame();
  }
  C->Stop();
  kvn_CLibProfileSlowFrames S;
  kvn_CLibProfileSlowActivity Top[4];
  const int Cnt = kvn_LibProfileAnalyzeSlowFrames(*C.Get(), nullptr, S, Top, 4);
  ASSERT_GE(Cnt, 1);
  EXPECT_EQ(S.m_SlowCnt, 4);
  EXPECT_EQ(S.m_ActivityCnt, 2) << "the waiting row is not an activity";
  const kvn_CLibProfileSlowActivity &W = Top[0];
  ASSERT_TRUE(W.m_Waiting);
  EXPECT_STREQ(W.m_Name, "(waiting for a processor)");
  EXPECT_NEAR(W.m_Self.m_SlowMs, 14 * 3.125, 1e-9);
  EXPECT_NEAR(W.m_Self.m_TypicalMs, 0.0, 1e-9);
  EXPECT_NEAR(W.m_Self.m_DiffMs, 14 * 3.125, 1e-9);
  EXPECT_EQ(W.m_Total.m_SlowMs, W.m_Self.m_SlowMs);

  // The JSON file carries the row, marked.
  std::string Json;
  const kvn_CLibProfileWriteOut Out(
      [](void *Ctx, const char *Data, size_t Len) {
        static_cast<std::string *>(Ctx)->append(Data, Len);
        return true;
      },
      &Json);
  ASSERT_TRUE(kvn_LibProfileWriteSlowFrames(*C.Get(), nullptr, Out));
  EXPECT_NE(Json.find("{\"name\": \"(waiting for a processor)\", \"waiting\": true, \"self\": {\"slow_ms\": 43.75"),
            std::string::npos)
      << Json;
}

// A wait longer than one sample carries (255 units) goes on in the next
// samples, so a frame's sum stays the kernel's: 600 units in the first
// sample of a frame of four come out as 600 units over the frame.
TEST(LibProfileThreadState, ALongWaitIsCarriedIntoTheNextSamples) {
  SteppedCollector C;
  PlayedKernel K(0.9);
  constexpr int64_t kUnit = 1562500;
  C->Start();
  C->CatchFrame();
  for (int F = 0; F < 12; ++F) {
    for (int I = 0; I < 4; ++I) {
      PlayedKernel::s_State = kvn_CSysThreadSched::kReady;
      PlayedKernel::s_QueuedStep = I == 0 && F > 0 ? 600 * kUnit : 0;
      C.Sample({"Work"});
    }
    C->CatchFrame();
  }
  C->Stop();
  kvn_CLibProfileSlowFrames S;
  kvn_CLibProfileSlowActivity Top[2];
  const int Cnt = kvn_LibProfileAnalyzeSlowFrames(*C.Get(), nullptr, S, Top, 2);
  ASSERT_EQ(Cnt, 2);
  const kvn_CLibProfileSlowActivity &W = Top[0].m_Waiting ? Top[0] : Top[1];
  ASSERT_TRUE(W.m_Waiting);
  // Every frame holds four samples, so the slow ones are the last two by
  // frame order and the typical ones frames 3 to 8: 600 units each.
  EXPECT_NEAR(W.m_Self.m_SlowMs, 600 * 1.5625, 1e-9);
  EXPECT_NEAR(W.m_Self.m_TypicalMs, 600 * 1.5625, 1e-9);
}

// The default reader on a thread of this process: a sleeping thread is off
// the processor, a spinning one ready, both with times; a tid that is no
// thread of the process says nothing, and the files go with Close.
TEST(LibProfileThreadState, TheSystemLayerReadsARealThread) {
  std::atomic<int> Tid{0};
  std::atomic<int> Mode{0};  // 0 sleep, 1 spin, 2 end
  std::mutex M;
  std::condition_variable Cv;
  std::thread T([&] {
    Tid = kvn_SysThreadGetTid();
    {
      std::unique_lock<std::mutex> L(M);
      Cv.wait(L, [&] { return Mode.load() != 0; });
    }
    while (Mode.load() != 2) {
    }
  });
  while (Tid.load() == 0) std::this_thread::yield();
  kvn_CSysThreadSchedFiles Files;
  kvn_CSysThreadSched S;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kvn_SysThreadSchedReadStd(Files, Tid, S);
  EXPECT_EQ(S.m_State, kvn_CSysThreadSched::kOff);
  EXPECT_GE(S.m_RunNanos, 0);
  EXPECT_GE(S.m_QueuedNanos, 0);
  EXPECT_EQ(Files.m_Tid, Tid.load());
  EXPECT_GE(Files.m_StatFd, 0);
  {
    std::lock_guard<std::mutex> L(M);
    Mode = 1;
  }
  Cv.notify_all();
  bool SawReady = false;
  for (int I = 0; I < 200 && !SawReady; ++I) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    kvn_SysThreadSchedReadStd(Files, Tid, S);
    SawReady = S.m_State == kvn_CSysThreadSched::kReady;
  }
  EXPECT_TRUE(SawReady);
  Mode = 2;
  T.join();
  kvn_SysThreadSchedClose(Files);
  EXPECT_EQ(Files.m_StatFd, -1);
  kvn_SysThreadSchedReadStd(Files, 1, S);  // the init process is no thread of this one
  EXPECT_EQ(S.m_State, kvn_CSysThreadSched::kUnknown);
  EXPECT_EQ(S.m_RunNanos, -1);
  kvn_SysThreadSchedClose(Files);
}

// The default reader says a ready thread waits for the reader's processor
// when its run queue is the reader's: a thread spinning on the reader's
// processor is found there at some read, one spinning on another never,
// a sleeping one never. Needs two processors to run on.
TEST(LibProfileThreadState, TheSystemLayerSaysWhenAThreadWaitsForTheReader) {
  cpu_set_t Own;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof Own, &Own), 0);
  std::vector<int> Cpus;
  for (int I = 0; I < CPU_SETSIZE && Cpus.size() < 2; ++I)
    if (CPU_ISSET(I, &Own)) Cpus.push_back(I);
  if (Cpus.size() < 2) GTEST_SKIP() << "one processor only";
  auto PinTo = [](pthread_t T, int Cpu) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    CPU_SET(Cpu, &Set);
    return pthread_setaffinity_np(T, sizeof Set, &Set) == 0;
  };
  ASSERT_TRUE(PinTo(pthread_self(), Cpus[0]));
  std::atomic<int> Tid{0};
  std::atomic<int> Mode{0};  // 0 sleep, 1 spin, 2 end
  std::thread T([&] {
    Tid = kvn_SysThreadGetTid();
    while (Mode.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (Mode.load() != 2) {
    }
  });
  // Ends the thread and gives this one its processors back, however the
  // test ends.
  struct Guard {
    std::atomic<int> &Mode;
    std::thread &T;
    const cpu_set_t &Own;
    ~Guard() {
      Mode = 2;
      T.join();
      pthread_setaffinity_np(pthread_self(), sizeof Own, &Own);
    }
  } Ends{Mode, T, Own};
  while (Tid.load() == 0) std::this_thread::yield();
  kvn_CSysThreadSchedFiles Files;
  kvn_CSysThreadSched S;
  // Counts the reads of 200 that find the thread ready, and of those behind
  // the reader.
  auto Reads = [&](int &Ready, int &Behind) {
    Ready = Behind = 0;
    for (int I = 0; I < 200; ++I) {
      kvn_SysThreadSchedReadStd(Files, Tid, S);
      Ready += S.m_State == kvn_CSysThreadSched::kReady;
      Behind += S.m_BehindReader;
      EXPECT_TRUE(!S.m_BehindReader || S.m_State == kvn_CSysThreadSched::kReady);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  int Ready = 0, Behind = 0;
  ASSERT_TRUE(PinTo(T.native_handle(), Cpus[1]));
  Reads(Ready, Behind);
  EXPECT_EQ(Behind, 0) << "sleeping";
  Mode = 1;
  Reads(Ready, Behind);
  EXPECT_GT(Ready, 0);
  EXPECT_EQ(Behind, 0) << "spinning on another processor";
  ASSERT_TRUE(PinTo(T.native_handle(), Cpus[0]));
  Reads(Ready, Behind);
  EXPECT_GT(Behind, 0) << "spinning on the reader's processor";
  kvn_SysThreadSchedClose(Files);
}

}  // namespace
