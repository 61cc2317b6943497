// Tests of the pool array and the pool form of new: which blocks the array
// asks its pool for as it grows, reserves, empties and resets, the
// out-of-range error in full, and what the pool new asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/korvane_util.h"
#include "profile_test_support.h"
#include "util/base/util_costr.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

namespace {

// An element like the evaluation's name occurrences: a name, then an int.
struct NamePos {
  kvn_CUtilCoStr m_Name;
  int m_Pos;
};

// An element type that declares a display name.
struct Named {
  int m_V;
};

}  // namespace

template <>
struct kvn_CUtilMemPoolArrayElemName<Named> {
  static const char *Get() { return "Named"; }
};

// Every member of the template compiles.
template class kvn_CUtilMemPoolArray<int>;
template class kvn_CUtilMemPoolArray<NamePos>;
template class kvn_CUtilMemPoolArray<const char *>;

namespace {

// Records every request and serves it from a heap pool.
class CountPool : public kvn_CUtilMemPool {
 public:
  void *Alloc(size_t Size, size_t Align) override {
    m_Requests.emplace_back(Size, Align);
    return m_Heap.Alloc(Size, Align);
  }
  std::vector<size_t> Sizes() const {
    std::vector<size_t> Out;
    for (const auto &R : m_Requests) Out.push_back(R.first);
    return Out;
  }
  std::vector<std::pair<size_t, size_t>> m_Requests;  ///< (size, alignment) in order

 private:
  kvn_CUtilMemPoolHeap m_Heap;
};

std::vector<size_t> Slots(std::initializer_list<size_t> Cnts, size_t ElemSize) {
  std::vector<size_t> Out;
  for (size_t C : Cnts) Out.push_back(C * ElemSize);
  return Out;
}

template <class T, class Make>
void CheckFiveAppends(Make MakeElem, int (*Value)(const T &)) {
  CountPool Pool;
  kvn_CUtilMemPoolArray<T> Arr;
  EXPECT_EQ(Arr.GetCnt(), 0);
  EXPECT_EQ(Arr.GetPtr(), nullptr);
  for (int I = 0; I < 5; ++I) Arr.Add(&Pool, MakeElem(10 + I));
  EXPECT_EQ(Pool.Sizes(), Slots({1, 2, 4, 8}, sizeof(T)));
  for (const auto &R : Pool.m_Requests) EXPECT_EQ(R.second, std::max<size_t>(alignof(T), 4));
  EXPECT_EQ(Arr.GetCapacity(), 8);
  ASSERT_EQ(Arr.GetCnt(), 5);
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(Value(Arr[I]), 10 + I);
    EXPECT_EQ(Value(Arr.GetPtr()[I]), 10 + I);
  }
}

TEST(MemPoolArrayTest, AppendingDoublesTheBlock) {
  CheckFiveAppends<int>([](int V) { return V; }, [](const int &V) { return V; });
  static const char kName[] = "n";
  CheckFiveAppends<NamePos>([](int V) { return NamePos{kName, V}; },
                            [](const NamePos &E) { return E.m_Pos; });
}

struct ReserveCase {
  int m_Cnt;           // asked of an array of capacity 4
  int m_Capacity;      // capacity afterwards
  size_t m_NewSlots;   // slots asked of the pool (0: nothing asked)
};

class MemPoolArrayReserveTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(MemPoolArrayReserveTest, OnCapacityFour) {
  const ReserveCase &C = GetParam();
  CountPool Pool;
  kvn_CUtilMemPoolArray<int> Arr;
  Arr.Reserve(&Pool, 4);
  for (int I = 0; I < 3; ++I) Arr.Add(&Pool, I);
  ASSERT_EQ(Pool.Sizes(), Slots({4}, sizeof(int)));
  Arr.Reserve(&Pool, C.m_Cnt);
  EXPECT_EQ(Arr.GetCapacity(), C.m_Capacity);
  if (C.m_NewSlots == 0) {
    EXPECT_EQ(Pool.m_Requests.size(), 1u);
  } else {
    EXPECT_EQ(Pool.Sizes(), Slots({4, C.m_NewSlots}, sizeof(int)));
  }
  ASSERT_EQ(Arr.GetCnt(), 3);  // the elements moved along, in order
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Arr[I], I);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, MemPoolArrayReserveTest,
                         ::testing::Values(ReserveCase{5, 8, 8}, ReserveCase{9, 9, 9},
                                           ReserveCase{3, 4, 0}, ReserveCase{4, 4, 0},
                                           ReserveCase{-1, 4, 0}));

TEST(MemPoolArrayTest, RemoveAllKeepsTheBlockResetDropsIt) {
  CountPool Pool;
  kvn_CUtilMemPoolArray<int> Arr;
  for (int I = 0; I < 8; ++I) Arr.Add(&Pool, I);
  const size_t Asked = Pool.m_Requests.size();
  int *Block = Arr.GetPtr();

  Arr.RemoveAll();
  EXPECT_EQ(Arr.GetCnt(), 0);
  EXPECT_EQ(Arr.GetCapacity(), 8);
  for (int I = 0; I < 8; ++I) Arr.Add(&Pool, 100 + I);
  EXPECT_EQ(Pool.m_Requests.size(), Asked);
  EXPECT_EQ(Arr.GetPtr(), Block);
  Arr.Add(&Pool, 108);
  EXPECT_EQ(Pool.m_Requests.back().first, 16 * sizeof(int));

  Arr.Reset();
  EXPECT_EQ(Arr.GetCnt(), 0);
  EXPECT_EQ(Arr.GetCapacity(), 0);
  EXPECT_EQ(Arr.GetPtr(), nullptr);
  Arr.Add(&Pool, 7);
  EXPECT_EQ(Pool.m_Requests.back().first, sizeof(int));
  EXPECT_NE(Arr.GetPtr(), Block);
  EXPECT_EQ(Arr[0], 7);
}

