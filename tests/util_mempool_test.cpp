// The pool form of new: what it asks the pool for, and that a throwing
// constructor leaves the block in the pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "test_alloc.h"
#include "util/mempool/util_mempool.h"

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

TEST(UtilMemPoolNew, AsksThePoolForTheSizeAtAlignmentFour) {
  kvn_test::CountingPool Pool;
  void *Zero = operator new(0, &Pool);
  EXPECT_NE(Zero, nullptr);
  Pair *P = new (&Pool) Pair{nullptr, 3};
  EXPECT_EQ(P->m_B, 3);
  Wide *W = new (&Pool) Wide;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(W) % 64, 0u);
  const std::vector<std::pair<size_t, size_t>> Want = {{1, 4}, {sizeof(Pair), 4}, {sizeof(Wide), 64}};
  EXPECT_EQ(Pool.m_Requests, Want);
  // A throwing constructor ends in the pool form of delete, which frees
  // nothing; the block stays in the pool.
  EXPECT_THROW(new (&Pool) Throws, int);
  EXPECT_EQ(Pool.m_Requests.size(), 4u);
}

}  // namespace
