// Report over a full default buffer (1,048,576 positions) of stacks of depth
// 8 drawn from 64 names, in frames of 10 to 30 samples; beside it the same
// evaluation written the straightforward way (std::map of copied name
// pairs), and the stack report over the same buffer.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

// Stacks of depth 8 drawn from 64 names, innermost first.
std::vector<std::string> MakeNames() {
  std::vector<std::string> Names;
  for (int I = 0; I < 64; ++I) Names.push_back("Engine.Subsystem." + std::to_string(I));
  return Names;
}

struct Fixture {
  Fixture()
      : Names(MakeNames()), Filled(8, [this](std::mt19937 &Rng, int, int) {
          kvn_test::Stack Stack(8);
          for (int K = 8; K-- > 0;) Stack[K] = Names[Rng() % Names.size()].c_str();  // innermost drawn first
          return Stack;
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
  kvn_test::CountingPool Pool;
  for (auto _ : State) {
    Pool.ClearCounts();
    F.Filled.Collect().Report(&Pool);
  }
  State.counters["pool_bytes"] = static_cast<double>(Pool.m_Bytes);
  State.counters["pool_chunk_bytes"] = static_cast<double>(Pool.m_Heap.GetChunkBytes());
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReportStacks(benchmark::State &State) {
  Fixture &F = GetFixture();
  kvn_CUtilMemPoolHeap Pool;
  for (auto _ : State) F.Filled.Collect().ReportStacks(&Pool);
}
BENCHMARK(BM_ReportStacks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same evaluation written the straightforward way: the plain model of
// the tests, on std::map of copied name pairs, from the buffer read plainly.
void BM_StraightforwardReport(benchmark::State &State) {
  Fixture &F = GetFixture();
  for (auto _ : State) benchmark::DoNotOptimize(kvn_test::ModelOf(F.Filled.Peer().Frames()));
}
BENCHMARK(BM_StraightforwardReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
