// Costs the collector adds: one sample by stack depth (beside one lock and
// unlock of the module mutex), one frame mark (beside one read of the
// monotonic clock), and the slowdown of the profiled thread's own activity
// loop while sampling runs at the default interval.
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <vector>

#include "profile_test_support.h"

namespace {

void BM_FloorMutexLockUnlock(benchmark::State &State) {
  for (auto _ : State) {
    kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorMutexLockUnlock);

void BM_CatchSample(benchmark::State &State) {
  const int Depth = static_cast<int>(State.range(0));
  kvn_CLibProfileCollect C(nullptr, "", 1 << 16, 1.0f);  // never started: no sampling thread runs
  std::vector<std::string> Names;
  for (int I = 0; I < Depth; ++I) Names.push_back("activity " + std::to_string(I));
  std::vector<kvn_CSysActivityLayer> Layers(Depth);
  for (int I = 0; I < Depth; ++I) {
    Layers[I] = {Names[I].c_str(), nullptr};
    kvn_SysActivityBeginFunc(&Layers[I]);
  }
  const kvn_CLibProfileCollectTestPeer Peer(&C);
  const int PerRound = (1 << 16) / (Depth + 1);
  int Left = PerRound;
  for (auto _ : State) {
    if (--Left == 0) {
      C.Reset();  // empties the buffer
      Left = PerRound;
    }
    Peer.CatchSample();
  }
  for (int I = Depth; I-- > 0;) kvn_SysActivityEndFunc(&Layers[I]);
  State.counters["depth"] = Depth;
}
BENCHMARK(BM_CatchSample)->Arg(4)->Arg(16)->Arg(64);

void BM_FloorMonotonicClock(benchmark::State &State) {
  timespec Ts;
  for (auto _ : State) {
    clock_gettime(CLOCK_MONOTONIC, &Ts);
    benchmark::DoNotOptimize(Ts);
  }
}
BENCHMARK(BM_FloorMonotonicClock);

void BM_CatchFrame(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
  C.Start();
  for (auto _ : State) C.CatchFrame();
}
BENCHMARK(BM_CatchFrame);

// The profiled thread's loop: two nested activities begun and ended inside
// an open one.
void ActivityLoop(benchmark::State &State) {
  kvn_CSysActivityScope Outer("outer");
  for (auto _ : State) {
    kvn_CSysActivityScope A("a");
    kvn_CSysActivityScope B("b");
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations());
}

// The loop under a running collector, sampling at the default interval (1)
// or with an interval of an hour (0): the difference is what sampling costs
// the profiled thread.
void BM_ActivityLoop(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, State.range(0) != 0 ? 0.001f : 3600.0f);
  C.Start();
  ActivityLoop(State);
}
BENCHMARK(BM_ActivityLoop)->ArgName("sampling")->Arg(0)->Arg(1)->MinTime(1.0);

// The same loop while the collector is stopped: its sampling thread is held,
// and every outermost lock looks whether the caller is the held thread.
void BM_ActivityLoopStopped(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
  ActivityLoop(State);
}
BENCHMARK(BM_ActivityLoopStopped);

}  // namespace
