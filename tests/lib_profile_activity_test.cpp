// Activity tracking: the hooks keep the profiled thread's stack and count,
// and nothing else's; the tracker installs and restores the hooks.
#include "lib/profile/lib_profile_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/base/util_mutexlock.h"

namespace {

using A = kvn_CLibProfileActivity;

void Begin(kvn_CSysActivityLayer *L) { kvn_SysLoadRelaxed(kvn_SysActivityBeginFunc)(L); }
void End(kvn_CSysActivityLayer *L) { kvn_SysLoadRelaxed(kvn_SysActivityEndFunc)(L); }

void OtherBegin(kvn_CSysActivityLayer *) {}
void OtherEnd(kvn_CSysActivityLayer *) {}

TEST(LibProfileActivity, NestedBeginsAndEndsRestoreTheRootAndCountBeginsOnly) {
  A Tracker(kvn_SysThreadGetCurrent());
  const int64_t Cnt0 = A::m_Cnt;
  EXPECT_EQ(A::m_Root, nullptr);
  kvn_CSysActivityLayer Outer{"outer", nullptr}, Unnamed{nullptr, nullptr}, Inner{"inner", nullptr};
  Begin(&Outer);
  EXPECT_EQ(A::m_Root, &Outer);
  Begin(&Unnamed);  // a null name is pushed and counted like any other
  EXPECT_EQ(A::m_Root, &Unnamed);
  EXPECT_EQ(Unnamed.m_Prev, &Outer);
  Begin(&Inner);
  EXPECT_EQ(A::m_Cnt, Cnt0 + 3);
  End(&Inner);
  EXPECT_EQ(A::m_Root, &Unnamed);
  End(&Unnamed);
  EXPECT_EQ(A::m_Root, &Outer);
  End(&Outer);
  EXPECT_EQ(A::m_Root, nullptr);
  EXPECT_EQ(A::m_Cnt, Cnt0 + 3);
}

TEST(LibProfileActivity, AnotherThreadChangesNothing) {
  A Tracker(kvn_SysThreadGetCurrent());
  kvn_CSysActivityLayer Mine{"mine", nullptr};
  Begin(&Mine);
  const int64_t Cnt0 = A::m_Cnt;
  const kvn_CSysActivityLayer Sentinel{"sentinel", nullptr};
  kvn_CSysActivityLayer Theirs{"theirs", &Sentinel};
  std::thread([&] {
    Begin(&Theirs);
    End(&Theirs);
    kvn_CSysActivityScope Scope("scoped");
  }).join();
  EXPECT_EQ(Theirs.m_Prev, &Sentinel);
  EXPECT_EQ(A::m_Root, &Mine);
  EXPECT_EQ(A::m_Cnt, Cnt0);
  End(&Mine);
}

TEST(LibProfileActivity, CountSurvivesTrackersAndStandardHooksComeBack) {
  kvn_SysStoreRelaxed(kvn_SysActivityBeginFunc, &OtherBegin);
  kvn_SysStoreRelaxed(kvn_SysActivityEndFunc, &OtherEnd);
  int64_t Cnt;
  {
    A Tracker(kvn_SysThreadGetCurrent());
    EXPECT_EQ(kvn_SysActivityBeginFunc, &A::ActivityBegin);
    EXPECT_EQ(kvn_SysActivityEndFunc, &A::ActivityEnd);
    EXPECT_EQ(A::m_ThreadHandle, kvn_SysThreadGetCurrent());
    kvn_CSysActivityScope Scope("counted");
    Cnt = A::m_Cnt;
  }
  EXPECT_EQ(kvn_SysActivityBeginFunc, &kvn_SysActivityBeginStd);
  EXPECT_EQ(kvn_SysActivityEndFunc, &kvn_SysActivityEndStd);
  EXPECT_EQ(A::m_ThreadHandle, nullptr);
  { kvn_CSysActivityScope Untracked("untracked"); }
  A Next(kvn_SysThreadGetCurrent());
  EXPECT_EQ(A::m_Cnt, Cnt);
  { kvn_CSysActivityScope Scope("again"); }
  EXPECT_EQ(A::m_Cnt, Cnt + 1);
}

TEST(LibProfileActivity, AssignmentChangesNothing) {
  A Tracker(kvn_SysThreadGetCurrent());
  kvn_CSysActivityLayer L{"x", nullptr};
  Begin(&L);
  const int64_t Cnt = A::m_Cnt;
  A Other(kvn_SysThreadGetCurrent());
  Tracker = Other;
  EXPECT_EQ(A::m_Cnt, Cnt);
  EXPECT_EQ(A::m_ThreadHandle, kvn_SysThreadGetCurrent());
}

// A stack left open by a tracker must not lead a new one to dead layers.
TEST(LibProfileActivity, TrackingBeginsAndEndsWithAnEmptyStack) {
  kvn_CSysActivityLayer L{"left open", nullptr};
  {
    A Tracker(kvn_SysThreadGetCurrent());
    Begin(&L);
  }
  EXPECT_EQ(A::m_Root, nullptr);
  A Tracker(kvn_SysThreadGetCurrent());
  EXPECT_EQ(A::m_Root, nullptr);
}

TEST(LibProfileActivity, LockGuardOnNullDoesNothing) {
  { kvn_CUtilMutexLock Lock(nullptr); }
  kvn_CUtilMutexLock Lock(&A::m_Mutex);
  EXPECT_TRUE(A::m_Mutex.IsHeldByMe());
}

// An end for a layer on the stack below the top is a broken invariant:
// debug builds assert; release builds cut the stack below the layer. A layer
// that is not on the stack began before tracking did: its end changes
// nothing and asserts nothing (its m_Prev may be garbage). All run on a
// tracker with the stack outer, mid, inner.
class LibProfileActivityEnd : public testing::Test {
 protected:
  LibProfileActivityEnd() {
    Begin(&m_Outer);
    Begin(&m_Mid);
    Begin(&m_Inner);
  }
  A m_Tracker{kvn_SysThreadGetCurrent()};
  kvn_CSysActivityLayer m_Outer{"outer", nullptr}, m_Mid{"mid", nullptr}, m_Inner{"inner", nullptr};
  int m_Garbage = 0;
  kvn_CSysActivityLayer m_Stranger{"stranger", reinterpret_cast<const kvn_CSysActivityLayer *>(&m_Garbage)};
};
using LibProfileActivityEndDeathTest = LibProfileActivityEnd;

TEST_F(LibProfileActivityEnd, OfALayerNotOnTheStackChangesNothing) {
  End(&m_Stranger);  // its m_Prev is never followed
  EXPECT_EQ(A::m_Root, &m_Inner);
}

TEST_F(LibProfileActivityEndDeathTest, OfALayerBelowTheTopAssertsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "debug builds only: release builds mend the stack instead";
#else
  // A forked child has the standard hooks: it must run the test afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(End(&m_Mid), "not the innermost");
#endif
}

TEST_F(LibProfileActivityEnd, OfALayerBelowTheTopMendsTheStackInReleaseBuilds) {
#ifndef NDEBUG
  GTEST_SKIP() << "release builds only: debug builds assert instead";
#else
  End(&m_Mid);  // on the stack: cut below it
  EXPECT_EQ(A::m_Root, &m_Outer);
  End(&m_Outer);
  EXPECT_EQ(A::m_Root, nullptr);
#endif
}

TEST(LibProfileActivity, OtherThreadsRaceWithTrackersComingAndGoing) {
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      while (!Stop.load(std::memory_order_relaxed)) {
        kvn_CSysActivityScope Outer("worker");
        kvn_CSysActivityScope Inner("worker inner");
      }
    });
  for (int I = 0; I < 200; ++I) {
    A Tracker(kvn_SysThreadGetCurrent());
    kvn_CSysActivityScope Scope("main");
  }
  Stop = true;
  for (auto &T : Threads) T.join();
  EXPECT_EQ(A::m_Root, nullptr);
}

}  // namespace
