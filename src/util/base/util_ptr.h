// Counted reference to an object counted through kvn_CUtilPtrBase, such as
// a message handler: the collector keeps its handler alive through one.
#pragma once

#include "platform/korvane_util.h"

template <class T>
class kvn_CUtilPtr {
 public:
  kvn_CUtilPtr() : m_Ptr(nullptr) {}
  ~kvn_CUtilPtr() { kvn_CUtilPtrBase::RefReleaseOf(m_Ptr); }
  kvn_CUtilPtr(const kvn_CUtilPtr &) = delete;
  kvn_CUtilPtr &operator=(const kvn_CUtilPtr &) = delete;

  /// Holds New (null accepted) and releases the object held before; the
  /// reference is added before the release, so assigning the held object
  /// again keeps it alive.
  kvn_CUtilPtr &operator=(T *New) {
    T *Old = m_Ptr;
    m_Ptr = New;
    kvn_CUtilPtrBase::RefAddReleaseOf(New, Old);
    return *this;
  }
  T *Get() const { return m_Ptr; }

 private:
  T *m_Ptr;  ///< the object held, or null
};
