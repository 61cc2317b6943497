// Tests of the heap sort: random inputs against std::sort, the small cases,
// how often the comparator is called, that sorting pointers leaves their
// objects alone, and the sift step's guard and tie rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "util/base/util_sort.h"

// Every member of the templates compiles.
template class kvn_CUtilSortRange<int>;
template struct kvn_CUtilSortLess<int>;
template void kvn_UtilSort<int>(kvn_CUtilSortRange<int> &);
template void kvn_UtilSort<int, kvn_CUtilSortLess<int>>(kvn_CUtilSortRange<int> &, kvn_CUtilSortLess<int> &);
template void kvn_UtilSortSiftDown<int, kvn_CUtilSortLess<int>>(kvn_CUtilSortRange<int> &,
                                                                kvn_CUtilSortLess<int> &, int, int);

namespace {

constexpr unsigned kSeed = 777001;

// Counts its calls.
struct CountLess {
  bool Less(int A, int B) {
    ++m_Calls;
    return A < B;
  }
  long m_Calls = 0;
};

std::vector<int> HeapSorted(std::vector<int> V, long *Calls = nullptr) {
  kvn_CUtilSortRange<int> Range(static_cast<int>(V.size()), V.data());
  CountLess Cmp;
  kvn_UtilSort(Range, Cmp);
  if (Calls != nullptr) *Calls = Cmp.m_Calls;
  return V;
}

TEST(UtilSort, MatchesStdSortOnRandomInputs) {
  std::mt19937 Rng(kSeed);
  std::printf("seed %u\n", kSeed);
  for (int Cnt : {0, 1, 2, 3, 100, 1000}) {
    for (int Range : {3, 1000000}) {  // many ties, few ties
      std::vector<int> V(Cnt);
      for (int &X : V) X = static_cast<int>(Rng() % Range) - Range / 2;
      std::vector<int> Want = V;
      std::sort(Want.begin(), Want.end());
      long Calls = 0;
      EXPECT_EQ(HeapSorted(V, &Calls), Want) << Cnt << " elements";
      // Heap sort's worst case: about 2 n log2 n comparisons.
      if (Cnt > 1) {
        EXPECT_LE(Calls, 2 * Cnt * std::ceil(std::log2(Cnt)) + Cnt) << Cnt << " elements";
      }
      // The default comparator gives the same.
      kvn_CUtilSortRange<int> R(Cnt, V.data());
      kvn_UtilSort(R);
      EXPECT_EQ(V, Want);
    }
  }
}

struct SmallCase {
  std::vector<int> m_In;
  std::vector<int> m_Out;
  long m_MaxCalls;  // -1: not checked
};

TEST(UtilSort, SmallCases) {
  const SmallCase kCases[] = {
      {{}, {}, 0},
      {{5}, {5}, 0},
      {{1, 2}, {1, 2}, -1},
      {{2, 1}, {1, 2}, -1},
      {{1, 2, 3}, {1, 2, 3}, -1},
      {{3, 2, 1}, {1, 2, 3}, -1},
      {{2, 2, 1, 2, 2}, {1, 2, 2, 2, 2}, -1},
      {{7, 7, 7}, {7, 7, 7}, -1},
  };
  for (const SmallCase &C : kCases) {
    long Calls = 0;
    EXPECT_EQ(HeapSorted(C.m_In, &Calls), C.m_Out);
    if (C.m_MaxCalls >= 0) {
      EXPECT_LE(Calls, C.m_MaxCalls) << C.m_In.size() << " elements";
    }
  }
}

struct Entry {
  int m_Key;
  int m_Payload;
};

// Takes the pointers by value, as the report's entry order does.
struct EntryLess {
  bool Less(const Entry *A, const Entry *B) const { return A->m_Key < B->m_Key; }
};

TEST(UtilSort, SortingPointersMovesOnlyThePointers) {
  std::mt19937 Rng(kSeed);
  std::vector<Entry> Entries(200);
  for (int I = 0; I < 200; ++I) Entries[I] = {static_cast<int>(Rng() % 100000), I};
  const std::vector<Entry> Before = Entries;
  std::vector<Entry *> Ptrs;
  for (Entry &E : Entries) Ptrs.push_back(&E);
  kvn_CUtilSortRange<Entry *> Range(static_cast<int>(Ptrs.size()), Ptrs.data());
  EntryLess Cmp;
  kvn_UtilSort(Range, Cmp);
  for (int I = 0; I < 200; ++I) {
    EXPECT_EQ(Entries[I].m_Key, Before[I].m_Key);
    EXPECT_EQ(Entries[I].m_Payload, Before[I].m_Payload);
  }
  for (size_t I = 1; I < Ptrs.size(); ++I) EXPECT_LE(Ptrs[I - 1]->m_Key, Ptrs[I]->m_Key);
  std::vector<Entry *> Sorted = Ptrs;
  std::sort(Sorted.begin(), Sorted.end());
  for (size_t I = 0; I < Sorted.size(); ++I) EXPECT_EQ(Sorted[I], &Entries[I]);  // each pointer once
}

// Compares the first field only, so equal elements can be told apart.
struct FirstLess {
  bool Less(const std::pair<int, char> &A, const std::pair<int, char> &B) const { return A.first < B.first; }
};

TEST(UtilSort, SiftDownGuardAndTies) {
  // A heap size beyond the range: nothing happens, no comparison is made.
  std::vector<int> V = {1, 2, 3};
  kvn_CUtilSortRange<int> Range(3, V.data());
  CountLess Count;
  kvn_UtilSortSiftDown(Range, Count, 0, 4);
  EXPECT_EQ(V, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Count.m_Calls, 0);
  // Within the range it sifts: 1 goes below its larger child.
  kvn_UtilSortSiftDown(Range, Count, 0, 3);
  EXPECT_EQ(V, (std::vector<int>{3, 2, 1}));

  // Equal children: the left one comes up.
  std::vector<std::pair<int, char>> P = {{1, 'r'}, {5, 'a'}, {5, 'b'}};
  kvn_CUtilSortRange<std::pair<int, char>> PRange(3, P.data());
  FirstLess First;
  kvn_UtilSortSiftDown(PRange, First, 0, 3);
  EXPECT_EQ(P[0], (std::pair<int, char>{5, 'a'}));
  EXPECT_EQ(P[1], (std::pair<int, char>{1, 'r'}));
  // A parent equal to its larger child stays.
  P = {{5, 'r'}, {5, 'a'}, {2, 'b'}};
  kvn_UtilSortSiftDown(PRange, First, 0, 3);
  EXPECT_EQ(P[0], (std::pair<int, char>{5, 'r'}));
}

}  // namespace
