// Costs the collector adds: one sample by stack depth (beside one lock and
// unlock of the module mutex), one frame mark (beside one read of the
// monotonic clock), and the slowdown of the profiled thread's own activity
// loop while sampling runs at the default interval; the frame mark, a frame
// of one sample and the activity loop in recorder mode beside batch mode.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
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

// Takes one sample per iteration, emptying the buffer of 1 << 16 positions
// every PerRound samples (and starting the collector again if Running).
void SampleLoop(benchmark::State &State, kvn_CLibProfileCollect &C, int PerRound, bool Running) {
  const kvn_CLibProfileCollectTestPeer Peer(&C);
  int Left = PerRound;
  for (auto _ : State) {
    if (--Left == 0) {
      C.Reset();  // empties the buffer
      if (Running) C.Start();
      Left = PerRound;
    }
    Peer.CatchSample();
  }
}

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
  SampleLoop(State, C, (1 << 16) / (Depth + 1), false);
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

// The frame timer's Update: that clock read turned into float seconds, as
// every frame mark needs it. The clock read ends in a fence that waits for
// the previous iteration's arithmetic, so the conversion shows in full.
void BM_FloorFrameTimer(benchmark::State &State) {
  kvn_CUtilTimeState Timer;
  float Sum = 0;
  for (auto _ : State) {
    Sum += Timer.Update();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(Sum);
}
BENCHMARK(BM_FloorFrameTimer);

// What any frame mark that reads the clock under the module lock costs: the
// lock's two atomic read-modify-writes and one clock read. CatchFrame's
// time beyond BM_FloorMonotonicClock is nearly all of this floor's.
void BM_FloorLockedClockRead(benchmark::State &State) {
  timespec Ts;
  for (auto _ : State) {
    kvn_CUtilMutexLock Lock(&kvn_CLibProfileActivity::m_Mutex);
    clock_gettime(CLOCK_MONOTONIC, &Ts);
    benchmark::DoNotOptimize(Ts);
  }
}
BENCHMARK(BM_FloorLockedClockRead);

// Recorder mode (1) or batch mode (0) for C, before it starts: the ring
// without a folder, so that no write-out runs.
void ChooseMode(kvn_CLibProfileCollect &C, int64_t Recorder) {
  if (Recorder != 0 && !C.SetRecorder(kvn_CLibProfileRecorder{})) std::abort();
}

// The frame mark alone, in batch mode and in recorder mode, with the
// sampler at the default interval: nearly every mark finds no sample since
// the previous one.
void BM_CatchFrame(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
  ChooseMode(C, State.range(0));
  C.Start();
  for (auto _ : State) C.CatchFrame();
}
BENCHMARK(BM_CatchFrame)->ArgName("recorder")->Arg(0)->Arg(1);

// A frame of one sample of a two-deep stack, taken as the sampling thread
// takes it, and its frame mark, which closes the frame: in recorder mode the
// tick goes through the ring and the mark through the hitch test. The batch
// buffer is emptied before it fills (outside the timing, in both modes).
void BM_SampleAndFrame(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, 3600.0f);
  ChooseMode(C, State.range(0));
  const kvn_CLibProfileCollectTestPeer Peer(&C);
  kvn_CSysActivityScope A("a"), B("b");
  C.Start();
  C.CatchFrame();
  constexpr int kPerRound = 200000;  // frames of four positions in 1 << 20
  int Left = kPerRound;
  for (auto _ : State) {
    if (--Left == 0) {
      State.PauseTiming();
      C.Reset();
      C.Start();
      C.CatchFrame();
      Left = kPerRound;
      State.ResumeTiming();
    }
    Peer.CatchSample();
    C.CatchFrame();
  }
}
BENCHMARK(BM_SampleAndFrame)->ArgName("recorder")->Arg(0)->Arg(1);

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
// In recorder mode (second argument 1) the hooks are the same; the
// sampler's ticks go through the ring.
void BM_ActivityLoop(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, State.range(0) != 0 ? 0.001f : 3600.0f);
  ChooseMode(C, State.range(1));
  C.Start();
  ActivityLoop(State);
}
BENCHMARK(BM_ActivityLoop)->ArgNames({"sampling", "recorder"})->ArgsProduct({{0, 1}, {0, 1}})->MinTime(1.0);

// The same loop while the collector is stopped: its sampling thread is held,
// and every outermost lock looks whether the caller is the held thread.
void BM_ActivityLoopStopped(benchmark::State &State) {
  kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
  ActivityLoop(State);
}
BENCHMARK(BM_ActivityLoopStopped);

