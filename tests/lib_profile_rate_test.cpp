// The sampler's rate and lateness: a report says when its sampler fell
// behind the asked rate and when its samples came late, after every other
// message, and says nothing when it kept up; the sleeps between samples keep
// the interval's mean but vary at random.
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
// and Extra seconds more and less by turns, while this lives; Set changes
// both on the way. The turns keep the rate and make every other sample late
// by Extra, as a sampler that waits that long for a processor: the run-queue
// wait that the collector reads grows by the Extra of each late turn.
class ScaledSleep {
 public:
  explicit ScaledSleep(double Factor, double Extra = 0.0, bool Waits = true) {
    Set(Factor, Extra);
    s_QueueToo.store(Waits, std::memory_order_relaxed);
    m_Prev = kvn_SysLoadRelaxed(kvn_SysSleepFunc);
    m_PrevQueued = kvn_SysLoadRelaxed(kvn_SysThreadQueuedNanosFunc);
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, &Sleep);
    kvn_SysStoreRelaxed(kvn_SysThreadQueuedNanosFunc, &Queued);
  }
  ~ScaledSleep() {
    kvn_SysStoreRelaxed(kvn_SysSleepFunc, m_Prev);
    kvn_SysStoreRelaxed(kvn_SysThreadQueuedNanosFunc, m_PrevQueued);
  }
  static void Set(double Factor, double Extra) {
    s_Factor.store(Factor, std::memory_order_relaxed);
    s_Extra.store(Extra, std::memory_order_relaxed);
  }

 private:
  static void Sleep(float Seconds) {
    const double Extra = s_Extra.load(std::memory_order_relaxed);
    const bool More = s_Turn.fetch_add(1, std::memory_order_relaxed) % 2 == 0;
    if (More && s_QueueToo.load(std::memory_order_relaxed)) s_Queued.fetch_add(static_cast<int64_t>(Extra * 1e9), std::memory_order_relaxed);
    kvn_SysSleepStd(static_cast<float>(Seconds * s_Factor.load(std::memory_order_relaxed) + (More ? Extra : -Extra)));
  }
  static int64_t Queued() { return s_Queued.load(std::memory_order_relaxed); }
  static inline std::atomic<double> s_Factor{1.0}, s_Extra{0.0};
  static inline std::atomic<unsigned> s_Turn{0};
  static inline std::atomic<int64_t> s_Queued{0};
  static inline std::atomic<bool> s_QueueToo{true};
  void (*m_Prev)(float);
  int64_t (*m_PrevQueued)();
};

// Frames of Ms milliseconds inside one activity, each closed by a mark,
// after the mark that opens the first.
void RunFrames(kvn_CLibProfileCollect &C, int Frames, int Ms) {
  C.CatchFrame();
  for (int F = 0; F < Frames; ++F) {
    kvn_CSysActivityScope Scope("Wait");
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    C.CatchFrame();
  }
}

// The report of what C holds, parsed.
kvn_test::ParsedReport ReportOf(kvn_CLibProfileCollect &C, kvn_test::HandlerRef<> &Handler) {
  Handler->Take();
  C.Report(nullptr);
  return kvn_test::ParseReport(Handler->Take());
}

TEST(LibProfileRate, SaidWhenTheSamplerIsStarvedOrLateAndNeverWhenItKeepsUp) {
  struct Case {
    const char *What;
    float Interval;  ///< seconds
    double Factor;   ///< of each sleep of the sampler
    double Extra;    ///< seconds added to and taken from the sleeps by turns
    int Starved;  ///< 1 or 0; -1 where a loaded machine may starve it or not
    bool Late;
    double LatePercent;  ///< of the samples, about
    bool Queued = true;  ///< the late turns waited for a processor
  };
  // Margins of ten and twenty: a loaded machine slows every sleep, which
  // can only starve the first more and cannot starve the second, nor make
  // its samples late. The third keeps the rate on a free machine (a sample
  // late by 0.5 ms, then one early by as much), but has no margin for a
  // loaded one. The fourth is late as a sampler that waits out a short
  // activity of the profiled thread is: by less than 0.1 ms. A sample is
  // late only when the sampler also waited for a processor: the first
  // sleeps too long without waiting (the rate message says so), and so do
  // the late turns of the last, as an idle core that wakes slowly does.
  const Case Cases[] = {
      {"sleeps ten times too long", 0.002f, 10.0, 0.0, 1, false, 0.0},
      {"sleeps a twentieth", 0.02f, 0.05, 0.0, 0, false, 0.0},
      {"every other sample 0.5 ms late", 0.02f, 1.0, 0.5e-3, -1, true, 50.0},
      {"every other sample 0.08 ms late", 0.02f, 1.0, 0.08e-3, -1, true, 50.0},
      {"every other sample 0.08 ms late, never waiting for a processor", 0.02f, 1.0, 0.08e-3, -1, false, 0.0,
       false},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.What);
    kvn_test::HandlerRef<> Handler;
    kvn_test::ParsedReport R;
    {
      ScaledSleep Scale(K.Factor, K.Extra, K.Queued);
      std::unique_ptr<kvn_CLibProfileCollect> C(new kvn_CLibProfileCollect(Handler.Get(), "rate", 0, K.Interval));
      C->Start();
      RunFrames(*C, 8, 50);
      C->Stop();
      R = ReportOf(*C, Handler);
    }
    ASSERT_TRUE(R.Ok) << testing::PrintToString(R.Problems);
    EXPECT_EQ(R.Entries.size(), 3u);  // ('', ''), ('', 'Wait'), ('Wait', ''): all there
    if (K.Starved >= 0) {
      EXPECT_EQ(R.RateMsg, K.Starved == 1);
    }
    EXPECT_EQ(R.LateMsg, K.Late);
    // The parser takes them only at the end, the rate message first.
    EXPECT_EQ(R.Msgs.size(), 2 + R.Entries.size() + R.RateMsg + R.LateMsg);
    if (R.RateMsg || R.LateMsg) {
      EXPECT_EQ(R.Msgs.back().Values[0], "rate");
    }
    ASSERT_FALSE(R.Entries.empty());
    if (R.LateMsg) {
      EXPECT_NEAR(R.LatePercent, K.LatePercent, 15.0);  // the first sample after Start is never late
      EXPECT_EQ(R.LateMsText, "0.02");  // the threshold, with no digit lost or added
      EXPECT_DOUBLE_EQ(R.LateMs, 0.02);
    }
    if (!R.RateMsg) continue;
    EXPECT_NEAR(R.AskedRate, 1.0 / K.Interval, 0.05);
    const double Seconds = R.AvgTimeMs * R.TotFrameCnt / 1000.0;
    EXPECT_NEAR(R.AchievedRate, R.Entries[0].All / Seconds, 0.1 + 0.01 * R.AchievedRate);
    EXPECT_LT(R.AchievedRate, 0.95 * R.AskedRate);
  }
}

