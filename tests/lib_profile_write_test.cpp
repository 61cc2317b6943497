// The viewer files: the folded name rule, the diff file against the stack
// report, the flame graph's boxes against the report, no heap allocation,
// and an output that refuses bytes. ViewerFiles also writes the files that
// tests/lib_profile_write_check.py reads back (schema, nesting, totals,
// names, XML, the slow-frame JSON).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/profile/lib_profile_folded.h"
#include "lib/profile/lib_profile_frames.h"
#include "lib/profile/lib_profile_write.h"
#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::SteppedCollector;

using WriterFn = bool (*)(kvn_CLibProfileCollect &, kvn_CUtilMemPool *, const kvn_CLibProfileWriteOut &);
constexpr WriterFn kWriters[] = {&kvn_LibProfileWriteSpeedscope, &kvn_LibProfileWriteFoldedDiff,
                                 &kvn_LibProfileWriteFlameGraph, &kvn_LibProfileWriteSlowFrames,
                                 &kvn_LibProfileWriteTrace};
constexpr int kWriterCnt = sizeof kWriters / sizeof kWriters[0];

bool AppendTo(void *Text, const char *Data, size_t Len) {
  static_cast<std::string *>(Text)->append(Data, Len);
  return true;
}

std::string WriteToString(WriterFn Write, SteppedCollector &C, kvn_CUtilMemPool *Pool = nullptr) {
  std::string Text;
  EXPECT_TRUE(Write(*C.Get(), Pool, kvn_CLibProfileWriteOut(&AppendTo, &Text)));
  return Text;
}

std::vector<kvn_test::RecordedMsg> Messages(SteppedCollector &C, void (kvn_CLibProfileCollect::*Report)(kvn_CUtilMemPool *)) {
  C.Handler()->Take();
  (C.Get()->*Report)(nullptr);
  return C.Handler()->Take();
}

// Names that a file format must carry exactly, or escape.
const char kTricky[] = "semi;colon \"quote\" back\\slash\nline \xc3\xbc" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e";
const char kMarkup[] = "Draw <&\"'>";

// Every sample under "Frame", except a closing one under "Idle Wait" or
// none: frames of 4, 3, 7 and 3 samples, so frames 1 and 3 are the best
// and frame 2 the worst.
const std::vector<Frame> kViewerFrames = {
    Frame{{"Frame", "Update", "Physics"}, {"Frame", "Update", "AI"}, {"Frame", "Render", kTricky}, {"Idle Wait"}},
    Frame{{"Frame", "Update", "Physics"}, {"Frame", "Render", kMarkup}, {}},
    Frame{{"Frame", "Update", "Physics"},
          {"Frame", "Render"},
          {"Frame", "Render", kMarkup},
          {"Frame", "Streaming", "Load 42"},
          {"Frame", "Streaming", "Load 42"},
          {"Frame", "Streaming", "Chunk  7"},
          {"Idle Wait"}},
    Frame{{"Frame", "Update", "AI"}, {"Frame", "Render", kTricky}, {"Frame", "Render"}},
};

TEST(LibProfileWrite, FoldedTextRewritesTheBlanksBeforeAnInnermostNumber) {
  const struct {
    const char *Name, *Innermost;  ///< and the name as the text writes it innermost
  } kCases[] = {
      {"Load 42", "Load_42"},   {"Load 1.5", "Load_1.5"}, {"Chunk  7", "Chunk__7"}, {" 8", "_8"},
      {"Load\t3", "Load_3"},    {"Load 1.", "Load_1."},   {"Draw 3D", "Draw 3D"},   {"Load", "Load"},
      {"v .5", "v .5"},         {"a 1.2.3", "a 1.2.3"},   {"42", "42"},             {"", "(unnamed)"},
      {"a;b 7", "a_b_7"},       {"line\nbreak 2", "line_break_2"},
  };
  for (const auto &C : kCases) {
    std::string Inner, Outer;
    kvn_LibProfilePutFoldedName(C.Name, true, [&](char Ch) { Inner += Ch; });
    kvn_LibProfilePutFoldedName(C.Name, false, [&](char Ch) { Outer += Ch; });
    EXPECT_EQ(Inner, C.Innermost) << "'" << C.Name << "'";
    EXPECT_EQ(Inner.size(), kvn_LibProfileFoldedNameLen(C.Name)) << "'" << C.Name << "'";
    // Higher up the stack only the separators change.
    std::string Plain = *C.Name != '\0' ? C.Name : "(unnamed)";
    std::replace(Plain.begin(), Plain.end(), ';', '_');
    std::replace(Plain.begin(), Plain.end(), '\n', '_');
    EXPECT_EQ(Outer, Plain) << "'" << C.Name << "'";
  }
}

