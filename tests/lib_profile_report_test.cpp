// The report: whole message sequences for known buffers, agreement with a
// plain model on random workloads, failure paths and allocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <stdexcept>

#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::ModelEntry;
using kvn_test::ParseReport;
using kvn_test::SteppedCollector;
using kvn_test::Stack;

// Frames holding N samples each of the stack {"A"}.
std::vector<Frame> FramesOf(std::initializer_list<int> SampleCnts) {
  std::vector<Frame> Frames;
  for (int N : SampleCnts) Frames.push_back(Frame(N, Stack{"A"}));
  return Frames;
}

kvn_test::ParsedReport PlayAndReport(SteppedCollector &C, const std::vector<Frame> &Frames) {
  C.Play(Frames);
  EXPECT_EQ(C.Peer().Check(), nullptr);
  C.Handler()->Take();
  kvn_CUtilMemPoolHeap Pool;
  C->Report(&Pool);
  auto R = ParseReport(C.Handler()->Take());
  EXPECT_THAT(R.Problems, testing::IsEmpty());
  return R;
}

TEST(LibProfileReport, FramesOf3And5And3And7Samples) {
  SteppedCollector C;
  const auto R = PlayAndReport(C, FramesOf({3, 5, 3, 7}));
  ASSERT_TRUE(R.Ok);
  const auto &Tot = R.Msgs[1].Values;
  EXPECT_EQ(R.Msgs[0].Values, (std::vector<std::string>{"test", "40"}));  // 18 x (name, marker) + 4 frame ends
  EXPECT_EQ(Tot[0], "test");
  EXPECT_EQ((std::vector<std::string>(Tot.begin() + 1, Tot.begin() + 7)),
            (std::vector<std::string>{"2", "4", "1", "3.0000", "4.5000", "7.0000"}));
  const auto &Total = R.Msgs[2].Values;
  EXPECT_EQ((std::vector<std::string>(Total.begin() + 1, Total.begin() + 10)),
            (std::vector<std::string>{"    0", "", "", "     6", " 66.6667", "     7", "155.5556", "    18",
                                      "100.0000"}));
  // The total entry's time share is the average frame time.
  EXPECT_NEAR(kvn_test::NumOf(Total[10]), kvn_test::NumOf(Tot[7]), 1e-3 + 1e-5 * kvn_test::NumOf(Tot[7]));
  EXPECT_EQ(R.Entries, (std::vector<ModelEntry>{{"", "", 18, 6, 7}, {"", "A", 18, 6, 7}, {"A", "", 18, 6, 7}}));
  EXPECT_THAT(kvn_test::CheckConsistent(R), testing::IsEmpty());
}

TEST(LibProfileReport, OneFrameAndEqualFramesAreBestAndWorstAtOnce) {
  for (auto Frames : {FramesOf({4}), FramesOf({2, 2, 2})}) {
    SteppedCollector C;
    const auto R = PlayAndReport(C, Frames);
    ASSERT_TRUE(R.Ok);
    EXPECT_EQ(R.BestFrameCnt, R.TotFrameCnt);
    EXPECT_EQ(R.WorstFrameCnt, R.TotFrameCnt);
    for (size_t I = 0; I < R.Entries.size(); ++I) {
      EXPECT_EQ(R.Entries[I].Best, R.Entries[I].All);
      EXPECT_EQ(R.Entries[I].Worst, R.Entries[I].All);
      EXPECT_EQ(R.Shares[I][0], 100.0);
      EXPECT_EQ(R.Shares[I][1], 100.0);
      EXPECT_EQ(R.Shares[I][2], 100.0);
    }
  }
}

