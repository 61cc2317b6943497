// Growable array whose blocks come from a memory pool and are never freed by
// the array. The report builds its temporary arrays with it: each grows by
// doubling in the pool it is given, and the pool frame of the report drops
// every block at once. An index out of range throws
// kvn_CUtilMemPoolArrayOutOfRange (declared with the utility library).
#pragma once

#include <cassert>
#include <climits>
#include <new>
#include <type_traits>

#include "platform/korvane_util.h"
#include "util/mempool/util_mempool.h"

// The display name of an element type in the out-of-range error. The
// primary template declares none (null), and the error shows "?". A type
// declares its name by specialising the template:
//
//   template <> struct kvn_CUtilMemPoolArrayElemName<MyType> {
//     static const char *Get() { return "MyType"; }
//   };
template <class T>
struct kvn_CUtilMemPoolArrayElemName {
  static const char *Get() { return nullptr; }
};

// The array does not keep its pool: every call that may grow it is given
// the pool, and all calls on one array must pass the same one, whose blocks
// must stay valid while the array is used. Elements are copied into raw
// pool slots and never destroyed, so T must be copyable and need no
// destruction. Not copyable itself: two arrays sharing one block would
// overwrite each other's elements. One thread at a time.
template <class T>
class kvn_CUtilMemPoolArray {
  static_assert(std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>,
                "kvn_CUtilMemPoolArray: the element type must be copyable");
  static_assert(std::is_trivially_destructible_v<T>,
                "kvn_CUtilMemPoolArray: elements are never destroyed");

 public:
  kvn_CUtilMemPoolArray() : m_Data(nullptr), m_Capacity(0), m_Cnt(0) {}
  /// Leaves the block to the pool.
  ~kvn_CUtilMemPoolArray() = default;
  kvn_CUtilMemPoolArray(const kvn_CUtilMemPoolArray &) = delete;
  kvn_CUtilMemPoolArray &operator=(const kvn_CUtilMemPoolArray &) = delete;

  int GetCnt() const { return m_Cnt; }
  /// Slots in the current block.
  int GetCapacity() const { return m_Capacity; }
  /// The first element, or null while the array has no block.
  T *GetPtr() const { return m_Data; }

  /// A copy of element Idx. Throws kvn_CUtilMemPoolArrayOutOfRange unless
  /// 0 <= Idx < GetCnt(); the array is unchanged then.
  T operator[](int Idx) const {
    if (Idx >= 0 && Idx < m_Cnt) return m_Data[Idx];
    ThrowIdxOutOfRange("operator[]", Idx);
  }

  /// Appends a copy of Val, growing in Pool when the block is full. Val may
  /// be an element of this array: it is copied before the block is replaced.
  void Add(kvn_CUtilMemPool *Pool, const T &Val) {
    if (m_Cnt < m_Capacity) {
      new (m_Data + m_Cnt) T(Val);
    } else {
      const T Copy(Val);
      Reserve(Pool, m_Cnt + 1);
      new (m_Data + m_Cnt) T(Copy);
    }
    ++m_Cnt;
  }

  /// Makes room for at least Cnt elements. When the block is too small, a
  /// block of twice the capacity (or Cnt slots, if that is more) comes from
  /// Pool, the elements are copied over in order, and the old block is left
  /// in the pool. Appending one at a time therefore asks for 1, 2, 4, 8 ...
  /// slots: O(n) copies and about log2(n) pool blocks for n elements.
  void Reserve(kvn_CUtilMemPool *Pool, int Cnt) {
    if (m_Capacity >= Cnt) return;
    int NewCap = m_Capacity > INT_MAX / 2 ? INT_MAX : m_Capacity * 2;
    if (NewCap < Cnt) NewCap = Cnt;
    T *Block = kvn_UtilMemPoolAllocArray<T>(Pool, static_cast<size_t>(NewCap));
    for (int I = 0; I < m_Cnt; ++I) new (Block + I) T(m_Data[I]);
    m_Data = Block;
    m_Capacity = NewCap;
  }

  /// Forgets the block: the next growth asks the pool for a fresh one; the
  /// old block stays in the pool until its frame ends.
  void Reset() {
    m_Data = nullptr;
    m_Capacity = 0;
    m_Cnt = 0;
  }

  /// Empties the array but keeps its block, so a refill asks the pool for
  /// nothing until it outgrows the old capacity.
  void RemoveAll() { m_Cnt = 0; }

  /// Throws the out-of-range error for Idx met in FuncName; never returns.
  /// Its values: "" (no sender), the element type's display name (or "?"),
  /// FuncName, the element count and Idx.
  [[noreturn, gnu::noinline, gnu::cold]] void ThrowIdxOutOfRange(const char *FuncName, int Idx) const {
    kvn_CUtilMemPoolArrayOutOfRange Msg;
    Msg.m_Code = "util/mempool/util_mempool_array.idx_out_of_range";
    Msg.m_Text =
        "Array of element type \"[1]\". Function \"[2]\". Containing [3] elements. Index [4] is out "
        "of range.";
    Msg.AddInfo("");
    const char *Name = GetElemTypeName();
    Msg.AddInfo(Name != nullptr && Name[0] != '\0' ? Name : "?");
    Msg.AddInfo(FuncName != nullptr ? FuncName : "");
    Msg.AddInfo(kvn_CUtilStrUtil::StrOfIntps(m_Cnt, 0, 0));
    Msg.AddInfo(kvn_CUtilStrUtil::StrOfIntps(Idx, 0, 0));
    kvn_UtilMsgThrow(nullptr, Msg);
  }

  /// The display name that T declares (kvn_CUtilMemPoolArrayElemName), or
  /// null.
  static const char *GetElemTypeName() { return kvn_CUtilMemPoolArrayElemName<T>::Get(); }

 private:
  T *m_Data;       ///< first slot of the current block; null while there is none
  int m_Capacity;  ///< slots in the current block; 0 exactly when there is none
  int m_Cnt;       ///< slots in use, from the first on
};
