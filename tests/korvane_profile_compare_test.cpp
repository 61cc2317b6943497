// korvane_profile_compare on crafted run files: each verdict and its exit
// code, the interval of each mode, activities on one side only, every kind
// of bad input (one line naming the file, exit 2), the Holm-Bonferroni
// correction against a plain reference and across many activities of pure
// noise, Student's t against tabled values, and the JSON reader on hostile
// text (mutations of a good file with a fixed seed, deep nesting, long
// tokens), which must never crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compare/compare_json.h"
#include "compare/compare_runs.h"

namespace {

using namespace kvn_ToolCompare;

// One activity of a crafted run: thread index, name, self and total means
// and variances.
struct Act {
  int Thread;
  std::string Name;
  double Self, Total, SelfVar = 0.01, TotalVar = 0.01;
};

struct RunSpec {
  double FrameMs = 10, FrameVar = 1;
  int Frames = 300;
  std::vector<Act> Acts;
  std::vector<std::string> Threads = {"main", "worker2"};
  double IntervalMs = 1;
  int Version = 1;
};

std::string Text(const RunSpec &S) {
  std::string T = "{\"format\": \"korvane_profile_runstats\", \"version\": " + std::to_string(S.Version) +
                  ", \"info\": \"demo\", \"interval_ms\": " + std::to_string(S.IntervalMs) + ", \"threads\": [";
  for (size_t I = 0; I < S.Threads.size(); ++I) T += (I ? ", \"" : "\"") + S.Threads[I] + "\"";
  T += "], \"frames\": " + std::to_string(S.Frames) + ", \"frame_ms\": {\"mean\": " + std::to_string(S.FrameMs) +
       ", \"variance\": " + std::to_string(S.FrameVar) +
       ", \"longest\": 20, \"percentiles\": [{\"q\": 0.5, \"ms\": 10, \"ci95\": [9, 11]}, {\"q\": 0.99, \"ms\": null, "
       "\"ci95\": null}]}, \"activities\": [";
  for (size_t I = 0; I < S.Acts.size(); ++I) {
    const Act &A = S.Acts[I];
    char B[512];
    std::snprintf(B, sizeof B,
                  "%s{\"thread\": %d, \"name\": \"%s\", \"frames\": %d, \"self\": {\"mean_ms\": %.17g, \"variance\": "
                  "%.17g}, \"total\": {\"mean_ms\": %.17g, \"variance\": %.17g}}",
                  I ? ", " : "", A.Thread, A.Name.c_str(), S.Frames, A.Self, A.SelfVar, A.Total, A.TotalVar);
    T += B;
  }
  return T + "]}\n";
}

// A fresh directory per test, removed after it.
class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::temp_directory_path() /
            ("kvn_compare_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  std::string File(const std::string &Name, const std::string &Content) {
    const std::string P = (m_Dir / Name).string();
    std::ofstream(P, std::ios::binary) << Content;
    return P;
  }
  std::string Run(const std::string &Name, const RunSpec &S) { return File(Name, Text(S)); }

  struct Result {
    int Rc;
    std::string Out, Err;
  };
  Result Main(std::vector<std::string> Args) {
    Args.insert(Args.begin(), "korvane_profile_compare");
    std::vector<const char *> Argv;
    for (const std::string &A : Args) Argv.push_back(A.c_str());
    std::FILE *Out = std::tmpfile(), *Err = std::tmpfile();
    const int Rc = kvn_ToolCompareMain(static_cast<int>(Argv.size()), Argv.data(), Out, Err);
    return {Rc, Slurp(Out), Slurp(Err)};
  }
  static std::string Slurp(std::FILE *F) {
    std::string S;
    std::rewind(F);
    char B[4096];
    for (size_t N; (N = std::fread(B, 1, sizeof B, F)) > 0;) S.append(B, N);
    std::fclose(F);
    return S;
  }

  std::filesystem::path m_Dir;
};

// Runs of one side: the activities of Base with Delta added to "Skinning"
// and a small spread between runs (Jitter, alternating by run).
std::vector<RunSpec> Side(int Cnt, double Delta, double Jitter = 0.02, double Other = 0) {
  std::vector<RunSpec> Out;
  for (int I = 0; I < Cnt; ++I) {
    const double J = (I % 2 == 0 ? 1 : -1) * Jitter * (1 + I / 2);
    RunSpec S;
    S.FrameMs = 10 + Delta + J + Other;
    S.Acts = {{0, "Frame", 0.01, 10 + Delta + J + Other},
              {0, "Physics", 2.2 + J + Other, 2.2 + J + Other},
              {1, "Skinning", 1.4 + Delta + J, 1.4 + Delta + J},
              {1, "Decompress", 2.5 - J, 2.5 - J}};
    Out.push_back(S);
  }
  return Out;
}