TEST(LibProfileWrite, StackReportAndDiffFileWriteTheSameStackText) {
  SteppedCollector C;
  C.Play({Frame{{"Load 42", "Chunk  7"}, {"Draw 3D"}, {"x;y", " 8"}, {}}});
  std::vector<std::string> Stacks;
  for (const auto &M : Messages(C, &kvn_CLibProfileCollect::ReportStacks)) Stacks.push_back(M.Values.at(5));
  std::sort(Stacks.begin(), Stacks.end());
  EXPECT_EQ(Stacks, (std::vector<std::string>{"(idle)", "Draw 3D", "Load 42;Chunk__7", "x_y;_8"}));

  std::vector<std::string> Lines;
  std::istringstream Diff(WriteToString(&kvn_LibProfileWriteFoldedDiff, C));
  for (std::string Line; std::getline(Diff, Line);) Lines.push_back(Line);
  EXPECT_EQ(Lines, (std::vector<std::string>{"(idle) 1 1", "Draw 3D 1 1", "Load 42;Chunk__7 1 1", "x_y;_8 1 1"}));
}

TEST(LibProfileWrite, DiffValuesAreTheStackReportsCountsPerBestAndWorstFrame) {
  std::vector<Frame> Frames = kViewerFrames;
  // A path reused from an older, longer sample put C under B in the third
  // sample, which is A;D;C.
  Frames.push_back(Frame{{"A", "B", "C"}, {"A", "D"}, {"A", "D", "C"}, {"A", "B", "A"}});
  SteppedCollector C;
  C.Play(Frames);
  const auto R = kvn_test::ParseReport(Messages(C, &kvn_CLibProfileCollect::Report));
  ASSERT_TRUE(R.Ok);
  std::map<std::string, std::pair<double, double>> Diff;
  std::istringstream Lines(WriteToString(&kvn_LibProfileWriteFoldedDiff, C));
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Worst = Line.rfind(' '), Best = Line.rfind(' ', Worst - 1);
    ASSERT_NE(Best, std::string::npos) << Line;
    EXPECT_EQ(Line.find_first_not_of("0123456789.", Best + 1), Worst) << Line;
    Diff[Line.substr(0, Best)] = {std::strtod(Line.c_str() + Best, nullptr), std::strtod(Line.c_str() + Worst, nullptr)};
  }
  const auto Stacks = Messages(C, &kvn_CLibProfileCollect::ReportStacks);
  EXPECT_EQ(Diff.size(), Stacks.size());
  for (const auto &M : Stacks) {
    ASSERT_TRUE(Diff.count(M.Values.at(5))) << M.Values[5];
    const auto [Best, Worst] = Diff[M.Values[5]];
    EXPECT_EQ(Best, kvn_test::IntOf(M.Values[2]) / double(R.BestFrameCnt)) << M.Values[5];
    EXPECT_EQ(Worst, kvn_test::IntOf(M.Values[3]) / double(R.WorstFrameCnt)) << M.Values[5];
  }
}

// The boxes of a flame graph: first line of the tooltip, then the box.
struct Box {
  std::string Name;
  double Y, Width;
};
std::vector<Box> BoxesOf(const std::string &Svg) {
  static const std::regex kBox(
      R"re(<g class="b"><title>([^&]*)&#10;[^<]*</title><svg x="[0-9.]+" y="([0-9.]+)" width="([0-9.]+)")re");
  std::vector<Box> Boxes;
  for (std::sregex_iterator I(Svg.begin(), Svg.end(), kBox), End; I != End; ++I)
    Boxes.push_back({(*I)[1], std::stod((*I)[2]), std::stod((*I)[3])});
  return Boxes;
}