TEST(LibProfileReport, EntriesOfSingleSamples) {
  struct Case {
    Stack Names;  // outermost first
    std::vector<ModelEntry> Want;
  };
  const Case Cases[] = {
      // Buffer C, B, A: every name and every outer-inner pair once.
      {{"A", "B", "C"},
       {{"", "", 1, 1, 1}, {"", "A", 1, 1, 1}, {"", "B", 1, 1, 1}, {"", "C", 1, 1, 1},
        {"A", "", 1, 1, 1}, {"A", "B", 1, 1, 1}, {"A", "C", 1, 1, 1}, {"B", "", 1, 1, 1},
        {"B", "C", 1, 1, 1}, {"C", "", 1, 1, 1}}},
      // A both outermost and innermost: (B, A) is never counted.
      {{"A", "B", "A"},
       {{"", "", 1, 1, 1}, {"", "A", 1, 1, 1}, {"", "B", 1, 1, 1}, {"A", "", 1, 1, 1},
        {"A", "B", 1, 1, 1}, {"B", "", 1, 1, 1}}},
      // Empty and null names count under the total entry only.
      {{"", nullptr, "X", ""}, {{"", "", 1, 1, 1}, {"", "X", 1, 1, 1}, {"X", "", 1, 1, 1}}},
      {{}, {{"", "", 1, 1, 1}}},
  };
  for (const Case &K : Cases) {
    SteppedCollector C;
    const auto R = PlayAndReport(C, {Frame{K.Names}});
    EXPECT_EQ(R.Entries, K.Want);
    for (const auto &M : R.Msgs) EXPECT_EQ(M.Formatted.find("(null)"), std::string::npos);
  }
}

TEST(LibProfileReport, NoCompleteFrameGivesZerosAndNoEntry) {
  struct Case {
    const char *What;
    int Limit;
    std::vector<Frame> Frames;
    int Positions;
  };
  const Case Cases[] = {
      {"empty buffer", 0, {}, 0},
      // Fills inside its first frame: the run has no frame end.
      {"filled in the first frame", 4, {Frame(5, Stack{"A"})}, 4},
  };
  for (const Case &K : Cases) {
    SteppedCollector C(K.Limit);
    const auto R = PlayAndReport(C, K.Frames);
    ASSERT_TRUE(R.Ok) << K.What;
    EXPECT_EQ(R.Positions, K.Positions) << K.What;
    EXPECT_EQ(R.Msgs.size(), 2u) << K.What;
    EXPECT_EQ((std::vector<std::string>(R.Msgs[1].Values.begin() + 1, R.Msgs[1].Values.end())),
              (std::vector<std::string>{"0", "0", "0", "0.0000", "0.0000", "0.0000", "0.0000", "0.0000"}))
        << K.What;
  }
}

TEST(LibProfileReport, ReportsChangeNothingAndRepeatExactly) {
  SteppedCollector C;
  const auto First = PlayAndReport(C, FramesOf({1, 2, 3}));
  kvn_CUtilMemPoolHeap Pool;
  C->Report(&Pool);
  C->Report(nullptr);  // a pool of its own for this call
  const auto Msgs = C.Handler()->Take();
  ASSERT_EQ(Msgs.size(), 2 * First.Msgs.size());
  for (size_t I = 0; I < Msgs.size(); ++I) EXPECT_EQ(Msgs[I].Formatted, First.Msgs[I % First.Msgs.size()].Formatted);
  EXPECT_EQ(C.Peer().FrameSampleCnt(), First.Positions);
  EXPECT_TRUE(C.Peer().Running());
}

// Random workloads against the plain model: names share characters in
// different buffers, so the report must compare characters, not pointers.
TEST(LibProfileReport, AgreesWithAPlainModelOnRandomWorkloads) {
  const unsigned Seed = 20261222;
  std::mt19937 Rng(Seed);
  const char *Base[] = {"Frame", "Update", "Physics", "AI", "Render", "Draw", "", "Up"};
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE("seed " + std::to_string(Seed) + " round " + std::to_string(Round));
    std::deque<std::string> Storage;  // every use of a name in a buffer of its own
    std::vector<Frame> Frames(1 + Rng() % 12);
    int Samples = 0;
    for (Frame &F : Frames) {
      F.resize(Rng() % 40);
      for (Stack &S : F) {
        S.resize(Rng() % 7);
        for (const char *&Name : S) {
          const unsigned Pick = Rng() % 9;
          if (Pick == 8) {
            Name = nullptr;
          } else {
            Storage.push_back(Base[Pick]);
            Name = Storage.back().c_str();
          }
        }
      }
      Samples += F.size();
    }
    SteppedCollector C;
    const auto R = PlayAndReport(C, Frames);
    const auto Want = kvn_test::ModelOf(Frames);
    ASSERT_TRUE(R.Ok);
    EXPECT_EQ(R.TotFrameCnt, Want.TotFrameCnt);
    EXPECT_EQ(R.BestFrameCnt, Want.BestFrameCnt);
    EXPECT_EQ(R.WorstFrameCnt, Want.WorstFrameCnt);
    EXPECT_EQ(R.Entries, Want.Entries);
    EXPECT_THAT(kvn_test::CheckConsistent(R), testing::IsEmpty());
    // The total entry counts every sample played, whatever its names.
    EXPECT_EQ(R.Entries.empty() ? 0 : R.Entries[0].All, Samples);
  }
}