TEST_F(CompareTest, EachVerdictHasItsExitCodeAndLine) {
  const struct {
    const char *What;
    int BaseCnt, CandCnt;
    double Delta, Other;
    std::vector<std::string> Opts;
    int Rc;
    const char *Verdict;  ///< text the verdict line holds
    const char *Mode;     ///< text the interval line holds
  } kCases[] = {
      {"same", 3, 3, 0, 0, {}, 0, "Verdict: no change beyond 0.100 ms", "the runs are the units"},
      {"slower", 3, 3, 0.5, 0, {}, 1, "the largest Skinning (worker2) +0.500", "the runs are the units"},
      {"slower below the threshold", 3, 3, 0.5, 0, {"--min-ms", "0.6"}, 0, "no change beyond 0.600", "runs"},
      {"slower below a percentage", 3, 3, 0.5, 0, {"--min-percent=6"}, 0, "no change beyond 0.601", "runs"},
      {"slower beyond a percentage", 3, 3, 0.5, 0, {"--min-percent=4"}, 1, "beyond 0.401 ms per frame", "runs"},
      {"faster", 3, 3, -0.5, 0, {}, 0, "no slower difference beyond 0.100 ms per frame; ", "runs"},
      {"one run a side", 1, 1, 0.5, 0, {}, 1, "Skinning (worker2)", "ignores the machine's run-to-run variation"},
      {"one run against three", 1, 3, 0.5, 0, {}, 1, "Skinning (worker2)", "given the\n  other side's run-to-run"},
      {"a difference inside the spread", 2, 2, 0.05, 0, {"--min-ms=0.01"}, 0, "no change", "runs"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.What);
    std::vector<std::string> Args = C.Opts;
    const std::vector<RunSpec> B = Side(C.BaseCnt, 0, 0.02, 0), Cd = Side(C.CandCnt, C.Delta, 0.02, C.Other);
    for (size_t I = 0; I < B.size(); ++I) Args.push_back(Run("b" + std::to_string(I), B[I]));
    Args.push_back("--");
    for (size_t I = 0; I < Cd.size(); ++I) Args.push_back(Run("c" + std::to_string(I), Cd[I]));
    const Result R = Main(Args);
    EXPECT_EQ(R.Rc, C.Rc) << R.Out << R.Err;
    EXPECT_NE(R.Out.find(C.Verdict), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find(C.Mode), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find("Correction: Holm-Bonferroni over "), std::string::npos) << R.Out;
    EXPECT_EQ(R.Err, "");
  }
}

