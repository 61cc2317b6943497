// Report over a full default buffer (1,048,576 positions) of stacks of depth
// 8 drawn from 64 names, in frames of 10 to 30 samples; beside it the same
// evaluation written the straightforward way (std::map of copied name
// pairs), and the stack report over the same buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lib/profile/lib_profile_collect.h"
#include "util/base/util_mutexlock.h"

// Fills the buffer directly and reads it back.
class kvn_CLibProfileCollectTestPeer {
 public:
  static void Fill(kvn_CLibProfileCollect &C, const std::vector<std::string> &Names) {
    kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
    std::mt19937 Rng(1);
    const char **Data = C.m_SampleArray.Get();
    const int Limit = C.m_SampleLimit;
    int Cnt = 0;
    for (;;) {
      const int Samples = 10 + Rng() % 21;
      if (Cnt + Samples * 9 + 1 > Limit) break;
      for (int S = 0; S < Samples; ++S) {
        for (int K = 0; K < 8; ++K) Data[Cnt++] = Names[Rng() % Names.size()].c_str();
        Data[Cnt++] = C.m_SampleEndMark.Get();
      }
      Data[Cnt++] = nullptr;
    }
    C.m_SampleCnt = C.m_FrameSampleCnt = Cnt;
  }
  static const char *const *Data(kvn_CLibProfileCollect &C) { return C.m_SampleArray.Get(); }
  static const char *Mark(kvn_CLibProfileCollect &C) { return C.m_SampleEndMark.Get(); }
  static int End(kvn_CLibProfileCollect &C) { return C.m_FrameSampleCnt; }
};

namespace {

using Peer = kvn_CLibProfileCollectTestPeer;

struct Fixture {
  Fixture() : Collect(nullptr, "bench", 0, 0.001f) {
    for (int I = 0; I < 64; ++I) Names.push_back("Engine.Subsystem." + std::to_string(I));
    Peer::Fill(Collect, Names);
  }
  std::vector<std::string> Names;
  kvn_CLibProfileCollect Collect;
};

Fixture &GetFixture() {
  static Fixture F;
  return F;
}

// Passes blocks on to a heap pool and sums the bytes asked for.
class CountingPool : public kvn_CUtilMemPool {
 public:
  void *Alloc(size_t Size, size_t Align) override {
    m_Bytes += Size;
    return m_Heap.Alloc(Size, Align);
  }
  kvn_CUtilMemPoolPos GetPos() override { return m_Heap.GetPos(); }
  void SetPos(const kvn_CUtilMemPoolPos &Pos) override { m_Heap.SetPos(Pos); }
  kvn_CUtilMemPoolHeap m_Heap;
  size_t m_Bytes = 0;
};

void BM_Report(benchmark::State &State) {
  Fixture &F = GetFixture();
  CountingPool Pool;
  for (auto _ : State) {
    Pool.m_Bytes = 0;
    F.Collect.Report(&Pool);
  }
  State.counters["pool_bytes"] = static_cast<double>(Pool.m_Bytes);
  State.counters["pool_chunk_bytes"] = static_cast<double>(Pool.m_Heap.GetChunkBytes());
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReportStacks(benchmark::State &State) {
  Fixture &F = GetFixture();
  kvn_CUtilMemPoolHeap Pool;
  for (auto _ : State) F.Collect.ReportStacks(&Pool);
}
BENCHMARK(BM_ReportStacks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same evaluation, written the straightforward way.
struct Counts {
  int All = 0, Best = 0, Worst = 0;
};

void StraightforwardReport(const char *const *Data, const char *Mark, int End) {
  int Smallest = 0x7fffffff, Largest = 0, Run = 0;
  for (int I = 0; I < End; ++I) {
    if (Data[I] == Mark) {
      ++Run;
    } else if (Data[I] == nullptr) {
      Smallest = std::min(Smallest, Run);
      Largest = std::max(Largest, Run);
      Run = 0;
    }
  }
  std::map<std::pair<std::string, std::string>, Counts> Map;
  auto Count = [&](const std::string &A, const std::string &B, bool Best, bool Worst) {
    Counts &C = Map[{A, B}];
    ++C.All;
    C.Best += Best;
    C.Worst += Worst;
  };
  int Begin = 0;
  for (;;) {
    int FrameEnd = Begin, N = 0;
    for (; FrameEnd < End && Data[FrameEnd] != nullptr; ++FrameEnd) N += Data[FrameEnd] == Mark;
    if (FrameEnd >= End) break;
    const bool Best = N == Smallest, Worst = N == Largest;
    for (int I = Begin; I < FrameEnd;) {
      std::vector<std::string> Sample;  // innermost first
      for (; Data[I] != Mark; ++I) Sample.emplace_back(Data[I]);
      ++I;
      std::vector<std::string> Distinct;  // outermost first
      for (auto It = Sample.rbegin(); It != Sample.rend(); ++It)
        if (!It->empty() && std::find(Distinct.begin(), Distinct.end(), *It) == Distinct.end())
          Distinct.push_back(*It);
      Count("", "", Best, Worst);
      for (size_t U = 0; U < Distinct.size(); ++U) {
        Count(Distinct[U], "", Best, Worst);
        Count("", Distinct[U], Best, Worst);
        for (size_t V = U + 1; V < Distinct.size(); ++V) Count(Distinct[U], Distinct[V], Best, Worst);
      }
    }
    Begin = FrameEnd + 1;
  }
  std::map<std::string, int> GroupCnt;
  for (auto &[Key, C] : Map)
    if (!GroupCnt.count(Key.first)) GroupCnt[Key.first] = C.All;
  std::vector<std::tuple<int, std::string, int, std::string, Counts>> Lines;
  for (auto &[Key, C] : Map) Lines.emplace_back(-GroupCnt[Key.first], Key.first, -C.All, Key.second, C);
  std::sort(Lines.begin(), Lines.end(), [](const auto &A, const auto &B) {
    return std::tie(std::get<0>(A), std::get<1>(A), std::get<2>(A), std::get<3>(A)) <
           std::tie(std::get<0>(B), std::get<1>(B), std::get<2>(B), std::get<3>(B));
  });
  benchmark::DoNotOptimize(Lines.data());
}

void BM_StraightforwardReport(benchmark::State &State) {
  Fixture &F = GetFixture();
  kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
  for (auto _ : State) StraightforwardReport(Peer::Data(F.Collect), Peer::Mark(F.Collect), Peer::End(F.Collect));
}
BENCHMARK(BM_StraightforwardReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
