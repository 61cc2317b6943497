// The slow-frame analysis through its two public faces, the analysis
// function and the JSON writer, on frames appended sample by sample: which
// frames are slow and which typical, each activity's self and total
// differences in samples per frame, Welch's interval against Student's t,
// and the flame graph's colors from the same figures. The JSON file is read
// back by tests/lib_profile_write_check.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lib/profile/lib_profile_frametimes.h"
#include "lib/profile/lib_profile_write.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::Stack;
using kvn_test::SteppedCollector;

// A figure in samples per frame: the analysis's milliseconds over what a
// sample is worth, which the frame timer's wall clock sets.
struct Samples {
  double Slow, Typical, Diff, Lo, Hi;
  bool HasInterval;
};

struct Analysis {
  kvn_CLibProfileSlowFrames Summary;
  std::vector<kvn_CLibProfileSlowActivity> Ranked;

  const kvn_CLibProfileSlowActivity &Of(const std::string &Name) const {
    for (const auto &A : Ranked)
      if (Name == A.m_Name) return A;
    ADD_FAILURE() << "no activity " << Name;
    return Ranked.at(0);
  }
  Samples InSamples(const kvn_CLibProfileSlowFigure &F) const {
    const double S = Summary.m_MsPerSample;
    return {F.m_SlowMs / S, F.m_TypicalMs / S, F.m_DiffMs / S, F.m_LoMs / S, F.m_HiMs / S, F.m_HasInterval};
  }
  Samples Self(const std::string &Name) const { return InSamples(Of(Name).m_Self); }
  Samples Total(const std::string &Name) const { return InSamples(Of(Name).m_Total); }
};

// Runs the frames through the collector's own sample writer, a frame mark
// after each, and analyses them.
class SlowFrames {
 public:
  void Play(const std::vector<Frame> &Frames) {
    m_C->Start();
    m_C->CatchFrame();
    for (const Frame &F : Frames) {
      for (const Stack &S : F) m_C.Peer().Append(S);
      m_C->CatchFrame();
    }
    m_C->Stop();
  }
  Analysis Analyze() {
    Analysis A;
    A.Ranked.resize(256);
    const int Cnt = kvn_LibProfileAnalyzeSlowFrames(*m_C.Get(), nullptr, A.Summary, A.Ranked.data(), 256);
    EXPECT_EQ(Cnt, A.Summary.m_ActivityCnt);
    A.Ranked.resize(static_cast<size_t>(Cnt));
    if (A.Summary.m_FrameCnt > 0) {
      EXPECT_GT(A.Summary.m_MsPerSample, 0);
    }
    return A;
  }
  std::string Write(bool (*Writer)(kvn_CLibProfileCollect &, kvn_CUtilMemPool *, const kvn_CLibProfileWriteOut &)) {
    std::string Text;
    auto Append = [](void *T, const char *Data, size_t Len) { return static_cast<std::string *>(T)->append(Data, Len), true; };
    EXPECT_TRUE(Writer(*m_C.Get(), nullptr, kvn_CLibProfileWriteOut(Append, &Text)));
    return Text;
  }
  /// Seconds of the frames played, by the collector's frame timer.
  float TotTime() const { return m_C.Peer().TotTime(); }
  /// A name that lives as long as the fixture.
  const char *Name(const std::string &N) { return m_Names.emplace_back(N).c_str(); }

 private:
  SteppedCollector m_C;
  std::deque<std::string> m_Names;
};

// "F" and I, the name of frame I's own sample. (Built by appending: g++ 12
// warns of a false overflow in "F" + std::to_string(I).)
std::string FrameName(size_t I) {
  std::string N = "F";
  N += std::to_string(I);
  return N;
}

// Cnt samples of S appended to F.
void Add(Frame &F, const Stack &S, int Cnt) { F.insert(F.end(), static_cast<size_t>(Cnt), S); }

