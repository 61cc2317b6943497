// The rate message: a report says when its sampler fell behind the asked
// rate, after every other message, and says nothing when it kept up.
#include <chrono>
#include <memory>
#include <thread>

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

}  // namespace