TEST_F(CompareTest, ActivitiesOnOneSideOnlyAreListedAndTested) {
  std::vector<RunSpec> B = Side(3, 0), C = Side(3, 0);
  for (RunSpec &S : B) {
    S.Acts.push_back({0, "OldName", 0.3, 0.3});
    S.Acts.push_back({0, "OldParent", 0, 0.3});  // never innermost: a total alone
  }
  for (size_t I = 0; I < C.size(); ++I) C[I].Acts.push_back({0, "NewName", 0.5 + 0.01 * double(I), 0.5 + 0.01 * double(I)});
  std::vector<std::string> Args;
  for (size_t I = 0; I < 3; ++I) Args.push_back(Run("b" + std::to_string(I), B[I]));
  Args.push_back("--");
  for (size_t I = 0; I < 3; ++I) Args.push_back(Run("c" + std::to_string(I), C[I]));
  const Result R = Main(Args);
  EXPECT_EQ(R.Rc, 1) << R.Out;
  EXPECT_NE(R.Out.find("Only in the base runs (against 0 ms in the others): OldName (main) 0.300 ms, "
                       "OldParent (main) 0.300 ms\n"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("Only in the candidate runs (against 0 ms in the others): NewName (main) 0.510 ms"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("the largest NewName (main)"), std::string::npos) << R.Out;
}

TEST_F(CompareTest, BadInputIsOneLineNamingTheFileAndExitTwo) {
  const std::string Good = Run("good", Side(1, 0)[0]);
  RunSpec OtherThreads = Side(1, 0)[0];
  OtherThreads.Threads = {"main", "render"};
  RunSpec OtherInterval = Side(1, 0)[0];
  OtherInterval.IntervalMs = 2;
  RunSpec Version2 = Side(1, 0)[0];
  Version2.Version = 2;
  RunSpec NoFrames = Side(1, 0)[0];
  NoFrames.Frames = 0;
  RunSpec BadThread = Side(1, 0)[0];
  BadThread.Acts[0].Thread = 5;
  RunSpec Negative = Side(1, 0)[0];
  Negative.Acts[0].SelfVar = -1;
  const std::string Dir = (m_Dir / "adir").string();
  std::filesystem::create_directories(Dir);
  const std::string Truncated = Text(Side(1, 0)[0]).substr(0, 200);
  const struct {
    const char *What;
    std::string File;  ///< the bad file, compared against the good one
    const char *Says;
  } kCases[] = {
      {"missing", (m_Dir / "nothing-here").string(), "cannot open: No such file or directory"},
      {"a directory", Dir, "cannot read"},
      {"empty", File("empty", ""), ": empty"},
      {"blank", File("blank", " \n\t\n"), ": empty"},
      {"not JSON", File("text", "frames: 3\n"), "not JSON: line 1, column 1"},
      {"truncated", File("cut", Truncated), "not JSON: line 1, column 201: "},
      {"another JSON file", File("other", "{\"frames\": 3}"), "not a run statistics file"},
      {"a JSON array", File("array", "[1, 2]"), "not a run statistics file"},
      {"another version", Run("v2", Version2), "format version 2; this program reads version 1"},
      {"other threads", Run("threads", OtherThreads), "threads main, render differ from "},
      {"another interval", Run("interval", OtherInterval), "sampling interval 2 ms differs from "},
      {"no frame", Run("noframes", NoFrames), "holds no complete frame"},
      {"a thread out of range", Run("badthread", BadThread), "activity 1 \"thread\" is out of range"},
      {"a negative variance", Run("negative", Negative), "activity 1 \"self\" \"variance\" is out of range"},
      {"a NaN", File("nan", Text(Side(1, 0)[0]).replace(Text(Side(1, 0)[0]).find("\"mean\": ") + 8, 9, "NaN")),
       "not JSON"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.What);
    for (int Where = 0; Where < 2; ++Where) {
      const Result R = Where == 0 ? Main({Good, "--", C.File}) : Main({C.File, Good, "--", Good});
      EXPECT_EQ(R.Rc, 2);
      EXPECT_EQ(R.Out, "");
      // A file that differs from the first is named beside it; when it
      // is the first itself, the others are said to differ from it.
      const bool Mismatch = std::string(C.What) == "other threads" || std::string(C.What) == "another interval";
      if (Where == 0 || !Mismatch) {
        EXPECT_EQ(R.Err.rfind("korvane_profile_compare: " + C.File + ": ", 0), 0u) << R.Err;
        EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
      } else {
        EXPECT_NE(R.Err.find(" differ"), std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find(C.File + "'s "), std::string::npos) << R.Err;
      }
      EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    }
  }
  // The command line.
  const std::vector<std::vector<std::string>> kUsage = {
      {Good, Good}, {"--", Good}, {Good, "--"}, {Good, "--", Good, "--", Good}, {"--min-ms", "x", Good, "--", Good},
      {"--min-ms=-1", Good, "--", Good}, {"--alpha=0", Good, "--", Good}, {"--bogus", Good, "--", Good},
      {"--top=1.5", Good, "--", Good}, {Good, "--", Good, "--min-percent"}};
  for (const auto &U : kUsage) {
    const Result R = Main(U);
    EXPECT_EQ(R.Rc, 2) << R.Out;
    EXPECT_NE(R.Err.find("(see --help)"), std::string::npos) << R.Err;
  }
  EXPECT_EQ(Main({"--help"}).Rc, 0);
}

TEST(CompareStats, StudentsTMatchesTables) {
  const struct {
    double Df, T975;
  } kT[] = {{1, 12.7062047}, {2, 4.30265273}, {4, 2.77644511}, {10, 2.22813885}, {30, 2.04227246}, {1000, 1.96233908}};
  for (const auto &C : kT) {
    EXPECT_NEAR(kvn_ToolCompareT975(C.Df), C.T975, 1e-6) << C.Df;
    EXPECT_NEAR(kvn_ToolCompareTwoSidedP(C.T975, C.Df), 0.05, 1e-9) << C.Df;
  }
  EXPECT_NEAR(kvn_ToolCompareTwoSidedP(2.0, 10), 0.0733880347, 1e-8);
  EXPECT_NEAR(kvn_ToolCompareTwoSidedP(-2.0, 10), 0.0733880347, 1e-8);
  EXPECT_EQ(kvn_ToolCompareTwoSidedP(0, 3), 1.0);
}

TEST(CompareStats, HolmMatchesAPlainReference) {
  std::mt19937 Rng(7);
  std::uniform_real_distribution<double> U(0, 0.2);
  for (int Round = 0; Round < 50; ++Round) {
    std::vector<double> P(1 + Rng() % 30);
    for (double &X : P) X = Rng() % 4 == 0 ? 0.01 : U(Rng);  // ties too
    const std::vector<double> Adj = kvn_ToolCompareHolm(P);
    // Plain: p_i is rejected at level a when every p_j <= p_i (by rank)
    // passes (m - rank_j) p_j <= a; the adjusted value is the least such a.
    const size_t M = P.size();
    for (size_t I = 0; I < M; ++I) {
      std::vector<double> Sorted = P;
      std::sort(Sorted.begin(), Sorted.end());
      double Want = 0;
      for (size_t J = 0; J < M && Sorted[J] <= P[I]; ++J) Want = std::max(Want, std::min(1.0, double(M - J) * Sorted[J]));
      EXPECT_NEAR(Adj[I], Want, 1e-15) << "round " << Round << " p " << P[I];
    }
  }
}

// "A" and I. (Built by appending: g++ 12 warns of a false overflow in
// "A" + std::to_string(I).)
std::string Name(int I) {
  std::string N = "A";
  N += std::to_string(I);
  return N;
}

TEST(CompareStats, TheCorrectionHoldsFalseAlarmsDownAcrossManyActivities) {
  // 200 comparisons of 3 runs a side of the same model: 60 activities whose
  // runs' means are pure noise of 0.2 ms. Without a correction most
  // comparisons would have some p below 0.05; after it about 5 % may, and
  // with the threshold set to 0 nothing else stops them.
  std::mt19937 Rng(20240531);
  std::normal_distribution<double> Noise(0, 0.2);
  int Uncorrected = 0, Alarms = 0;
  constexpr int kComparisons = 200;
  for (int C = 0; C < kComparisons; ++C) {
    std::vector<kvn_CToolCompareRun> Sides[2];
    for (auto &S : Sides) {
      for (int R = 0; R < 3; ++R) {
        kvn_CToolCompareRun Run;
        Run.m_Threads = {"main"};
        Run.m_FrameCnt = 300;
        Run.m_FrameMean = 10 + Noise(Rng);
        for (int A = 0; A < 60; ++A) {
          kvn_CToolCompareActivity Act;
          Act.m_Name = Name(A);
          Act.m_Mean[0] = Act.m_Mean[1] = 1 + Noise(Rng);
          Run.m_Activities.push_back(Act);
        }
        S.push_back(Run);
      }
    }
    kvn_CToolCompareOptions Opt;
    Opt.m_MinMs = 0;
    kvn_CToolCompareResult Res;
    kvn_ToolCompareRuns(Sides[0], Sides[1], Opt, Res);
    ASSERT_EQ(Res.m_Rows.size(), 61u);  // the frame length and one row per leaf
    bool Any = false;
    for (const auto &Row : Res.m_Rows) Any = Any || Row.m_P < 0.05;
    Uncorrected += Any;
    Alarms += Res.m_SlowerCnt + Res.m_FasterCnt > 0;
  }
  EXPECT_GT(Uncorrected, kComparisons * 8 / 10);
  EXPECT_LE(Alarms, kComparisons * 8 / 100);  // 5 % expected; binomial spread
}

TEST(CompareStats, ARealDifferenceAmongManyIsFoundAndFirst) {
  std::mt19937 Rng(99);
  std::normal_distribution<double> Noise(0, 0.05);
  int Found = 0;
  for (int C = 0; C < 50; ++C) {
    std::vector<kvn_CToolCompareRun> Sides[2];
    for (int Side = 0; Side < 2; ++Side) {
      for (int R = 0; R < 5; ++R) {
        kvn_CToolCompareRun Run;
        Run.m_Threads = {"main"};
        Run.m_FrameCnt = 300;
        Run.m_FrameMean = 10 + Noise(Rng);
        for (int A = 0; A < 60; ++A) {
          kvn_CToolCompareActivity Act;
          Act.m_Name = Name(A);
          Act.m_Mean[0] = Act.m_Mean[1] = 1 + Noise(Rng) + (Side == 1 && A == 17 ? 0.5 : 0);
          Run.m_Activities.push_back(Act);
        }
        Sides[Side].push_back(Run);
      }
    }
    kvn_CToolCompareResult Res;
    kvn_ToolCompareRuns(Sides[0], Sides[1], kvn_CToolCompareOptions(), Res);
    Found += Res.m_Rows[0].m_Name == Name(17) && Res.m_Rows[0].m_Flagged && Res.m_SlowerCnt == 1;
  }
  EXPECT_GE(Found, 48);
}

TEST(CompareJson, StrictRulesAndBounds) {
  const struct {
    const char *Text;
    bool Ok;
  } kCases[] = {
      {"{}", true}, {"[]", true}, {" [1, -0, 0.5, 1e3, -2E-2, true, false, null, \"\\u00e9\\ud83d\\ude00\"] ", true},
      {"[1,]", false}, {"[01]", false}, {"[1.]", false}, {"[.5]", false}, {"[+1]", false}, {"[1e]", false},
      {"[NaN]", false}, {"[Infinity]", false}, {"[1e999]", false}, {"[\"\\x\"]", false}, {"[\"\\ud800\"]", false},
      {"[\"\\udc00\"]", false}, {"[\"a\nb\"]", false}, {"[\"\xff\"]", false}, {"[\"\xc0\xaf\"]", false},
      {"[\"\xed\xa0\x80\"]", false}, {"{\"a\": 1, \"a\": 2}", false}, {"{\"a\" 1}", false}, {"{1: 2}", false},
      {"[1] [2]", false}, {"", false}, {"/* c */ {}", false}, {"[1e-999]", true}, {"{\"a\": [}", false},
  };
  for (const auto &C : kCases) {
    kvn_CToolCompareJson V;
    std::string Error;
    EXPECT_EQ(kvn_ToolCompareParseJson(C.Text, V, Error), C.Ok) << C.Text << ": " << Error;
    if (!C.Ok) {
      EXPECT_EQ(Error.rfind("line ", 0), 0u) << Error;
    }
  }
  // Nesting far beyond the bound: an error, not a stack overflow.
  kvn_CToolCompareJson V;
  std::string Error;
  EXPECT_FALSE(kvn_ToolCompareParseJson(std::string(1000000, '['), V, Error));
  EXPECT_NE(Error.find("nested too deeply"), std::string::npos);
  EXPECT_FALSE(kvn_ToolCompareParseJson("[" + std::string(5000, '1') + "]", V, Error));
  EXPECT_NE(Error.find("too long"), std::string::npos);
  // An object of many members is read in O(n log n): a repeat is found
  // without comparing every pair.
  std::string Wide = "{";
  for (int I = 0; I < 200000; ++I) Wide += (I ? ",\"k" : "\"k") + std::to_string(I) + "\":0";
  EXPECT_TRUE(kvn_ToolCompareParseJson(Wide + "}", V, Error)) << Error;
  EXPECT_FALSE(kvn_ToolCompareParseJson(Wide + ",\"k7\":1}", V, Error));
  EXPECT_NE(Error.find("repeated"), std::string::npos);
  kvn_CToolCompareJsonLimits Small;
  Small.m_MaxValues = 10;
  EXPECT_FALSE(kvn_ToolCompareParseJson("[1,2,3,4,5,6,7,8,9,10,11]", V, Error, Small));
  EXPECT_NE(Error.find("too many values"), std::string::npos);
}

TEST(CompareJson, MutatedRunFilesNeverCrashTheReader) {
  // Fixed seed; each round mutates a good file a few times (a byte
  // changed, removed or repeated, a cut) and reads it. The reader either
  // gives a run or a one-line reason; the sanitizer builds catch the rest.
  RunSpec S = Side(1, 0)[0];
  const std::string Good = Text(S);
  std::mt19937 Rng(12345);
  const char kBytes[] = "{}[],:\"\\0123456789.eE+-tfnul \n\x80\xff";
  int Accepted = 0;
  for (int Round = 0; Round < 20000; ++Round) {
    std::string T = Good;
    const int Edits = 1 + static_cast<int>(Rng() % 4);
    for (int E = 0; E < Edits && !T.empty(); ++E) {
      const size_t At = Rng() % T.size();
      switch (Rng() % 4) {
        case 0: T[At] = kBytes[Rng() % (sizeof kBytes - 1)]; break;
        case 1: T.erase(At, 1 + Rng() % 8); break;
        case 2: T.insert(At, T.substr(At, 1 + Rng() % 16)); break;
        default: T.resize(At); break;
      }
    }
    kvn_CToolCompareRun R;
    std::string Error;
    if (kvn_ToolCompareReadRun(T, R, Error)) {
      ++Accepted;
      EXPECT_GT(R.m_FrameCnt, 0);
      for (const auto &A : R.m_Activities) EXPECT_LT(size_t(A.m_Thread), R.m_Threads.size());
    } else {
      EXPECT_FALSE(Error.empty());
      EXPECT_EQ(Error.find('\n'), std::string::npos) << Error;
    }
  }
  EXPECT_GT(Accepted, 0);  // some edits leave a valid file (a digit changed)
}

}  // namespace