// Remembers where its last copy was taken from.
struct Traced {
  explicit Traced(int V) : m_V(V) {}
  Traced(const Traced &Other) : m_V(Other.m_V) { s_LastSource = &Other; }
  Traced &operator=(const Traced &) = default;
  int m_V;
  static inline const Traced *s_LastSource = nullptr;
};

// The value handed to Add may be an element of the array. Once the array
// has moved to a bigger block, the old one is no longer its storage (a pool
// may hand it out again), so the new element must not be copied from there.
TEST(MemPoolArrayTest, AddingOwnElementWhileGrowingCopiesItFirst) {
  CountPool Pool;
  kvn_CUtilMemPoolArray<Traced> Arr;
  for (int I = 0; I < 4; ++I) Arr.Add(&Pool, Traced(I));
  const Traced *Old = Arr.GetPtr();
  ASSERT_EQ(Arr.GetCapacity(), 4);
  Arr.Add(&Pool, Old[3]);
  ASSERT_NE(Arr.GetPtr(), Old);
  EXPECT_FALSE(Traced::s_LastSource >= Old && Traced::s_LastSource < Old + 4)
      << "the new element was copied from the block the array left";
  ASSERT_EQ(Arr.GetCnt(), 5);
  for (int I = 0; I < 5; ++I) EXPECT_EQ(Arr.GetPtr()[I].m_V, I < 4 ? I : 3);
}

// --- The out-of-range error -----------------------------------------------

constexpr const char *kCode = "util/mempool/util_mempool_array.idx_out_of_range";
constexpr const char *kText =
    "Array of element type \"[1]\". Function \"[2]\". Containing [3] elements. Index [4] is out of range.";

struct RangeCase {
  int m_Cnt;  // elements added first
  int m_Idx;
};

class MemPoolArrayRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MemPoolArrayRangeTest, ThrowsTheErrorWithCodeTextAndValues) {
  const RangeCase &C = GetParam();
  CountPool Pool;
  kvn_CUtilMemPoolArray<int> Arr;
  for (int I = 0; I < C.m_Cnt; ++I) Arr.Add(&Pool, I);
  int *Block = Arr.GetPtr();
  try {
    (void)Arr[C.m_Idx];
    FAIL() << "no error";
  } catch (const kvn_CUtilMemPoolArrayOutOfRange &E) {
    EXPECT_STREQ(E.m_Code.GetChars(), kCode);
    EXPECT_STREQ(E.m_Text.GetChars(), kText);
    const std::vector<std::string> Want = {"", "?", "operator[]", std::to_string(C.m_Cnt),
                                           std::to_string(C.m_Idx)};
    std::vector<std::string> Got;
    for (int I = 0; I < E.GetInfoCnt(); ++I) Got.emplace_back(E.GetInfo(I).GetChars());
    EXPECT_EQ(Got, Want);
    const std::string Formatted = "Array of element type \"?\". Function \"operator[]\". Containing " +
                                  std::to_string(C.m_Cnt) + " elements. Index " +
                                  std::to_string(C.m_Idx) + " is out of range.";
    EXPECT_STREQ(E.FormatText().GetChars(), Formatted.c_str());
  }
  EXPECT_EQ(Arr.GetCnt(), C.m_Cnt);  // unchanged
  EXPECT_EQ(Arr.GetPtr(), Block);
}

INSTANTIATE_TEST_SUITE_P(Indices, MemPoolArrayRangeTest,
                         ::testing::Values(RangeCase{0, 0}, RangeCase{0, -1}, RangeCase{3, -1},
                                           RangeCase{3, 3}, RangeCase{3, 2147483647},
                                           RangeCase{3, -2147483647 - 1}));

TEST(MemPoolArrayTest, OutOfRangeIsAMessageAndShowsADeclaredName) {
  CountPool Pool;
  kvn_CUtilMemPoolArray<Named> Arr;
  Arr.Add(&Pool, Named{1});
  EXPECT_EQ(Arr[0].m_V, 1);
  try {
    (void)Arr[1];
    FAIL() << "no error";
  } catch (const kvn_CUtilMsg &E) {  // a handler for messages catches it
    EXPECT_NE(dynamic_cast<const kvn_CUtilMemPoolArrayOutOfRange *>(&E), nullptr);
    ASSERT_EQ(E.GetInfoCnt(), 5);
    EXPECT_STREQ(E.GetInfo(1).GetChars(), "Named");
  }
  EXPECT_EQ(kvn_CUtilMemPoolArray<Named>::GetElemTypeName(), std::string("Named"));
  EXPECT_EQ(kvn_CUtilMemPoolArray<int>::GetElemTypeName(), nullptr);
}

// --- The pool form of new ------------------------------------------------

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

TEST(MemPoolNewTest, AsksThePoolForTheSizeAtItsAlignment) {
  CountPool Pool;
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

struct Three {
  char m_C[3];
};

// The pool forms asked for 4 whatever the type: the report's 8-byte-aligned
// entries and stacks were stored misaligned (UndefinedBehaviorSanitizer).
TEST(MemPoolNewTest, AnExactAlignmentPoolServesEveryType) {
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
