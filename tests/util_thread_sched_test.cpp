// The scheduling that ThreadSetPriority got, as the thread reads it, beside
// what the kernel says the thread has.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/korvane_util.h"

namespace {

// Reads, once it runs, the policy and slice that the kernel gives it.
class ProbeThread : public kvn_CUtilThread {
 public:
  uint32_t m_Policy = ~0u;
  uint64_t m_Slice = 0;

 private:
  int ThreadMain() override {
    m_Policy = static_cast<uint32_t>(sched_getscheduler(0));
    // The kernel's attributes, first version: seven 64-bit words, the
    // fourth of them the runtime, which is the slice for a normal thread.
    uint64_t Attr[7] = {};
    if (syscall(SYS_sched_getattr, 0, Attr, sizeof Attr, 0) == 0) m_Slice = Attr[3];
    return 0;
  }
};

// Sets KVN_THREAD_SCHED while it lives (null: unset).
class SchedEnv {
 public:
  explicit SchedEnv(const char *Value) {
    if (Value != nullptr) setenv("KVN_THREAD_SCHED", Value, 1);
  }
  ~SchedEnv() { unsetenv("KVN_THREAD_SCHED"); }
};

TEST(UtilThreadSched, TheReadoutMatchesWhatTheKernelGave) {
  struct Case {
    const char *Env;
    std::vector<int> Priorities;  ///< ThreadSetPriority calls, in order
    int Most;                     ///< the highest kind the case may get
  };
  const Case Cases[] = {
      {nullptr, {2}, kvn_CUtilThread::kSchedRealTime},
      {"short-slice", {2}, kvn_CUtilThread::kSchedShortSlice},
      {"normal", {2}, kvn_CUtilThread::kSchedNormal},
      {"real-time", {2}, kvn_CUtilThread::kSchedRealTime},
      // Lowering again must leave the raised policy or slice behind.
      {nullptr, {2, 0}, kvn_CUtilThread::kSchedNormal},
      {"short-slice", {2, 1}, kvn_CUtilThread::kSchedNormal},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(std::string(K.Env != nullptr ? K.Env : "(unset)") + ", last priority " +
                 std::to_string(K.Priorities.back()));
    SchedEnv Env(K.Env);
    ProbeThread T;
    EXPECT_EQ(T.ThreadGetScheduling(), kvn_CUtilThread::kSchedNormal);
    ASSERT_TRUE(T.ThreadCreate(0));
    for (int P : K.Priorities) T.ThreadSetPriority(P);
    T.ThreadResume();
    T.ThreadWaitFinished();
    const int Got = T.ThreadGetScheduling();
    std::printf("granted: %s\n", kvn_CUtilThread::GetSchedulingText(Got));
    EXPECT_LE(Got, K.Most);
    ASSERT_NE(T.m_Policy, ~0u);
    switch (Got) {
      case kvn_CUtilThread::kSchedRealTime:
        // Not passed on to threads or processes that the thread starts.
        EXPECT_EQ(T.m_Policy, static_cast<uint32_t>(SCHED_FIFO | SCHED_RESET_ON_FORK));
        break;
      case kvn_CUtilThread::kSchedShortSlice:
        EXPECT_EQ(T.m_Policy, static_cast<uint32_t>(SCHED_OTHER));
        EXPECT_EQ(T.m_Slice, 100000u);
        break;
      default:
        EXPECT_EQ(T.m_Policy, static_cast<uint32_t>(SCHED_OTHER));
        EXPECT_NE(T.m_Slice, 100000u);
    }
  }
}

// A misspelt cap silently gave real-time, the opposite of what its user
// wanted: now each unknown value gets normal scheduling and one warning
// that names it and the accepted values.
TEST(UtilThreadSched, AnUnknownValueGivesNormalSchedulingAndOneWarning) {
  for (const char *Value : {"Normal", "short_slice", "none", "", "realtime"}) {
    SCOPED_TRACE(std::string("KVN_THREAD_SCHED=\"") + Value + "\"");
    SchedEnv Env(Value);
    ProbeThread T;
    ASSERT_TRUE(T.ThreadCreate(0));
    testing::internal::CaptureStderr();
    T.ThreadSetPriority(2);
    const std::string Err = testing::internal::GetCapturedStderr();
    T.ThreadResume();
    T.ThreadWaitFinished();
    EXPECT_EQ(T.ThreadGetScheduling(), kvn_CUtilThread::kSchedNormal);
    EXPECT_EQ(T.m_Policy, static_cast<uint32_t>(SCHED_OTHER));
    EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 1) << Err;
    EXPECT_NE(Err.find(std::string("\"") + Value + "\""), std::string::npos) << Err;
    EXPECT_NE(Err.find("\"short-slice\""), std::string::npos) << Err;
    EXPECT_NE(Err.find("\"normal\""), std::string::npos) << Err;
  }
}

TEST(UtilThreadSched, Texts) {
  EXPECT_STREQ(kvn_CUtilThread::GetSchedulingText(kvn_CUtilThread::kSchedNormal), "normal");
  EXPECT_STREQ(kvn_CUtilThread::GetSchedulingText(kvn_CUtilThread::kSchedShortSlice), "short slice");
  EXPECT_STREQ(kvn_CUtilThread::GetSchedulingText(kvn_CUtilThread::kSchedRealTime), "real-time");
  EXPECT_STREQ(kvn_CUtilThread::GetSchedulingText(7), "unknown");
}

}  // namespace