// A handler that throws out of the report: the lock and the pool frame are
// released on the way out, and the collector works afterwards.
class ThrowingHandler : public kvn_test::RecordingHandler {
 public:
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    kvn_test::RecordingHandler::Report(Level, Msg);
    if (m_Throw && std::string(Msg.m_Code.GetChars()) == "app/player/player.profile_entry")
      throw std::runtime_error("handler failed");
  }
  bool m_Throw = true;
};

TEST(LibProfileReport, AnExceptionLeavesTheReportCleanly) {
  kvn_test::HandlerRef<ThrowingHandler> Handler;
  SteppedCollector C(0, Handler.Get());
  C.Play(FramesOf({2, 3}));
  kvn_CUtilMemPoolHeap Pool;
  const size_t Used = Pool.GetUsedBytes();
  EXPECT_THROW(C->Report(&Pool), std::runtime_error);
  EXPECT_EQ(Pool.GetUsedBytes(), Used);
  std::thread([] { kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex); }).join();
  Handler->m_Throw = false;
  Handler->Take();
  C.Sample({"B"});
  C->CatchFrame();
  C->Report(&Pool);
  const auto R = ParseReport(Handler->Take());
  EXPECT_EQ(R.TotFrameCnt, 3);
}

// A handler that opens activities on the profiled thread while the report
// holds the lock: the hooks lock again on the holding thread.
class ActiveHandler : public kvn_test::RecordingHandler {
 public:
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    kvn_CSysActivityScope Scope("handler");
    kvn_test::RecordingHandler::Report(Level, Msg);
  }
};

TEST(LibProfileReport, HandlerMayBeginActivitiesDuringTheReport) {
  kvn_test::HandlerRef<ActiveHandler> Handler;
  SteppedCollector C(0, Handler.Get());
  C.Play(FramesOf({1, 1}));
  Handler->Take();
  C->Report(nullptr);
  // The whole report: the evaluating and total lines and three entries
  // (the rate and late notes a loaded machine may add are the parser's).
  const auto R = ParseReport(Handler->Take());
  EXPECT_TRUE(R.Ok);
  EXPECT_EQ(R.Entries.size(), 3u);
}

TEST(LibProfileReport, AllocatesFromThePoolOnly) {
  kvn_test::HandlerRef<kvn_test::QuietHandler> Handler;
  SteppedCollector C(0, Handler.Get());
  C.Play({Frame{{"A", "B", "C"}, {"A", "D"}}, Frame{{"B"}}});
  kvn_test::CountingPool Pool;
  // The heap requests, apart from the pool's own chunks.
  auto OtherNews = [](const kvn_test::ScopedAllocHooks &Hooks) {
    int Cnt = Hooks.NewCnt();
    for (const auto &New : Hooks.ArrayNews()) Cnt += std::string(New.File).find("mempool") == std::string::npos;
    return Cnt;
  };
  int FirstCnt = 0;
  {
    kvn_test::ScopedAllocHooks Hooks;
    C->Report(&Pool);
    FirstCnt = Handler->m_Cnt;
    EXPECT_EQ(OtherNews(Hooks), 0);
    EXPECT_GT(Hooks.NewArrayCnt(), 0);
    EXPECT_GT(Pool.m_Calls, 0);
    // The pool keeps its chunks: a second report asks the heap for nothing.
    Hooks.ClearCounts();
    C->Report(&Pool);
    EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0);
  }
  // Two lines and 13 entries each time, and the rate and late notes that a
  // loaded machine may add to both alike.
  EXPECT_GE(FirstCnt, 2 + 13);
  EXPECT_LE(FirstCnt, 2 + 13 + 2);
  EXPECT_EQ(Handler->m_Cnt, 2 * FirstCnt);
}

}  // namespace
