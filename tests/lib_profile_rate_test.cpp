// The sampler's rate: a report says when its sampler fell behind the asked
// rate, after every other message, and says nothing when it kept up; the
// sleeps between samples keep the interval's mean but vary at random.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "profile_report_model.h"

namespace {

// Every sleep of the sampling thread lasts Factor times what it asked for,
// while this lives. Set before the collector exists, so its thread sees it.
class ScaledSleep {
 public:
  explicit ScaledSleep(double Factor) {
    s_Factor = Factor;
    m_Prev = kvn_SysLoadRelaxed(kvn_SysSleepFunc);
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, &Sleep);
  }
  ~ScaledSleep() { kvn_SysStoreRelaxed(kvn_SysSleepFunc, m_Prev); }

 private:
  static void Sleep(float Seconds) { kvn_SysSleepStd(static_cast<float>(Seconds * s_Factor)); }
  static inline double s_Factor = 1.0;
  void (*m_Prev)(float);
};

TEST(LibProfileRate, SaidWhenTheSamplerIsStarvedAndNeverWhenItKeepsUp) {
  struct Case {
    const char *What;
    float Interval;  ///< seconds
    double Factor;   ///< of each sleep of the sampler
    bool Starved;
  };
  // Margins of ten and twenty: a loaded machine slows every sleep, which
  // can only starve the first more and cannot starve the second.
  const Case Cases[] = {
      {"sleeps ten times too long", 0.002f, 10.0, true},
      {"sleeps a twentieth", 0.02f, 0.05, false},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.What);
    kvn_test::HandlerRef<> Handler;
    {
      ScaledSleep Scale(K.Factor);
      std::unique_ptr<kvn_CLibProfileCollect> C(new kvn_CLibProfileCollect(Handler.Get(), "rate", 0, K.Interval));
      C->Start();
      C->CatchFrame();
      for (int F = 0; F < 4; ++F) {
        kvn_CSysActivityScope Scope("Wait");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        C->CatchFrame();
      }
      C->Stop();
      Handler->Take();
      C->Report(nullptr);
    }
    const kvn_test::ParsedReport R = kvn_test::ParseReport(Handler->Take());
    ASSERT_TRUE(R.Ok) << testing::PrintToString(R.Problems);
    EXPECT_EQ(R.Entries.size(), 3u);  // ('', ''), ('', 'Wait'), ('Wait', ''): all there
    EXPECT_EQ(R.RateMsg, K.Starved);
    if (!R.RateMsg) continue;
    EXPECT_EQ(R.Msgs.back().Values[0], "rate");
    EXPECT_NEAR(R.AskedRate, 1.0 / K.Interval, 0.05);
    const double Seconds = R.AvgTimeMs * R.TotFrameCnt / 1000.0;
    ASSERT_FALSE(R.Entries.empty());
    EXPECT_NEAR(R.AchievedRate, R.Entries[0].All / Seconds, 0.1 + 0.01 * R.AchievedRate);
    EXPECT_LT(R.AchievedRate, 0.95 * R.AskedRate);
  }
}

// A real-time sampler that wakes every microsecond would hold a shared
// core against the profiled thread: frames took 17 times as long.
TEST(LibProfileRate, ASamplerThatHardlySleepsKeepsNormalScheduling) {
  kvn_CLibProfileCollect C(nullptr, "", 64, 1e-6f);
  EXPECT_EQ(C.ThreadGetScheduling(), kvn_CUtilThread::kSchedNormal);
}

// Records the first kCnt sleeps of the sampling thread, returning at once,
// then sleeps for real.
class RecordedSleeps {
 public:
  static constexpr int kCnt = 2000;
  RecordedSleeps() {
    s_Cnt.store(0);
    m_Prev = kvn_SysLoadRelaxed(kvn_SysSleepFunc);
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, &Sleep);
  }
  ~RecordedSleeps() { kvn_SysStoreRelaxed(kvn_SysSleepFunc, m_Prev); }
  /// Waits for all kCnt of them.
  std::vector<double> Take() {
    for (int N; (N = s_Cnt.load(std::memory_order_acquire)) < kCnt;) s_Cnt.wait(N);
    return std::vector<double>(s_Seconds, s_Seconds + kCnt);
  }

 private:
  static void Sleep(float Seconds) {
    const int N = s_Cnt.load(std::memory_order_relaxed);
    if (N >= kCnt) return kvn_SysSleepStd(Seconds);
    s_Seconds[N] = Seconds;
    s_Cnt.store(N + 1, std::memory_order_release);
    s_Cnt.notify_all();
  }
  static inline double s_Seconds[kCnt];
  static inline std::atomic<int> s_Cnt{0};
  void (*m_Prev)(float);
};

TEST(LibProfileRate, SleepsVaryAroundTheIntervalAndKeepItsMean) {
  constexpr double kInterval = 0.001;
  std::vector<std::vector<double>> Runs;
  for (int Run = 0; Run < 2; ++Run) {
    RecordedSleeps Rec;
    kvn_CLibProfileCollect C(nullptr, "jitter", 64, static_cast<float>(kInterval));
    C.Start();
    Runs.push_back(Rec.Take());
  }
  for (const std::vector<double> &S : Runs) {
    double Sum = 0.0, SumSq = 0.0;
    for (double V : S) {
      ASSERT_GE(V, 0.0);
      ASSERT_LE(V, 2.0 * kInterval);
      Sum += V;
      SumSq += V * V;
    }
    // Each sample at a random point of its own step: the sleeps add up to
    // the steps so far plus the last offset, less than one interval more.
    EXPECT_GE(Sum, S.size() * kInterval * (1 - 1e-6));
    EXPECT_LE(Sum, (S.size() + 1) * kInterval * (1 + 1e-6));
    // Differences of two uniform offsets: a spread of interval / sqrt(6).
    const double Sd = std::sqrt(SumSq / S.size() - (Sum / S.size()) * (Sum / S.size()));
    EXPECT_NEAR(Sd, kInterval / std::sqrt(6.0), 0.05 * kInterval);
  }
  EXPECT_NE(Runs[0], Runs[1]);  // seeded per collector
}

}  // namespace
