// The frame walk: the complete frames in time order, with the report's best
// and worst classes, each frame's start and measured length, and each
// sample's names outermost first; every thread's frame time from those
// lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/profile/lib_profile_frames.h"
#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::SteppedCollector;

// One visited frame. Samples stays empty when VisitFrame returned false for it, while
// Info.m_SampleCnt still holds the full count.
struct WalkedFrame {
  kvn_CLibProfileFrame Info;
  std::vector<std::vector<std::string>> Samples;  ///< outermost first
};

// Records what a walk gives; walks Passes times and skips the samples of
// the frames that Skip names.
class RecordingVisitor : public kvn_CLibProfileFrameVisitor {
 public:
  // Passes are numbered from 0, so the number must equal how many passes are already recorded; the
  // check therefore comes before the new entry is added. Info is copied on each pass, and tests
  // read the last pass's values after the walk.
  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override {
    EXPECT_EQ(Info.m_Pass, static_cast<int>(m_Passes.size()));
    // Holds even when WalkFrames was given a null pool.
    EXPECT_NE(Info.m_Pool, nullptr);
    m_Info = Info;
    m_Passes.emplace_back();
  }
  // Records the frame before answering, so a skipped frame still appears in its pass. Returning
  // false only withholds its samples.
  bool VisitFrame(const kvn_CLibProfileFrame &F) override {
    m_Passes.back().push_back({F, {}});
    return F.m_Index != m_Skip;
  }
  // Appends to the newest frame of the newest pass, so it relies on BeginPass and VisitFrame
  // having run first. A sample without names adds an empty list.
  void VisitSample(const kvn_CLibProfileSample &S) override {
    std::vector<std::string> Names;
    for (int I = 0; I < S.GetCnt(); ++I) Names.push_back(S[I]);
    m_Passes.back().back().Samples.push_back(Names);
  }
  // Returning true asks for another pass. With m_PassCnt 3, passes 0 and 1 give 1 < 3 and 2 < 3,
  // and pass 2 gives 3 < 3, which ends the walk.
  bool EndPass(const kvn_CLibProfileWalkInfo &Info) override { return Info.m_Pass + 1 < m_PassCnt; }

  int m_PassCnt = 1;
  // Frame indexes start at 0, so -1 skips nothing.
  int m_Skip = -1;
  kvn_CLibProfileWalkInfo m_Info;
  std::vector<std::vector<WalkedFrame>> m_Passes;
};

TEST(LibProfileFrames, FramesInTimeOrderWithTheReportsClasses) {
  // Frames of 3, 5, 3 and 7 samples: two best frames, one worst.
  const std::vector<Frame> Frames = {
      Frame{{"A", "B", "C"}, {"A"}, {}},
      Frame{{"A", "B"}, {"B"}, {"A", "B", "A"}, {"C"}, {"A"}},
      Frame{{"x;y"}, {"A"}, {"A"}},
      Frame{{"A"}, {"A"}, {"A"}, {"A"}, {"B"}, {"B"}, {""}},
  };
  SteppedCollector C;
  C.Play(Frames);
  C.Sample({"open"});  // the frame in progress is no complete frame
  RecordingVisitor V;
  C->WalkFrames(nullptr, V);

  ASSERT_EQ(V.m_Passes.size(), 1u);
  const auto &Walked = V.m_Passes[0];
  ASSERT_EQ(Walked.size(), Frames.size());
  const kvn_test::ModelReport Model = kvn_test::ModelOf(Frames);
  int Best = 0, Worst = 0;
  for (size_t I = 0; I < Frames.size(); ++I) {
    SCOPED_TRACE("frame " + std::to_string(I));
    EXPECT_EQ(Walked[I].Info.m_Index, static_cast<int>(I));
    EXPECT_EQ(Walked[I].Info.m_SampleCnt, static_cast<int>(Frames[I].size()));
    std::vector<std::vector<std::string>> Want;
    // The nameless third sample of frame 0 becomes an empty list here, so the walk has to visit it
    // rather than drop it.
    for (const auto &S : Frames[I]) Want.emplace_back(S.begin(), S.end());
    EXPECT_EQ(Walked[I].Samples, Want);
    Best += Walked[I].Info.m_Best;
    Worst += Walked[I].Info.m_Worst;
  }
  // Frames 0 and 2 have the fewest samples (3) and frame 3 the most (7). Together with the totals
  // below, this leaves the frame of 5 in neither class.
  EXPECT_TRUE(Walked[0].Info.m_Best && Walked[2].Info.m_Best && Walked[3].Info.m_Worst);
  EXPECT_EQ(Best, Model.BestFrameCnt);
  EXPECT_EQ(Worst, Model.WorstFrameCnt);
  EXPECT_FLOAT_EQ(V.m_Info.m_Interval, 0.1f);
  EXPECT_EQ(V.m_Info.m_TotTime, C.Peer().TotTime());

  // The report sees the same classes.
  C.Handler()->Take();
  C->Report(nullptr);
  const auto R = kvn_test::ParseReport(C.Handler()->Take());
  ASSERT_TRUE(R.Ok);
  EXPECT_EQ(R.BestFrameCnt, Best);
  EXPECT_EQ(R.WorstFrameCnt, Worst);
  EXPECT_EQ(R.TotFrameCnt, static_cast<int>(Walked.size()));
}

