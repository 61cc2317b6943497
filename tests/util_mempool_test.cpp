// The pool form of new: what it asks the pool for, that a throwing
// constructor leaves the block in the pool, and that every form is correct
// with a pool that gives exactly the alignment asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "profile_test_support.h"
#include "test_alloc.h"
#include "util/base/util_costr.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

namespace {

struct Pair {
  void *m_A;
  int m_B;
};
struct alignas(64) Wide {
  char m_C[64];
};
struct Throws {
  Throws() { throw 1; }
};
struct Three {
  char m_C[3];
};
struct NamePos {
  kvn_CUtilCoStr m_Name;
  int m_Pos;
};

TEST(UtilMemPoolNew, AsksThePoolForTheSizeAtItsAlignment) {
  kvn_test::CountingPool Pool;
  void *Zero = operator new(0, &Pool);
  EXPECT_NE(Zero, nullptr);
  Pair *P = new (&Pool) Pair{nullptr, 3};
  EXPECT_EQ(P->m_B, 3);
  Wide *W = new (&Pool) Wide;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(W) % 64, 0u);
  // The type is not known to the plain form: it asks for the largest power
  // of two dividing the size (at least 4, at most the fundamental alignment).
  const std::vector<std::pair<size_t, size_t>> Want = {
      {1, 4}, {sizeof(Pair), std::min(sizeof(Pair), alignof(std::max_align_t))}, {sizeof(Wide), 64}};
  EXPECT_EQ(Pool.m_Requests, Want);
  // A throwing constructor ends in the pool form of delete, which frees
  // nothing; the block stays in the pool.
  EXPECT_THROW(new (&Pool) Throws, int);
  EXPECT_EQ(Pool.m_Requests.size(), 4u);
}

// A pool that gives exactly the alignment asked and no more (the pool
// interface promises "at least"): each block is offset from a 64-aligned
// address by the alignment itself.
class ExactPool : public kvn_CUtilMemPool {
 public:
  void *Alloc(size_t Size, size_t Align) override {
    char *Base = static_cast<char *>(m_Heap.Alloc(Size + 64, 64));
    return Align < 64 ? Base + Align : Base;
  }

 private:
  kvn_CUtilMemPoolHeap m_Heap;
};

template <class T>
bool Aligned(const T *P) {
  return reinterpret_cast<uintptr_t>(P) % alignof(T) == 0;
}

// The pool forms asked for 4 whatever the type: the report's 8-byte-aligned
// entries and stacks were stored misaligned (UndefinedBehaviorSanitizer).
TEST(UtilMemPoolNew, AnExactAlignmentPoolServesEveryType) {
  ExactPool Pool;
  EXPECT_TRUE(Aligned(new (&Pool) Pair));
  EXPECT_TRUE(Aligned(new (&Pool) NamePos));
  EXPECT_TRUE(Aligned(new (&Pool) std::max_align_t));
  EXPECT_TRUE(Aligned(new (&Pool) Three));
  EXPECT_TRUE(Aligned(new (&Pool) Wide));
  EXPECT_TRUE(Aligned(kvn_UtilMemPoolAllocArray<NamePos>(&Pool, 3)));
  EXPECT_TRUE(Aligned(kvn_UtilMemPoolAllocArray<long double>(&Pool, 3)));
  kvn_CUtilMemPoolArray<NamePos> Arr;
  for (int I = 0; I < 5; ++I) Arr.Add(&Pool, NamePos{"n", I});
  EXPECT_TRUE(Aligned(Arr.GetPtr()));

  // Both reports build all their entries, nodes and arrays in the pool.
  kvn_test::SteppedCollector C;
  C.Play({{{"a", "b"}, {"a"}}, {{"b", "c"}}});
  C->Report(&Pool);
  C->ReportStacks(&Pool);
  EXPECT_GT(C.Handler()->Count(), 4u);
}

}  // namespace
