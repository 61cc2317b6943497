// The timeline file: frames of known lengths give exactly those lengths on
// the frames track, the counter and the threads' slices, a merged frame
// included; with added threads, every track's slices nest strictly and add
// up, per thread and activity, to its samples times its frames' time per
// sample, with hostile names and stacks deeper than a stack record's first
// chunk. TraceFiles also writes the file and what it must hold for
// tests/lib_profile_write_trace_check.py, which reads it with a JSON parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/profile/lib_profile_write.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::Stack;
using kvn_test::SteppedCollector;

bool AppendTo(void *Text, const char *Data, size_t Len) {
  static_cast<std::string *>(Text)->append(Data, Len);
  return true;
}

std::string WriteTrace(SteppedCollector &C) {
  std::string Text;
  EXPECT_TRUE(kvn_LibProfileWriteTrace(*C.Get(), nullptr, kvn_CLibProfileWriteOut(&AppendTo, &Text)));
  return Text;
}

// One event of the file, as far as these tests read it. The writer puts one
// event on a line; its first "name" is the event's own.
struct Event {
  char m_Ph = 0;
  int m_Tid = 0;
  long long m_Ts = -1, m_Dur = -1;
  std::string m_Name;
  std::string m_Line;
};

// The JSON string that begins at Text[At] (after its quote), unescaped: the
// escapes the writer uses (\" \\ \n \r \t \uXXXX below U+0080).
std::string ReadString(const std::string &Text, size_t At) {
  std::string Out;
  for (size_t I = At; I < Text.size() && Text[I] != '"'; ++I) {
    if (Text[I] != '\\') {
      Out += Text[I];
      continue;
    }
    const char E = Text[++I];
    if (E == 'n') Out += '\n';
    else if (E == 'r') Out += '\r';
    else if (E == 't') Out += '\t';
    else if (E == 'u') Out += static_cast<char>(std::stoi(Text.substr(I + 1, 4), nullptr, 16)), I += 4;
    else Out += E;
  }
  return Out;
}

long long ReadInt(const std::string &Line, const char *Key) {
  const size_t At = Line.find(Key);
  return At == std::string::npos ? -1 : std::strtoll(Line.c_str() + At + std::strlen(Key), nullptr, 10);
}

std::vector<Event> ReadEvents(const std::string &Text) {
  std::vector<Event> Out;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Line.rfind("{\"ph\":\"", 0) != 0) continue;
    Event E;
    E.m_Ph = Line[7];
    E.m_Tid = static_cast<int>(ReadInt(Line, "\"tid\":"));
    E.m_Ts = ReadInt(Line, "\"ts\":");
    E.m_Dur = ReadInt(Line, "\"dur\":");
    E.m_Name = ReadString(Line, Line.find("\"name\":\"") + 8);
    E.m_Line = Line;
    Out.push_back(E);
  }
  return Out;
}

// The events of phase Ph on track Tid, in file order.
std::vector<Event> Track(const std::vector<Event> &Events, char Ph, int Tid) {
  std::vector<Event> Out;
  for (const Event &E : Events)
    if (E.m_Ph == Ph && E.m_Tid == Tid) Out.push_back(E);
  return Out;
}

// Checks that the slices of one track, in file order, begin in order and
// nest strictly: each one lies within every slice still open at its start,
// parents before their children. Returns each activity's time: the slices
// of a name that no slice of the same name encloses.
std::map<std::string, long long> CheckNesting(const std::vector<Event> &Slices, const std::string &What) {
  std::map<std::string, long long> Time;
  std::vector<const Event *> Open;
  long long Last = 0;
  for (const Event &E : Slices) {
    EXPECT_GE(E.m_Ts, Last) << What << ": " << E.m_Line;
    EXPECT_GE(E.m_Dur, 0) << What << ": " << E.m_Line;
    Last = E.m_Ts;
    while (!Open.empty() && Open.back()->m_Ts + Open.back()->m_Dur <= E.m_Ts) Open.pop_back();
    if (!Open.empty()) {
      EXPECT_LE(E.m_Ts + E.m_Dur, Open.back()->m_Ts + Open.back()->m_Dur)
          << What << ": " << E.m_Line << " ends after " << Open.back()->m_Line;
    }
    bool Outer = true;
    for (const Event *P : Open) Outer = Outer && P->m_Name != E.m_Name;
    if (Outer) Time[E.m_Name] += E.m_Dur;
    Open.push_back(&E);
  }
  return Time;
}

