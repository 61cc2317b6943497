// The collector: sample format, frame marks, the full buffer, lifecycle and
// defaults, allocation, and sampling racing with the application.
#include "lib/profile/lib_profile_collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "profile_test_support.h"

namespace {

using kvn_test::SteppedCollector;
using Pos = std::vector<std::string>;

TEST(LibProfileCollect, SampleFormat) {
  SteppedCollector C;
  C->Start();
  C.Sample({"A", "B", "C"});          // outermost first: stored innermost first
  C.Sample({nullptr, "B", nullptr});  // null names left out
  C.Sample({});                       // the marker alone
  C.Sample({nullptr});
  EXPECT_EQ(C.Peer().Positions(), (Pos{"C", "B", "A", "#", "B", "#", "#", "#"}));
  EXPECT_NE(C.Peer().EndMark(), nullptr);
}

TEST(LibProfileCollect, FrameMarks) {
  SteppedCollector C;
  C->Start();
  C.Sample({"stale"});
  C->CatchFrame();  // first mark: drops the tail, counts nothing
  EXPECT_EQ(C.Peer().SampleCnt(), 0);
  EXPECT_EQ(C.Peer().TotTime(), 0.0f);
  EXPECT_EQ(C.Peer().TotActivityCnt(), 0u);
  C.Sample({"A"});
  { kvn_CSysActivityScope S1("x"), S2("y"), S3("z"); }
  C->CatchFrame();
  C->CatchFrame();  // no sample since: no second frame end, time still added
  EXPECT_EQ(C.Peer().Positions(), (Pos{"A", "#", "|"}));
  EXPECT_EQ(C.Peer().FrameSampleCnt(), 3);
  EXPECT_EQ(C.Peer().TotActivityCnt(), 4u);  // "A" and x, y, z
  EXPECT_GT(C.Peer().TotTime(), 0.0f);
}

TEST(LibProfileCollect, TimeAndActivitiesWhileStoppedAreNeverAdded) {
  SteppedCollector C;
  C->Start();
  C->CatchFrame();
  C.Sample({"A"});
  C->CatchFrame();
  const float Before = C.Peer().TotTime();
  const uint64_t Acts = C.Peer().TotActivityCnt();
  C->Stop();
  { kvn_CSysActivityScope S1("stopped"), S2("stopped too"); }
  C->CatchFrame();  // stopped: nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  C->Start();
  C->CatchFrame();  // first mark again: restarts the timer and the count
  C.Sample({"B"});
  C->CatchFrame();
  EXPECT_LT(C.Peer().TotTime() - Before, 0.05f);
  EXPECT_EQ(C.Peer().TotActivityCnt(), Acts + 1);
}

// Samples taken before the first mark after a (re)start belong to no frame.
TEST(LibProfileCollect, SamplesBeforeTheFirstMarkNeverCount) {
  SteppedCollector C;
  C->Start();
  C->CatchFrame();
  C.Sample({"kept"});
  C->CatchFrame();
  C.Sample({"tail"});
  C->Stop();
  C->Start();
  C.Sample({"restarted"});
  C->CatchFrame();
  C.Sample({"B"});
  C->CatchFrame();
  EXPECT_EQ(C.Peer().Positions(), (Pos{"kept", "#", "|", "B", "#", "|"}));
}

TEST(LibProfileCollect, BufferFullInsideASample) {
  SteppedCollector C(5);
  C->Start();
  C->CatchFrame();
  C.Sample({"A", "B"});
  EXPECT_EQ(C.Peer().SampleCnt(), 3);
  C.Sample({"A", "B"});  // two names, no room for the marker
  EXPECT_EQ(C.Peer().Positions(), (Pos{"B", "A", "#", "B", "A"}));
  const float Time = C.Peer().TotTime();
  C->CatchFrame();
  auto Msgs = C.Handler()->Take();
  ASSERT_EQ(Msgs.size(), 1u);
  EXPECT_EQ(Msgs[0].Level, 1);
  EXPECT_EQ(Msgs[0].Code, "app/player/player.profile_full");
  EXPECT_EQ(Msgs[0].Text, "Profile: Sample limit [1] reached. No more data will be collected. ");
  EXPECT_EQ(Msgs[0].Values, (std::vector<std::string>{"test", "5"}));
  EXPECT_EQ(C.Peer().SampleCnt(), 5);
  EXPECT_EQ(C.Peer().FrameSampleCnt(), 5);
  // The frame that found no room never closed: it adds nothing, and no
  // later mark does until a reset.
  C.Sample({"C"});
  C->CatchFrame();
  C->CatchFrame();
  EXPECT_EQ(C.Handler()->Count(), 0u);
  EXPECT_EQ(C.Peer().TotTime(), Time);
  EXPECT_EQ(C.Peer().TotActivityCnt(), 0u);
  // Full again after a reset: the message goes out again, once.
  C->Reset();
  C->Start();
  C->CatchFrame();
  for (int I = 0; I < 3; ++I) C.Sample({"A", "B"});
  C->CatchFrame();
  C->CatchFrame();
  EXPECT_EQ(C.Handler()->Count(), 1u);
}

// A buffer that fills exactly with a frame end must still say so.
TEST(LibProfileCollect, BufferFullAtAFrameEnd) {
  SteppedCollector C(5);
  C->Start();
  C->CatchFrame();
  C.Sample({"A"});
  C.Sample({"A"});
  C->CatchFrame();
  EXPECT_EQ(C.Peer().Positions(), (Pos{"A", "#", "A", "#", "|"}));
  EXPECT_EQ(C.Handler()->Count(), 1u);
  const uint64_t Acts = C.Peer().TotActivityCnt();
  EXPECT_EQ(Acts, 2u);  // the closing mark counts its frame
  const float Time = C.Peer().TotTime();
  C.Sample({"B"});
  { kvn_CSysActivityScope S("more"); }
  C->CatchFrame();
  EXPECT_EQ(C.Handler()->Count(), 1u);
  EXPECT_EQ(C.Peer().TotActivityCnt(), Acts);
  EXPECT_EQ(C.Peer().TotTime(), Time);
}

TEST(LibProfileCollect, StartStopAndResetStates) {
  SteppedCollector C;
  C->Start();
  C->CatchFrame();
  EXPECT_FALSE(C.Peer().FirstFrame());
  C->Start();  // running: nothing, not even the first-frame flag
  EXPECT_FALSE(C.Peer().FirstFrame());
  C.Sample({"A"});
  C->CatchFrame();
  C->Stop();
  EXPECT_FALSE(C.Peer().Running());
  EXPECT_TRUE(C.Peer().FirstFrame());
  C->Stop();  // stopped: nothing
  EXPECT_EQ(C.Peer().SampleCnt(), 3);
  C->CatchFrame();  // stopped: nothing
  EXPECT_EQ(C.Peer().SampleCnt(), 3);
  C->Start();
  C->CatchFrame();
  C.Sample({"B"});
  C->Reset();
  EXPECT_FALSE(C.Peer().Running());
  EXPECT_TRUE(C.Peer().FirstFrame());
  EXPECT_EQ(C.Peer().SampleCnt(), 0);
  EXPECT_EQ(C.Peer().FrameSampleCnt(), 0);
  EXPECT_EQ(C.Peer().TotTime(), 0.0f);
  EXPECT_EQ(C.Peer().TotActivityCnt(), 0u);
  C->Start();
  C->CatchFrame();
  C.Sample({"C"});
  C->CatchFrame();
  EXPECT_EQ(C.Peer().Positions(), (Pos{"C", "#", "|"}));
}

TEST(LibProfileCollect, DefaultsForBadArguments) {
  struct Case {
    int Limit;
    float Interval;
    int WantLimit;
    float WantInterval;
  };
  const float Inf = std::numeric_limits<float>::infinity();
  const Case Cases[] = {
      {0, 0.0f, 1048576, 0.001f},
      {-5, -1.0f, 1048576, 0.001f},
      {7, std::nanf(""), 7, 0.001f},
      {1, Inf, 1, 0.001f},
      {2, -Inf, 2, 0.001f},
      {3, 0.25f, 3, 0.25f},
  };
  for (const Case &K : Cases) {
    kvn_CLibProfileCollect C(nullptr, "", K.Limit, K.Interval);
    kvn_CLibProfileCollectTestPeer P(&C);
    EXPECT_EQ(P.SampleLimit(), K.WantLimit);
    EXPECT_EQ(P.Interval(), K.WantInterval);
  }
}

TEST(LibProfileCollect, NullHandlerDropsMessages) {
  kvn_test::SleepGate Gate;
  {
    kvn_CLibProfileCollect C(nullptr, "", 2, 0.001f);
    C.Start();
    C.CatchFrame();
    Gate.Step();
    C.CatchFrame();
    EXPECT_EQ(kvn_CLibProfileCollectTestPeer(&C).FrameSampleCnt(), 2);
    Gate.Open();
  }
}

TEST(LibProfileCollect, DestructionReturnsInEveryStateAndRestoresTheHooks) {
  for (int State = 0; State < 3; ++State) {
    auto T0 = std::chrono::steady_clock::now();
    {
      kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
      if (State >= 1) C.Start();
      if (State == 1) C.Stop();
      { kvn_CSysActivityScope S("work"); }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(30)) << State;
    EXPECT_EQ(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
    EXPECT_EQ(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
  }
}

TEST(LibProfileCollect, BufferAllocatedOnceAndSamplingAllocatesNothing) {
  kvn_test::SleepGate Gate;
  kvn_test::HandlerRef<> Handler;
  kvn_CLibProfileCollect *C;
  {
    kvn_test::ScopedAllocHooks Hooks;
    C = new kvn_CLibProfileCollect(Handler.Get(), "", 100, 0.001f);
    // The collector itself, through the class operator, and the stack
    // record of this thread, which it keeps from its first profile to its end.
    EXPECT_EQ(Hooks.NewCnt(), 2);
    // The buffer, the frame lengths beside it and the marker's zero-length
    // block.
    EXPECT_EQ(Hooks.NewArrayCnt(), 3);
    Hooks.ClearCounts();
    C->Start();
    C->CatchFrame();
    for (int I = 0; I < 10; ++I) {
      kvn_CSysActivityScope A("a"), B("b");
      Gate.Step();
      C->CatchFrame();
    }
    EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0);
  }
  Gate.Open();
  delete C;
}

// A limit whose byte size does not fit the hook's size type would wrap and
// hand out a short buffer; construction fails instead and keeps nothing.
TEST(LibProfileCollect, LimitTooLargeToAllocateThrows) {
  kvn_test::HandlerRef<> Handler;
  EXPECT_THROW(kvn_CLibProfileCollect(Handler.Get(), "", 0x7fffffff, 0.001f), std::bad_alloc);
  EXPECT_THROW(new kvn_CLibProfileCollect(Handler.Get(), "", 0x20000000, 0.001f), std::bad_alloc);
  EXPECT_EQ(Handler->GetRefCnt(), 1);
  EXPECT_EQ(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  EXPECT_EQ(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
}

// The sampling thread at 0.1 ms, the profiled thread nesting activities as
// fast as it can, and another thread driving the collector.
TEST(LibProfileCollect, SamplingRacesWithHooksAndControl) {
  kvn_test::HandlerRef<> Handler;
  kvn_CLibProfileCollect C(Handler.Get(), "race", 4096, 0.0001f);
  std::atomic<bool> Done{false};
  std::thread App([&] {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (unsigned I = 0; std::chrono::steady_clock::now() < End; ++I) {
      switch (I % 7) {
        case 0: C.Start(); break;
        case 3: C.Stop(); break;
        case 6: if (I % 5 == 0) C.Reset(); break;
        default: C.CatchFrame(); break;
      }
    }
    Done = true;
  });
  while (!Done) {
    kvn_CSysActivityScope A("a");
    kvn_CSysActivityScope B("b");
    kvn_CSysActivityScope Cc("c");
  }
  App.join();
  kvn_CLibProfileCollectTestPeer P(&C);
  EXPECT_LE(P.FrameSampleCnt(), P.SampleCnt());
  EXPECT_LE(P.SampleCnt(), P.SampleLimit());
}

}  // namespace