TEST(LibProfileSlowFrames, FramesAreRankedBySamplesWithTiesInFrameOrder) {
  // Frame I holds one sample of its own name beside Size[I] - 1 of "Work":
  // its name is counted in the class of frame I alone.
  const struct {
    std::vector<int> Sizes;
    std::vector<int> Slow, Typical;
  } kCases[] = {
      {{5}, {0}, {}},
      {{5, 4}, {0}, {1}},
      {{3, 3, 3, 3}, {3}, {1, 2}},
      {std::vector<int>(10, 3), {9}, {2, 3, 4, 5, 6}},                     // all tied: frame order decides
      {{9, 2, 8, 3, 7, 4, 6, 5, 9, 1, 2}, {0, 8}, {10, 3, 5, 7, 6, 4}},   // 11 frames: ranks 2 to 7 are typical
      {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {0, 1}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const auto &Case : kCases) {
    SlowFrames F;
    std::vector<Frame> Frames(Case.Sizes.size());
    for (size_t I = 0; I < Frames.size(); ++I) {
      Add(Frames[I], {"Frame", "Work"}, Case.Sizes[I] - 1);
      Add(Frames[I], {"Frame", F.Name(FrameName(I))}, 1);
    }
    F.Play(Frames);
    const Analysis A = F.Analyze();
    EXPECT_EQ(A.Summary.m_FrameCnt, static_cast<int>(Frames.size()));
    EXPECT_EQ(A.Summary.m_SlowCnt, static_cast<int>(Case.Slow.size()));
    EXPECT_EQ(A.Summary.m_TypicalCnt, static_cast<int>(Case.Typical.size()));
    std::vector<int> Slow, Typical;
    for (size_t I = 0; I < Frames.size(); ++I) {
      const std::string N = FrameName(I);
      bool Counted = false;
      for (const auto &Act : A.Ranked) Counted = Counted || N == Act.m_Name;
      if (!Counted) continue;  // a frame of neither class
      const Samples S = A.Self(N);
      if (S.Slow > 0) Slow.push_back(static_cast<int>(I));
      if (S.Typical > 0) Typical.push_back(static_cast<int>(I));
    }
    std::sort(Slow.begin(), Slow.end());
    std::sort(Typical.begin(), Typical.end());
    std::vector<int> WantTypical = Case.Typical;
    std::sort(WantTypical.begin(), WantTypical.end());
    EXPECT_EQ(Slow, Case.Slow) << Case.Sizes.size() << " frames";
    EXPECT_EQ(Typical, WantTypical) << Case.Sizes.size() << " frames";
  }
}

TEST(LibProfileSlowFrames, TheDemosFrameCountGivesItsClasses) {
  SlowFrames F;
  std::vector<Frame> Frames(286, Frame{{"Frame", "Work"}, {"Frame", "Work"}});
  F.Play(Frames);
  const Analysis A = F.Analyze();
  EXPECT_EQ(A.Summary.m_SlowCnt, 29);
  EXPECT_EQ(A.Summary.m_TypicalCnt, 143);
}

// 20 frames of 12 samples: "Work" and "Vary" share 10 of them, "Steady"
// takes 2; frames 3 and 11 add 5 of "Load" inside "Stream" and are the slow
// ones, the typical ones are 6 to 16 without 11.
std::vector<Frame> SpikeFrames() {
  static const int kVary[20] = {1, 1, 1, 3, 1, 1, 1, 3, 1, 3, 1, 1, 3, 1, 3, 1, 3, 1, 1, 1};
  std::vector<Frame> Frames(20);
  for (int I = 0; I < 20; ++I) {
    Add(Frames[I], {"Frame", "Work"}, 10 - kVary[I]);
    Add(Frames[I], {"Frame", "Vary"}, kVary[I]);
    Add(Frames[I], {"Frame", "Steady"}, 2);
    if (I == 3 || I == 11) Add(Frames[I], {"Frame", "Stream", "Load"}, 5);
  }
  return Frames;
}

TEST(LibProfileSlowFrames, TheSpikeComesFirstWithItsExactDifference) {
  SlowFrames F;
  F.Play(SpikeFrames());
  const Analysis A = F.Analyze();
  ASSERT_EQ(A.Summary.m_SlowCnt, 2);
  ASSERT_EQ(A.Summary.m_TypicalCnt, 10);
  EXPECT_NEAR(A.Summary.m_SlowMs / A.Summary.m_MsPerSample, 17, 1e-9);
  EXPECT_NEAR(A.Summary.m_TypicalMs / A.Summary.m_MsPerSample, 12, 1e-9);
  // The report's own worth of a sample: its frame time over its samples per frame.
  EXPECT_NEAR(A.Summary.m_MsPerSample, 1000.0 * F.TotTime() / 250, 1e-6 * A.Summary.m_MsPerSample);
  ASSERT_FALSE(A.Ranked.empty());
  EXPECT_STREQ(A.Ranked[0].m_Name, "Load");
  const Samples Load = A.Self("Load");
  EXPECT_NEAR(Load.Slow, 5, 1e-9);
  EXPECT_EQ(Load.Typical, 0);
  EXPECT_NEAR(Load.Diff, 5, 1e-9);
  // Equal in each class: both variances are 0, the interval is the difference.
  EXPECT_TRUE(Load.HasInterval);
  EXPECT_NEAR(Load.Lo, 5, 1e-9);
  EXPECT_NEAR(Load.Hi, 5, 1e-9);

  // The nested spike raises its parent's total, not its self.
  const Samples StreamSelf = A.Self("Stream"), StreamTotal = A.Total("Stream");
  EXPECT_EQ(StreamSelf.Diff, 0);
  EXPECT_NEAR(StreamTotal.Diff, 5, 1e-9);
  EXPECT_NEAR(A.Total("Frame").Diff, 5, 1e-9);
  EXPECT_EQ(A.Self("Frame").Diff, 0);

  // The same in every frame: no difference, and an interval of it alone.
  const Samples Steady = A.Self("Steady");
  EXPECT_EQ(Steady.Diff, 0);
  EXPECT_TRUE(Steady.HasInterval);
  EXPECT_EQ(Steady.Lo, 0);
  EXPECT_EQ(Steady.Hi, 0);

  // The same mean in both classes, varying within them: 2 in either, with
  // variances 2 (slow) and 10/9 (typical); the interval is around 0.
  const Samples Vary = A.Self("Vary");
  EXPECT_NEAR(Vary.Slow, 2, 1e-9);
  EXPECT_NEAR(Vary.Typical, 2, 1e-9);
  EXPECT_NEAR(Vary.Diff, 0, 1e-12);
  EXPECT_LT(Vary.Lo, -1);
  EXPECT_GT(Vary.Hi, 1);
  EXPECT_NEAR(Vary.Lo, -Vary.Hi, 1e-9);

  // The rest by the self difference: all 0, then by the total difference.
  std::vector<std::string> Order;
  for (const auto &Act : A.Ranked) Order.push_back(Act.m_Name);
  EXPECT_EQ(Order, (std::vector<std::string>{"Load", "Frame", "Stream", "Steady", "Vary", "Work"}));
}

TEST(LibProfileSlowFrames, WelchIntervalUsesStudentsQuantile) {
  // Only the slow frames vary ("X" 1 and 3 by turns): Welch's degrees of
  // freedom are the slow frames less one, and the half width is
  // t(0.975, n - 1) * sqrt(var / n) = t / sqrt(n - 1) samples.
  const struct {
    int Frames;
    double T;  ///< Student's t quantile at 0.975 for the slow frames less one
  } kCases[] = {{20, 12.706204736174698}, {40, 3.1824463052837091}, {100, 2.2621571627409915}, {200, 2.0930240544083096}};
  for (const auto &Case : kCases) {
    SlowFrames F;
    const int SlowCnt = Case.Frames / 10;
    std::vector<Frame> Frames(static_cast<size_t>(Case.Frames));
    for (int I = 0; I < Case.Frames; ++I) {
      const bool Slow = I >= Case.Frames - SlowCnt;
      Add(Frames[I], {"Frame", "Work"}, Slow ? 20 : 5);
      Add(Frames[I], {"Frame", "X"}, Slow ? 1 + 2 * (I % 2) : 2);
    }
    F.Play(Frames);
    const Analysis A = F.Analyze();
    ASSERT_EQ(A.Summary.m_SlowCnt, SlowCnt);
    const Samples X = A.Self("X");
    EXPECT_NEAR(X.Diff, 0, 1e-12);
    ASSERT_TRUE(X.HasInterval);
    const double Want = Case.T / std::sqrt(SlowCnt - 1.0);
    EXPECT_NEAR((X.Hi - X.Lo) / 2 / Want, 1, 1e-9) << Case.Frames << " frames";
  }
}

TEST(LibProfileSlowFrames, FewerThanTwoFramesInAClassGiveNoInterval) {
  for (int N : {1, 2, 5, 10}) {  // one slow frame each; one frame has no typical one
    SlowFrames F;
    std::vector<Frame> Frames(static_cast<size_t>(N), Frame{{"Frame", "Work"}});
    Frames.back().push_back({"Frame", "Spike"});
    F.Play(Frames);
    const Analysis A = F.Analyze();
    EXPECT_EQ(A.Summary.m_SlowCnt, 1);
    EXPECT_STREQ(A.Ranked.at(0).m_Name, "Spike");
    for (const auto &Act : A.Ranked) {
      EXPECT_FALSE(Act.m_Self.m_HasInterval) << N << " " << Act.m_Name;
      EXPECT_FALSE(Act.m_Total.m_HasInterval) << N << " " << Act.m_Name;
    }
    const std::string Json = F.Write(&kvn_LibProfileWriteSlowFrames);
    EXPECT_NE(Json.find("\"name\": \"Spike\", \"self\": {\"slow_ms\": "), std::string::npos) << Json;
    EXPECT_NE(Json.find("\"ci95\": null}"), std::string::npos) << Json;
    EXPECT_EQ(Json.find("\"ci95\": [", Json.find("\"activities\"")), std::string::npos) << Json;
  }
}

TEST(LibProfileSlowFrames, NoFramesGiveAnEmptyAnalysis) {
  SlowFrames F;
  const Analysis A = F.Analyze();
  EXPECT_EQ(A.Summary.m_FrameCnt, 0);
  EXPECT_TRUE(A.Ranked.empty());
  EXPECT_EQ(F.Write(&kvn_LibProfileWriteSlowFrames),
            "{\"interval_ms\": 100, \"frames\": 0, \"slow_frames\": 0, \"typical_frames\": 0, \"slow_ms\": 0, "
            "\"typical_ms\": 0,\n\"frame_times\": {\"frames\": 0, \"mean_ms\": 0, \"longest_ms\": 0, "
            "\"p50\": {\"too_few_frames\": true, \"frames_needed\": 6}, "
            "\"p90\": {\"too_few_frames\": true, \"frames_needed\": 36}, "
            "\"p99\": {\"too_few_frames\": true, \"frames_needed\": 368}, "
            "\"p99_9\": {\"too_few_frames\": true, \"frames_needed\": 3688}},\n\"activities\": [\n]}\n");
}

TEST(LibProfileSlowFrames, ANameTwiceInAStackCountsOnceInItsTotal) {
  SlowFrames F;
  std::vector<Frame> Frames(10, Frame{{"Frame", "Work"}});
  Add(Frames.back(), {"Frame", "Tree", "Tree", "Tree"}, 2);
  F.Play(Frames);
  const Analysis A = F.Analyze();
  EXPECT_NEAR(A.Total("Tree").Slow, 2, 1e-9);
  EXPECT_NEAR(A.Self("Tree").Slow, 2, 1e-9);
}

// The flame graph's boxes: name, fill, and the tooltip's last line.
struct FlameBox {
  std::string Name, Fill, Tooltip;
};
std::map<std::string, FlameBox> FlameBoxes(const std::string &Svg) {
  static const std::regex kBox(
      R"re(<g class="b"><title>([^&]*)&#10;([^<]*)</title><svg [^>]*><rect [^>]* fill="(#[0-9a-f]{6})"/>)re");
  std::map<std::string, FlameBox> Boxes;
  for (std::sregex_iterator I(Svg.begin(), Svg.end(), kBox), End; I != End; ++I)
    Boxes[(*I)[1]] = {(*I)[1], (*I)[3], (*I)[2]};
  return Boxes;
}

TEST(LibProfileSlowFrames, FlameGraphColorsOnlyWhatTheSlowFramesSpendMoreOn) {
  SlowFrames F;
  F.Play(SpikeFrames());
  const std::string Svg = F.Write(&kvn_LibProfileWriteFlameGraph);
  const auto Boxes = FlameBoxes(Svg);
  const std::string kNeutral = "#ece2cc", kFullRed = "#de3424";
  // Load's own time is the only difference: it sets the scale's end. The
  // root and Frame, larger in the slow frames as a whole, own nothing more.
  ASSERT_TRUE(Boxes.count("Load"));
  EXPECT_EQ(Boxes.at("Load").Fill, kFullRed);
  for (const char *Name : {"all", "Frame", "Stream", "Work", "Vary", "Steady"})
    EXPECT_EQ(Boxes.at(Name).Fill, kNeutral) << Name;
  const std::string &Tip = Boxes.at("Load").Tooltip;
  EXPECT_NE(Tip.find("slow frames (2): "), std::string::npos) << Tip;
  EXPECT_NE(Tip.find("typical frames (10): 0.000 ms per frame, 0.000 ms its own"), std::string::npos) << Tip;
  EXPECT_NE(Tip.find("95% interval ["), std::string::npos) << Tip;
  EXPECT_NE(Svg.find("milliseconds per slow frame minus per typical frame"), std::string::npos);
}

TEST(LibProfileSlowFrames, FlameGraphNamesThatDoNotFitEndInAnEllipsis) {
  SlowFrames F;
  // 5 % of the samples under a name of 35 characters: it would need a
  // picture of about 5300 pixels, more than the widest of 4800.
  const char *Long = "AVeryLongActivityNameThatNoBoxHolds";
  std::vector<Frame> Frames(1);
  Add(Frames[0], {"Frame", "Work"}, 950);
  Add(Frames[0], {"Frame", Long}, 50);
  F.Play(Frames);
  const std::string Svg = F.Write(&kvn_LibProfileWriteFlameGraph);
  EXPECT_NE(Svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4800\""), std::string::npos);
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Svg, M, std::regex(R"(<text x="3" y="12">(AVery[^<]*)</text>)")));
  const std::string Shown = M[1];
  ASSERT_GT(Shown.size(), 3u);
  EXPECT_EQ(Shown.substr(Shown.size() - 3), "\xe2\x80\xa6");
  EXPECT_EQ(std::string(Long).find(Shown.substr(0, Shown.size() - 3)), 0u) << Shown;
  EXPECT_NE(Svg.find("<title>" + std::string(Long) + "&#10;"), std::string::npos);  // whole in the tooltip
}