TEST(LibProfileWrite, FlameGraphTopBoxesAreToTheReportsCountsAndNamesAreEscaped) {
  SteppedCollector C;
  C.Play(kViewerFrames);
  const auto R = kvn_test::ParseReport(Messages(C, &kvn_CLibProfileCollect::Report));
  ASSERT_TRUE(R.Ok);
  const std::string Svg = WriteToString(&kvn_LibProfileWriteFlameGraph, C);
  const auto Boxes = BoxesOf(Svg);
  ASSERT_FALSE(Boxes.empty());
  // The root spans the width on the lowest row; the top-level boxes stand
  // on the row above it, with the samples without an activity as "(idle)".
  EXPECT_EQ(Boxes[0].Name, "all");
  const double TopY = Boxes[0].Y - 17;
  const double PerSample = Boxes[0].Width / R.Entries.at(0).All;
  std::map<std::string, double> Top;
  for (const Box &B : Boxes)
    if (B.Y == TopY) Top[B.Name] = B.Width;
  EXPECT_EQ(Top.size(), 3u);
  EXPECT_NEAR(Top["(idle)"], PerSample, 0.01) << "one sample without an activity";
  Top.erase("(idle)");
  for (const auto &E : R.Entries) {
    if (E.Name1 != "" || !Top.count(E.Name2)) continue;
    EXPECT_NEAR(Top[E.Name2], E.All * PerSample, 0.01) << E.Name2;
    Top.erase(E.Name2);
  }
  EXPECT_TRUE(Top.empty());
  EXPECT_NE(Svg.find(">Draw &lt;&amp;&quot;&apos;&gt;</text>"), std::string::npos);
  EXPECT_EQ(Svg.find(kMarkup), std::string::npos);
  EXPECT_NE(Svg.find("Flame graph of 4 frames, 17 samples, one every 100 ms"), std::string::npos);
}

TEST(LibProfileWrite, BytesThatNoFileCanHoldBecomeReplacementCharacters) {
  // A stray continuation byte, a byte that is never UTF-8, a cut sequence,
  // and a control character that XML cannot hold even escaped.
  SteppedCollector C;
  C.Play({Frame{{"bad \x80\xff end \xe2\x9c", "ctl \x01"}}});
  const std::string Json = WriteToString(&kvn_LibProfileWriteSpeedscope, C);
  const std::string Svg = WriteToString(&kvn_LibProfileWriteFlameGraph, C);
  EXPECT_NE(Json.find("\"bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\""), std::string::npos);
  EXPECT_NE(Json.find("\"ctl \\u0001\""), std::string::npos);
  EXPECT_NE(Svg.find(">bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd</text>"), std::string::npos);
  EXPECT_NE(Svg.find(">ctl \xef\xbf\xbd</text>"), std::string::npos);
}

// Writes the viewer files and what the report says of the same frames for
// the reading check; into $KVN_WRITE_DIR when it is set.
TEST(LibProfileWrite, ViewerFiles) {
  const char *Env = std::getenv("KVN_WRITE_DIR");
  const std::string Dir = Env != nullptr ? std::string(Env) + "/" : ::testing::TempDir();
  SteppedCollector C;
  {
    std::FILE *Empty = std::fopen((Dir + "empty.speedscope.json").c_str(), "w");
    ASSERT_NE(Empty, nullptr);
    EXPECT_TRUE(kvn_LibProfileWriteSpeedscope(*C.Get(), nullptr, Empty));
    EXPECT_EQ(std::fclose(Empty), 0);
  }
  C.Play(kViewerFrames);
  const char *Files[kWriterCnt] = {"speedscope.json", "diff.folded", "flame.svg", "slow.json", "trace.json"};
  for (int I = 0; I < kWriterCnt; ++I) {
    std::FILE *F = std::fopen((Dir + Files[I]).c_str(), "w");
    ASSERT_NE(F, nullptr) << Dir + Files[I];
    EXPECT_TRUE(kWriters[I](*C.Get(), nullptr, F));
    EXPECT_GT(std::ftell(F), 100) << Files[I];
    EXPECT_EQ(std::fclose(F), 0);
  }
  const auto R = kvn_test::ParseReport(Messages(C, &kvn_CLibProfileCollect::Report));
  ASSERT_TRUE(R.Ok);
  std::ofstream Want(Dir + "expected.txt");
  auto Hex = [](const char *S) {
    std::string H;
    for (; *S != '\0'; ++S) H += "0123456789abcdef"[(*S >> 4) & 15], H += "0123456789abcdef"[*S & 15];
    return H;
  };
  Want << "frames\t" << R.TotFrameCnt << "\nbest_frames\t" << R.BestFrameCnt << "\nworst_frames\t" << R.WorstFrameCnt
       << "\nall\t" << R.Entries.at(0).All << "\nbest\t" << R.Entries[0].Best << "\nworst\t" << R.Entries[0].Worst
       << "\ninterval_ms\t100\ntricky\t" << Hex(kTricky) << "\nmarkup\t" << Hex(kMarkup) << "\n";
  int Idle = R.Entries.at(0).All;  // the samples without an activity: the flame graph's "(idle)" box
  for (const auto &E : R.Entries)
    if (E.Name1.empty() && (E.Name2 == "Frame" || E.Name2 == "Idle Wait")) {
      Want << "top\t" << E.Name2 << "\t" << E.All << "\n";
      Idle -= E.All;
    }
  Want << "top\t(idle)\t" << Idle << "\n";

  // Enough frames for intervals: 40, of which every fourth has a spike of
  // the tricky name, one sample in two more in the last 4 (the slow ones).
  C->Reset();
  std::vector<Frame> Many(40);
  for (int I = 0; I < 40; ++I) {
    Many[I].assign(static_cast<size_t>(5 + I % 3), {"Frame", "Update", "Physics"});
    if (I % 4 == 0) Many[I].push_back({"Frame", "Render", kTricky});
    if (I >= 36) Many[I].insert(Many[I].end(), static_cast<size_t>(6 + I % 2), {"Frame", "Streaming", "Load 42"});
  }
  C.Play(Many);
  std::FILE *F = std::fopen((Dir + "slow_many.json").c_str(), "w");
  ASSERT_NE(F, nullptr);
  EXPECT_TRUE(kvn_LibProfileWriteSlowFrames(*C.Get(), nullptr, F));
  EXPECT_EQ(std::fclose(F), 0);
}

