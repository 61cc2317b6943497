// Scoped lock guard for kvn_CUtilMutex: every guarded operation of the
// profile module holds the module mutex through one of these, so the lock is
// released on every way out, an exception included.
#pragma once

#include "platform/korvane_util.h"

class kvn_CUtilMutexLock {
 public:
  /// Locks Mutex unless it is null.
  explicit kvn_CUtilMutexLock(kvn_CUtilMutex *Mutex) : m_Mutex(Mutex) {
    if (m_Mutex != nullptr) m_Mutex->Lock();
  }
  ~kvn_CUtilMutexLock() {
    if (m_Mutex != nullptr) m_Mutex->Unlock();
  }
  kvn_CUtilMutexLock(const kvn_CUtilMutexLock &) = delete;
  kvn_CUtilMutexLock &operator=(const kvn_CUtilMutexLock &) = delete;

 private:
  kvn_CUtilMutex *m_Mutex;  ///< the mutex held, or null
};
