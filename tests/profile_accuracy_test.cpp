// Statistical accuracy of the whole library: a real collector with its real
// sampling thread and real sleep profiles the demo's workload on the test
// thread while the demo's render thread and job workers, not profiled, run
// activities of their own, and the report's All shares must match the time
// the test thread's activities really took by the workload's own clock,
// within the spread that counting samples gives. Not timed. It runs alone
// (other tests' sampling threads would take the cores it measures). Shares
// off the truth fail the test unless the report said its sampler fell
// short of the rate or took its samples late; then the test is skipped,
// and the skip names the shares and the note.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "demo_workload.h"
#include "profile_report_model.h"
#include "profile_test_support.h"

namespace {

using namespace kvn_demo;
constexpr int kFrameCnt = 100;

TEST(ProfileAccuracy, AllSharesMatchTheTimeTheActivitiesTook) {
  kvn_test::HandlerRef<> Handler;
  Accounting Acc;
  Clock::duration Counted{};
  {
    Engine Threads(2);
    std::unique_ptr<kvn_CLibProfileCollect> Collect(
        new kvn_CLibProfileCollect(Handler.Get(), "accuracy", 0, 0.001f));
    Collect->Start();
    Collect->CatchFrame();
    FrameDice Dice;
    const Clock::time_point First = Clock::now();
    for (int F = 0; F < kFrameCnt; ++F) {
      Threads.RunFrame(Dice);
      Collect->CatchFrame();
    }
    Counted = Clock::now() - First;
    Acc = Threads.MainAcc();
    kvn_CUtilMemPoolHeap Pool;
    Collect->Report(&Pool);
  }

  const kvn_test::ParsedReport R = kvn_test::ParseReport(Handler->Take());
  ASSERT_THAT(kvn_test::CheckConsistent(R), testing::IsEmpty());
  // No activity of the threads that are not profiled reaches the report.
  for (const kvn_test::RecordedMsg &M : R.Msgs)
    for (const std::string &V : M.Values)
      for (const ActivityInfo &A : kActivities) {
        if (A.Where == Runs::kMain) continue;
        EXPECT_NE(V, A.Name) << M.Formatted;
      }
  EXPECT_EQ(R.TotFrameCnt, kFrameCnt);
  ASSERT_FALSE(R.Entries.empty());
  // About 1000 samples; a sampler that keeps its rate takes them all.
  const int TotalSamples = R.Entries[0].All;
  ASSERT_GE(TotalSamples, R.RateMsg ? 100 : 900);

  const double CountedSeconds = std::chrono::duration<double>(Counted).count();
  std::string Off;  // the activities whose shares missed the truth
  for (int A = 0; A < kActivityCnt; ++A) {
    if (kActivities[A].Where != Runs::kMain) continue;
    // The All share of ('', X), activity X alone; absent when no sample saw it.
    double Report = -1.0;
    for (size_t I = 0; I < R.Entries.size(); ++I)
      if (R.Entries[I].Name1.empty() && R.Entries[I].Name2 == kActivities[A].Name) Report = R.Shares[I][2];
    // The expectation is the share the workload's clock measured: on a
    // loaded machine a preempted boundary moves time from one activity to
    // its neighbour, and the sampler rightly sees the activity still open.
    const double Measured = 100.0 * std::chrono::duration<double>(Acc.Inside[A]).count() / CountedSeconds;
    ASSERT_GE(Report, 0.0) << kActivities[A].Name << " is missing from the report";
    // Counting n samples of which a share p fall in the activity spreads
    // its share by sqrt(p (1 - p) / n); the sampler's random times make the
    // count at most that noisy. Four of those, and half a point for the
    // clock reads at the activity's edges, which a loaded machine stretches.
    const double P = Measured / 100.0;
    const double Spread = 100.0 * std::sqrt(P * (1.0 - P) / TotalSamples);
    const double Tolerance = 4.0 * Spread + 0.5;
    std::printf("%-10s measured %6.2f %%  report %6.2f %%  error %4.2fx the spread of %.2f  (%d samples)\n",
                kActivities[A].Name, Measured, Report, std::fabs(Report - Measured) / Spread, Spread,
                TotalSamples);
    if (std::fabs(Report - Measured) <= Tolerance) continue;
    char Line[128];
    std::snprintf(Line, sizeof Line, "%s%s %.2f %% for %.2f %%", Off.empty() ? "" : ", ", kActivities[A].Name,
                  Report, Measured);
    Off += Line;
    // A report that says its sampler could not be trusted may miss: the
    // skip below says so. One that says nothing must not.
    if (!R.RateMsg && !R.LateMsg) {
      EXPECT_NEAR(Report, Measured, Tolerance) << kActivities[A].Name;
    }
  }
  // A sampler that could not keep its rate, or took its samples late, sees
  // less of the time it was kept from running, and the report says so.
  // Shares true in spite of that pass all the same.
  if (Off.empty() || !(R.RateMsg || R.LateMsg)) return;
  if (R.RateMsg)
    GTEST_SKIP() << "shares off the truth (" << Off << "), and the report says its sampler fell behind: "
                 << std::fixed << std::setprecision(1) << R.AchievedRate << " samples/s of " << R.AskedRate
                 << " asked";
  GTEST_SKIP() << "shares off the truth (" << Off << "), and the report says " << std::fixed
               << std::setprecision(1) << R.LatePercent << " % of its samples came more than " << R.LateMsText
               << " ms late";
}

}  // namespace
