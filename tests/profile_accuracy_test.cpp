// Statistical accuracy of the whole library: a real collector with its real
// sampling thread and real sleep profiles a known workload on the test
// thread while worker threads run activities of their own, and the report's
// All shares must match the time the activities really took. Not timed: the
// tolerance is wide enough for a loaded two-core machine, where the sampler
// may be starved for a while.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/profile/lib_profile_collect.h"
#include "profile_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvn_test::RecordedMsg;

// The workload: three activities back to back, filling these parts of
// every frame.
struct Part {
  const char *Name;
  double Share;
};
constexpr std::array<Part, 3> kParts = {{{"Large", 0.5}, {"Medium", 0.3}, {"Small", 0.2}}};
constexpr int kFrameCnt = 100;
constexpr uint32_t kSeed = 20240611u;

// Frame lengths between 9 and 11 ms from a fixed seed. Frames of exactly
// 10 ms would be a multiple of both the sampling interval and the
// scheduler's tick: on a loaded machine the sampler then runs only at ticks,
// its samples lock to fixed points of the frame, and a point that sits on a
// boundary between two parts tips a tenth of all samples to one side.
class FrameLengths {
 public:
  Clock::duration Next() {
    m_State ^= m_State << 13;
    m_State ^= m_State >> 17;
    m_State ^= m_State << 5;
    const double Ms = 9.0 + 2.0 * static_cast<double>(m_State % 10001) / 10000.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(Ms));
  }

 private:
  uint32_t m_State = kSeed;
};

void SpinUntil(Clock::time_point Until) {
  while (Clock::now() < Until) {
  }
}

// Threads that begin and end activities without pause, from before the
// collector exists until after it is gone.
class BusyWorkers {
 public:
  explicit BusyWorkers(int Cnt) {
    for (int I = 0; I < Cnt; ++I) m_Threads.emplace_back([this] { Run(); });
  }
  ~BusyWorkers() {
    m_Stop.store(true, std::memory_order_relaxed);
    for (std::thread &T : m_Threads) T.join();
  }

 private:
  void Run() {
    while (!m_Stop.load(std::memory_order_relaxed)) {
      {
        kvn_CSysActivityScope Job("Worker.Job");
        SpinUntil(Clock::now() + std::chrono::microseconds(50));
        kvn_CSysActivityScope Inner("Worker.Decompress");
        SpinUntil(Clock::now() + std::chrono::microseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  std::atomic<bool> m_Stop{false};
  std::vector<std::thread> m_Threads;
};

// Parses a right-aligned number as the report formats it.
double Number(const std::string &Text) { return std::stod(Text); }

TEST(ProfileAccuracy, AllSharesMatchTheTimeTheActivitiesTook) {
  kvn_test::HandlerRef<> Handler;
  std::array<Clock::duration, kParts.size()> Inside{};
  Clock::duration Counted{};
  {
    BusyWorkers Workers(2);
    std::unique_ptr<kvn_CLibProfileCollect> Collect(
        new kvn_CLibProfileCollect(Handler.Get(), "accuracy", 0, 0.001f));
    Collect->Start();
    Collect->CatchFrame();
    FrameLengths Lengths;
    const Clock::time_point First = Clock::now();
    for (int F = 0; F < kFrameCnt; ++F) {
      // Deadlines from the frame's start, so that a preemption at a
      // boundary moves it instead of lengthening the frame.
      const Clock::time_point FrameStart = Clock::now();
      const Clock::duration FrameTime = Lengths.Next();
      double Until = 0.0;
      for (size_t P = 0; P < kParts.size(); ++P) {
        Until += kParts[P].Share;
        kvn_CSysActivityScope Scope(kParts[P].Name);
        const Clock::time_point Begin = Clock::now();
        SpinUntil(FrameStart + std::chrono::duration_cast<Clock::duration>(FrameTime * Until));
        Inside[P] += Clock::now() - Begin;
      }
      Collect->CatchFrame();
    }
    Counted = Clock::now() - First;
    kvn_CUtilMemPoolHeap Pool;
    Collect->Report(&Pool);
  }

  const std::vector<RecordedMsg> Msgs = Handler->Take();
  for (const RecordedMsg &M : Msgs) {
    EXPECT_EQ(M.Formatted.find("Worker."), std::string::npos) << M.Formatted;
    for (const std::string &V : M.Values) EXPECT_EQ(V.find("Worker."), std::string::npos) << V;
  }

  // Values of an entry: [1] index, [2] [3] names, [8] All count, [9] All %.
  double TotalSamples = -1.0;
  std::array<double, kParts.size()> AllPercent;
  AllPercent.fill(-1.0);
  for (const RecordedMsg &M : Msgs) {
    if (M.Code != "app/player/player.profile_entry") continue;
    ASSERT_EQ(M.Values.size(), 11u) << M.Formatted;
    if (!M.Values[2].empty()) continue;
    if (M.Values[3].empty()) TotalSamples = Number(M.Values[8]);
    for (size_t P = 0; P < kParts.size(); ++P)
      if (M.Values[3] == kParts[P].Name) AllPercent[P] = Number(M.Values[9]);
  }
  // About 1000 samples on an idle machine; a starved sampler takes fewer,
  // and the shares stay unbiased, only noisier.
  ASSERT_GE(TotalSamples, 100.0);

  const double CountedSeconds = std::chrono::duration<double>(Counted).count();
  for (size_t P = 0; P < kParts.size(); ++P) {
    // The expectation is the share the test's clock measured: on an idle
    // machine it is the nominal share to a tenth of a point, on a loaded one
    // a preempted boundary moves time from one part to its neighbour, and
    // the sampler rightly sees the activity still open.
    const double Measured = 100.0 * std::chrono::duration<double>(Inside[P]).count() / CountedSeconds;
    std::printf("seed %u: %-8s nominal %5.1f %%  measured %6.2f %%  report %6.2f %%  (%.0f samples)\n",
                kSeed, kParts[P].Name, 100.0 * kParts[P].Share, Measured, AllPercent[P], TotalSamples);
    ASSERT_GE(AllPercent[P], 0.0) << kParts[P].Name << " is missing from the report";
    EXPECT_NEAR(AllPercent[P], Measured, 7.0) << kParts[P].Name;
  }
}

}  // namespace