TEST(LibProfileSlowFrames, FlameGraphWidensForTheNamesOfBoxesOfOnePercent) {
  SlowFrames F;
  std::vector<Frame> Frames(1);
  Add(Frames[0], {"Frame", "Work"}, 96);
  Add(Frames[0], {"Frame", "Streaming"}, 4);  // 4 %: 1180 px would give it 47 px, too few for 9 characters
  F.Play(Frames);
  const std::string Svg = F.Write(&kvn_LibProfileWriteFlameGraph);
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Svg, M, std::regex(R"re(<svg xmlns="http://www.w3.org/2000/svg" width="([0-9]+)")re")));
  EXPECT_GT(std::stoi(M[1]), 1200);
  EXPECT_LE(std::stoi(M[1]), 4800);
  EXPECT_NE(Svg.find("<text x=\"3\" y=\"12\">Streaming</text>"), std::string::npos);
}

}  // namespace

namespace {

// The number after Key in Text, or NaN when Key is not there.
double NumberAfter(const std::string &Text, const std::string &Key) {
  const size_t At = Text.find(Key);
  return At == std::string::npos ? std::nan("") : std::strtod(Text.c_str() + At + Key.size(), nullptr);
}

TEST(LibProfileSlowFrames, FrameTimesOfTheJsonFileAreThePercentilesOfTheMeasuredLengths) {
  // 40 frames of 1 to 40 ms in a shuffled order: p50 is the 20th shortest,
  // p90 the 36th, each interval from the sorted list; p99 needs 368 frames.
  std::vector<float> Lengths;
  for (int I = 0; I < 40; ++I) Lengths.push_back(0.001f * static_cast<float>((I * 17) % 40 + 1));
  SteppedCollector C;
  C.Play(std::vector<Frame>(40, Frame{{"Frame"}}), Lengths);
  std::string Json;
  auto Append = [](void *T, const char *D, size_t L) { return static_cast<std::string *>(T)->append(D, L), true; };
  ASSERT_TRUE(kvn_LibProfileWriteSlowFrames(*C.Get(), nullptr, kvn_CLibProfileWriteOut(Append, &Json)));
  const size_t At = Json.find("\"frame_times\": {\"frames\": 40, ");
  ASSERT_NE(At, std::string::npos) << Json;
  const std::string T = Json.substr(At, Json.find("\n", At) - At);
  EXPECT_NEAR(NumberAfter(T, "\"mean_ms\": "), 20.5, 1e-4);
  EXPECT_NEAR(NumberAfter(T, "\"longest_ms\": "), 40, 1e-4);
  EXPECT_NEAR(NumberAfter(T, "\"p50\": {\"ms\": "), 20, 1e-4);
  EXPECT_NEAR(NumberAfter(T, "\"p90\": {\"ms\": "), 36, 1e-4);
  EXPECT_NE(T.find("\"p99\": {\"too_few_frames\": true, \"frames_needed\": 368}"), std::string::npos) << T;
  EXPECT_NE(T.find("\"p99_9\": {\"too_few_frames\": true, \"frames_needed\": 3688}"), std::string::npos) << T;
  double Sorted[40];
  for (int I = 0; I < 40; ++I) Sorted[I] = Lengths[I];
  kvn_CLibProfileFrameTimes Want;
  kvn_LibProfileCalcFrameTimes(Sorted, 40, Want);
  for (int Q = 0; Q < 2; ++Q) {
    const std::string Ci = T.substr(T.find("\"ci95\": [", T.find(Q == 0 ? "\"p50\"" : "\"p90\"")));
    EXPECT_NEAR(NumberAfter(Ci, "["), 1e3 * Want.m_Quantiles[Q].m_Low, 1e-9) << Ci;
    EXPECT_NEAR(NumberAfter(Ci, ", "), 1e3 * Want.m_Quantiles[Q].m_High, 1e-9) << Ci;
    EXPECT_LT(Want.m_Quantiles[Q].m_Low, Want.m_Quantiles[Q].m_High);
  }
}

TEST(LibProfileSlowFrames, FlameGraphFrameStripHasABarPerFrameAsTallAsItsLength) {
  // 20 frames of 10 to 29 ms, frame 7 of 50 ms; frames 7 and 12 have the
  // most samples, so they are the slow ones (the top tenth by samples).
  std::vector<float> Lengths;
  std::vector<Frame> Frames;
  for (int I = 0; I < 20; ++I) {
    Lengths.push_back(I == 7 ? 0.050f : 0.001f * static_cast<float>(10 + I));
    Frames.push_back(Frame(I == 7 || I == 12 ? 4 : 2, Stack{"Frame"}));
  }
  SteppedCollector C;
  C.Play(Frames, Lengths);
  std::string Svg;
  auto Append = [](void *T, const char *D, size_t L) { return static_cast<std::string *>(T)->append(D, L), true; };
  ASSERT_TRUE(kvn_LibProfileWriteFlameGraph(*C.Get(), nullptr, kvn_CLibProfileWriteOut(Append, &Svg)));
  const size_t From = Svg.find("<g class=\"frames\">"), To = Svg.find("</g>", From);
  ASSERT_NE(From, std::string::npos);
  const std::string Strip = Svg.substr(From, To - From);
  const std::regex Bar(R"re(<rect x="([0-9.]+)" y="[0-9.]+" width="[0-9.]+" height="([0-9.]+)" fill="(#[0-9a-f]+)"><title>frame ([0-9]+): ([0-9.]+) ms[^<]*</title></rect>)re");
  int Cnt = 0;
  double PrevX = -1;
  for (auto It = std::sregex_iterator(Strip.begin(), Strip.end(), Bar); It != std::sregex_iterator(); ++It, ++Cnt) {
    const std::smatch &M = *It;
    SCOPED_TRACE(M.str());
    EXPECT_EQ(std::stoi(M[4]), Cnt);  // in time order
    EXPECT_GT(std::stod(M[1]), PrevX);
    PrevX = std::stod(M[1]);
    EXPECT_NEAR(std::stod(M[5]), 1e3 * Lengths[Cnt], 1e-3);
    EXPECT_NEAR(std::stod(M[2]), 56.0 * Lengths[Cnt] / 0.050f, 0.01);
    EXPECT_EQ(M[3] == "#de3424", Cnt == 7 || Cnt == 12);
  }
  EXPECT_EQ(Cnt, 20);

  // More frames than the strip's 1180 pixels: a bar per pixel, each at its
  // longest frame's height, so that the one long frame keeps its own bar.
  C->Reset();
  C->Start();
  C->CatchFrame();
  for (int I = 0; I < 3000; ++I) {
    C.Peer().Append({"Frame"});
    C.Peer().CatchFrameOfLength(I == 1234 ? 0.050f : 0.010f);
  }
  Svg.clear();
  ASSERT_TRUE(kvn_LibProfileWriteFlameGraph(*C.Get(), nullptr, kvn_CLibProfileWriteOut(Append, &Svg)));
  const size_t ManyFrom = Svg.find("<g class=\"frames\">");
  const std::string Many = Svg.substr(ManyFrom, Svg.find("</g>", ManyFrom) - ManyFrom);
  const std::regex Group(R"re(height="([0-9.]+)" fill="#[0-9a-f]+"><title>frames ([0-9]+)-([0-9]+), the longest frame ([0-9]+): )re");
  int Bars = 0, Tall = 0, Next = 0;
  for (auto It = std::sregex_iterator(Many.begin(), Many.end(), Group); It != std::sregex_iterator(); ++It, ++Bars) {
    const std::smatch &M = *It;
    EXPECT_EQ(std::stoi(M[2]), Next) << M.str();  // every frame in one bar, in order
    Next = std::stoi(M[3]) + 1;
    if (std::stod(M[1]) == 56.0) {
      ++Tall;
      EXPECT_EQ(M[4], "1234");
    }
  }
  EXPECT_EQ(Bars, 1180);
  EXPECT_EQ(Next, 3000);
  EXPECT_EQ(Tall, 1);
}

}  // namespace
