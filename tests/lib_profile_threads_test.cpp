// Several profiled threads: added threads sampled at the same ticks as the
// constructing one, each with its own report over the frames it has samples
// in; the refusals of AddThread; threads removed, ending and added in the
// middle of a frame; the constructing thread's report unchanged by them;
// and adding, removing and reporting from several threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <barrier>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_frames.h"
#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::ModelEntry;
using kvn_test::OpenStack;
using kvn_test::RecordedMsg;
using kvn_test::Stack;
using kvn_test::SteppedCollector;

// The messages of a report split at each thread message: the constructing
// thread's part first, then one part per added thread (its thread message
// left out, its name kept).
struct ThreadParts {
  std::vector<std::vector<RecordedMsg>> Parts;
  std::vector<std::string> Names;
};
ThreadParts SplitAtThreads(const std::vector<RecordedMsg> &Msgs) {
  ThreadParts P;
  P.Parts.emplace_back();
  for (const RecordedMsg &M : Msgs) {
    if (M.Code == "app/player/player.profile_thread") {
      EXPECT_EQ(M.Text, "Profile: Thread [1]");
      EXPECT_EQ(M.Values.size(), 2u);
      P.Names.push_back(M.Values.size() > 1 ? M.Values[1] : "");
      P.Parts.emplace_back();
      continue;
    }
    P.Parts.back().push_back(M);
  }
  return P;
}

kvn_test::ParsedReport Parsed(const std::vector<RecordedMsg> &Part) {
  kvn_test::ParsedReport R = kvn_test::ParseReport(Part);
  EXPECT_THAT(R.Problems, testing::IsEmpty());
  return R;
}

// Frames of 2, 3 and 4 ticks: thread 0 runs a frame loop, "render" draws
// with a shadow pass in the long frame, "jobs" is idle between its jobs.
const std::vector<std::vector<Frame>> kScripts = {
    {Frame{{"Frame", "Update"}, {"Frame", "Render"}},
     Frame{{"Frame", "Update"}, {"Frame", "Render"}, {"Frame", "Render"}},
     Frame{{"Frame", "Update"}, {"Frame", "Update"}, {"Frame", "Render"}, {"Frame"}}},
    {Frame{{"Draw"}, {"Draw"}}, Frame{{"Draw"}, {"Draw"}, {}},
     Frame{{"Draw", "Shadows"}, {"Draw", "Shadows"}, {"Draw"}, {"Draw"}}},
    {Frame{{}, {"Job"}}, Frame{{"Job"}, {}, {}}, Frame{{"Job", "Slow"}, {"Job", "Slow"}, {"Job", "Slow"}, {}}},
};

TEST(LibProfileThreads, AddedThreadsSteppedGiveExactPerThreadReports) {
  SteppedCollector C;
  EXPECT_TRUE(kvn_test::PlayInLockstep(C, kScripts, {"render", "jobs"}));
  C.Handler()->Take();
  C->Report(nullptr);
  const ThreadParts P = SplitAtThreads(C.Handler()->Take());
  ASSERT_EQ(P.Parts.size(), 3u);
  EXPECT_EQ(P.Names, (std::vector<std::string>{"render", "jobs"}));
  for (size_t T = 0; T < 3; ++T) {
    SCOPED_TRACE("thread " + std::to_string(T));
    const kvn_test::ParsedReport R = Parsed(P.Parts[T]);
    const kvn_test::ModelReport Want = kvn_test::ModelOf(kScripts[T]);
    EXPECT_EQ(R.TotFrameCnt, 3);
    EXPECT_EQ(R.BestFrameCnt, 1);
    EXPECT_EQ(R.WorstFrameCnt, 1);
    EXPECT_EQ(R.Entries, Want.Entries);
    EXPECT_THAT(kvn_test::CheckConsistent(R), testing::IsEmpty());
  }
  // The evaluation messages count each thread's positions: the constructing
  // thread's 9 samples of 2 names or 1, markers and frame ends (as without
  // added threads); an added thread's tags, names and markers.
  EXPECT_EQ(P.Parts[0][0].Values[1], "29");
  EXPECT_EQ(P.Parts[1][0].Values[1], "28");  // 9 tags and markers, 10 names
  EXPECT_EQ(P.Parts[2][0].Values[1], "26");  // 9 tags and markers, 8 names

  // The stack report: per thread its message and lines, the constructing
  // thread's first, as "main"; no line before the first message, which
  // would seem to continue the last thread of the report above.
  C->ReportStacks(nullptr);
  const ThreadParts S = SplitAtThreads(C.Handler()->Take());
  ASSERT_EQ(S.Parts.size(), 4u);
  EXPECT_THAT(S.Parts[0], testing::IsEmpty());
  EXPECT_EQ(S.Names, (std::vector<std::string>{"main", "render", "jobs"}));
  ASSERT_FALSE(S.Parts[1].empty());
  EXPECT_EQ(S.Parts[1][0].Values.back(), "Frame;Render");
  EXPECT_EQ(S.Parts[1][0].Values[4], "     4");
  ASSERT_FALSE(S.Parts[2].empty());
  EXPECT_EQ(S.Parts[2][0].Values.back(), "Draw");
  EXPECT_EQ(S.Parts[2][0].Values[4], "     6");
  ASSERT_FALSE(S.Parts[3].empty());
  EXPECT_EQ(S.Parts[3][0].Values.back(), "(idle)");
}