// About 0.5 us of work that the compiler cannot drop: a chain of dependent
// multiplications whose length is measured once.
uint64_t HalfMicrosecondOfWork() {
  static const int s_Iters = [] {
    constexpr int kProbe = 1 << 22;
    uint64_t X = 1;
    const auto T0 = std::chrono::steady_clock::now();
    for (int I = 0; I < kProbe; ++I) X = X * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(X);
    const double Ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - T0).count();
    return static_cast<int>(500.0 * kProbe / Ns);
  }();
  uint64_t X = 1;
  for (int I = 0; I < s_Iters; ++I) X = X * 6364136223846793005ull + 1442695040888963407ull;
  benchmark::DoNotOptimize(X);
  return X;
}

// The modes of the throughput benchmarks: no collector at all, a collector
// that never samples (an interval of an hour), and one that samples at
// 1 kHz.
enum { kNoCollector, kIdleCollector, kSampling };

// A profiled thread of its own: constructs a collector (sampling or not),
// holds three activities open and begins and ends a fourth without pause,
// until destroyed; Sleepy: it sleeps 1 ms after each millisecond of that,
// as a frame that waits for the display.
class ProfiledThread {
 public:
  explicit ProfiledThread(int Mode, bool Sleepy = false) {
    m_Thread = std::thread([this, Mode, Sleepy] {
      kvn_CLibProfileCollect C(nullptr, "", 0, Mode == kSampling ? 0.001f : 3600.0f);
      pthread_getcpuclockid(pthread_self(), &m_Cpu);
      C.Start();
      kvn_CSysActivityScope A("a"), B("b"), D("c");
      m_C.store(&C);
      while (!m_Stop.load(std::memory_order_relaxed)) {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        do {
          for (int I = 0; I < 64; ++I) {
            kvn_CSysActivityScope E("d");
            benchmark::ClobberMemory();
          }
        } while (Sleepy && std::chrono::steady_clock::now() < End);
        if (Sleepy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      C.Stop();
      m_C.store(nullptr);
    });
    while (m_C.load() == nullptr) std::this_thread::yield();
  }
  ~ProfiledThread() { Join(); }
  kvn_CLibProfileCollect &Collector() { return *m_C.load(); }
  /// CPU clock of the profiled thread.
  clockid_t Cpu() const { return m_Cpu; }
  /// Samples its collector took so far.
  long SampleCnt() {
    const kvn_CLibProfileCollectTestPeer Peer(m_C.load());
    long N = 0;
    for (const std::string &P : Peer.Positions()) N += P == "#";
    return N;
  }
  void Join() {
    if (m_Thread.joinable()) {
      m_Stop = true;
      m_Thread.join();
    }
  }

 private:
  std::atomic<kvn_CLibProfileCollect *> m_C{nullptr};
  std::atomic<bool> m_Stop{false};
  clockid_t m_Cpu{};
  std::thread m_Thread;
};

double CpuSeconds(clockid_t Clock) {
  timespec Ts;
  clock_gettime(Clock, &Ts);
  return double(Ts.tv_sec) + 1e-9 * double(Ts.tv_nsec);
}

// Floor of the sampler's cost: a bare thread that wakes on a 1 ms grid of
// absolute times and does nothing else. Microseconds of CPU per wake-up.
void BM_FloorBareGridWakerCpu(benchmark::State &State) {
  for (auto _ : State) {
    std::atomic<bool> Stop{false};
    double Cpu = 0;
    long Wakes = 0;
    std::thread T([&] {
      clockid_t Me;
      pthread_getcpuclockid(pthread_self(), &Me);
      const double Cpu0 = CpuSeconds(Me);
      timespec Next;
      clock_gettime(CLOCK_MONOTONIC, &Next);
      while (!Stop.load(std::memory_order_relaxed)) {
        Next.tv_nsec += 1000000;
        if (Next.tv_nsec >= 1000000000) Next.tv_nsec -= 1000000000, ++Next.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr);
        ++Wakes;
      }
      Cpu = CpuSeconds(Me) - Cpu0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Stop = true;
    T.join();
    State.SetIterationTime(1e-6 * Cpu / double(Wakes) * 1e6);
    State.counters["us_per_wake"] = 1e6 * Cpu / double(Wakes);
  }
}
BENCHMARK(BM_FloorBareGridWakerCpu)->UseManualTime()->Iterations(1);

// The sampling thread's CPU time per sample at 1 kHz, beside the floor
// above: the process's CPU time less that of the profiled thread and of
// this one (which sleeps), over 500 ms. The profiled thread runs activities
// all the time (sleepy:0) or sleeps 1 ms between bursts of them (sleepy:1).
void BM_SamplerCpuPerSample(benchmark::State &State) {
  for (auto _ : State) {
    ProfiledThread P(kSampling, State.range(0) != 0);
    const long Samples0 = P.SampleCnt();
    const double Proc0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), Prof0 = CpuSeconds(P.Cpu());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double Proc = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - Proc0, Prof = CpuSeconds(P.Cpu()) - Prof0;
    const long Samples = P.SampleCnt() - Samples0;
    P.Join();
    const double Us = Samples > 0 ? 1e6 * (Proc - Prof) / double(Samples) : 0.0;
    State.SetIterationTime(1e-6 * Us);
    State.counters["us_per_sample"] = Us;
    State.counters["samples"] = double(Samples);
  }
}
BENCHMARK(BM_SamplerCpuPerSample)->ArgName("sleepy")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);

// The sampling thread's share of a core at 1 kHz with Added threads added
// (each holding two activities open and blocked), beside the floor of a
// bare thread on a 1 ms grid: the process's CPU time over 500 ms of wall
// time, every thread but the sampler blocked.
void BM_SamplerShareWithAddedThreads(benchmark::State &State) {
  const int Added = static_cast<int>(State.range(0));
  for (auto _ : State) {
    std::barrier<> Sync(Added + 2);
    std::atomic<kvn_CLibProfileCollect *> Collect{nullptr};
    std::vector<std::thread> Threads;
    Threads.emplace_back([&] {
      kvn_CLibProfileCollect C(nullptr, "", 0, 0.001f);
      C.Start();
      Collect = &C;
      kvn_CSysActivityScope Frame("frame");
      Sync.arrive_and_wait();
      Sync.arrive_and_wait();  // blocked, without waking, while measured
    });
    while (Collect.load() == nullptr) std::this_thread::yield();
    for (int I = 0; I < Added; ++I)
      Threads.emplace_back([&] {
        Collect.load()->AddThread("added");
        kvn_CSysActivityScope A("job"), B("wait");
        Sync.arrive_and_wait();
        Sync.arrive_and_wait();
      });
    Sync.arrive_and_wait();
    const double Proc0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto Wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double Proc = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - Proc0;
    const double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - Wall0).count();
    Sync.arrive_and_wait();
    for (std::thread &T : Threads) T.join();
    State.SetIterationTime(Proc / Wall);
    State.counters["core_percent"] = 100.0 * Proc / Wall;
  }
}
BENCHMARK(BM_SamplerShareWithAddedThreads)->ArgName("added")->Arg(0)->Arg(1)->Arg(8)->Arg(63)->UseManualTime()->Iterations(1);

