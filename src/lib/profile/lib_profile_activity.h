// Activity tracking: the profile module's activity hooks, the profiled
// thread's stack of open activity layers, the count of activities begun, and
// the module's one lock.
//
// All state is static and exists once per process, so one tracker (and one
// collector) at a time is supported. The stack is a list through the layer
// records themselves: m_Root is the innermost open layer, each layer's
// m_Prev the one below it.
//
// Tracking begins and ends in one locked section (handle, hooks and the
// cleared stack together), and each hook tests the handle again once it
// holds the lock, so no layer of a thread that is no longer tracked is ever
// linked, and no tracker sees a layer from before it began. It ends when the
// tracker is destroyed, when the profiled thread ends (if the tracker was
// constructed on it), and in the child of a fork.
//
// The hooks are not async-signal-safe: a signal handler on the profiled
// thread must not open an activity (it can interrupt a hook that holds the
// lock half-taken and then wait for it forever).
//
// Name lifetime: the sampling thread copies the layers' name pointers, not
// their characters, into the collector's buffer, and the reports read the
// characters through them. An activity's name must therefore stay valid
// until the last Report or ReportStacks of the collector that sampled it,
// long after the activity has ended: use literals or strings that live as
// long as the collector.
#pragma once

#include <cstdint>

#include "lib/profile/lib_profile_export.h"
#include "platform/korvane_sys.h"
#include "platform/korvane_util.h"

class KVN_LIB_PROFILE_API kvn_CLibProfileActivity {
 public:
  /// Begins tracking for ThreadHandle: installs the two hooks, clears the
  /// stack, biases m_Mutex toward that thread and sets m_ThreadHandle,
  /// under the lock. When ThreadHandle is the calling thread, that thread's
  /// end also ends tracking. Only one tracker tracks at a time: one
  /// constructed while another is alive changes nothing, its destruction
  /// neither (OwnsTracking tells).
  explicit kvn_CLibProfileActivity(void *ThreadHandle);
  /// Ends tracking if this object began it: under the lock clears
  /// m_ThreadHandle, the bias of m_Mutex and the stack and puts the system
  /// layer's standard hooks back (whatever was installed before).
  ~kvn_CLibProfileActivity();
  /// Changes nothing.
  kvn_CLibProfileActivity &operator=(const kvn_CLibProfileActivity &);

  /// True when this object began tracking, until it is destroyed (also once
  /// the profiled thread has ended); false for one constructed while
  /// another was alive. Takes the lock.
  bool OwnsTracking() const;

  /// Begin hook: on the profiled thread pushes Layer and counts it; on any
  /// other thread returns at once without touching Layer.
  static void ActivityBegin(kvn_CSysActivityLayer *Layer);
  /// End hook: on the profiled thread pops Layer. A layer that is not on
  /// the stack (it began before tracking did) changes nothing. A layer on
  /// the stack below the top is a broken invariant: debug builds assert,
  /// release builds cut the stack below it.
  static void ActivityEnd(kvn_CSysActivityLayer *Layer);

  /// Handle of the profiled thread; null while nothing is tracked. Written
  /// under the lock with release order, read unlocked with acquire order
  /// (std::atomic_ref), so other threads may read it while it changes.
  static void *m_ThreadHandle;
  /// Innermost open layer of the profiled thread, or null. Guarded by m_Mutex.
  static const kvn_CSysActivityLayer *m_Root;
  /// Activities begun on the profiled thread while tracking, since the
  /// module was loaded; only grows. Guarded by m_Mutex.
  static int64_t m_Cnt;
  /// The module's one lock; recursive. It is never destroyed: at process
  /// exit the sampling thread of a collector still alive, or a thread
  /// inside a report, may still take it while static destructors run. It is
  /// taken around fork, so a child never inherits it held.
  static kvn_CUtilMutex &m_Mutex;
};
