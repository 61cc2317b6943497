// The stack report: one message per distinct stack of the complete frames,
// for flame graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::SteppedCollector;

// One stack message reduced to its path, outermost name first, and its sample counts in the best
// frames, the worst frames and all frames.
struct StackLine {
  std::string Text;
  int Best, Worst, All;
  bool operator==(const StackLine &O) const {
    return std::tie(Text, Best, Worst, All) == std::tie(O.Text, O.Best, O.Worst, O.All);
  }
};
std::ostream &operator<<(std::ostream &Os, const StackLine &L) {
  return Os << "'" << L.Text << "' " << L.Best << "/" << L.Worst << "/" << L.All;
}

// Take empties the handler before the report, so messages left from playing frames or from an
// earlier report are not parsed as stacks.
std::vector<StackLine> StacksOf(SteppedCollector &C, kvn_CUtilMemPool *Pool = nullptr) {
  C.Handler()->Take();
  C->ReportStacks(Pool);
  std::vector<StackLine> Out;
  for (const auto &M : C.Handler()->Take()) {
    EXPECT_EQ(M.Code, "app/player/player.profile_stack");
    EXPECT_EQ(M.Text, "Profile: Stack [1] Best: [2] Worst: [3] All: [4] '[5]'");
    EXPECT_EQ(M.Level, 1);
    EXPECT_EQ(M.Values.size(), 6u);
    // EXPECT_EQ does not stop the function, so this guards the reads up to Values[5] below.
    if (M.Values.size() != 6) break;
    EXPECT_EQ(M.Values[0], "test");
    // The index in the message runs from 0 without gaps, so it equals the number of lines gathered
    // so far.
    EXPECT_EQ(kvn_test::IntOf(M.Values[1]), static_cast<int>(Out.size()));
    Out.push_back({M.Values[5], kvn_test::IntOf(M.Values[2]), kvn_test::IntOf(M.Values[3]),
                   kvn_test::IntOf(M.Values[4])});
  }
  return Out;
}

TEST(LibProfileReportStacks, OneLinePerStackInCountOrder) {
  // Names that share characters in different buffers are one name.
  std::string A1 = "A", A2 = "A", B1 = "B";
  SteppedCollector C;
  // The first frame has 4 samples and is the worst, the second has 2 and is the best. The empty
  // stack in one and the null name in the other both become "(idle)", hence 1/1/2. Semicolons
  // separate names in the text, so one inside a name turns into an underscore.
  C.Play({Frame{{"A", "B", "C"}, {A1.c_str(), "B", "A"}, {A2.c_str(), B1.c_str(), "C"}, {}},
          Frame{{"semi;colon", "line\nbreak", ""}, {nullptr}}});
  // Equal counts in ascending order of the text; a null name is not stored,
  // so its sample has no names at all.
  EXPECT_EQ(StacksOf(C), (std::vector<StackLine>{
                             {"(idle)", 1, 1, 2},
                             {"A;B;C", 0, 2, 2},
                             {"A;B;A", 0, 1, 1},
                             {"semi_colon;line_break;(unnamed)", 1, 0, 1},
                         }));
}

TEST(LibProfileReportStacks, CountsAddUpToTheReportTotals) {
  std::mt19937 Rng(7);
  const char *Names[] = {"Frame", "Update", "Render", "Draw", "x;y"};
  std::vector<Frame> Frames(6);
  for (Frame &F : Frames) {
    // At least one sample per frame, so the total entry read below exists; a stack may still have
    // no names.
    F.resize(1 + Rng() % 9);
    for (auto &S : F) {
      S.resize(Rng() % 5);
      for (auto &N : S) N = Names[Rng() % 5];
    }
  }
  SteppedCollector C;
  C.Play(Frames);
  const auto Stacks = StacksOf(C);
  int All = 0, Best = 0, Worst = 0;
  // Each sample belongs to exactly one stack, so these sums must match the total entry, which
  // comes first in the report.
  for (const auto &L : Stacks) All += L.All, Best += L.Best, Worst += L.Worst;
  C->Report(nullptr);
  const auto R = kvn_test::ParseReport(C.Handler()->Take());
  ASSERT_TRUE(R.Ok);
  ASSERT_FALSE(R.Entries.empty());
  EXPECT_EQ(All, R.Entries[0].All);
  EXPECT_EQ(Best, R.Entries[0].Best);
  EXPECT_EQ(Worst, R.Entries[0].Worst);
  for (size_t I = 1; I < Stacks.size(); ++I) {
    EXPECT_TRUE(Stacks[I - 1].All > Stacks[I].All ||
                (Stacks[I - 1].All == Stacks[I].All && Stacks[I - 1].Text <= Stacks[I].Text))
        << Stacks[I - 1] << " before " << Stacks[I];
  }
}

TEST(LibProfileReportStacks, EmptyBufferSendsNothingAndReportIsUnchanged) {
  SteppedCollector C;
  C.Play({});
  EXPECT_TRUE(StacksOf(C).empty());
  C.Sample({"open"});  // a frame in progress is not reported
  EXPECT_TRUE(StacksOf(C).empty());
}

TEST(LibProfileReportStacks, AllocatesFromThePoolOnly) {
  kvn_test::HandlerRef<kvn_test::QuietHandler> Handler;
  SteppedCollector C(0, Handler.Get());
  C.Play({Frame{{"A", "B"}, {"A"}}, Frame{{"B"}}});
  kvn_CUtilMemPoolHeap Pool;
  C->ReportStacks(&Pool);  // the pool takes its chunks
  {
    // The hooks start after the first report, so only heap requests of the second one count.
    kvn_test::ScopedAllocHooks Hooks;
    C->ReportStacks(&Pool);
    EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0);
  }
  // Two reports of three distinct stacks: A;B, A and B.
  EXPECT_EQ(Handler->m_Cnt, 2 * 3);
}

}  // namespace