// Late samples count with the totals: Reset forgets them, and a restart
// does not count its first sample late by the time the collector stood
// still (the sampler waited for the Start with the deadline of before).
// The second part sleeps half of each interval, so no sample it takes
// itself is late.
TEST(LibProfileRate, ResetForgetsLateSamplesAndARestartIsNotLate) {
  kvn_test::HandlerRef<> Handler;
  ScaledSleep Scale(1.0, 0.5e-3);
  kvn_CLibProfileCollect C(Handler.Get(), "late", 0, 0.01f);
  C.Start();
  RunFrames(C, 4, 50);
  C.Stop();
  ASSERT_TRUE(ReportOf(C, Handler).LateMsg);  // else the rest shows nothing
  C.Reset();
  ScaledSleep::Set(0.5, 0.0);
  for (int Round = 0; Round < 10; ++Round) {
    C.Start();
    RunFrames(C, 1, 30);
    C.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const kvn_test::ParsedReport R = ReportOf(C, Handler);
  ASSERT_TRUE(R.Ok) << testing::PrintToString(R.Problems);
  EXPECT_GT(R.Entries.size(), 0u);
  EXPECT_FALSE(R.LateMsg) << R.LatePercent;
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

  /// Seconds that passed between the first and the last recorded sleep,
  /// none of them slept.
  static double Elapsed() { return std::chrono::duration<double>(s_Last - s_First).count(); }

 private:
  static void Sleep(float Seconds) {
    const int N = s_Cnt.load(std::memory_order_relaxed);
    if (N >= kCnt) return kvn_SysSleepStd(Seconds);
    (N == 0 ? s_First : s_Last) = std::chrono::steady_clock::now();
    s_Seconds[N] = Seconds;
    s_Cnt.store(N + 1, std::memory_order_release);
    s_Cnt.notify_all();
  }
  static inline double s_Seconds[kCnt];
  static inline std::chrono::steady_clock::time_point s_First, s_Last;
  static inline std::atomic<int> s_Cnt{0};
  void (*m_Prev)(float);
};

TEST(LibProfileRate, SleepsVaryAroundTheIntervalAndKeepItsMean) {
  constexpr double kInterval = 0.001;
  std::vector<std::vector<double>> Runs;
  std::vector<double> Elapsed;
  for (int Run = 0; Run < 2; ++Run) {
    RecordedSleeps Rec;
    kvn_CLibProfileCollect C(nullptr, "jitter", 64, static_cast<float>(kInterval));
    C.Start();
    Runs.push_back(Rec.Take());
    Elapsed.push_back(RecordedSleeps::Elapsed());
  }
  for (size_t Run = 0; Run < Runs.size(); ++Run) {
    const std::vector<double> &S = Runs[Run];
    double Sum = 0.0, SumSq = 0.0;
    for (double V : S) {
      ASSERT_GE(V, 0.0);
      // A sleep that returns at once counts as one that ended at its
      // deadline, unless it asked for less than 0.2 ms.
      ASSERT_LE(V, 2.0 * kInterval + 200e-6);
      Sum += V;
      SumSq += V * V;
    }
    // Each sample at a random point of its own step, on a grid: the sleeps
    // and the time that passed meanwhile add up to the steps so far (within
    // the first and the last offset), and a little more for the sleeps
    // under 0.2 ms (about 2 per cent of them), whose rest the next sleep
    // asks for again.
    EXPECT_GE(Sum + Elapsed[Run], (S.size() - 1) * kInterval);
    EXPECT_LE(Sum + Elapsed[Run], (S.size() + 1) * kInterval + 0.05 * S.size() * 200e-6);
    // Differences of two uniform offsets: a spread of interval / sqrt(6).
    const double Sd = std::sqrt(SumSq / S.size() - (Sum / S.size()) * (Sum / S.size()));
    EXPECT_NEAR(Sd, kInterval / std::sqrt(6.0), 0.05 * kInterval);
  }
  EXPECT_NE(Runs[0], Runs[1]);  // seeded per collector
}

}  // namespace
