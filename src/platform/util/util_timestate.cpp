// The utility library's frame timer on the monotonic clock: frame times
// must never run backwards when the wall clock is set.
#include <chrono>

#include "platform/korvane_util.h"

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

kvn_CUtilTimeState::kvn_CUtilTimeState() : m_Prev(NowNanos()) {}

float kvn_CUtilTimeState::Update() {
  const int64_t Now = NowNanos();
  const int64_t Delta = Now - m_Prev;
  m_Prev = Now;
  return static_cast<float>(static_cast<double>(Delta) * 1e-9);
}
