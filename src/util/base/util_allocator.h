// The module's heap allocation: arrays through the system layer's array
// hooks (with the allocating file and line), single objects through its
// object hooks. Class-level operators that route a class's new and delete
// (and their array forms) through the same hooks come as a macro, so that a
// collector deleted through its virtual destructor goes back to the system
// layer.
#pragma once

#include <climits>
#include <cstddef>
#include <new>

#include "platform/korvane_sys.h"

// Byte count of Cnt elements of Size bytes as the hooks take it, or throws
// std::bad_alloc when it does not fit their unsigned int (a wrapped count
// would hand out a short block).
inline unsigned int kvn_UtilAllocBytes(size_t Cnt, size_t Size) {
  if (Size != 0 && Cnt > UINT_MAX / Size) throw std::bad_alloc();
  return static_cast<unsigned int>(Cnt * Size);
}

// An uninitialised array of Cnt elements of T from kvn_SysNewArrayInfoFunc.
template <class T>
inline T *kvn_UtilNewArray(size_t Cnt, const char *File, int Line) {
  return static_cast<T *>(kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc)(
      kvn_UtilAllocBytes(Cnt, sizeof(T)), File, Line));
}

// Releases what kvn_UtilNewArray gave; null accepted.
inline void kvn_UtilDeleteArray(void *Ptr) { kvn_SysLoadRelaxed(kvn_SysDeleteArrayFunc)(Ptr); }

#define KVN_UTIL_NEW_ARRAY(T, Cnt) kvn_UtilNewArray<T>((Cnt), __FILE__, __LINE__)

// Class-level new and delete through the system layer's hooks.
#define KVN_UTIL_DECLARE_ALLOC                                                  \
  static void *operator new(size_t Size) {                                      \
    return kvn_SysLoadRelaxed(kvn_SysNewFunc)(kvn_UtilAllocBytes(Size, 1));     \
  }                                                                             \
  static void operator delete(void *Ptr) { kvn_SysLoadRelaxed(kvn_SysDeleteFunc)(Ptr); } \
  static void *operator new[](size_t Size) {                                    \
    return kvn_SysLoadRelaxed(kvn_SysNewArrayInfoFunc)(kvn_UtilAllocBytes(Size, 1), \
                                                       __FILE__, __LINE__);     \
  }                                                                             \
  static void operator delete[](void *Ptr) { kvn_UtilDeleteArray(Ptr); }
