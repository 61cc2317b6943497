// An owning pointer to a heap array whose length its owner keeps. The
// collector holds its sample buffer and its end-of-sample marker in it; the
// array comes from the system layer's array hooks and goes back to them.
#pragma once

#include <cassert>

#include "util/base/util_allocator.h"

template <class T>
class kvn_CUtilOwnArray {
 public:
  kvn_CUtilOwnArray() : m_Data(nullptr) {}
  ~kvn_CUtilOwnArray() { kvn_UtilDeleteArray(m_Data); }
  kvn_CUtilOwnArray(const kvn_CUtilOwnArray &) = delete;
  kvn_CUtilOwnArray &operator=(const kvn_CUtilOwnArray &) = delete;

  /// Releases the present array and allocates Cnt uninitialised elements
  /// (Cnt >= 0, debug assertion). Alloc(0) gives a non-null address that no
  /// other live object has. Throws std::bad_alloc when the byte count does
  /// not fit the hooks' size type or the hook fails; the array is null then.
  void Alloc(int Cnt) {
    assert(Cnt >= 0 && "kvn_CUtilOwnArray::Alloc: negative count");
    kvn_UtilDeleteArray(m_Data);
    m_Data = nullptr;
    m_Data = KVN_UTIL_NEW_ARRAY(T, static_cast<size_t>(Cnt < 0 ? 0 : Cnt));
  }
  T *Get() const { return m_Data; }
  operator T *() const { return m_Data; }

 private:
  T *m_Data;  ///< first element, or null while nothing is allocated
};