TEST(LibProfileFrames, EveryFrameIsBestAndWorstWhenAllAreEqual) {
  SteppedCollector C;
  // Both frames count two samples, the nameless one included, so the smallest count is also the
  // largest and both flags are set.
  C.Play({Frame{{"A"}, {"B"}}, Frame{{"C"}, {}}});
  RecordingVisitor V;
  C->WalkFrames(nullptr, V);
  ASSERT_EQ(V.m_Passes.at(0).size(), 2u);
  for (const auto &F : V.m_Passes[0]) EXPECT_TRUE(F.Info.m_Best && F.Info.m_Worst);
}

TEST(LibProfileFrames, PassesSeeTheSameFramesAndSkippedFramesGiveNoSamples) {
  SteppedCollector C;
  C.Play({Frame{{"A"}}, Frame{{"B"}, {"C"}}, Frame{{"D"}}});
  RecordingVisitor V;
  V.m_PassCnt = 3;
  V.m_Skip = 1;
  kvn_CUtilMemPoolHeap Pool;
  C->WalkFrames(&Pool, V);
  ASSERT_EQ(V.m_Passes.size(), 3u);
  for (const auto &Pass : V.m_Passes) {
    ASSERT_EQ(Pass.size(), 3u);
    EXPECT_EQ(Pass[0].Samples, (std::vector<std::vector<std::string>>{{"A"}}));
    EXPECT_TRUE(Pass[1].Samples.empty());
    // The count comes with the frame itself and does not depend on its samples being visited.
    EXPECT_EQ(Pass[1].Info.m_SampleCnt, 2);
    EXPECT_EQ(Pass[2].Samples, (std::vector<std::vector<std::string>>{{"D"}}));
  }
  EXPECT_EQ(V.m_Info.m_Pool, &Pool);
}

TEST(LibProfileFrames, NoCompleteFrameGivesOnePassWithoutFrames) {
  SteppedCollector C;
  C.Play({});
  C.Sample({"open"});
  RecordingVisitor V;
  C->WalkFrames(nullptr, V);
  ASSERT_EQ(V.m_Passes.size(), 1u);
  // BeginPass still runs once, but the open sample has no closing mark and reaches no frame.
  EXPECT_TRUE(V.m_Passes[0].empty());
}

