// Cost of the utility library's recursive mutex: an uncontended lock and
// unlock, and a nested lock and unlock while the caller already holds it.
// The standard mutexes run beside it in the same binary for comparison.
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

}  // namespace
