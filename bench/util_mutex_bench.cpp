// Cost of the utility library's recursive mutex on the paths the profiled
// thread takes for every activity: an uncontended lock and unlock, and a
// nested lock and unlock while it already holds the mutex. The standard
// mutexes run beside it in the same binary for comparison.
#include <benchmark/benchmark.h>

#include <mutex>

#include "platform/korvane_util.h"

namespace {

void BM_KvnMutexLockUnlock(benchmark::State &State) {
  kvn_CUtilMutex M;
  for (auto _ : State) {
    M.Lock();
    M.Unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KvnMutexLockUnlock);

void BM_KvnMutexRecursiveLockUnlock(benchmark::State &State) {
  kvn_CUtilMutex M;
  M.Lock();
  for (auto _ : State) {
    M.Lock();
    M.Unlock();
    benchmark::ClobberMemory();
  }
  M.Unlock();
}
BENCHMARK(BM_KvnMutexRecursiveLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State &State) {
  std::mutex M;
  for (auto _ : State) {
    M.lock();
    M.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_StdRecursiveMutexLockUnlock(benchmark::State &State) {
  std::recursive_mutex M;
  for (auto _ : State) {
    M.lock();
    M.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdRecursiveMutexLockUnlock);

void BM_StdRecursiveMutexNestedLockUnlock(benchmark::State &State) {
  std::recursive_mutex M;
  M.lock();
  for (auto _ : State) {
    M.lock();
    M.unlock();
    benchmark::ClobberMemory();
  }
  M.unlock();
}
BENCHMARK(BM_StdRecursiveMutexNestedLockUnlock);

// Lock and unlock by the thread the mutex is biased toward (bias:1; no
// atomic read-modify-write), beside the same mutex without a bias (bias:0).
void BM_KvnMutexLockUnlockBiased(benchmark::State &State) {
  kvn_CUtilMutex M;
  M.SetBias(State.range(0) != 0 ? kvn_SysThreadGetCurrent() : nullptr);
  for (auto _ : State) {
    M.Lock();
    M.Unlock();
    benchmark::ClobberMemory();
  }
  State.counters["biased"] = M.GetBias() != nullptr;
  M.SetBias(nullptr);
}
BENCHMARK(BM_KvnMutexLockUnlockBiased)->ArgName("bias")->Arg(1)->Arg(0);

}  // namespace
