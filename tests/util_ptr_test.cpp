// Counted references: the intrusive count of kvn_CUtilPtrBase and the
// reference kvn_CUtilPtr that holds one count.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/korvane_util.h"
#include "util/base/util_ptr.h"

namespace {

struct Counted : kvn_CUtilPtrBase {
  explicit Counted(int *Deleted) : m_Deleted(Deleted) {}
  ~Counted() override { ++*m_Deleted; }
  int *m_Deleted;
};

TEST(UtilPtrBase, CountsFromZeroAndDeletesAtZero) {
  int Deleted = 0;
  Counted *P = new Counted(&Deleted);
  EXPECT_EQ(P->GetRefCnt(), 0);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
  EXPECT_EQ(P->GetRefCnt(), 2);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, P);  // same object: stays alive
  EXPECT_EQ(P->GetRefCnt(), 2);
  kvn_CUtilPtrBase::RefAddReleaseOf(nullptr, nullptr);
  kvn_CUtilPtrBase::RefReleaseOf(nullptr);
  kvn_CUtilPtrBase::RefReleaseOf(P);
  EXPECT_EQ(Deleted, 0);

  int Deleted2 = 0;
  Counted *Q = new Counted(&Deleted2);
  kvn_CUtilPtrBase::RefAddReleaseOf(Q, P);  // moves a reference from P to Q
  EXPECT_EQ(Deleted, 1);
  EXPECT_EQ(Q->GetRefCnt(), 1);
  kvn_CUtilPtrBase::RefAddReleaseOf(nullptr, Q);
  EXPECT_EQ(Deleted2, 1);
}

TEST(UtilPtrBase, CountingFromSeveralThreadsDeletesOnce) {
  int Deleted = 0;
  Counted *P = new Counted(&Deleted);
  kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([P] {
      for (int I = 0; I < 10000; ++I) {
        kvn_CUtilPtrBase::RefAddReleaseOf(P, nullptr);
        kvn_CUtilPtrBase::RefReleaseOf(P);
      }
    });
  for (std::thread &T : Threads) T.join();
  EXPECT_EQ(P->GetRefCnt(), 1);
  kvn_CUtilPtrBase::RefReleaseOf(P);
  EXPECT_EQ(Deleted, 1);
}

// Assigning the object already held must not delete it on the way: the
// reference is added before the old one is released.
TEST(UtilPtr, HoldsOneCountAndReleasesItOnReassignmentAndDestruction) {
  int Deleted = 0, DeletedOther = 0;
  Counted *P = new Counted(&Deleted);
  {
    kvn_CUtilPtr<Counted> Ref;
    EXPECT_EQ(Ref.Get(), nullptr);
    Ref = P;
    EXPECT_EQ(P->GetRefCnt(), 1);
    Ref = P;
    EXPECT_EQ(Ref.Get(), P);
    EXPECT_EQ(P->GetRefCnt(), 1);
    Ref = new Counted(&DeletedOther);
    EXPECT_EQ(Deleted, 1);
    Ref = nullptr;
    EXPECT_EQ(DeletedOther, 1);
    Ref = new Counted(&DeletedOther);
  }
  EXPECT_EQ(DeletedOther, 2);
}

}  // namespace
