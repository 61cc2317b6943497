// Cost of an activity begin+end pair through the hooks, on a thread that is
// not profiled and on the profiled thread, beside two floors: two calls
// through function pointers to empty functions in this binary, and the
// same calls to the system layer's empty standard hooks in their shared
// library (what an engine pays with no profiler). Also the stack work with
// no lock at all, and under a std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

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

// A collector constructed on a thread of its own, sampling at 1 ms, with
// Added threads added to it that hold an activity open and sleep; Busy: the
// constructing thread begins and ends activities without pause (on another
// core), else it sleeps. Until destroyed.
class Scene {
 public:
  Scene(int Added, bool Busy, bool BusyScopes = true) : m_Sync(Added + 2) {
    m_Threads.emplace_back([this, Busy, BusyScopes] {
      kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
      C.Start();
      m_C.store(&C);
      m_Sync.arrive_and_wait();
      kvn_CSysActivityScope Frame("frame");
      while (!m_Stop.load(std::memory_order_relaxed)) {
        if (Busy && BusyScopes) {
          kvn_CSysActivityScope Work("work");
          benchmark::ClobberMemory();
        } else if (Busy) {
          for (int I = 0; I < 64; ++I) benchmark::ClobberMemory();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      m_Sync.arrive_and_wait();
    });
    while (m_C.load() == nullptr) std::this_thread::yield();
    for (int I = 0; I < Added; ++I)
      m_Threads.emplace_back([this] {
        m_AddedCnt += m_C.load()->AddThread("added") ? 1 : 0;
        kvn_CSysActivityScope Open("waiting");
        m_Sync.arrive_and_wait();
        while (!m_Stop.load(std::memory_order_relaxed)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_Sync.arrive_and_wait();
      });
    m_Sync.arrive_and_wait();
  }
  ~Scene() {
    m_Stop = true;
    m_Sync.arrive_and_wait();
    for (std::thread &T : m_Threads) T.join();
  }
  kvn_CLibProfileCollect &Collector() { return *m_C.load(); }
  int AddedCnt() const { return m_AddedCnt.load(); }

 private:
  std::atomic<kvn_CLibProfileCollect *> m_C{nullptr};
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_AddedCnt{0};
  std::barrier<> m_Sync;
  std::vector<std::thread> m_Threads;
};

// The pair on a thread that is not profiled while the profiled thread
// begins and ends activities on another core: nothing the hooks of this
// thread read is on a cache line that the profiled thread writes.
// (scopes:0: the profiled thread is as busy, but without activities.)
void BM_PairOnOtherThreadBesideBusyProfiled(benchmark::State &State) {
  Scene S(0, true, State.range(0) != 0);
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PairOnOtherThreadBesideBusyProfiled)->ArgName("scopes")->Arg(1)->Arg(0)->UseRealTime();

// The floor beside a thread that is busy on another core, with no
// collector: what a busy neighbour alone costs this thread on this machine.
void BM_FloorStandardHooksBesideBusy(benchmark::State &State) {
  std::atomic<bool> Stop{false};
  std::thread Busy([&] {
    while (!Stop.load(std::memory_order_relaxed)) benchmark::ClobberMemory();
  });
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
  Stop = true;
  Busy.join();
}
BENCHMARK(BM_FloorStandardHooksBesideBusy)->UseRealTime();

// The pair on a thread that is not profiled, with 0 or 63 threads added to
// a sampling collector: the hooks' one test does not grow with them.
void BM_PairOnOtherThreadBesideAdded(benchmark::State &State) {
  Scene S(static_cast<int>(State.range(0)), false);
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
  State.counters["added"] = S.AddedCnt();
}
BENCHMARK(BM_PairOnOtherThreadBesideAdded)->ArgName("added")->Arg(0)->Arg(63)->UseRealTime();

// The pair on a thread added to a sampling collector constructed on
// another thread: the same path as the constructing thread's.
void BM_PairOnAddedThread(benchmark::State &State) {
  Scene S(0, false);
  const bool Added = S.Collector().AddThread("bench");
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("x");
    benchmark::ClobberMemory();
  }
  S.Collector().RemoveThread();
  State.counters["added"] = Added;
}
BENCHMARK(BM_PairOnAddedThread)->UseRealTime();

}  // namespace
