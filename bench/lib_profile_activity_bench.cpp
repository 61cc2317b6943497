// Cost of an activity begin+end pair through the hooks, on a thread that is
// not profiled and on the profiled thread, beside two floors: two calls
// through function pointers to empty functions in this binary, and the
// same calls to the system layer's empty standard hooks in their shared
// library (what an engine pays with no profiler). Also the stack work with
// no lock at all, and under a std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bench_far_hooks.h"
#include "lib/profile/lib_profile_activity.h"
#include "lib/profile/lib_profile_collect.h"

namespace {

__attribute__((noinline)) void EmptyHook(kvn_CSysActivityLayer *L) { benchmark::DoNotOptimize(L); }
kvn_TSysActivityFunc g_EmptyBegin = &EmptyHook;
kvn_TSysActivityFunc g_EmptyEnd = &EmptyHook;

// Floor: the two indirect calls that any hook pair costs.
void BM_FloorTwoIndirectCalls(benchmark::State &State) {
  kvn_CSysActivityLayer L{"x", nullptr};
  for (auto _ : State) {
    kvn_SysLoadRelaxed(g_EmptyBegin)(&L);
    kvn_SysLoadRelaxed(g_EmptyEnd)(&L);
  }
}
BENCHMARK(BM_FloorTwoIndirectCalls);

// The same floor as an engine pays it with no profiler at all: the system
// layer's standard hooks, empty functions in another shared library. On
// some processors a call to code that far away costs more than a call in
// the same binary, and the profile hooks are as far away.
void BM_FloorStandardHooks(benchmark::State &State) {
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorStandardHooks);

void BM_PairOnOtherThread(benchmark::State &State) {
  int Other = 0;
  kvn_CLibProfileActivity Tracker(&Other);  // a handle no thread has
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PairOnOtherThread);

void BM_PairOnProfiledThread(benchmark::State &State) {
  kvn_CLibProfileActivity Tracker(kvn_SysThreadGetCurrent());
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PairOnProfiledThread);

// Baseline: the same push and pop under a std::recursive_mutex.
std::recursive_mutex g_StdMutex;
const kvn_CSysActivityLayer *g_Root = nullptr;
__attribute__((noinline)) void StdBegin(kvn_CSysActivityLayer *L) {
  std::lock_guard<std::recursive_mutex> Lock(g_StdMutex);
  L->m_Prev = g_Root;
  g_Root = L;
}
__attribute__((noinline)) void StdEnd(kvn_CSysActivityLayer *L) {
  std::lock_guard<std::recursive_mutex> Lock(g_StdMutex);
  g_Root = L->m_Prev;
}
kvn_TSysActivityFunc g_StdBegin = &StdBegin;
kvn_TSysActivityFunc g_StdEnd = &StdEnd;

// Begins and ends one layer through the two hook variables, once per
// iteration.
void PairLoop(benchmark::State &State, kvn_TSysActivityFunc &Begin, kvn_TSysActivityFunc &End) {
  kvn_CSysActivityLayer L{"x", nullptr};
  for (auto _ : State) {
    kvn_SysLoadRelaxed(Begin)(&L);
    kvn_SysLoadRelaxed(End)(&L);
    benchmark::ClobberMemory();
  }
}

void BM_PairUnderStdRecursiveMutex(benchmark::State &State) { PairLoop(State, g_StdBegin, g_StdEnd); }
BENCHMARK(BM_PairUnderStdRecursiveMutex);

// What is left when the lock costs nothing: the hooks' thread test, push,
// pop and count with no lock at all, in a library as far away as the
// profile library.
void BM_PairStackWorkWithoutLock(benchmark::State &State) {
  kvn_BenchFarThread = kvn_SysThreadGetCurrent();
  kvn_TSysActivityFunc Begin = &kvn_BenchFarUnlockedBegin, End = &kvn_BenchFarUnlockedEnd;
  PairLoop(State, Begin, End);
}
BENCHMARK(BM_PairStackWorkWithoutLock);

// The pair on the profiled thread while a collector samples it every 1 ms.
void BM_PairOnProfiledThreadSampling(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
  C.Start();
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PairOnProfiledThreadSampling);

}  // namespace
