// Measures, by hand and in a Release build, what sampling at 1 kHz costs
// the threads of the process, in paired phases so that the machine's drift
// cancels out: each round runs one phase under a collector that samples
// every millisecond and one under a collector that never samples (an
// interval of an hour), in random order, and compares the two. Reported:
// the median over the rounds, with the quartiles.
//
//   profiled   the profiled thread (this one) doing about 0.5 us of work
//              in each activity: its loss of throughput, and the time its
//              blocks of 64 activities took beyond their median (what
//              interruptions and waits for the lock cost it, with less of
//              the machine's drift in it);
//   unprofiled a busy thread that opens no activity, while the profiled
//              thread works as above: its loss of throughput (a sample
//              must interrupt no thread);
//   sampler    the sampling thread's share of one core, as the process's
//              CPU time less that of the two working threads.
//
// Each is measured with the profiled thread always running activities, and
// with it sleeping 1 ms after each burst of 2048 of them, as a frame that
// waits for the display. Options: --rounds N (default 24), --phase
// MS (default 200), --work-us US (the work in each activity, default 0.5).
// Run it pinned to three cores or more, for example taskset -c 2-5, so that
// the sampler has a core of its own.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_activity.h"
#include "lib/profile/lib_profile_collect.h"

namespace {

using Clock = std::chrono::steady_clock;

double Quantile(std::vector<double> V, double Q) {
  std::sort(V.begin(), V.end());
  const double Pos = Q * static_cast<double>(V.size() - 1);
  const size_t Lo = static_cast<size_t>(Pos);
  const size_t Hi = std::min(Lo + 1, V.size() - 1);
  return V[Lo] + (V[Hi] - V[Lo]) * (Pos - static_cast<double>(Lo));
}

double CpuSeconds(clockid_t Id) {
  timespec Ts;
  clock_gettime(Id, &Ts);
  return static_cast<double>(Ts.tv_sec) + 1e-9 * static_cast<double>(Ts.tv_nsec);
}

// A dependent chain of multiplications the compiler cannot drop, as long
// as asked once calibrated.
int g_WorkIters = 1;
uint64_t Work() {
  uint64_t X = 1;
  for (int I = 0; I < g_WorkIters; ++I) X = X * 6364136223846793005ull + 1442695040888963407ull;
  asm volatile("" : "+r"(X));
  return X;
}
void Calibrate(double WorkUs) {
  g_WorkIters = 1 << 22;
  const auto T0 = Clock::now();
  Work();
  const double Ns = std::chrono::duration<double, std::nano>(Clock::now() - T0).count();
  g_WorkIters = std::max(1, static_cast<int>(WorkUs * 1000.0 * (1 << 22) / Ns));
}

// The busy thread that is not profiled: counts units of work until told
// to stop, and keeps its CPU clock where the main thread can read it.
struct BusyThread {
  std::atomic<uint64_t> m_Units{0};
  std::atomic<bool> m_Stop{false};
  clockid_t m_Cpu{};
  std::atomic<bool> m_Ready{false};
  std::thread m_Thread;

