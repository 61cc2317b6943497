// Tests of the pool array: which blocks the array asks its pool for as it
// grows, reserves, empties and resets, and the out-of-range error in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/korvane_util.h"
#include "util/base/util_costr.h"
#include "test_alloc.h"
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

using kvn_test::CountingPool;

std::vector<size_t> Slots(std::initializer_list<size_t> Cnts, size_t ElemSize) {
  std::vector<size_t> Out;
  for (size_t C : Cnts) Out.push_back(C * ElemSize);
  return Out;
}

template <class T, class Make>
void CheckFiveAppends(Make MakeElem, int (*Value)(const T &)) {
  CountingPool Pool;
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

TEST(UtilMemPoolArray, AppendingDoublesTheBlock) {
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

class UtilMemPoolArrayReserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(UtilMemPoolArrayReserve, OnCapacityFour) {
  const ReserveCase &C = GetParam();
  CountingPool Pool;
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

// A number as a test name may hold it: -1 as "Minus1".
std::string NameOf(long long V) { return (V < 0 ? "Minus" : "") + std::to_string(V < 0 ? -V : V); }

INSTANTIATE_TEST_SUITE_P(, UtilMemPoolArrayReserve,
                         ::testing::Values(ReserveCase{5, 8, 8}, ReserveCase{9, 9, 9},
                                           ReserveCase{3, 4, 0}, ReserveCase{4, 4, 0},
                                           ReserveCase{-1, 4, 0}),
                         [](const auto &Info) { return "Reserve" + NameOf(Info.param.m_Cnt); });

TEST(UtilMemPoolArray, RemoveAllKeepsTheBlockResetDropsIt) {
  CountingPool Pool;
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
TEST(UtilMemPoolArray, AddingOwnElementWhileGrowingCopiesItFirst) {
  CountingPool Pool;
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

class UtilMemPoolArrayRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(UtilMemPoolArrayRange, ThrowsTheErrorWithCodeTextAndValues) {
  const RangeCase &C = GetParam();
  CountingPool Pool;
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

INSTANTIATE_TEST_SUITE_P(, UtilMemPoolArrayRange,
                         ::testing::Values(RangeCase{0, 0}, RangeCase{0, -1}, RangeCase{3, -1},
                                           RangeCase{3, 3}, RangeCase{3, 2147483647},
                                           RangeCase{3, -2147483647 - 1}),
                         [](const auto &Info) {
                           return "Index" + NameOf(Info.param.m_Idx) + "Of" + NameOf(Info.param.m_Cnt);
                         });

TEST(UtilMemPoolArray, OutOfRangeIsAMessageAndShowsADeclaredName) {
  CountingPool Pool;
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

}  // namespace
