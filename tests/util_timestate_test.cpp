// The frame timer: the first Update measures from construction, each later
// one from the Update before it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/korvane_util.h"

namespace {

using namespace std::chrono_literals;

TEST(UtilTimeState, UpdateMeasuresFromConstructionThenFromThePreviousUpdate) {
  kvn_CUtilTimeState Timer;
  std::this_thread::sleep_for(5ms);
  const float First = Timer.Update();
  EXPECT_GE(First, 0.0049f);
  std::this_thread::sleep_for(2ms);
  const float Second = Timer.Update();
  EXPECT_GE(Second, 0.0019f);
  const float Third = Timer.Update();
  EXPECT_GE(Third, 0.0f);
  EXPECT_LT(Third, Second);
}

}  // namespace
