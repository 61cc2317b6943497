// Statistical accuracy of the whole library: a real collector with its real
// sampling thread and real sleep profiles the demo's workload on the test
// thread while the demo's render thread and job workers, not profiled, run
// activities of their own, and the report's All shares must match the time
// the test thread's activities really took by the workload's own clock.
// Not timed: the tolerance is wide enough for a loaded two-core machine,
// where the sampler may be starved for a while; a report that says its
// sampler fell short of the rate, or that its samples came late, is not
// held to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
  // About 1000 samples on an idle machine; a starved sampler takes fewer,
  // and the shares stay unbiased, only noisier.
  ASSERT_FALSE(R.Entries.empty());
  const int TotalSamples = R.Entries[0].All;
  ASSERT_GE(TotalSamples, 100);

  // A sampler that could not keep its rate, or took its samples late, sees
  // less of the time it was kept from running; the report says so, and
  // then its shares are not held to the tolerance.
  if (R.RateMsg)
    GTEST_SKIP() << "the sampler took " << R.AchievedRate << " samples/s of " << R.AskedRate
                 << " asked, and the report said so";
  if (R.LateMsg) GTEST_SKIP() << R.LatePercent << " % of the samples came late, and the report said so";

  const double CountedSeconds = std::chrono::duration<double>(Counted).count();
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
    std::printf("%-10s measured %6.2f %%  report %6.2f %%  (%d samples)\n", kActivities[A].Name, Measured,
                Report, TotalSamples);
    ASSERT_GE(Report, 0.0) << kActivities[A].Name << " is missing from the report";
    EXPECT_NEAR(Report, Measured, 7.0) << kActivities[A].Name;
  }
}

}  // namespace
