// The owning array of the utility library.
#include <gtest/gtest.h>

#include "platform/korvane_util.h"
#include "util/base/util_ownarray.h"

namespace {

// A zero-length request still yields a block of its own, and a second Alloc on the same array
// replaces the first.
TEST(UtilOwnArray, AllocZeroGivesDistinctNonNullArrays) {
  kvn_CUtilOwnArray<char> A, B;
  EXPECT_EQ(A.Get(), nullptr);
  A.Alloc(0);
  B.Alloc(0);
  EXPECT_NE(A.Get(), nullptr);
  EXPECT_NE(A.Get(), B.Get());
  A.Alloc(16);
  static_cast<char *>(A)[15] = 'z';
  EXPECT_EQ(A.Get()[15], 'z');
}

}  // namespace