TEST(LibProfileFrames, FramesHaveTheirMeasuredLengthsAndMarksWithoutSamplesMerge) {
  // The third mark comes without a sample: its 4 ms belong to the frame
  // that the fourth mark closes.
  const std::vector<float> Lengths = {0.010f, 0.016f, 0.004f, 0.040f, 0.002f};
  SteppedCollector C;
  C.Play({Frame{{"A"}}, Frame{{"B"}, {"C"}}, Frame{}, Frame{{"D"}}, Frame{{"E"}}}, Lengths);
  RecordingVisitor V;
  C->WalkFrames(nullptr, V);
  const auto &Walked = V.m_Passes.at(0);
  // Five marks give four frames; the third is 0.004 + 0.040 = 0.044 s long.
  const std::vector<float> Want = {Lengths[0], Lengths[1], Lengths[2] + Lengths[3], Lengths[4]};
  ASSERT_EQ(Walked.size(), Want.size());
  // The comparisons below are exact, so the types matter: starts add up in double, the total in
  // float. The starts are about 0, 0.010, 0.026 and 0.070 s.
  double Start = 0;
  float Sum = 0;
  for (size_t I = 0; I < Want.size(); ++I) {
    SCOPED_TRACE("frame " + std::to_string(I));
    EXPECT_EQ(Walked[I].Info.m_Length, double(Want[I]));
    EXPECT_EQ(Walked[I].Info.m_Start, Start);
    Start += Want[I];
    Sum += Want[I];
  }
  EXPECT_EQ(V.m_Info.m_FrameCnt, 4);
  EXPECT_EQ(V.m_Info.m_TotTime, Sum);

  C.Handler()->Take();
  C->Report(nullptr);
  const auto R = kvn_test::ParseReport(C.Handler()->Take());
  ASSERT_TRUE(R.Ok);
  // About 0.072 s over 4 frames, or 18 ms; dividing by the five marks would give 14.4 ms.
  EXPECT_NEAR(R.AvgTimeMs, 1000.0 * Sum / 4, 1e-3);
}

TEST(LibProfileFrames, AddedThreadsGetTheConstructingThreadsFrameTimeWithMergedFrames) {
  // Once an added thread's report took only the last mark's time of a
  // merged frame: a shorter frame time than the constructing thread's.
  const std::vector<float> Lengths = {0.010f, 0.020f, 0.005f, 0.030f, 0.001f};
  const std::vector<Frame> Main = {Frame{{"A"}}, Frame{}, Frame{{"A"}, {"A"}}, Frame{}, Frame{{"A"}}};
  const std::vector<Frame> Render = {Frame{{"r"}}, Frame{}, Frame{{"r"}, {"r"}}, Frame{}, Frame{{"r", "s"}}};
  SteppedCollector C;
  ASSERT_TRUE(kvn_test::PlayInLockstep(C, {Main, Render}, {"render"}, Lengths));
  C.Handler()->Take();
  C->Report(nullptr);
  const std::vector<kvn_test::RecordedMsg> Msgs = C.Handler()->Take();
  // This message separates the two reports: the constructing thread's comes before it, the added
  // thread's after it. It must be found before the list is split, since At + 1 is invalid at the
  // end.
  const auto At = std::find_if(Msgs.begin(), Msgs.end(),
                               [](const kvn_test::RecordedMsg &M) { return M.Code == "app/player/player.profile_thread"; });
  ASSERT_NE(At, Msgs.end());
  const auto Own = kvn_test::ParseReport({Msgs.begin(), At});
  const auto Added = kvn_test::ParseReport({At + 1, Msgs.end()});
  ASSERT_TRUE(Own.Ok && Added.Ok);
  EXPECT_EQ(Own.TotFrameCnt, 3);
  EXPECT_EQ(Added.TotFrameCnt, 3);
  EXPECT_NEAR(Own.AvgTimeMs, 1000.0 * (0.010 + 0.025 + 0.031) / 3, 1e-3);
  // Exact on purpose: both averages must come from the same frame lengths, not merely lie close
  // together.
  EXPECT_EQ(Added.AvgTimeMs, Own.AvgTimeMs);
}

}  // namespace