class NoVisitor : public kvn_CLibProfileFrameVisitor {
  void BeginPass(const kvn_CLibProfileWalkInfo &) override {}
  bool VisitFrame(const kvn_CLibProfileFrame &) override { return true; }
  void VisitSample(const kvn_CLibProfileSample &S) override { m_Names += S.GetCnt(); }
  bool EndPass(const kvn_CLibProfileWalkInfo &) override { return false; }

 public:
  int m_Names = 0;
};

TEST(LibProfileWrite, NoHeapAllocationWhileWalkingOrWriting) {
  SteppedCollector C;
  C.Play(kViewerFrames);
  kvn_CUtilMemPoolHeap Pool;
  std::string Out[kWriterCnt];
  for (int I = 0; I < kWriterCnt; ++I) Out[I] = WriteToString(kWriters[I], C, &Pool);  // the pool takes its chunks
  NoVisitor V;
  std::string Text[kWriterCnt];
  for (int I = 0; I < kWriterCnt; ++I) Text[I].reserve(Out[I].size());
  {
    kvn_test::ScopedAllocHooks Hooks;
    C->WalkFrames(nullptr, V);  // the walk needs no pool memory at all
    EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0) << "walk";
    for (int I = 0; I < kWriterCnt; ++I) {
      EXPECT_TRUE(kWriters[I](*C.Get(), &Pool, kvn_CLibProfileWriteOut(&AppendTo, &Text[I])));
      EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0) << "writer " << I;
    }
    kvn_CLibProfileSlowFrames Slow;
    kvn_CLibProfileSlowActivity Top[3];
    EXPECT_EQ(kvn_LibProfileAnalyzeSlowFrames(*C.Get(), &Pool, Slow, Top, 3), 3);
    EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0) << "analysis";
  }
  for (int I = 0; I < kWriterCnt; ++I) EXPECT_EQ(Text[I], Out[I]);
  EXPECT_EQ(V.m_Names, 42);
}

TEST(LibProfileWrite, AWriterStopsAtTheFirstRefusal) {
  // Two stacks in turn: two events a sample, many buffers of speedscope.
  SteppedCollector C;
  C->Start();
  C->CatchFrame();
  for (int I = 0; I < 1200; ++I) C.Peer().Append({"Frame", I % 2 ? "Draw" : "Cull"});
  C->CatchFrame();
  ASSERT_GT(WriteToString(&kvn_LibProfileWriteSpeedscope, C).size(), 4u * 16384u);
  for (WriterFn Write : kWriters) {
    int Calls = 0;
    auto Refuse = [](void *N, const char *, size_t) { return ++*static_cast<int *>(N), false; };
    EXPECT_FALSE(Write(*C.Get(), nullptr, kvn_CLibProfileWriteOut(Refuse, &Calls)));
    EXPECT_EQ(Calls, 1);
  }
}

}  // namespace
