// Activity tracking: the profile module's activity hooks, the profiled
// thread's stack of open activity layers, the count of activities begun, and
// the module's one lock.
//
// All state is static and exists once per process, so one tracker (and one
// collector) at a time is supported. The stack is a list through the layer
// records themselves: m_Root is the innermost open layer, each layer's
// m_Prev the one below it.
#pragma once

#include <cstdint>

#include "lib/profile/lib_profile_export.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

class KVN_LIB_PROFILE_API kvn_CLibProfileActivity {
 public:
  /// Begins tracking for ThreadHandle: installs the two hooks, biases
  /// m_Mutex toward that thread, then sets m_ThreadHandle. The stack is
  /// cleared, so it can never lead to a layer of an earlier tracker.
  explicit kvn_CLibProfileActivity(void *ThreadHandle);
  /// Ends tracking: clears m_ThreadHandle and the bias of m_Mutex, then
  /// puts the system layer's standard hooks back (whatever was installed
  /// before) and clears the stack.
  ~kvn_CLibProfileActivity();
  /// Changes nothing.
  kvn_CLibProfileActivity &operator=(const kvn_CLibProfileActivity &);

  /// Begin hook: on the profiled thread pushes Layer and counts it; on any
  /// other thread returns at once without touching Layer.
  static void ActivityBegin(kvn_CSysActivityLayer *Layer);
  /// End hook: on the profiled thread pops Layer. An end for a layer that is
  /// not the top asserts in debug builds; in release the stack is cut below
  /// Layer when Layer is on it, and left alone when it is not.
  static void ActivityEnd(kvn_CSysActivityLayer *Layer);

  /// Handle of the profiled thread; null while no tracker exists. Written
  /// and read across threads as a relaxed atomic.
  static void *m_ThreadHandle;
  /// Innermost open layer of the profiled thread, or null. Guarded by m_Mutex.
  static const kvn_CSysActivityLayer *m_Root;
  /// Activities begun on the profiled thread while tracking, since the
  /// module was loaded; only grows. Guarded by m_Mutex.
  static int64_t m_Cnt;
  /// The module's one lock; recursive.
  static kvn_CUtilMutex m_Mutex;
};