  BusyThread() {
    m_Thread = std::thread([this] {
      pthread_getcpuclockid(pthread_self(), &m_Cpu);
      m_Ready.store(true);
      while (!m_Stop.load(std::memory_order_relaxed)) {
        Work();
        m_Units.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (!m_Ready.load()) std::this_thread::yield();
  }
  ~BusyThread() {
    m_Stop = true;
    m_Thread.join();
  }
};

struct Phase {
  double m_ProfiledRate;    ///< units of work per second on the profiled thread
  double m_ProfiledStall;   ///< its time in blocks slower than their median, per second
  double m_UnprofiledRate;  ///< the same on the busy thread
  double m_SamplerShare;    ///< the rest of the process's CPU time, per second of wall time
};

// One phase: a collector with Interval on this thread, started, then
// activities with work for PhaseMs; Sleepy: a 1 ms sleep after each 2048
// of them, as a frame that waits for the display.
Phase RunPhase(float Interval, bool Sleepy, int PhaseMs, BusyThread &Busy) {
  kvn_CLibProfileCollect C(nullptr, "", 1 << 16, Interval);
  C.Start();
  kvn_CSysActivityScope Outer("frame");
  // Let the sampling thread reach its loop before the clocks start.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t Busy0 = Busy.m_Units.load(std::memory_order_relaxed);
  const double Proc0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), Me0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID),
               BusyCpu0 = CpuSeconds(Busy.m_Cpu);
  const auto T0 = Clock::now(), End = T0 + std::chrono::milliseconds(PhaseMs);
  uint64_t Units = 0;
  std::vector<double> Blocks;
  Blocks.reserve(static_cast<size_t>(PhaseMs) * 100);
  auto Prev = T0, Now = T0;
  Clock::duration Slept{};
  do {
    for (int I = 0; I < 64; ++I) {
      kvn_CSysActivityScope Scope("work");
      Work();
    }
    Units += 64;
    if (Units % 4096 == 0) C.CatchFrame();
    if (Sleepy && Units % 2048 == 0) {
      const auto Before = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The sleep is no block of work, and no work is lost in it.
      Prev += Clock::now() - Before;
      Slept += Clock::now() - Before;
    }
    Now = Clock::now();
    Blocks.push_back(std::chrono::duration<double>(Now - Prev).count());
    Prev = Now;
  } while (Now < End);
  const double Wall = std::chrono::duration<double>(Now - T0).count();
  const double Awake = std::chrono::duration<double>(Now - T0 - Slept).count();
  // Time lost to interruptions: what the blocks took beyond a typical one.
  const double Typical = Quantile(Blocks, 0.5);
  double Stall = 0;
  for (const double B : Blocks) Stall += std::max(0.0, B - Typical);
  const uint64_t Busy1 = Busy.m_Units.load(std::memory_order_relaxed);
  const double Proc = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - Proc0, Me = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - Me0,
               BusyCpu = CpuSeconds(Busy.m_Cpu) - BusyCpu0;
  return {static_cast<double>(Units) / Awake, Stall / Awake, static_cast<double>(Busy1 - Busy0) / Wall,
          (Proc - Me - BusyCpu) / Wall};
}

void Report(const char *What, const std::vector<double> &V, const char *Unit, double Scale) {
  std::printf("  %-44s median %7.2f %s  (quartiles %.2f .. %.2f)\n", What, Scale * Quantile(V, 0.5), Unit,
              Scale * Quantile(V, 0.25), Scale * Quantile(V, 0.75));
}

}  // namespace

int main(int Argc, char **Argv) {
  int Rounds = 24, PhaseMs = 200;
  double WorkUs = 0.5;
  for (int I = 1; I + 1 < Argc; I += 2) {
    if (std::strcmp(Argv[I], "--rounds") == 0) Rounds = std::max(1, std::atoi(Argv[I + 1]));
    else if (std::strcmp(Argv[I], "--phase") == 0) PhaseMs = std::max(10, std::atoi(Argv[I + 1]));
    else if (std::strcmp(Argv[I], "--work-us") == 0) WorkUs = std::max(0.01, std::atof(Argv[I + 1]));
  }
  Calibrate(WorkUs);
  std::printf("overhead of sampling at 1 kHz: %d rounds of two %d ms phases, %d multiplications of work (about %.2f us)\n",
              Rounds, PhaseMs, g_WorkIters, WorkUs);
  BusyThread Busy;
  std::mt19937 Rng(12345);
  for (const bool Sleepy : {false, true}) {
    std::vector<double> ProfiledLoss, ProfiledStall, UnprofiledLoss, SamplerShare, IdleShare;
    for (int R = 0; R < Rounds; ++R) {
      const bool SamplingFirst = (Rng() & 1) != 0;
      Phase Sampling{}, Idle{};
      if (SamplingFirst) Sampling = RunPhase(0.001f, Sleepy, PhaseMs, Busy);
      Idle = RunPhase(3600.0f, Sleepy, PhaseMs, Busy);
      if (!SamplingFirst) Sampling = RunPhase(0.001f, Sleepy, PhaseMs, Busy);
      ProfiledLoss.push_back(1.0 - Sampling.m_ProfiledRate / Idle.m_ProfiledRate);
      ProfiledStall.push_back(Sampling.m_ProfiledStall - Idle.m_ProfiledStall);
      UnprofiledLoss.push_back(1.0 - Sampling.m_UnprofiledRate / Idle.m_UnprofiledRate);
      SamplerShare.push_back(Sampling.m_SamplerShare);
      IdleShare.push_back(Idle.m_SamplerShare);
    }
    std::printf("%s:\n", Sleepy ? "profiled thread sleeping 1 ms between bursts" : "profiled thread always running");
    Report("profiled thread's loss of throughput", ProfiledLoss, "%", 100.0);
    Report("profiled thread's added time in slow blocks", ProfiledStall, "%", 100.0);
    Report("busy unprofiled thread's loss of throughput", UnprofiledLoss, "%", 100.0);
    Report("rest of the process, sampling (sampler)", SamplerShare, "% of a core", 100.0);
    Report("rest of the process, never sampling", IdleShare, "% of a core", 100.0);
  }
  return 0;
}
