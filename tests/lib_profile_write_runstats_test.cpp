// The run statistics file against a played model: stacks played as frames
// of given lengths on a stepped collector, the file read back with the
// comparison program's reader, and every mean and variance checked against
// the same figures computed plainly from the model (each frame's
// milliseconds of an activity: its samples there times the frame's length
// over the constructing thread's samples in it).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "compare/compare_runs.h"
#include "lib/profile/lib_profile_write.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::Stack;
using kvn_test::SteppedCollector;
using kvn_ToolCompare::kvn_CToolCompareRun;

std::string Write(kvn_CLibProfileCollect &C) {
  std::string Text;
  auto Append = [](void *T, const char *Data, size_t Len) {
    static_cast<std::string *>(T)->append(Data, Len);
    return true;
  };
  EXPECT_TRUE(kvn_LibProfileWriteRunStats(C, nullptr, kvn_CLibProfileWriteOut(Append, &Text)));
  return Text;
}

kvn_CToolCompareRun Read(const std::string &Text) {
  kvn_CToolCompareRun R;
  std::string Error;
  EXPECT_TRUE(kvn_ToolCompareReadRun(Text, R, Error)) << Error << "\n" << Text;
  return R;
}

// The plain figures of one thread's script: per name, self and total
// milliseconds in each frame.
struct Model {
  std::map<std::string, std::vector<double>> Self, Total;
  std::map<std::string, int> Frames;
};

Model ModelOf(const std::vector<Frame> &Script, const std::vector<Frame> &Main, const std::vector<float> &Lengths) {
  Model M;
  const size_t N = Script.size();
  for (size_t F = 0; F < N; ++F) {
    const double MsPerSample = 1000.0 * double(Lengths[F]) / double(Main[F].size());
    std::map<std::string, int> SelfCnt, TotalCnt;
    for (const Stack &S : Script[F]) {
      std::map<std::string, bool> Seen;
      for (const char *Name : S)
        if (!Seen[Name]) {
          Seen[Name] = true;
          ++TotalCnt[Name];
        }
      if (!S.empty()) ++SelfCnt[S.back()];
    }
    for (const auto &[Name, Cnt] : TotalCnt) {
      M.Self.try_emplace(Name, N, 0.0);
      M.Total.try_emplace(Name, N, 0.0);
      M.Total[Name][F] = Cnt * MsPerSample;
      ++M.Frames[Name];
    }
    for (const auto &[Name, Cnt] : SelfCnt) M.Self[Name][F] = Cnt * MsPerSample;
  }
  return M;
}

void MeanVar(const std::vector<double> &V, double &Mean, double &Var) {
  double S = 0;
  for (double X : V) S += X;
  Mean = S / double(V.size());
  double Q = 0;
  for (double X : V) Q += (X - Mean) * (X - Mean);
  Var = V.size() > 1 ? Q / double(V.size() - 1) : 0.0;
}

// Every activity of Thread in R is the model's, with its exact figures.
void ExpectModel(const kvn_CToolCompareRun &R, int Thread, const Model &M) {
  size_t Seen = 0;
  for (const auto &A : R.m_Activities) {
    if (A.m_Thread != Thread) continue;
    ++Seen;
    SCOPED_TRACE("thread " + std::to_string(Thread) + " activity " + A.m_Name);
    ASSERT_TRUE(M.Total.count(A.m_Name));
    EXPECT_EQ(A.m_FrameCnt, M.Frames.at(A.m_Name));
    const std::vector<double> *Want[2] = {&M.Self.at(A.m_Name), &M.Total.at(A.m_Name)};
    for (int K = 0; K < 2; ++K) {
      double Mean, Var;
      MeanVar(*Want[K], Mean, Var);
      EXPECT_NEAR(A.m_Mean[K], Mean, 1e-12 * (1 + Mean));
      EXPECT_NEAR(A.m_Var[K], Var, 1e-10 * (1 + Var));
    }
  }
  EXPECT_EQ(Seen, M.Total.size());
}

TEST(LibProfileWriteRunStats, MeansAndVariancesAreThoseOfThePlayedFrames) {
  // Frames of different lengths and sample counts: a sample is worth its
  // own frame's time per sample. "Work" twice in one stack counts once in
  // total; "Inner" is innermost in some samples only; "Rare" is in one
  // frame, so it is 0 ms in the others.
  const std::vector<Frame> Frames = {
      {{"Frame", "Work"}, {"Frame", "Work", "Inner"}, {"Frame"}},
      {{"Frame", "Work", "Work"}, {"Frame", "Rare"}},
      {{"Frame", "Work"}, {"Frame", "Work"}, {"Frame", "Work", "Inner"}, {}},
      {{"Frame", "Work", "Inner"}},
  };
  const std::vector<float> Lengths = {0.010f, 0.004f, 0.016f, 0.0125f};
  SteppedCollector C;
  C.Play(Frames, Lengths);
  C->Stop();
  const std::string Text = Write(*C.Get());
  const kvn_CToolCompareRun R = Read(Text);
  EXPECT_EQ(R.m_Info, "test");
  EXPECT_EQ(R.m_IntervalMs, 100);
  EXPECT_EQ(R.m_Threads, std::vector<std::string>{"main"});
  ASSERT_EQ(R.m_FrameCnt, 4);
  std::vector<double> FrameMs;
  for (float L : Lengths) FrameMs.push_back(1000.0 * double(L));
  double Mean, Var;
  MeanVar(FrameMs, Mean, Var);
  EXPECT_NEAR(R.m_FrameMean, Mean, 1e-12 * Mean);
  EXPECT_NEAR(R.m_FrameVar, Var, 1e-10 * Var);
  ExpectModel(R, 0, ModelOf(Frames, Frames, Lengths));
  // Activities by name in byte order.
  std::vector<std::string> Names;
  for (const auto &A : R.m_Activities) Names.push_back(A.m_Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Frame", "Inner", "Rare", "Work"}));
}

TEST(LibProfileWriteRunStats, AddedThreadsCountAtTheConstructingThreadsWorthPerSample) {
  const std::vector<Frame> Main = {{{"A"}, {"A"}}, {{"A"}, {"A", "B"}, {"A"}}, {{"B"}}};
  const std::vector<Frame> Render = {{{"Draw"}, {}}, {{"Draw", "Shadows"}, {}, {"Draw"}}, {{"A"}}};
  const std::vector<float> Lengths = {0.006f, 0.009f, 0.002f};
  SteppedCollector C;
  ASSERT_TRUE(kvn_test::PlayInLockstep(C, {Main, Render}, {"render \"1\""}, Lengths));
  C->Stop();
  const kvn_CToolCompareRun R = Read(Write(*C.Get()));
  EXPECT_EQ(R.m_Threads, (std::vector<std::string>{"main", "render \"1\""}));
  ASSERT_EQ(R.m_FrameCnt, 3);
  ExpectModel(R, 0, ModelOf(Main, Main, Lengths));
  // "A" of the render thread is its own activity, apart from main's.
  ExpectModel(R, 1, ModelOf(Render, Main, Lengths));
}

TEST(LibProfileWriteRunStats, OddNamesReadBackAsTheyAre) {
  std::vector<Frame> Frames;
  for (int I = 0; I < 3; ++I) {
    Frame F;
    for (const char *N : kvn_test::g_OddNames) F.push_back({"Frame", N != nullptr ? N : "x"});
    F.push_back({"Frame", "tab\there \"quoted\" \\ \xc3\xa9"});
    Frames.push_back(F);
  }
  SteppedCollector C;
  C.Play(Frames, {0.01f, 0.01f, 0.01f});
  C->Stop();
  const kvn_CToolCompareRun R = Read(Write(*C.Get()));
  bool Found = false;
  for (const auto &A : R.m_Activities) Found = Found || A.m_Name == "tab\there \"quoted\" \\ \xc3\xa9";
  EXPECT_TRUE(Found);
  // "Update" twice (two pointers, one name) is one activity.
  int Updates = 0;
  for (const auto &A : R.m_Activities) Updates += A.m_Name == "Update";
  EXPECT_EQ(Updates, 1);
}

TEST(LibProfileWriteRunStats, AnEmptyRunIsAFileThatSaysSo) {
  SteppedCollector C;
  const std::string Text = Write(*C.Get());
  kvn_CToolCompareRun R;
  std::string Error;
  EXPECT_FALSE(kvn_ToolCompareReadRun(Text, R, Error));
  EXPECT_NE(Error.find("no complete frame"), std::string::npos) << Error;
  EXPECT_NE(Text.find("\"frames\": 0"), std::string::npos) << Text;
}

TEST(LibProfileWriteRunStats, ARefusingOutputIsFalse) {
  SteppedCollector C;
  C.Play({{{"A"}}}, {0.01f});
  C->Stop();
  auto Refuse = [](void *, const char *, size_t) { return false; };
  EXPECT_FALSE(kvn_LibProfileWriteRunStats(*C.Get(), nullptr, kvn_CLibProfileWriteOut(Refuse, nullptr)));
}

}  // namespace
