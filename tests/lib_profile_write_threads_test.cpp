// The viewer files of a collector with added threads: one table over the
// five writers, each file read back into every thread's stacks and their
// counts against a plain model of the scripts played; the constructing
// thread's part of a file the same as the file without added threads; no
// heap allocation. ThreadFiles writes the files that
// tests/lib_profile_write_check.py and tests/lib_profile_write_pprof_check.py
// read back (schema, strict JSON, XML, `go tool pprof -tagfocus thread=...`).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_write.h"
#include "profile_test_support.h"

namespace {

using kvn_test::Frame;
using kvn_test::Stack;
using kvn_test::SteppedCollector;

using WriterFn = bool (*)(kvn_CLibProfileCollect &, kvn_CUtilMemPool *, const kvn_CLibProfileWriteOut &);

bool AppendTo(void *Text, const char *Data, size_t Len) {
  static_cast<std::string *>(Text)->append(Data, Len);
  return true;
}

std::string WriteToString(WriterFn Write, kvn_CLibProfileCollect &C, kvn_CUtilMemPool *Pool = nullptr) {
  std::string Text;
  EXPECT_TRUE(Write(C, Pool, kvn_CLibProfileWriteOut(&AppendTo, &Text)));
  return Text;
}

// A name that every format must escape: quotes, markup, a blank.
const char kJobs[] = "jobs \"io\" <&>";

// Frames of 2, 3 and 4 ticks of the constructing thread: frame 0 is the
// best, frame 2 the worst and the slow one, frames 0 and 1 the typical
// ones. "render" draws, with a shadow pass in the long frame and once the
// constructing thread's very stack; the jobs thread idles between jobs.
const std::vector<std::vector<Frame>> kScripts = {
    {Frame{{"Frame", "Update"}, {"Frame", "Render"}},
     Frame{{"Frame", "Update"}, {"Frame", "Render"}, {"Frame", "Render"}},
     Frame{{"Frame", "Update"}, {"Frame", "Update"}, {"Frame", "Render"}, {"Frame"}}},
    {Frame{{"Draw"}, {"Draw"}}, Frame{{"Draw"}, {"Frame", "Render"}, {}},
     Frame{{"Draw", "Shadows"}, {"Draw", "Shadows"}, {"Draw"}, {"Draw"}}},
    {Frame{{}, {"Job"}}, Frame{{"Job"}, {}, {}}, Frame{{"Job", "Slow"}, {"Job", "Slow"}, {"Job", "Slow"}, {}}},
};
// Thread 1 of the walk is added and removed before the first tick: a
// thread without samples. Threads 2 and 3 play kScripts[1] and [2].
const char kGone[] = "gone";
const std::vector<std::string> kThreadNames = {"main", kGone, "render", kJobs};
const int kScriptOfThread[] = {0, -1, 1, 2};
constexpr int kThreadCnt = 4;
constexpr int kBestFrame = 0, kWorstFrame = 2;
const bool kSlowFrame[] = {false, false, true}, kTypicalFrame[] = {true, true, false};

// Plays the threads above: "gone" added and removed, then the scripts.
void PlayThreads(SteppedCollector &C) {
  std::thread([&] {
    EXPECT_TRUE(C->AddThread(kGone));
    C->RemoveThread();
  }).join();
  EXPECT_TRUE(kvn_test::PlayInLockstep(C, kScripts, {"render", kJobs}));
}

// Appends Name to Text, after Sep unless Text is empty.
void Join(std::string &Text, const std::string &Name, char Sep = ';') {
  if (!Text.empty()) Text += Sep;
  Text += Name;
}

std::string StackText(const Stack &S) {
  if (S.empty()) return "(idle)";
  std::string T;
  for (const char *N : S) Join(T, N);
  return T;
}

// What a file says: per thread name, per key (a stack, a path or an
// activity), its figures, in an order that each writer's row fixes.
using Figures = std::map<std::string, std::map<std::string, std::vector<double>>>;

// Per thread, each stack's samples in all, best and worst frames; threads
// without samples have no entry unless WithEmpty.
Figures StackCounts(bool WithEmpty) {
  Figures F;
  for (int T = 0; T < kThreadCnt; ++T) {
    if (kScriptOfThread[T] < 0) {
      if (WithEmpty) F[kThreadNames[T]];
      continue;
    }
    const auto &Script = kScripts[kScriptOfThread[T]];
    for (int Fr = 0; Fr < 3; ++Fr)
      for (const Stack &S : Script[Fr]) {
        auto &V = F[kThreadNames[T]][StackText(S)];
        V.resize(3);
        V[0] += 1;
        V[1] += Fr == kBestFrame;
        V[2] += Fr == kWorstFrame;
      }
  }
  return F;
}

// ---------------------------------------------------------------------------
// Readers of the files, as plainly as the formats allow.

std::string JsonUnescape(const std::string &S) {
  std::string U;
  for (size_t I = 0; I < S.size(); ++I) U += S[I] == '\\' && I + 1 < S.size() ? S[++I] : S[I];
  return U;
}

std::string XmlUnescape(std::string S) {
  static const std::pair<const char *, const char *> kEntities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto &[From, To] : kEntities)
    for (size_t At; (At = S.find(From)) != std::string::npos;) S.replace(At, std::strlen(From), To);
  return S;
}