TEST(LibProfileWriteTrace, FramesOfKnownLengthsGiveThoseLengthsAMergedOneTheirSum) {
  SteppedCollector C;
  // The second mark finds no sample: its 4 ms go to the frame that the
  // third closes. The last frame's third sample has no names: a gap.
  C.Play({Frame{{"Frame", "Update"}, {"Frame", "Update"}}, Frame{}, Frame{{"Frame", "Render"}},
          Frame{{"Frame"}, {"Frame", "Update"}, {}}},
         {0.010f, 0.004f, 0.020f, 0.0165f});
  const std::vector<Event> Events = ReadEvents(WriteTrace(C));
  const std::vector<Event> Frames = Track(Events, 'X', 1);
  ASSERT_EQ(Frames.size(), 3u);
  const long long Want[][2] = {{0, 10000}, {10000, 24000}, {34000, 16500}};
  for (int I = 0; I < 3; ++I) {
    EXPECT_EQ(Frames[I].m_Ts, Want[I][0]) << I;
    EXPECT_EQ(Frames[I].m_Dur, Want[I][1]) << I;
  }
  EXPECT_EQ(Frames[0].m_Name, "frame 0: 10.0 ms");
  EXPECT_EQ(Frames[1].m_Name, "frame 1: 24.0 ms, slow");  // the slowest tenth, at least one
  EXPECT_NE(Frames[1].m_Line.find("\"args\":{\"index\":1,\"length_ms\":24.000,\"samples\":1,\"slow\":true}"),
            std::string::npos);
  const std::vector<Event> Counter = Track(Events, 'C', 1);
  ASSERT_EQ(Counter.size(), 3u);
  EXPECT_EQ(Counter[2].m_Ts, 34000);
  EXPECT_NE(Counter[2].m_Line.find("\"args\":{\"ms\":16.500}"), std::string::npos);
  // The last frame's three samples are 5500 us each.
  const std::vector<Event> Main = Track(Events, 'X', 2);
  const std::vector<std::pair<std::string, std::vector<long long>>> Slices = {
      {"Frame", {0, 10000}},     {"Update", {0, 10000}},    {"Frame", {10000, 24000}},
      {"Render", {10000, 24000}}, {"Frame", {34000, 11000}}, {"Update", {39500, 5500}}};
  ASSERT_EQ(Main.size(), Slices.size());
  for (size_t I = 0; I < Slices.size(); ++I) {
    EXPECT_EQ(Main[I].m_Name, Slices[I].first) << I;
    EXPECT_EQ(Main[I].m_Ts, Slices[I].second[0]) << I;
    EXPECT_EQ(Main[I].m_Dur, Slices[I].second[1]) << I;
  }
  // One process, the frames track and the constructing thread, named.
  const std::vector<Event> Meta = Track(Events, 'M', 2);
  ASSERT_EQ(Meta.size(), 2u);
  EXPECT_NE(Meta[0].m_Line.find("\"name\":\"thread_name\",\"args\":{\"name\":\"main\"}"), std::string::npos);
  EXPECT_EQ(Events.size(), 1 + 2 * 2 + 3 * 2 + Main.size());
}

TEST(LibProfileWriteTrace, NoFramesGiveTheTracksAlone) {
  SteppedCollector C;
  const std::string Text = WriteTrace(C);
  EXPECT_EQ(Text.rfind("{\"traceEvents\":[\n", 0), 0u);
  EXPECT_NE(Text.find("\n],\n\"displayTimeUnit\":\"ms\"}\n"), std::string::npos);
  for (const Event &E : ReadEvents(Text)) EXPECT_EQ(E.m_Ph, 'M') << E.m_Line;
}

// Names a file must carry exactly: JSON's quote, backslash and controls,
// and UTF-8.
const char kHostile[] = "q\"uo\\te\nline\ttab \x01 \xe2\x9c\x93";
const char kHostileThread[] = "ren\"der\\ \xc3\xbc";

// A run of three threads in lockstep, from a fixed seed: stacks of a few
// names, the hostile ones, idle samples, and once per frame on the first
// added thread a stack 300 deep (beyond a stack record's first chunk),
// frames of random lengths.
struct LockstepRun {
  std::vector<std::vector<Frame>> Scripts;
  std::vector<const char *> Names = {kHostileThread, "worker"};
  std::vector<float> Lengths;
  std::vector<std::string> Deep;

  LockstepRun() {
    std::mt19937 Rng(28);  // fixed seed
    for (int I = 0; I < 300; ++I) Deep.push_back(std::to_string(I).insert(0, 1, 'd'));
    const std::vector<Stack> Pool = {{"Frame", "Update", "Physics"}, {"Frame", "Update", "AI"}, {"Frame", kHostile},
                                     {"Frame", "Update"},            {},                       {"Wait"}};
    Scripts.resize(3);
    for (int F = 0; F < 14; ++F) {
      const int Ticks = 3 + static_cast<int>(Rng() % 6);
      for (auto &S : Scripts) S.emplace_back();
      for (int K = 0; K < Ticks; ++K)
        for (int T = 0; T < 3; ++T) {
          Stack S = Pool[Rng() % Pool.size()];
          if (T == 1 && K == 1) {
            S.clear();
            for (const std::string &N : Deep) S.push_back(N.c_str());
          }
          Scripts[T].back().push_back(S);
        }
      Lengths.push_back(0.005f + 0.001f * static_cast<float>(Rng() % 25));
    }
  }
  // What thread T's slices of each activity must add up to: its samples
  // holding it in each frame times that frame's length over its ticks, in
  // microseconds.
  std::map<std::string, double> Want(int T) const {
    std::map<std::string, double> Out;
    for (size_t F = 0; F < Scripts[T].size(); ++F) {
      const double Unit = 1e6 * static_cast<double>(Lengths[F]) / static_cast<double>(Scripts[0][F].size());
      for (const Stack &S : Scripts[T][F]) {
        std::vector<std::string> Seen;
        for (const char *N : S)
          if (std::find(Seen.begin(), Seen.end(), N) == Seen.end()) Seen.push_back(N), Out[N] += Unit;
      }
    }
    return Out;
  }
};

TEST(LibProfileWriteTrace, EveryThreadsSlicesNestAndAddUpToItsSamples) {
  const LockstepRun Run;
  SteppedCollector C;
  ASSERT_TRUE(kvn_test::PlayInLockstep(C, Run.Scripts, Run.Names, Run.Lengths));
  const std::vector<Event> Events = ReadEvents(WriteTrace(C));
  // The frames track adds up to the frames' time.
  const std::vector<Event> Frames = Track(Events, 'X', 1);
  ASSERT_EQ(Frames.size(), Run.Lengths.size());
  double Sum = 0;
  for (size_t F = 0; F < Frames.size(); ++F) {
    EXPECT_EQ(Frames[F].m_Ts, std::llround(Sum * 1e6)) << F;
    Sum += Run.Lengths[F];
    EXPECT_EQ(Frames[F].m_Ts + Frames[F].m_Dur, std::llround(Sum * 1e6)) << F;
  }
  EXPECT_EQ(Track(Events, 'C', 1).size(), Frames.size());
  const char *Titles[] = {"main", kHostileThread, "worker"};
  for (int T = 0; T < 3; ++T) {
    SCOPED_TRACE(Titles[T]);
    const std::vector<Event> Meta = Track(Events, 'M', T + 2);
    ASSERT_EQ(Meta.size(), 2u);
    EXPECT_EQ(ReadString(Meta[0].m_Line, Meta[0].m_Line.find("\"args\":{\"name\":\"") + 16), Titles[T]);
    const std::vector<Event> Slices = Track(Events, 'X', T + 2);
    const std::map<std::string, long long> Got = CheckNesting(Slices, Titles[T]);
    const std::map<std::string, double> Want = Run.Want(T);
    ASSERT_EQ(Got.size(), Want.size());
    for (const auto &[Name, Us] : Want) {
      ASSERT_TRUE(Got.count(Name)) << Name;
      // Each slice's ends are rounded once: at most a microsecond each.
      long long Cnt = 0;
      for (const Event &E : Slices) Cnt += E.m_Name == Name;
      EXPECT_NEAR(static_cast<double>(Got.at(Name)), Us, static_cast<double>(Cnt)) << Name;
    }
    if (T == 1) {
      long long Deepest = 0;
      for (const Event &E : Slices) Deepest += E.m_Name == "d299";
      EXPECT_EQ(Deepest, 14) << "one slice of the deepest name per frame";
    }
  }
}

// Writes the lockstep run's trace, and what it must hold, for the reading
// check; into $KVN_WRITE_DIR when it is set. Names are written in hex.
TEST(LibProfileWriteTrace, TraceFiles) {
  const char *Env = std::getenv("KVN_WRITE_DIR");
  const std::string Dir = Env != nullptr ? std::string(Env) + "/" : ::testing::TempDir();
  const LockstepRun Run;
  SteppedCollector C;
  ASSERT_TRUE(kvn_test::PlayInLockstep(C, Run.Scripts, Run.Names, Run.Lengths));
  std::FILE *F = std::fopen((Dir + "threads.trace.json").c_str(), "w");
  ASSERT_NE(F, nullptr);
  EXPECT_TRUE(kvn_LibProfileWriteTrace(*C.Get(), nullptr, F));
  EXPECT_EQ(std::fclose(F), 0);
  auto Hex = [](const std::string &S) {
    std::string H;
    for (const char Ch : S) H += "0123456789abcdef"[(Ch >> 4) & 15], H += "0123456789abcdef"[Ch & 15];
    return H;
  };
  std::ofstream Want(Dir + "threads.trace.expected");
  for (const float L : Run.Lengths) Want << "frame\t" << std::fixed << 1e6 * static_cast<double>(L) << "\n";
  const char *Titles[] = {"main", kHostileThread, "worker"};
  for (int T = 0; T < 3; ++T) {
    Want << "thread\t" << Hex(Titles[T]) << "\n";
    for (const auto &[Name, Us] : Run.Want(T)) Want << "activity\t" << Hex(Name) << "\t" << Us << "\n";
  }
}

}  // namespace