// The frame walk gives every tick's samples, the constructing thread's
// first, each with its thread, and names the threads.
TEST(LibProfileThreads, TheFrameWalkSaysWhichThreadEachSampleIsOf) {
  SteppedCollector C;
  EXPECT_TRUE(kvn_test::PlayInLockstep(C, kScripts, {"render", "jobs"}));
  struct Visitor : kvn_CLibProfileFrameVisitor {
    std::vector<std::string> Names;
    std::vector<std::vector<int>> Threads;  // per frame, the thread of each sample
    void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
      for (int T = 0; T < Info.m_ThreadCnt; ++T) Names.push_back(Info.m_ThreadNames[T]);
    }
    bool VisitFrame(const kvn_CLibProfileFrame &) override {
      Threads.emplace_back();
      return true;
    }
    void VisitSample(const kvn_CLibProfileSample &S) override { Threads.back().push_back(S.GetThread()); }
    bool EndPass(const kvn_CLibProfileWalkInfo &) override { return false; }
  } V;
  C->WalkFrames(nullptr, V);
  EXPECT_EQ(V.Names, (std::vector<std::string>{"", "render", "jobs"}));
  ASSERT_EQ(V.Threads.size(), 3u);
  EXPECT_EQ(V.Threads[0], (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(V.Threads[2].size(), 12u);
}

// The constructing thread's report is the same with added threads and
// without, message for message.
TEST(LibProfileThreads, TheConstructingThreadsReportIsUnchanged) {
  std::vector<RecordedMsg> Alone, Beside;
  {
    SteppedCollector C;
    EXPECT_TRUE(kvn_test::PlayInLockstep(C, {kScripts[0]}, {}));
    C.Handler()->Take();
    C->Report(nullptr);
    Alone = C.Handler()->Take();
  }
  {
    SteppedCollector C;
    EXPECT_TRUE(kvn_test::PlayInLockstep(C, kScripts, {"render", "jobs"}));
    C.Handler()->Take();
    C->Report(nullptr);
    Beside = SplitAtThreads(C.Handler()->Take()).Parts[0];
  }
  // Milliseconds follow the frame timer, which differs between two runs.
  const std::regex Ms(" *[0-9.]+ms");
  ASSERT_EQ(Alone.size(), Beside.size());
  for (size_t I = 0; I < Alone.size(); ++I)
    EXPECT_EQ(std::regex_replace(Alone[I].Formatted, Ms, "ms"), std::regex_replace(Beside[I].Formatted, Ms, "ms"));
}

TEST(LibProfileThreads, AddThreadRefuses) {
  SteppedCollector C;
  EXPECT_FALSE(C->AddThread("constructing")) << "the constructing thread";
  std::thread([&] {
    EXPECT_TRUE(C->AddThread("once"));
    EXPECT_FALSE(C->AddThread("twice")) << "a thread profiled already";
    C->RemoveThread();
    EXPECT_TRUE(C->AddThread("again")) << "removed, it may be added again";
  }).join();

  // 63 added threads at once; the 64th is refused.
  std::atomic<int> Added{0}, Refused{0};
  std::barrier Sync(65);
  std::vector<std::thread> Threads;
  for (int I = 0; I < 64; ++I)
    Threads.emplace_back([&] {
      if (C->AddThread("many")) {
        ++Added;
      } else {
        ++Refused;
      }
      Sync.arrive_and_wait();
      Sync.arrive_and_wait();
    });
  Sync.arrive_and_wait();
  EXPECT_EQ(Added.load(), 63);
  EXPECT_EQ(Refused.load(), 1);
  EXPECT_FALSE(C->AddThread("one more")) << "still at the limit";
  Sync.arrive_and_wait();
  for (std::thread &T : Threads) T.join();
  // The limit is said once, not kept silent; the next Reset may say it again.
  int LimitMsgs = 0;
  for (const RecordedMsg &M : C.Handler()->Take()) LimitMsgs += M.Code == "app/player/player.profile_thread_limit";
  EXPECT_EQ(LimitMsgs, 1);

  // In the child of a fork, from a thread that was never profiled.
  std::thread([&] {
    const pid_t Pid = fork();
    if (Pid == 0) _exit(C->AddThread("child") ? 1 : 0);
    int Status = 0;
    ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
  }).join();
}

// The system gives a new thread the handle of one that ended, also the
// constructing thread's: a newcomer is not taken for it (all were refused
// before). The name is the collector's copy: the caller's buffer may change
// or die; a long one is cut before a character it would split. Churn past
// the old limit of 1024 adds between two Resets keeps adding.
TEST(LibProfileThreads, AddThreadAfterTheConstructingThreadEnded) {
  kvn_test::HandlerRef<kvn_test::RecordingHandler> Handler;
  std::unique_ptr<kvn_CLibProfileCollect> C;
  void *Constructor = nullptr;
  std::thread([&] {
    C.reset(new kvn_CLibProfileCollect(Handler.Get(), "test", 0, 0.1f));
    Constructor = kvn_SysThreadGetCurrent();
  }).join();
  int Recycled = 0;
  std::string Long;
  for (int I = 0; I < 40; ++I) Long += "\xc3\xa9";  // 80 bytes of two-byte characters
  for (int I = 0; I < 1100; ++I)
    std::thread([&] {
      Recycled += kvn_SysThreadGetCurrent() == Constructor;
      char Name[96];
      std::snprintf(Name, sizeof Name, "%s", I == 1 ? Long.c_str() : ("worker " + std::to_string(I)).c_str());
      EXPECT_TRUE(C->AddThread(Name)) << "thread " << I;
      std::memset(Name, 'x', sizeof Name - 1);
    }).join();
  std::printf("%d of 1100 threads had the constructing thread's handle\n", Recycled);
  Handler->Take();
  C->Report(nullptr);
  const ThreadParts P = SplitAtThreads(Handler->Take());
  ASSERT_EQ(P.Names.size(), 1100u);
  EXPECT_EQ(P.Names[0], "worker 0");
  EXPECT_EQ(P.Names[1], Long.substr(0, 62));
  EXPECT_EQ(P.Names[1099], "worker 1099");
  C.reset();
}

// A thread removed after the first frame, one that ends after the second,
// and one added in the middle of the second frame: each keeps what it left
// in the buffer, and its report counts the frames it has samples in, with
// the classes of the constructing thread's frames.
TEST(LibProfileThreads, ThreadsRemovedEndingAndAddedMidFrame) {
  SteppedCollector C;
  // Ticks 0-1, 2-4 and 5-6 make the frames: 2, 3 and 2 samples.
  std::barrier Sync(4);
  std::atomic<int> Adds{0};  // so that "removed" is added before "ending"
  std::thread Removed([&] {
    EXPECT_TRUE(C->AddThread("removed"));
    Adds = 1;
    for (int Tick = 0; Tick < 7; ++Tick) {
      if (Tick == 2) C->RemoveThread();
      OpenStack Open({"removed"});
      Sync.arrive_and_wait();
      Sync.arrive_and_wait();
    }
  });
  while (Adds.load() != 1) std::this_thread::yield();
  std::thread Ending([&] {
    EXPECT_TRUE(C->AddThread("ending"));
    for (int Tick = 0; Tick < 5; ++Tick) {
      OpenStack Open({"ending"});
      Sync.arrive_and_wait();
      Sync.arrive_and_wait();
    }
    Sync.arrive_and_drop();  // ends before tick 5; its end ends its tracking
  });
  std::thread Late([&] {
    for (int Tick = 0; Tick < 7; ++Tick) {
      if (Tick == 3) {
        EXPECT_TRUE(C->AddThread("late"));
      }
      OpenStack Open({"late"});
      Sync.arrive_and_wait();
      Sync.arrive_and_wait();
    }
  });
  C->Start();
  C->CatchFrame();
  for (int Tick = 0; Tick < 7; ++Tick) {
    OpenStack Open({"main"});
    Sync.arrive_and_wait();
    if (Tick == 5) Ending.join();
    C.Gate().Step();
    Sync.arrive_and_wait();
    if (Tick == 1 || Tick == 4 || Tick == 6) C->CatchFrame();
  }
  Removed.join();
  Late.join();

  C.Handler()->Take();
  C->Report(nullptr);
  const ThreadParts P = SplitAtThreads(C.Handler()->Take());
  ASSERT_EQ(P.Parts.size(), 4u);
  EXPECT_EQ(P.Names, (std::vector<std::string>{"removed", "ending", "late"}));
  struct Want {
    const char *Name;
    int Frames, Best, Worst, Samples;
  };
  const Want Wants[] = {{"main", 3, 2, 1, 7}, {"removed", 1, 1, 0, 2}, {"ending", 2, 1, 1, 5}, {"late", 2, 1, 1, 4}};
  for (int T = 0; T < 4; ++T) {
    SCOPED_TRACE(Wants[T].Name);
    const kvn_test::ParsedReport R = Parsed(P.Parts[T]);
    EXPECT_EQ(R.TotFrameCnt, Wants[T].Frames);
    EXPECT_EQ(R.BestFrameCnt, Wants[T].Best);
    EXPECT_EQ(R.WorstFrameCnt, Wants[T].Worst);
    const std::vector<ModelEntry> Entries = {{"", "", Wants[T].Samples, 0, 0},
                                             {"", Wants[T].Name, Wants[T].Samples, 0, 0},
                                             {Wants[T].Name, "", Wants[T].Samples, 0, 0}};
    ASSERT_EQ(R.Entries.size(), Entries.size());
    for (size_t I = 0; I < Entries.size(); ++I) {
      EXPECT_EQ(R.Entries[I].Name1, Entries[I].Name1);
      EXPECT_EQ(R.Entries[I].Name2, Entries[I].Name2);
      EXPECT_EQ(R.Entries[I].All, Entries[I].All);
    }
  }
}

// Threads that add, remove and end themselves while others report and the
// sampler runs for real: no race, no lost or foreign sample.
TEST(LibProfileThreads, AddRemoveAndReportFromSeveralThreadsAtOnce) {
  kvn_test::HandlerRef<kvn_test::QuietHandler> Handler;
  kvn_CLibProfileCollect C(Handler.Get(), "many", 1 << 16, 1e-4f);
  C.Start();
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
  for (int I = 0; I < 6; ++I)
    Threads.emplace_back([&, I] {
      const char *Name = I % 2 ? "odd" : "even";
      for (int Round = 0; !Stop.load(std::memory_order_relaxed); ++Round) {
        (void)C.AddThread(Name);
        for (int K = 0; K < 50; ++K) {
          kvn_CSysActivityScope A(Name);
          kvn_CSysActivityScope B("inner");
        }
        if (I % 3 == 0) C.RemoveThread();
        if (I == 5 && Round % 20 == 0) C.Report(nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  for (int F = 0; F < 200; ++F) {
    {
      kvn_CSysActivityScope Scope("main");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    C.CatchFrame();
    if (F % 50 == 0) C.ReportStacks(nullptr);
  }
  Stop = true;
  for (std::thread &T : Threads) T.join();
  C.Report(nullptr);
  C.Reset();
  C.Report(nullptr);
}

}  // namespace