// One sample as the sampling thread takes it, while the profiled thread
// runs activities on another core: the copy of a stack that its thread
// changes at the same moment.
void BM_CatchSampleBesideProfiledThread(benchmark::State &State) {
  ProfiledThread P(kIdleCollector);
  SampleLoop(State, P.Collector(), (1 << 16) / 5, true);
  State.counters["skipped"] = double(kvn_CLibProfileCollectTestPeer(&P.Collector()).SkippedCnt()) / double(State.iterations());
}
BENCHMARK(BM_CatchSampleBesideProfiledThread)->UseRealTime();

// Throughput of the profiled thread doing about 0.5 us of work per
// activity: without a collector, under one that never samples, and under
// one that samples at 1 kHz.
void BM_ProfiledWork(benchmark::State &State) {
  const int Mode = static_cast<int>(State.range(0));
  std::optional<kvn_CLibProfileCollect> C;
  if (Mode != kNoCollector) {
    C.emplace(nullptr, "", 0, Mode == kSampling ? 0.001f : 3600.0f);
    C->Start();
  }
  for (auto _ : State) {
    kvn_CSysActivityScope Scope("work");
    HalfMicrosecondOfWork();
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_ProfiledWork)
    ->ArgName("mode")
    ->Arg(kNoCollector)
    ->Arg(kIdleCollector)
    ->Arg(kSampling)
    ->MinTime(1.0);

// Throughput of a busy thread that is not profiled, while another thread is
// profiled at 1 kHz, beside no collector and a collector that never
// samples: sampling must not interrupt the threads it does not profile.
void BM_UnprofiledBusyThread(benchmark::State &State) {
  std::optional<ProfiledThread> P;
  if (State.range(0) != kNoCollector) P.emplace(static_cast<int>(State.range(0)));
  for (auto _ : State) HalfMicrosecondOfWork();
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_UnprofiledBusyThread)
    ->ArgName("mode")
    ->Arg(kNoCollector)
    ->Arg(kIdleCollector)
    ->Arg(kSampling)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace
