// In-place heap sort over a view of contiguous elements. The report sorts
// its pool arrays with it (the entry array into report order, the per-sample
// name arrays by their own order): O(n log n) in the worst case and no
// memory beyond one temporary element, so sorting adds nothing to a pool.
//
// A comparator is an object with a member Less(a, b), true when a must come
// before b; it must be a strict weak order. It is taken by reference and may
// keep state. The sort is not stable.
#pragma once

// Exchanges *A and *B through one copy.
template <class T>
void kvn_UtilSwap(T *A, T *B) {
  T Tmp(*A);
  *A = *B;
  *B = Tmp;
}

// A view of Cnt elements from Data on; owns and allocates nothing. Made
// from a pool array's GetCnt() and GetPtr(), so sorting reorders the
// array's block itself.
template <class T>
class kvn_CUtilSortRange {
 public:
  kvn_CUtilSortRange(int Cnt, T *Data) : m_Cnt(Cnt), m_Data(Data) {}
  int GetCnt() const { return m_Cnt; }
  /// Address of element I (unchecked).
  T *At(int I) const { return m_Data + I; }
  void Swap(int I, int J) { kvn_UtilSwap(At(I), At(J)); }

 private:
  int m_Cnt;  ///< number of elements
  T *m_Data;  ///< first element
};

// The default comparator: the element type's operator<.
template <class T>
struct kvn_CUtilSortLess {
  bool Less(const T &A, const T &B) const { return A < B; }
};

// Restores the max-heap below element I of the heap of the first N
// elements: moves I down, towards its larger child, while it is less than
// that child. Between equal children the left one is taken. Does nothing
// when N exceeds the range (or I is negative).
template <class T, class Cmp>
void kvn_UtilSortSiftDown(kvn_CUtilSortRange<T> &Range, Cmp &C, int I, int N) {
  if (N > Range.GetCnt() || I < 0) return;
  // Invariant: both subtrees of I are heaps within the first N elements.
  for (;;) {
    const long long Child = 2LL * I + 1;
    if (Child >= N) return;
    int Big = static_cast<int>(Child);
    // Added rather than branched on: the outcome is a coin toss on random
    // data, and a conditional add does not mispredict.
    if (Big + 1 < N) Big += C.Less(*Range.At(Big), *Range.At(Big + 1)) ? 1 : 0;
    if (!C.Less(*Range.At(I), *Range.At(Big))) return;
    Range.Swap(I, Big);
    I = Big;
  }
}

// Sorts Range ascending by C.Less with a heap sort: builds a max-heap
// rooted at element 0, then swaps each maximum to the end of the shrinking
// heap. Afterwards no element is Less than the one before it. Ranges of 0
// or 1 elements are left without a call of Less.
template <class T, class Cmp>
void kvn_UtilSort(kvn_CUtilSortRange<T> &Range, Cmp &C) {
  const int N = Range.GetCnt();
  for (int I = (N >> 1) - 1; I >= 0; --I) kvn_UtilSortSiftDown(Range, C, I, N);
  for (int I = N - 1; I >= 1; --I) {
    Range.Swap(I, 0);
    kvn_UtilSortSiftDown(Range, C, 0, I);
  }
}

// Sorts Range ascending by the element type's operator<.
template <class T>
void kvn_UtilSort(kvn_CUtilSortRange<T> &Range) {
  kvn_CUtilSortLess<T> Less;
  kvn_UtilSort(Range, Less);
}