// The thread of a profile, a diff line or a heading named "Name: ...":
// the added thread whose name and ": " begin it, else the constructing one.
std::string ThreadOfPrefix(const std::string &Text, const std::string &Sep) {
  for (int T = 1; T < kThreadCnt; ++T)
    if (Text.rfind(kThreadNames[T] + Sep, 0) == 0) return kThreadNames[T];
  return kThreadNames[0];
}

// Speedscope: per profile, the stack open over each interval of its time
// (no stack: "(idle)"), counted in samples of 100 ms; profile "X: best
// frames" gives thread X's second figure.
Figures ReadSpeedscope(const std::string &Json) {
  Figures F;
  std::vector<std::string> Names;
  const size_t Shared = Json.find("\"shared\":{\"frames\":[");
  EXPECT_NE(Shared, std::string::npos);
  static const std::regex kName(R"re(\{"name":"((?:[^"\\]|\\.)*)"\})re");
  for (std::sregex_iterator I(Json.begin() + Shared, Json.end(), kName), End; I != End; ++I)
    Names.push_back(JsonUnescape((*I)[1]));
  static const std::regex kProfile(
      R"re(\{"type":"evented","unit":"milliseconds","startValue":0,"events":\[([^\]]*)\],"endValue":([0-9.]+),"name":"((?:[^"\\]|\\.)*)"\})re");
  static const std::regex kEvent(R"re(\{"type":"([OC])","frame":([0-9]+),"at":([0-9.]+)\})re");
  int Profiles = 0;
  for (std::sregex_iterator P(Json.begin(), Json.begin() + Shared, kProfile), End; P != End; ++P, ++Profiles) {
    const std::string Name = JsonUnescape((*P)[3]);
    const std::string Thread = ThreadOfPrefix(Name, ": ");
    const std::string Class = Thread == kThreadNames[0] ? Name : Name.substr(Thread.size() + 2);
    const int K = Class.rfind("all frames", 0) == 0 ? 0 : Class.rfind("best frames", 0) == 0 ? 1 : 2;
    EXPECT_EQ(Class.rfind(K == 0 ? "all frames (3)" : K == 1 ? "best frames (1 of 3, 2 samples each)"
                                                              : "worst frames (1 of 3, 4 samples each)", 0), 0u)
        << Name;
    auto &Stacks = F[Thread];
    std::vector<std::string> Open;
    double Last = 0;
    auto Add = [&](double Until) {
      if (Until <= Last) return;
      Stack S;
      for (const std::string &N : Open) S.push_back(N.c_str());
      auto &V = Stacks[StackText(S)];
      V.resize(3);
      V[K] += std::round((Until - Last) / 100);
      Last = Until;
    };
    const std::string Events = (*P)[1];
    for (std::sregex_iterator E(Events.begin(), Events.end(), kEvent); E != End; ++E) {
      Add(std::stod((*E)[3]));
      const std::string Frame = Names.at(std::stoul((*E)[2]));
      if ((*E)[1] == "O") {
        Open.push_back(Frame);
      } else {
        EXPECT_TRUE(!Open.empty() && Open.back() == Frame) << Name << ": a close that does not match";
        if (!Open.empty()) Open.pop_back();
      }
    }
    EXPECT_TRUE(Open.empty()) << Name;
    Add(std::stod((*P)[2]));
  }
  EXPECT_EQ(Profiles, 3 * kThreadCnt);
  return F;
}

// Diff: per line, its thread by the name it begins with; best and worst.
Figures ReadDiff(const std::string &Text) {
  Figures F;
  std::istringstream Lines(Text);
  int LastThread = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Worst = Line.rfind(' '), Best = Line.rfind(' ', Worst - 1);
    std::string Stack = Line.substr(0, Best);
    const std::string Thread = ThreadOfPrefix(Stack, ";");
    int T = 0;
    while (kThreadNames[T] != Thread) ++T;
    EXPECT_GE(T, LastThread) << "the threads' lines in order: " << Line;
    LastThread = T;
    if (T > 0) Stack = Stack.substr(Thread.size() + 1);
    F[Thread][Stack] = {std::stod(Line.substr(Best + 1)), std::stod(Line.substr(Worst + 1))};
  }
  return F;
}

// Flame graph: per thread group, its heading's thread and its boxes in
// depth-first order, each as its path (the root ""), its samples and the
// sign of its color: +1 red, -1 blue, 0 neutral.
Figures ReadFlameGraph(const std::string &Svg) {
  Figures F;
  static const std::regex kGroup(R"re(<g class="thread"><text [^>]*>([^<]*)</text>\n)re");
  static const std::regex kBox(
      R"re(<g class="b"><title>([^&]*)&#10;([0-9]+) samples?, [^<]*</title><svg x="[0-9.]+" y="([0-9.]+)" width="[0-9.]+" height="16"><rect width="100%" height="100%" fill="#(..)(..)(..)"/>)re");
  std::vector<std::pair<size_t, std::string>> Groups;  // where each begins, its thread
  for (std::sregex_iterator G(Svg.begin(), Svg.end(), kGroup), End; G != End; ++G) {
    const std::string Heading = XmlUnescape((*G)[1]);
    const std::string Thread = Heading.rfind("main (the constructing thread): ", 0) == 0 ? "main" : ThreadOfPrefix(Heading, ": ");
    EXPECT_NE(Heading.find(": "), std::string::npos) << Heading;
    Groups.push_back({static_cast<size_t>(G->position()), Thread});
    F[Thread];
  }
  EXPECT_EQ(Groups.size(), size_t(kThreadCnt));
  for (size_t G = 0; G < Groups.size(); ++G) {
    const size_t End = G + 1 < Groups.size() ? Groups[G + 1].first : Svg.size();
    std::vector<std::string> Path;
    double RootY = -1;
    for (std::sregex_iterator B(Svg.begin() + Groups[G].first, Svg.begin() + End, kBox), BEnd; B != BEnd; ++B) {
      const double Y = std::stod((*B)[3]);
      if (RootY < 0) RootY = Y;
      // Depth first: the path above a box is the last box of each depth.
      const size_t Depth = static_cast<size_t>(std::lround((RootY - Y) / 17));
      Path.resize(Depth);
      if (Depth > 0) Path.back() = XmlUnescape((*B)[1]);
      std::string Key;
      for (const std::string &N : Path) Join(Key, N);
      // Red lowers the neutral blue part (0xcc), blue raises it.
      const int Blue = std::stoi((*B)[6], nullptr, 16);
      const bool Neutral = (*B)[4] == "ec" && (*B)[5] == "e2" && (*B)[6] == "cc";
      F[Groups[G].second][Key] = {std::stod((*B)[2]), Neutral ? 0.0 : Blue < 0xcc ? 1.0 : -1.0};
    }
  }
  return F;
}

// Slow-frame JSON: per activity its self and total samples per slow and
// per typical frame, the milliseconds over the constructing thread's
// milliseconds per sample (its slow frame holds 4 samples).
Figures ReadSlowFrames(const std::string &Json) {
  Figures F;
  static const std::regex kSlowMs(R"re("slow_frames": 1, "typical_frames": 2, "slow_ms": ([-0-9.e]+),)re");
  std::smatch M;
  EXPECT_TRUE(std::regex_search(Json, M, kSlowMs));
  const double MsPerSample = M.empty() ? 1 : std::stod(M[1]) / 4;
  EXPECT_GT(MsPerSample, 0);
  static const std::regex kLine(
      R"re(\n\{"name": "((?:[^"\\]|\\.)*)", (?:"activities": \[|"self": \{"slow_ms": ([-0-9.e]+), "typical_ms": ([-0-9.e]+), [^}]*\}, "total": \{"slow_ms": ([-0-9.e]+), "typical_ms": ([-0-9.e]+), [^}]*\}\}))re");
  const size_t Threads = Json.find("\"threads\": [");
  EXPECT_NE(Threads, std::string::npos);
  std::string Thread = "main";
  for (std::sregex_iterator L(Json.begin(), Json.end(), kLine), End; L != End; ++L) {
    const std::string Name = JsonUnescape((*L)[1]);
    if (!(*L)[2].matched) {  // a thread's object
      EXPECT_GT(static_cast<size_t>(L->position()), Threads);
      Thread = Name;
      F[Thread];
      continue;
    }
    std::vector<double> &V = F[Thread][Name];
    for (int I = 2; I <= 5; ++I) V.push_back(std::stod((*L)[I]) / MsPerSample);
  }
  return F;
}

// pprof: the gzip's stored blocks, then the profile message, read with a
// plain protobuf decoder of the fields the writer uses.
struct PbReader {
  const unsigned char *P, *End;
  uint64_t Varint() {
    uint64_t V = 0;
    for (int Shift = 0; P < End; Shift += 7) {
      const unsigned char B = *P++;
      V |= uint64_t(B & 0x7f) << Shift;
      if ((B & 0x80) == 0) break;
    }
    return V;
  }
  // The next field: its number, and its value or its bytes.
  bool Next(int &Field, uint64_t &V, PbReader &Sub) {
    if (P >= End) return false;
    const uint64_t Tag = Varint();
    Field = static_cast<int>(Tag >> 3);
    if ((Tag & 7) == 0) {
      V = Varint();
    } else {
      EXPECT_EQ(Tag & 7, 2u);
      const uint64_t Len = Varint();
      Sub = {P, P + Len};
      P += Len;
    }
    return true;
  }
};

std::string Gunzip(const std::string &Z) {
  std::string Data;
  size_t At = 10;
  for (bool Final = false; !Final && At + 5 <= Z.size();) {
    Final = Z[At] == 1;
    const size_t Len = static_cast<unsigned char>(Z[At + 1]) | static_cast<unsigned char>(Z[At + 2]) << 8;
    Data += Z.substr(At + 5, Len);
    At += 5 + Len;
  }
  return Data;
}

// Per thread label, each stack's samples in all, best and worst frames.
Figures ReadPprof(const std::string &Gz) {
  const std::string Data = Gunzip(Gz);
  PbReader Profile{reinterpret_cast<const unsigned char *>(Data.data()),
                   reinterpret_cast<const unsigned char *>(Data.data()) + Data.size()};
  struct Sample {
    std::vector<uint64_t> Locations, Values;
    std::vector<std::pair<uint64_t, uint64_t>> Labels;
  };
  std::vector<Sample> Samples;
  std::vector<std::string> Strings;
  std::map<uint64_t, uint64_t> FunctionOf, NameOf;  // location -> function -> string
  int Field;
  uint64_t V;
  PbReader Sub{}, Sub2{}, Sub3{};
  while (Profile.Next(Field, V, Sub)) {
    if (Field == 2) {
      Sample S;
      while (Sub.Next(Field, V, Sub2)) {
        if (Field == 3) {
          std::pair<uint64_t, uint64_t> L;
          while (Sub2.Next(Field, V, Sub3)) (Field == 1 ? L.first : L.second) = V;
          S.Labels.push_back(L);
        } else {
          while (Sub2.P < Sub2.End) (Field == 1 ? S.Locations : S.Values).push_back(Sub2.Varint());
        }
      }
      Samples.push_back(S);
    } else if (Field == 4) {  // Location {id, mapping_id, line {function_id}}
      uint64_t Id = 0, Function = 0;
      while (Sub.Next(Field, V, Sub2)) {
        if (Field == 1) Id = V;
        if (Field == 4)
          while (Sub2.Next(Field, V, Sub3))
            if (Field == 1) Function = V;
      }
      FunctionOf[Id] = Function;
    } else if (Field == 5) {  // Function {id, name, system_name}
      uint64_t Id = 0, Name = 0;
      while (Sub.Next(Field, V, Sub2)) {
        if (Field == 1) Id = V;
        if (Field == 2) Name = V;
      }
      NameOf[Id] = Name;
    } else if (Field == 6) {
      Strings.emplace_back(reinterpret_cast<const char *>(Sub.P), static_cast<size_t>(Sub.End - Sub.P));
    }
  }
  Figures F;
  for (const Sample &S : Samples) {
    std::string Stack, Thread;
    int ThreadLabels = 0;
    for (size_t I = S.Locations.size(); I-- > 0;)
      Join(Stack, Strings.at(NameOf.at(FunctionOf.at(S.Locations[I]))));
    bool Best = false, Worst = false;
    for (const auto &[Key, Str] : S.Labels) {
      if (Strings.at(Key) == "thread") Thread = Strings.at(Str), ++ThreadLabels;
      Best = Best || (Strings.at(Key) == "frame_class" && Strings.at(Str) == "best");
      Worst = Worst || (Strings.at(Key) == "frame_class" && Strings.at(Str) == "worst");
    }
    EXPECT_EQ(ThreadLabels, 1) << Stack;
    auto &Cnt = F[Thread][Stack];
    Cnt.resize(3);
    Cnt[0] += static_cast<double>(S.Values.at(0));
    Cnt[1] += Best ? static_cast<double>(S.Values[0]) : 0;
    Cnt[2] += Worst ? static_cast<double>(S.Values[0]) : 0;
  }
  return F;
}

// ---------------------------------------------------------------------------
// What each file must say, from the scripts.

Figures WantStacks() { return StackCounts(true); }
Figures WantPprof() { return StackCounts(false); }

// Best and worst per best and worst frame: one frame each.
Figures WantDiff() {
  Figures F = StackCounts(false);
  for (auto &[Thread, Stacks] : F)
    for (auto &[Stack, V] : Stacks) V = {V[1], V[2]};
  return F;
}

// Every path's samples in all frames, and the sign of its own samples' mean
// per slow frame minus per typical frame; the samples without names are the
// box "(idle)" on the root, which like the root is never colored.
Figures WantFlameGraph() {
  Figures F;
  for (int T = 0; T < kThreadCnt; ++T) {
    auto &Paths = F[kThreadNames[T]];
    if (kScriptOfThread[T] < 0) continue;
    std::map<std::string, double> Diff;
    for (int Fr = 0; Fr < 3; ++Fr)
      for (const Stack &S : kScripts[kScriptOfThread[T]][Fr]) {
        std::string Key;
        Paths[Key].resize(2);
        Paths[Key][0] += 1;
        if (S.empty()) {
          Paths["(idle)"].resize(2);
          Paths["(idle)"][0] += 1;
          continue;
        }
        for (const char *N : S) {
          Join(Key, N);
          Paths[Key].resize(2);
          Paths[Key][0] += 1;
        }
        Diff[Key] += kSlowFrame[Fr] ? 1.0 : kTypicalFrame[Fr] ? -0.5 : 0.0;  // one slow, two typical frames
      }
    for (auto &[Key, V] : Paths) V[1] = Diff[Key] > 0 ? 1 : Diff[Key] < 0 ? -1 : 0;
  }
  return F;
}

// Per activity name: self and total samples per slow frame and per typical
// frame (a name twice in a stack counts once in its total).
Figures WantSlowFrames() {
  Figures F;
  for (int T = 0; T < kThreadCnt; ++T) {
    auto &Names = F[kThreadNames[T]];
    if (kScriptOfThread[T] < 0) continue;
    for (int Fr = 0; Fr < 3; ++Fr) {
      const double W = kSlowFrame[Fr] ? 1.0 : kTypicalFrame[Fr] ? 0.5 : 0.0;
      const int Slot = kSlowFrame[Fr] ? 0 : 1;
      for (const Stack &S : kScripts[kScriptOfThread[T]][Fr]) {
        if (S.empty()) continue;
        for (const char *N : S) Names[N].resize(4);
        Names[S.back()][Slot] += W;
        std::map<std::string, bool> Seen;
        for (const char *N : S)
          if (!Seen[N]) Seen[N] = true, Names[N][2 + Slot] += W;
      }
    }
  }
  return F;
}

void ExpectFigures(const Figures &Got, const Figures &Want) {
  for (const auto &[Thread, Keys] : Want) {
    SCOPED_TRACE("thread " + Thread);
    ASSERT_TRUE(Got.count(Thread)) << "no part of thread " << Thread;
    const auto &G = Got.at(Thread);
    for (const auto &[Key, V] : Keys) {
      ASSERT_TRUE(G.count(Key)) << "no '" << Key << "'";
      ASSERT_EQ(G.at(Key).size(), V.size()) << Key;
      for (size_t I = 0; I < V.size(); ++I) EXPECT_NEAR(G.at(Key)[I], V[I], 1e-6) << "'" << Key << "' figure " << I;
    }
    for (const auto &[Key, V] : G) EXPECT_TRUE(Keys.count(Key)) << "'" << Key << "' is in no script";
  }
  for (const auto &[Thread, Keys] : Got) EXPECT_TRUE(Want.count(Thread)) << "a part of no thread: '" << Thread << "'";
}

struct WriterCase {
  const char *Name;
  WriterFn Write;
  Figures (*Read)(const std::string &);
  Figures (*Want)();
};
const WriterCase kWriterCases[] = {
    {"speedscope", &kvn_LibProfileWriteSpeedscope, &ReadSpeedscope, &WantStacks},
    {"diff", &kvn_LibProfileWriteFoldedDiff, &ReadDiff, &WantDiff},
    {"flame graph", &kvn_LibProfileWriteFlameGraph, &ReadFlameGraph, &WantFlameGraph},
    {"slow frames", &kvn_LibProfileWriteSlowFrames, &ReadSlowFrames, &WantSlowFrames},
    {"pprof", &kvn_LibProfileWritePprof, &ReadPprof, &WantPprof},
};

TEST(LibProfileWriteThreads, EveryFileHoldsEachThreadsStacksWithTheirCounts) {
  SteppedCollector C;
  PlayThreads(C);
  for (const WriterCase &W : kWriterCases) {
    SCOPED_TRACE(W.Name);
    const std::string Text = WriteToString(W.Write, *C.Get());
    ExpectFigures(W.Read(Text), W.Want());
  }
}

TEST(LibProfileWriteThreads, NamesAreEscapedAsEachFormatNeeds) {
  SteppedCollector C;
  PlayThreads(C);
  const std::string Json = WriteToString(&kvn_LibProfileWriteSpeedscope, *C.Get());
  EXPECT_NE(Json.find(R"j("name":"jobs \"io\" <&>: all frames (3)")j"), std::string::npos);
  EXPECT_NE(Json.find(R"j("name":"render: worst frames (1 of 3, 4 samples each)")j"), std::string::npos);
  const std::string Svg = WriteToString(&kvn_LibProfileWriteFlameGraph, *C.Get());
  EXPECT_NE(Svg.find(">jobs &quot;io&quot; &lt;&amp;&gt;: 9 samples</text>"), std::string::npos);
  EXPECT_NE(Svg.find(">main (the constructing thread): 9 samples</text>"), std::string::npos);
  EXPECT_NE(Svg.find(">gone: 0 samples</text>\n<text x=\"10\" y=\""), std::string::npos);
  EXPECT_NE(Svg.find("Flame graph of 3 frames, 4 threads, one sample of each every 100 ms"), std::string::npos);
  EXPECT_EQ(Svg.find(kJobs), std::string::npos);
  const std::string Slow = WriteToString(&kvn_LibProfileWriteSlowFrames, *C.Get());
  EXPECT_NE(Slow.find("\n{\"name\": \"gone\", \"activities\": [\n]},\n{\"name\": \"render\", \"activities\": ["),
            std::string::npos);
  EXPECT_NE(Slow.find(R"({"name": "jobs \"io\" <&>", "activities": [)"), std::string::npos);
  const std::string Diff = WriteToString(&kvn_LibProfileWriteFoldedDiff, *C.Get());
  EXPECT_NE(Diff.find("\njobs \"io\" <&>;(idle) 1 1\n"), std::string::npos);
  const std::string Pprof = Gunzip(WriteToString(&kvn_LibProfileWritePprof, *C.Get()));
  EXPECT_NE(Pprof.find(std::string("\x32\x06thread\x32\x04main\x32\x04gone\x32\x06render\x32\x0d") + kJobs),
            std::string::npos)
      << "the string table ends in the thread label and the threads' names";
}

// The parts of the constructing thread, in the files whose bytes do not
// depend on the frames' times, are the files without added threads.
TEST(LibProfileWriteThreads, TheConstructingThreadsPartIsTheFileWithoutThreads) {
  // One collector at a time: each file of each, then the analysis.
  std::string Json[2], Diff[2];
  kvn_CLibProfileSlowFrames R[2];
  kvn_CLibProfileSlowActivity Top[2][8];
  int Cnt[2];
  for (int Threads = 0; Threads < 2; ++Threads) {
    SteppedCollector C;
    if (Threads == 0) EXPECT_TRUE(kvn_test::PlayInLockstep(C, {kScripts[0]}, {}));
    else PlayThreads(C);
    Json[Threads] = WriteToString(&kvn_LibProfileWriteSpeedscope, *C.Get());
    Diff[Threads] = WriteToString(&kvn_LibProfileWriteFoldedDiff, *C.Get());
    Cnt[Threads] = kvn_LibProfileAnalyzeSlowFrames(*C.Get(), nullptr, R[Threads], Top[Threads], 8);
  }

  const std::string SharedHead = "\n],\n\"shared\":{\"frames\":[";
  const size_t Profiles = Json[0].find(SharedHead);
  ASSERT_NE(Profiles, std::string::npos);
  EXPECT_EQ(Json[1].substr(0, Profiles + 2), Json[0].substr(0, Profiles) + ",\n");
  // The constructing thread's names come first in the name table.
  const std::string Names = Json[0].substr(Profiles + SharedHead.size());
  const size_t Shared = Json[1].find(SharedHead);
  ASSERT_NE(Shared, std::string::npos);
  EXPECT_EQ(Json[1].substr(Shared + SharedHead.size(), Names.size() - 5), Names.substr(0, Names.size() - 5));

  EXPECT_EQ(Diff[1].substr(0, Diff[0].size()), Diff[0]);
  EXPECT_EQ(Diff[1].substr(Diff[0].size(), 7), "render;");

  // The exported analysis keeps to the constructing thread's samples.
  EXPECT_EQ(Cnt[0], 3);  // Frame, Update, Render
  EXPECT_EQ(Cnt[1], Cnt[0]);
  EXPECT_EQ(R[1].m_ActivityCnt, 3);
  EXPECT_EQ(R[1].m_FrameCnt, 3);
  for (int I = 0; I < Cnt[0]; ++I) EXPECT_STREQ(Top[1][I].m_Name, Top[0][I].m_Name);
}

TEST(LibProfileWriteThreads, NoHeapAllocationAndTheSameBytesEachTime) {
  SteppedCollector C;
  PlayThreads(C);
  kvn_CUtilMemPoolHeap Pool;
  for (const WriterCase &W : kWriterCases) {
    SCOPED_TRACE(W.Name);
    const std::string First = WriteToString(W.Write, *C.Get(), &Pool);  // the pool takes its chunks
    std::string Second;
    Second.reserve(First.size());
    {
      kvn_test::ScopedAllocHooks Hooks;
      EXPECT_TRUE(W.Write(*C.Get(), &Pool, kvn_CLibProfileWriteOut(&AppendTo, &Second)));
      EXPECT_EQ(Hooks.NewCnt() + Hooks.NewArrayCnt(), 0);
    }
    EXPECT_TRUE(First == Second);
  }
}

// Writes the files with threads that the reading checks take, and what
// each must show: per thread its name in hex and per stack its samples in
// all, best and worst frames. Into $KVN_WRITE_DIR when it is set.
TEST(LibProfileWriteThreads, ThreadFiles) {
  const char *Env = std::getenv("KVN_WRITE_DIR");
  const std::string Dir = Env != nullptr ? std::string(Env) + "/" : ::testing::TempDir();
  SteppedCollector C;
  PlayThreads(C);
  const struct {
    const char *File;
    WriterFn Write;
  } kFiles[] = {{"threads.speedscope.json", &kvn_LibProfileWriteSpeedscope},
                {"threads.diff.folded", &kvn_LibProfileWriteFoldedDiff},
                {"threads.flame.svg", &kvn_LibProfileWriteFlameGraph},
                {"threads.slow.json", &kvn_LibProfileWriteSlowFrames},
                {"threads.pb.gz", &kvn_LibProfileWritePprof}};
  for (const auto &F : kFiles) {
    std::FILE *File = std::fopen((Dir + F.File).c_str(), "wb");
    ASSERT_NE(File, nullptr) << Dir + F.File;
    EXPECT_TRUE(F.Write(*C.Get(), nullptr, File));
    EXPECT_EQ(std::fclose(File), 0);
  }
  auto Hex = [](const std::string &S) {
    std::string H;
    for (unsigned char Ch : S) H += "0123456789abcdef"[Ch >> 4], H += "0123456789abcdef"[Ch & 15];
    return H;
  };
  std::ofstream Want(Dir + "threads.expected");
  Want << "frames\t3\nbest_frames\t1\nworst_frames\t1\ninterval_ms\t100\n";
  const Figures Stacks = StackCounts(true);
  for (int T = 0; T < kThreadCnt; ++T) {
    Want << "thread\t" << T << "\t" << Hex(kThreadNames[T]) << "\n";
    for (const auto &[Stack, V] : Stacks.at(kThreadNames[T])) {
      std::string Names;
      for (size_t B = 0, E; B <= Stack.size(); B = E + 1) {
        E = std::min(Stack.find(';', B), Stack.size());
        Join(Names, Hex(Stack.substr(B, E - B)), ',');
      }
      Want << "stack\t" << T << "\t" << Names << "\t" << V[0] << "\t" << V[1] << "\t" << V[2] << "\n";
    }
  }
}

}  // namespace
