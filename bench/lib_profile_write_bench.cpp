// The frame walk, the file writers and the slow-frame analysis over a full default buffer
// (1,048,576 positions) beside Report on the same buffer. The buffer holds
// an engine's frames: Frame over 4 systems of 4 modules of 4 leaf
// activities (85 names), each frame of 10 to 30 samples stepping through
// the leaves in order, so neighbouring samples share their outer names as
// they do in a real frame. The writers write to a callback that only counts
// the bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "lib/profile/lib_profile_frames.h"
#include "lib/profile/lib_profile_write.h"
#include "profile_test_support.h"

namespace {

// Names[0] is Frame; system S is 1 + 21 S, its module M follows it at 5 M,
// and the module's leaves follow the module.
std::vector<std::string> MakeNames() {
  std::vector<std::string> Names{"Frame"};
  for (int S = 0; S < 4; ++S) {
    Names.push_back("System." + std::to_string(S));
    for (int M = 0; M < 4; ++M) {
      Names.push_back("Module." + std::to_string(S) + "." + std::to_string(M));
      for (int L = 0; L < 4; ++L) Names.push_back("Leaf." + std::to_string(S) + "." + std::to_string(M) + "." + std::to_string(L));
    }
  }
  return Names;
}

struct Fixture {
  Fixture()
      : Names(MakeNames()), Filled(4, [this](std::mt19937 &Rng, int K, int Cnt) {
          const int Leaf = (K * 64 / Cnt + static_cast<int>(Rng() % 3)) % 64;  // the frame's leaves in order, a little jitter
          const int S = Leaf / 16, M = Leaf / 4 % 4, L = Leaf % 4;
          const int System = 1 + 21 * S, Module = System + 1 + 5 * M;
          return kvn_test::Stack{Names[0].c_str(), Names[System].c_str(), Names[Module].c_str(),
                                 Names[Module + 1 + L].c_str()};
        }) {}
  std::vector<std::string> Names;
  kvn_test::FilledCollector Filled;
};

Fixture &GetFixture() {
  static Fixture F;
  return F;
}

void BM_Report(benchmark::State &State) {
  Fixture &F = GetFixture();
  kvn_CUtilMemPoolHeap Pool;
  for (auto _ : State) F.Filled.Collect().Report(&Pool);
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A walk that only counts the names it is given.
void BM_WalkFrames(benchmark::State &State) {
  struct Counter : kvn_CLibProfileFrameVisitor {
    void BeginPass(const kvn_CLibProfileWalkInfo &) override {}
    bool VisitFrame(const kvn_CLibProfileFrame &) override { return true; }
    void VisitSample(const kvn_CLibProfileSample &S) override { m_Names += S.GetCnt(); }
    bool EndPass(const kvn_CLibProfileWalkInfo &) override { return false; }
    long m_Names = 0;
  } V;
  Fixture &F = GetFixture();
  for (auto _ : State) F.Filled.Collect().WalkFrames(nullptr, V);
  benchmark::DoNotOptimize(V.m_Names);
}
BENCHMARK(BM_WalkFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);

template <bool (*Write)(kvn_CLibProfileCollect &, kvn_CUtilMemPool *, const kvn_CLibProfileWriteOut &)>
void BM_Writer(benchmark::State &State) {
  Fixture &F = GetFixture();
  kvn_CUtilMemPoolHeap Pool;
  size_t Bytes = 0;
  auto Count = [](void *N, const char *, size_t Len) { return *static_cast<size_t *>(N) += Len, true; };
  for (auto _ : State) {
    Bytes = 0;
    Write(F.Filled.Collect(), &Pool, kvn_CLibProfileWriteOut(Count, &Bytes));
  }
  State.counters["file_bytes"] = static_cast<double>(Bytes);
}
BENCHMARK(BM_Writer<&kvn_LibProfileWriteSpeedscope>)->Name("BM_Speedscope")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Writer<&kvn_LibProfileWriteFoldedDiff>)->Name("BM_FoldedDiff")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Writer<&kvn_LibProfileWriteFlameGraph>)->Name("BM_FlameGraph")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Writer<&kvn_LibProfileWritePprof>)->Name("BM_Pprof")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Writer<&kvn_LibProfileWriteSlowFrames>)->Name("BM_SlowFramesJson")->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The timeline (target: at most half of BM_Report on the same buffer).
BENCHMARK(BM_Writer<&kvn_LibProfileWriteTrace>)->Name("BM_Trace")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The slow-frame analysis alone, as the demo runs it for its table (target:
// at most half of BM_Report on the same buffer).
void BM_SlowFrames(benchmark::State &State) {
  Fixture &F = GetFixture();
  kvn_CUtilMemPoolHeap Pool;
  kvn_CLibProfileSlowFrames Result;
  kvn_CLibProfileSlowActivity Top[5];
  for (auto _ : State) benchmark::DoNotOptimize(kvn_LibProfileAnalyzeSlowFrames(F.Filled.Collect(), &Pool, Result, Top, 5));
  State.counters["frames"] = Result.m_FrameCnt;
}
BENCHMARK(BM_SlowFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
