// The report's heap sort beside std::sort on the same data: small arrays
// like the per-sample name arrays and a large one like an entry array.
// Each iteration copies the next input of a bank into the work array, for
// both sorts alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "util/base/util_sort.h"

namespace {

// A bank of different random arrays of one size, about 64K ints in all, so
// that small sorts do not replay one input the branch predictor has learnt.
struct Bank {
  explicit Bank(int Cnt) : m_Cnt(Cnt), m_ArrayCnt(std::max(1, 65536 / Cnt)), m_Data(size_t(Cnt) * m_ArrayCnt) {
    std::mt19937 Rng(12345u + Cnt);
    for (int &X : m_Data) X = static_cast<int>(Rng());
  }
  const int *Array(int I) const { return m_Data.data() + size_t(I % m_ArrayCnt) * m_Cnt; }
  int m_Cnt;
  int m_ArrayCnt;
  std::vector<int> m_Data;
};

template <class Sort>
void Run(benchmark::State &State, Sort Fn) {
  const Bank In(static_cast<int>(State.range(0)));
  std::vector<int> Work(In.m_Cnt);
  int Next = 0;
  for (auto _ : State) {
    const int *Src = In.Array(Next++);
    std::copy(Src, Src + In.m_Cnt, Work.begin());
    Fn(Work);
    benchmark::DoNotOptimize(Work.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}

void BM_HeapSort(benchmark::State &State) {
  Run(State, [](std::vector<int> &V) {
    kvn_CUtilSortRange<int> Range(static_cast<int>(V.size()), V.data());
    kvn_UtilSort(Range);
  });
}

void BM_StdSort(benchmark::State &State) {
  Run(State, [](std::vector<int> &V) { std::sort(V.begin(), V.end()); });
}

BENCHMARK(BM_HeapSort)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdSort)->Arg(8)->Arg(64)->Arg(4096);

}  // namespace
