// Allocation of objects and array blocks from a memory pool. The report
// creates its entries and tree nodes with `new (Pool) T(...)`; nothing made
// this way is deleted singly: the pool frame that the report opens drops it
// all at once, so the objects must need no destruction.
#pragma once

#include <cassert>
#include <cstddef>
#include <new>

#include "platform/korvane_util.h"

// The least alignment asked of a pool. Pools may hand out more (the heap
// pool aligns every block to alignof(std::max_align_t)), but a pool that
// gives exactly what is asked must still be correct for every type, so each
// form asks for at least the alignment of what it places.
inline constexpr size_t kvn_UtilMemPoolAlign = 4;

// The alignment asked for Size bytes of a type that is not known (the pool
// form of new): the largest power of two that divides Size, which is at
// least the alignment of any type of that size, capped at
// alignof(std::max_align_t) (over-aligned types take the form with
// std::align_val_t) and never below kvn_UtilMemPoolAlign.
constexpr size_t kvn_UtilMemPoolAlignOfSize(size_t Size) {
  const size_t Low = Size & (~Size + 1);  // lowest set bit; 0 for 0
  if (Low < kvn_UtilMemPoolAlign) return kvn_UtilMemPoolAlign;
  return Low > alignof(std::max_align_t) ? alignof(std::max_align_t) : Low;
}

// Size bytes (1 when Size is 0) at alignment Align from Pool. Pool must not
// be null and Align must be a power of two (debug assertions). A pool that
// gives no block is a broken pool (debug assertion); release builds throw
// std::bad_alloc rather than construct an object at null.
inline void *kvn_UtilMemPoolAlloc(kvn_CUtilMemPool *Pool, size_t Size, size_t Align) {
  assert(Pool != nullptr && "kvn_UtilMemPoolAlloc: null pool");
  assert(Align != 0 && (Align & (Align - 1)) == 0 && "kvn_UtilMemPoolAlloc: alignment is not a power of two");
  if (Size == 0) Size = 1;
  void *Block = Pool->Alloc(Size, Align);
  assert(Block != nullptr && "kvn_UtilMemPoolAlloc: the pool gave no block");
  if (Block == nullptr) throw std::bad_alloc();
  return Block;
}

// An uninitialised block of Cnt elements of T from Pool, for a pool array.
// Throws std::bad_alloc when the byte count does not fit size_t.
template <class T>
inline T *kvn_UtilMemPoolAllocArray(kvn_CUtilMemPool *Pool, size_t Cnt) {
  if (Cnt > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  constexpr size_t Align = alignof(T) < kvn_UtilMemPoolAlign ? kvn_UtilMemPoolAlign : alignof(T);
  return static_cast<T *>(kvn_UtilMemPoolAlloc(Pool, Cnt * sizeof(T), Align));
}

// The pool form of new: one object of Size bytes from Pool.
inline void *operator new(size_t Size, kvn_CUtilMemPool *Pool) {
  return kvn_UtilMemPoolAlloc(Pool, Size, kvn_UtilMemPoolAlignOfSize(Size));
}

// Runs only when a constructor called through the pool form of new throws;
// the block stays in the pool until its frame ends.
inline void operator delete(void *, kvn_CUtilMemPool *) noexcept {}

// The same for types aligned beyond what plain new guarantees.
inline void *operator new(size_t Size, std::align_val_t Align, kvn_CUtilMemPool *Pool) {
  return kvn_UtilMemPoolAlloc(Pool, Size, static_cast<size_t>(Align));
}
inline void operator delete(void *, std::align_val_t, kvn_CUtilMemPool *) noexcept {}
